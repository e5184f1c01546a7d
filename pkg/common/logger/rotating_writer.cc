/*
 * Appends lines to a log file and, before a line would push it past its size limit, renames it to
 * a time-stamped backup and starts a new one. Write and WriteBatch go through PrepareFor, which
 * opens or rotates the file as needed; `mu_` guards the descriptor and the size. Opening and
 * rotating also request a tidy pass, which a background thread runs to delete surplus or old
 * backups and compress the rest. That thread takes only `tidyMu_`, and not while it works on
 * files, so writers do not wait for compression.
 */
#include "pkg/common/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

namespace taskweave::common::logger {
namespace {

constexpr std::string_view kExt = ".log";
constexpr std::string_view kGz = ".gz";

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file name without its extension (".log" or whatever follows the last dot).
std::string StemOf(const std::string& base) {
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// Creates missing parents first by calling itself on the part before the last slash: for "/a/b" it
// handles "/a", then "b" within it. The recursion ends at a path that exists or has no parent part
// left.
Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir + ": not a directory");
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(dir.substr(0, slash), mode); !parent) return parent;
  }
  // EEXIST counts as success, since another process may create the directory between the stat and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail("mkdir " + dir + ": " + ErrnoText(errno));
  }
  return Ok();
}

struct Backup {
  std::chrono::system_clock::time_point time;
  std::string name;  // base name
  bool compressed = false;
};

// Parses "<stem>-YYYY-MM-DDTHH-MM-SS.mmm.log[.gz]" (local time).
bool ParseBackup(const std::string& name, const std::string& stem, Backup& out) {
  // Names that fail any check below are not backups and are left alone by the tidy pass, so this
  // must accept exactly the form that BackupName produces.
  std::string_view n(name);
  if (n.substr(0, stem.size() + 1) != stem + "-") return false;
  bool gz = false;
  if (n.size() > kGz.size() && n.substr(n.size() - kGz.size()) == kGz) {
    gz = true;
    n.remove_suffix(kGz.size());
  }
  if (n.size() < kExt.size() || n.substr(n.size() - kExt.size()) != kExt) return false;
  n.remove_suffix(kExt.size());
  std::string_view ts = n.substr(stem.size() + 1);
  if (ts.size() != 23) return false;
  std::string t(ts);
  struct tm tm {};
  int ms = 0;
  char tail = 0;
  // The extra %c would match anything after the milliseconds and raise the result to 8, so 7 means
  // that the text ends there.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7) {
    return false;
  }
  // %d also accepts fewer digits than its width, so the separators must be at their fixed places
  // as well.
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != '-' || t[16] != '-' || t[19] != '.') {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applied, as the name does not record it.
  tm.tm_isdst = -1;
  time_t secs = std::mktime(&tm);
  if (secs == static_cast<time_t>(-1)) return false;
  out.time = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  out.name = name;
  out.compressed = gz;
  return true;
}

// Writes `src` as gzip to `dst` and deletes `src` only after that has succeeded. On failure `dst`
// is removed, so the plain backup remains and a later pass can try again.
Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("failed to open log file: " + ErrnoText(errno));
  struct stat st {};
  ::fstat(in, &st);
  // O_TRUNC discards an incomplete archive left by an interrupted run; the plain file still exists
  // in that case.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail("failed to open compressed log file: " + ErrnoText(err));
  }
  (void)::fchown(out, st.st_uid, st.st_gid);
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return Fail("failed to start compression");
  }
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes the remaining compressed data and closes `out`, so its result decides success
  // as much as the writes do.
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return Fail("failed to compress log file " + src);
  }
  if (::unlink(src.c_str()) != 0) return Fail("failed to delete log file: " + ErrnoText(errno));
  return Ok();
}

}  // namespace

RotatingWriter::RotatingWriter(RotatingOptions options) : options_(std::move(options)) {}

