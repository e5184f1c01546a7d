/*
 * Carries the output of runtime processes from their pipes into log files, and removes or reads
 * back the files a runtime leaves behind. GetPosixLogger registers a logger per runtime ID and
 * starts its ProcessLog task; GetStdLog starts a Capture task per stream, which pushes every read
 * into the logger's queue, and ProcessLog joins the queued entries into batches for the file's
 * writer. mu_ guards the registry and the writers, tasksMu_ the task list and the stop flag, and
 * no method holds both at once. To lose no output, end the captures first, then close the queue,
 * then join the writer task.
 */
#include "pkg/runtime-manager/functionlog/functionlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/netutil/neterror.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/runtime-manager/utils/utils.h"

namespace taskweave::runtime_manager::functionlog {

namespace logger = common::logger;
namespace netutil = common::netutil;

namespace {

using common::childproc::UniqueFd;

constexpr std::size_t kQueueSize = 256;
constexpr std::size_t kReadSize = 1024;
constexpr int64_t kMaxFileBytes = 50LL * 1048576;
constexpr int64_t kMaxBackups = 10;

// An unset variable gives an empty string, since building a std::string from a null pointer is
// undefined.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Opens rel beneath dirfd: no "..", no absolute path, no symbolic link on the way.
int OpenBeneath(int dirfd, const std::string& rel, uint64_t flags) {
  // The braces zero the mode field too; openat2 refuses a mode other than 0 when no file is to be
  // created.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // Like open, this returns -1 and sets errno on failure, so callers must read errno before any
  // other call. A symbolic link at any step, the last one included, gives ELOOP.
  return static_cast<int>(syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

// Removes name inside dirfd with everything below it, never following a symbolic link (a link
// is removed itself). A missing name is no error. Returns 0 or the error number.
int RemoveAllAt(int dirfd, const char* name) {
  // Trying a plain unlink first handles files and links without looking up the type. Linux answers
  // EISDIR for a directory and POSIX allows EPERM, so only these two lead on to the recursive
  // part.
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  // O_NOFOLLOW matters even though the name was just found to be a directory: if a link has
  // replaced it since, the open fails instead of leading out of the tree.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  while (dirent* e = ::readdir(d)) {
    // Without this the recursion would enter the directory itself and its parent.
    if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
    // A failed entry does not end the loop: the rest is still removed and the first error is the
    // one reported.
    if (int r = RemoveAllAt(::dirfd(d), e->d_name); r != 0 && err == 0) err = r;
  }
  ::closedir(d);
  // The directory goes last, as it must be empty. If an entry stayed, its error is kept rather
  // than the "not empty" that follows from it.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && err == 0) err = errno;
  return err;
}

// Cuts a message at its newlines and leaves out empty pieces: "a\nb\n\n" gives "a" and "b". A "\r"
// stays in its piece. The results are views into message and must not outlive it.
std::vector<std::string_view> Pieces(std::string_view message) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    if (end > start) out.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

void FunctionLogger::StopFlush() {
  if (logChan_) logChan_->Close();
}

// Without a clock in the options, the system clock is wrapped with a deleter that does nothing,
// because the manager does not own it. If eventfd fails, stopFd_ is -1; poll ignores negative
// descriptors, so captures then end only with their streams.
LogManager::LogManager(LogOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock
                            : std::shared_ptr<const logger::WallClock>(
                                  &logger::SystemWallClock(), [](const logger::WallClock*) {})),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LogManager::~LogManager() {
  // Comes before the close because capture tasks poll stopFd_ until they are joined.
  Stop();
  if (stopFd_ >= 0) ::close(stopFd_);
}

std::string LogManager::FormatTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  long frac = static_cast<long>(ms.count() % 1000);
  // Integer division rounds towards zero, so times before 1970 leave a negative rest: -1 ms gives
  // second 0 and rest -1, corrected here to second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

Result<std::string> LogManager::GetPosixLogName(const std::string& urn) {
  auto info = common::urnutils::GetFunctionInfo(urn);
  if (!info) {
    logger::GetLogger().Errorf("failed to get log, err: %s", info.error().Text());
    return Fail(info.error());
  }
  std::string version = info->Version;
  // Only the file name loses the '$': "$latest" on host pod-a gives "pod-a_hello_latest", while
  // the log lines keep "$latest".
  if (!version.empty() && version[0] == '$') version.erase(0, 1);
  std::string name = Getenv("HOSTNAME") + "_" + info->Name + "_" + version;
  // The name parts come from metadata: they must not lead the file out of its directory.
  if (!utils::IsSingleSegment(name + ".log")) return Fail("invalid log file name: " + name);
  return name;
}

std::shared_ptr<logger::Sink> LogManager::WriterFor(const std::string& file) {
  // Called with mu_ held. Runtimes of one function version share one writer: two writers
  // rotating one file would corrupt its backups.
  auto& slot = writers_[file];
  // The map holds weak pointers, so a writer lives only as long as some logger uses it. Once the
  // last one is gone the slot has expired, and the next caller puts a new writer into it.
  if (auto w = slot.lock()) return w;
  if (options_.writerFactory) {
    auto w = options_.writerFactory(file);
    slot = w;
    return w;
  }
  logger::RotatingOptions o;
  o.filename = file;
  o.maxSizeBytes = kMaxFileBytes;
  o.maxBackups = kMaxBackups;
  o.maxAgeDays = 0;
  o.compress = true;
  o.clock = clock_;
  auto w = std::make_shared<logger::RotatingWriter>(o);
  slot = w;
  return w;
}

// An ID that is registered already gets its existing logger back and the new one is dropped. This
// holds even if the first call had create false and this one has it true: the logger stays without
// file and queue. With create, a bad URN fails before anything is registered.
Result<std::shared_ptr<FunctionLogger>> LogManager::GetPosixLogger(
    const runtime::StartRequest& request, bool create) {
  auto made = std::make_shared<FunctionLogger>();
  std::string file;
  if (create) {
    auto name = GetPosixLogName(request.URN);
    if (!name) {
      logger::GetLogger().Errorf("failed to get log name, err: %s", name.error().Text());
      return Fail(name.error());
    }
    std::error_code ec;
    auto dir = std::filesystem::absolute(options_.runtimeLogsDir + "/logs/instances", ec);
    if (ec) {
      logger::GetLogger().Errorf("failed to get log, err: %s", ec.message());
      return Fail(ec.message());
    }
    file = utils::CleanPath(dir.string()) + "/" + *name + ".log";
  }
  bool fresh = false;
  std::shared_ptr<FunctionLogger> registered;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = registry_.try_emplace(request.RuntimeID, made);
    // Writer and queue are set before mu_ is released, so neither Lookup nor Stop can meet a
    // logger that is half built.
    if (inserted && create) {
      made->writer_ = WriterFor(file);
      made->logChan_ =
          std::make_unique<common::concurrency::BlockingQueue<FunctionLog>>(kQueueSize);
    }
    fresh = inserted && create;
    registered = it->second;
  }
  // Spawn takes tasksMu_, so it is called after mu_ is released. It refuses only once the manager
  // has stopped; no task would then empty the queue, so the queue is closed at once.
  if (fresh && !Spawn([this, registered] { ProcessLog(registered); }, false)) {
    registered->StopFlush();
  }
  return registered;
}

std::shared_ptr<FunctionLogger> LogManager::Lookup(const std::string& runtimeID) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(runtimeID);
  return it == registry_.end() ? nullptr : it->second;
}

bool LogManager::Spawn(std::function<void()> task, bool capture) {
  std::lock_guard lock(tasksMu_);
  // This check and the insertion below share one lock, so Stop either finds the new task in the
  // list or makes this call return false.
  if (stopped_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Finished threads are collected at each new start, which keeps the list from growing with
    // every runtime. The flag is the last thing a thread sets, so the join hardly waits.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done, capture});
  return true;
}

void LogManager::GetStdLog(common::childproc::UniqueFd stream, const runtime::StartRequest& request,
                           std::string level, std::shared_ptr<FunctionLogger> logger) {
  // std::function needs a callable that can be copied; the shared pointer allows that while the
  // descriptor keeps one owner. The request is copied into the task because the task outlives this
  // call.
  auto fd = std::make_shared<common::childproc::UniqueFd>(std::move(stream));
  // After the stop the stream is closed here.
  (void)Spawn(
      [this, fd, request, level = std::move(level), logger = std::move(logger)] {
        Capture(fd->Get(), request, level, logger);
        if (fd->Reset() != 0) logger::GetLogger().Errorf("failed to close reader");
      },
      true);
}

// Turns each read into one queue entry, whatever its line breaks: 3000 bytes arrive as at least
// three entries, and a line that crosses a read is stored as two. A URN that cannot be parsed does
// not end the loop; the output is still read, so the runtime is not blocked.
void LogManager::Capture(int fd, const runtime::StartRequest& request, const std::string& level,
                         const std::shared_ptr<FunctionLogger>& logger) {
  const auto urn = common::urnutils::GetFunctionInfo(request.URN);
  const bool keep = logger != nullptr && logger->logChan_ != nullptr;
  char buf[kReadSize];
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the stream, so a stop ends the capture even while a process holds the write
    // end open; output not yet read is then lost.
    if (fds[1].revents != 0) return;  // the manager stops
    // Reads without testing for POLLIN: after a hang-up the pipe still hands out what it holds,
    // and only then returns 0.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // Without a logger, or after its queue closed, the output is dropped.
    if (!keep) continue;
    if (!urn) {
      logger::GetLogger().Errorf("failed to get log, err: %s", urn.error().Text());
      continue;
    }
    // Counted before the push, so that ProcessLog never pops an entry that was not announced. If
    // the queue is closed, the count is taken back below.
    logger->logCnt_.fetch_add(1);
    FunctionLog entry{FormatTime(clock_->Now()),
                      level,
                      Getenv("HOSTNAME"),
                      urn->Name,
                      urn->Version,
                      request.LogicInstanceID,
                      request.RuntimeID,
                      urn->TenantID,
                      std::string(buf, static_cast<std::size_t>(n))};
    if (!logger->logChan_->Push(std::move(entry))) logger->logCnt_.fetch_sub(1);
  }
}

void LogManager::ProcessLog(const std::shared_ptr<FunctionLogger>& fl) {
  auto& queue = *fl->logChan_;
  std::vector<FunctionLog> batch;
  std::string text;
  for (;;) {
    auto first = queue.Pop();
    if (!first) {
      // This is also the ordinary end of the task, after StopFlush has closed the queue and its
      // entries are written.
      logger::GetLogger().Warnf("failed to send log, channel is closed");
      return;
    }
    int64_t n = fl->logCnt_.load();
    if (n < 0 || n > 1023) {
      logger::GetLogger().Warnf("chanNum is error, num: %d", n);
      n = static_cast<int64_t>(kQueueSize);
    }
    fl->logCnt_.fetch_sub(n);
    batch.clear();
    batch.push_back(std::move(*first));
    // The first entry is already in hand, so a count of 3 means two more pops. An announced entry
    // may still be on its way into the queue; if the queue closes instead, the batch is written as
    // far as it got.
    for (int64_t i = 1; i < n; ++i) {
      auto more = queue.Pop();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // One write for the whole batch.
    text.clear();
    for (const auto& e : batch) {
      for (std::string_view piece : Pieces(e.Message)) {
        // Newlines go between lines and one more follows the last, so each batch ends its line and
        // the next one starts on a fresh one.
        if (!text.empty()) text += '\n';
        text.append(e.Time).append("|").append(e.PodName).append("|").append(e.Function);
        text.append("|").append(e.Version).append("|").append(e.InstanceID).append("|");
        text.append(e.RuntimeID).append("|").append(e.Tenant).append("|").append(e.Level);
        text.append("|").append(piece);
      }
    }
    // Entries made of newlines alone leave no text, and then nothing is written.
    if (text.empty()) continue;
    text += '\n';
    // Failures of the file are the writer's own; the capture goes on.
    (void)fl->writer_->Write(text);
  }
}

void LogManager::ClearLog(const std::string& runtimeID, const std::string& jobID) {
  if (options_.recycleLog < 0) return;
  const std::string jobPart = utils::GetJobIDFromJob(jobID);
  common::timer::DelayFuncHeap* timer = options_.timer;
  if (timer == nullptr) {
    common::timer::NewTimer();
    timer = common::timer::ProcessTimer();
  }
  // The callback keeps a plain pointer to the manager, so the manager must still exist when the
  // delay has passed.
  timer->AddFunc(options_.recycleLog,
                 [this, runtimeID, jobPart] { RemoveLogFile(runtimeID, jobPart); });
}

// Works through independent steps: the runtime's directory, its directory below the job, two
// exception files, then the registration. A failure is logged and the next step still runs. The
// shared file under logs/instances is not touched.
void LogManager::RemoveLogFile(const std::string& runtimeID, const std::string& jobPart) {
  const std::string base = options_.runtimeDir + "/log";
  UniqueFd baseFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Taken at once, before later calls can change errno.
  const int baseErr = baseFd.Valid() ? 0 : errno;
  const bool idOk = utils::IsSingleSegment(runtimeID);
  // A missing base holds nothing to remove.
  if (!idOk || (baseErr != 0 && baseErr != ENOENT) ||
      (baseFd.Valid() && RemoveAllAt(baseFd.Get(), runtimeID.c_str()) != 0)) {
    logger::GetLogger().Warnf("failed to delete the log file, runtimeID: %s", runtimeID);
  }
  bool jobFailed = !idOk || !utils::IsSingleSegment(jobPart) || (baseErr != 0 && baseErr != ENOENT);
  if (!jobFailed && baseFd.Valid()) {
    UniqueFd jobFd(OpenBeneath(baseFd.Get(), jobPart, O_PATH | O_DIRECTORY));
    if (jobFd.Valid()) {
      jobFailed = RemoveAllAt(jobFd.Get(), runtimeID.c_str()) != 0;
    } else {
      // A missing job directory holds nothing to remove; any other error, such as a link in its
      // place, counts as a failure.
      jobFailed = errno != ENOENT;
    }
  }
  if (jobFailed) {
    logger::GetLogger().Warnf("failed to delete the log file, runtimeID: %s, jobID: %s", runtimeID,
                              jobPart);
  }
  // Exception files, each on its own.
  int exErr = baseErr;
  UniqueFd exFd(baseFd.Valid() ? OpenBeneath(baseFd.Get(), "exception", O_PATH | O_DIRECTORY) : -1);
  if (baseFd.Valid() && !exFd.Valid()) exErr = errno;
  for (const char* prefix : {"BackTrace_", "Mapinfo_"}) {
    const std::string name = common::gofmt::Sprintf("%s%s.log", prefix, runtimeID);
    const std::string path = base + "/exception/" + name;
    int err = exErr;
    if (err == 0) {
      if (!utils::IsSingleSegment(name)) {
        err = EINVAL;
      } else if (::unlinkat(exFd.Get(), name.c_str(), 0) != 0) {
        err = errno;
      }
    }
    if (err != 0) {
      logger::GetLogger().Warnf("remove %s:%s", path,
                                "remove " + path + ": " + netutil::ErrnoText(err));
    }
  }
  std::shared_ptr<FunctionLogger> fl;
  {
    std::lock_guard lock(mu_);
    auto it = registry_.find(runtimeID);
    if (it != registry_.end()) {
      fl = it->second;
      // Only the registry's reference goes; fl and the writer task keep the logger alive until its
      // queue is drained.
      registry_.erase(it);
    }
  }
  if (fl == nullptr) {
    logger::GetLogger().Warnf("failed to delete the log, runtimeID: %s", runtimeID);
    return;
  }
  fl->StopFlush();
  logger::GetLogger().Infof("delete the log file, runtimeID: %s, jobID: %s", runtimeID, jobPart);
}

Result<std::string> LogManager::GetExceptionLog(const std::string& runtimeID) {
  logger::GetLogger().Infof("receive exception query %s request ", runtimeID);
  const std::string name = common::gofmt::Sprintf("%s_%s.log", "BackTrace", runtimeID);
  // Reads below runtimeLogsDir, while RemoveLogFile deletes below runtimeDir; the two meet in one
  // file only when both settings name the same directory.
  const std::string base = options_.runtimeLogsDir + "/log";
  const std::string path = base + "/exception/" + name;
  auto failed = [&](int err) -> Result<std::string> {
    std::string text = common::gofmt::Sprintf("getExceptionLog open %s failed. %s", path,
                                              "open " + path + ": " + netutil::ErrnoText(err));
    logger::GetLogger().Warnf("%s", text);
    return Fail(text);
  };
  if (!utils::IsSingleSegment(name)) return failed(EINVAL);
  UniqueFd baseFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!baseFd.Valid()) return failed(errno);
  UniqueFd fd(OpenBeneath(baseFd.Get(), "exception/" + name, O_RDONLY));
  if (!fd.Valid()) return failed(errno);
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error halfway discards what was read so far: the caller gets the whole file or a
      // failure.
      return failed(errno);
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

void LogManager::Stop() {
  {
    std::lock_guard lock(tasksMu_);
    // Only the first caller does the work; a second one returns at once, perhaps before the tasks
    // are joined.
    if (stopped_) return;
    stopped_ = true;
  }
  {
    std::lock_guard lock(mu_);
    for (auto& [id, fl] : registry_) fl->StopFlush();
  }
  uint64_t one = 1;
  // Nothing reads the eventfd, so this single write keeps it readable and wakes all captures.
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  WaitIdle();
}

void LogManager::WaitIdle() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // Swapping the list out lets the joins run without the lock. A task started after this point
    // is not waited for, and a writer task whose queue is still open blocks the joins.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void LogManager::WaitCaptures() {
  std::list<Task> captures;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->capture) {
        // The iterator moves on before its node changes lists; writer tasks stay behind in tasks_.
        captures.splice(captures.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : captures) t.thread.join();
}

}  // namespace taskweave::runtime_manager::functionlog