RotatingWriter::~RotatingWriter() {
  // Stops the thread before other members are destroyed, because it uses them. A running pass is
  // finished first; one that is only requested is dropped.
  if (tidyThread_.joinable()) {
    tidyThread_.request_stop();
    tidyCv_.notify_all();
    tidyThread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::system_clock::time_point RotatingWriter::Now() const {
  return options_.clock ? options_.clock->Now() : std::chrono::system_clock::now();
}

// Builds the backup path next to the log file: "/var/log/app.log" gives
// "/var/log/app-2026-03-07T09-05-03.042.log", in local time.
std::string RotatingWriter::BackupName(const std::string& filename,
                                       std::chrono::system_clock::time_point t) {
  std::string base = BaseOf(filename);
  std::string stem = StemOf(base);
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so the millisecond part stays within 0 to 999: -1 ms
  // gives second -1 and 999 ms.
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char stamp[48];
  size_t len = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H-%M-%S", &tm);
  std::snprintf(stamp + len, sizeof(stamp) - len, ".%03d", static_cast<int>(ms - sec * 1000));
  return DirOf(filename) + "/" + stem + "-" + stamp + std::string(kExt);
}

// Makes `fd_` ready to take `len` bytes; the caller holds `mu_`. A line longer than the limit is
// refused before anything is rotated. With a limit of 100 and 60 bytes in the open file, 40 more
// still fit, while 41 cause a rotation.
Status RotatingWriter::PrepareFor(int64_t len) {
  if (len > options_.maxSizeBytes) {
    return Fail("write length " + std::to_string(len) + " exceeds maximum file size " +
                std::to_string(options_.maxSizeBytes));
  }
  if (fd_ < 0) return OpenExistingOrNew(static_cast<size_t>(len));
  if (size_ + len > options_.maxSizeBytes) return RotateLocked();
  return Ok();
}

Status RotatingWriter::Write(std::string_view line) {
  const auto len = static_cast<int64_t>(line.size());
  std::lock_guard lock(mu_);
  if (auto st = PrepareFor(len); !st) return st;
  auto st = WriteAll(fd_, line);
  // A short write still grew the file; count what the file now holds.
  struct stat s {};
  if (!st && ::fstat(fd_, &s) == 0) {
    size_ = s.st_size;
  } else {
    size_ += len;
  }
  return st;
}

// Joins as many lines as fit into one write, and reports each failed line by its index while the
// others go on. With a limit of 100, a size of 40 and lines of 30, 30 and 50 bytes, the first two
// are written together and the third after a rotation.
void RotatingWriter::WriteBatch(const LineBatch& batch, std::vector<LineFailure>& failures) {
  std::lock_guard lock(mu_);
  const std::size_t n = batch.sizes.size();
  std::size_t i = 0;
  std::size_t off = 0;  // offset of line i
  while (i < n) {
    if (auto st = PrepareFor(static_cast<int64_t>(batch.sizes[i])); !st) {
      failures.push_back({i, st.error()});
      off += batch.sizes[i++];
      continue;
    }
    // The run: line i and the ones after it that keep the file within its limit.
    std::size_t end = i + 1;
    auto runBytes = static_cast<int64_t>(batch.sizes[i]);
    while (end < n &&
           size_ + runBytes + static_cast<int64_t>(batch.sizes[end]) <= options_.maxSizeBytes) {
      runBytes += static_cast<int64_t>(batch.sizes[end++]);
    }
    std::size_t written = 0;
    auto st = WriteAll(fd_, batch.data.substr(off, static_cast<std::size_t>(runBytes)), &written);
    if (st) {
      size_ += runBytes;
      off += static_cast<std::size_t>(runBytes);
      i = end;
      continue;
    }
    // A short write still grew the file; count what the file now holds.
    struct stat s {};
    size_ = ::fstat(fd_, &s) == 0 ? s.st_size : size_ + static_cast<int64_t>(written);
    // The line being written is lost; the lines after it are tried again.
    std::size_t lineEnd = off + batch.sizes[i];
    while (lineEnd <= off + written && i + 1 < end) lineEnd += batch.sizes[++i];
    failures.push_back({i, st.error()});
    off = lineEnd;
    ++i;
  }
}

Status RotatingWriter::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return Fail("sync: " + ErrnoText(errno));
  return Ok();
}

Status RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

// The caller holds `mu_`. `fd_` is reset before OpenNew, so if that fails no closed descriptor is
// kept and the next write tries to open the file again.
Status RotatingWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto st = OpenNew(); !st) return st;
  RequestTidy();
  return Ok();
}

Status RotatingWriter::OpenExistingOrNew(size_t writeLen) {
  // Requested at opening too, so backups left by earlier runs are tidied without waiting for a
  // rotation.
  RequestTidy();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    // With ENOTDIR a part of the path is not a directory; OpenNew then returns the error from
    // MakeDirs.
    if (errno == ENOENT || errno == ENOTDIR) return OpenNew();
    return Fail("error getting log file info: stat " + options_.filename + ": " + ErrnoText(errno));
  }
  if (st.st_size + static_cast<int64_t>(writeLen) >= options_.maxSizeBytes) {
    return RotateLocked();
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // unusable file: start a fresh one
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Status RotatingWriter::OpenNew() {
  const std::string& name = options_.filename;
  if (auto st = MakeDirs(DirOf(name), 0744); !st) {
    return Fail("can't make directories for new logfile: " + st.error().Text());
  }
  mode_t mode = 0600;
  struct stat old {};
  bool existed = ::stat(name.c_str(), &old) == 0;
  if (existed) {
    mode = old.st_mode & 07777;
    // Two rotations within one millisecond would give the same name and the rename would
    // overwrite the earlier backup: step the time on until the name is free.
    auto t = Now();
    std::string backup = BackupName(name, t);
    // The compressed name counts as taken too, since compressing the new backup would overwrite
    // that archive.
    for (struct stat taken{}; ::lstat(backup.c_str(), &taken) == 0 ||
                              ::lstat((backup + std::string(kGz)).c_str(), &taken) == 0;) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(name, t);
    }
    if (::rename(name.c_str(), backup.c_str()) != 0) {
      return Fail("can't rename log file: rename " + name + " " + backup + ": " + ErrnoText(errno));
    }
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail("can't open new logfile: open " + name + ": " + ErrnoText(errno));
  if (existed) {
    // The new file keeps the old one's mode (despite the creation mask) and owner.
    (void)::fchmod(fd, mode);
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  // Set only once everything has succeeded; on each error above, `fd_` stays negative.
  fd_ = fd;
  size_ = 0;
  return Ok();
}

void RotatingWriter::RequestTidy() {
  std::lock_guard lock(tidyMu_);
  tidyPending_ = true;
  // The thread is started by the first request, and later requests only wake it. Several requests
  // made before it wakes lead to a single pass.
  if (!tidyThread_.joinable()) {
    tidyThread_ = std::jthread([this](const std::stop_token& stop) { TidyLoop(stop); });
  }
  tidyCv_.notify_all();
}

void RotatingWriter::WaitTidy() {
  std::unique_lock lock(tidyMu_);
  // Both flags are needed: a pass that is running has already cleared `tidyPending_`.
  tidyCv_.wait(lock, [this] { return !tidyPending_ && !tidyBusy_; });
}

void RotatingWriter::TidyLoop(const std::stop_token& stop) {
  std::unique_lock lock(tidyMu_);
  for (;;) {
    tidyCv_.wait(lock, stop, [this] { return tidyPending_; });
    if (stop.stop_requested()) return;
    // Cleared before the pass, so a request that arrives during it causes another one. `tidyBusy_`
    // is set under the same lock, so WaitTidy cannot see both flags false in between.
    tidyPending_ = false;
    tidyBusy_ = true;
    lock.unlock();
    TidyOnce();
    lock.lock();
    tidyBusy_ = false;
    tidyCv_.notify_all();
  }
}

void RotatingWriter::TidyOnce() {
  const std::string dir = DirOf(options_.filename);
  const std::string base = BaseOf(options_.filename);
  const std::string stem = StemOf(base);
  std::vector<Backup> backups;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == base) continue;
      Backup b;
      if (ParseBackup(name, stem, b)) backups.push_back(std::move(b));
    }
    ::closedir(d);
  } else {
    return;
  }
  // Newest first, so the count limit below keeps the latest backups.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> kept;
  std::vector<Backup> remove;
  if (options_.maxBackups > 0) {
    // A plain backup and its .gz share one entry here and count as one. A limit of 0 or less keeps
    // any number.
    std::set<std::string> preserved;
    for (auto& b : backups) {
      std::string plain = b.compressed ? b.name.substr(0, b.name.size() - kGz.size()) : b.name;
      preserved.insert(plain);
      if (static_cast<int64_t>(preserved.size()) > options_.maxBackups) {
        remove.push_back(b);
      } else {
        kept.push_back(b);
      }
    }
  } else {
    kept = backups;
  }
  // Applied only to what the count limit kept, so a backup must satisfy both limits to stay.
  if (options_.maxAgeDays > 0) {
    auto cutoff = Now() - std::chrono::hours(24) * options_.maxAgeDays;
    std::vector<Backup> young;
    for (auto& b : kept) {
      if (b.time < cutoff) {
        remove.push_back(b);
      } else {
        young.push_back(b);
      }
    }
    kept = std::move(young);
  }
  for (const auto& b : remove) ::unlink((dir + "/" + b.name).c_str());
  if (options_.compress) {
    for (const auto& b : kept) {
      if (b.compressed) continue;
      std::string src = dir + "/" + b.name;
      (void)CompressFile(src, src + std::string(kGz));
    }
  }
}

}  // namespace taskweave::common::logger
