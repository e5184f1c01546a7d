/*
 * Puts log lines on file descriptors and picks the sink for a log path. CreateSink returns a
 * RotatingWriter when rolling settings are given, otherwise an AppendFileSink over a file it opens
 * at once. Both sinks defined here send single lines through WriteAll and batches through
 * WriteBatchToFd, which itself uses WriteAll and resumes after a failed line. Errors come back as
 * a Status or as entries in failures.
 */
#include "pkg/common/logger/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/common/logger/encoder.h"
#include "pkg/common/logger/rotating_writer.h"

namespace taskweave::common::logger {
namespace {

// One lock covers a whole line or batch, since WriteAll may need several write calls for it.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    return WriteAll(fd_, line);
  }
  void WriteBatch(const LineBatch& batch, std::vector<LineFailure>& failures) override {
    std::lock_guard lock(mu_);
    WriteBatchToFd(fd_, batch, failures);
  }
  Status Sync() override {
    // Terminals and pipes cannot be synced; that is not a failure of the logger.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
      return Fail("sync: " + ErrnoText(errno));
    }
    return Ok();
  }

 private:
  std::mutex mu_;
  int fd_;
};

// A file opened for appending: O_APPEND makes each write(2) land whole at the end, so no lock
// is taken.
class AppendFileSink final : public Sink {
 public:
  AppendFileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~AppendFileSink() override { ::close(fd_); }
  Status Write(std::string_view line) override { return WriteAll(fd_, line); }
  void WriteBatch(const LineBatch& batch, std::vector<LineFailure>& failures) override {
    WriteBatchToFd(fd_, batch, failures);
  }
  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail("sync " + path_ + ": " + ErrnoText(errno));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::string ErrnoText(int err) {
  char buf[128];
  // The GNU strerror_r returns the text, which need not be in buf, so the result is used and not
  // the buffer.
  const char* s = strerror_r(err, buf, sizeof(buf));
  std::string text = s;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Advances by what each write took: if 4 of 10 bytes go out, the next call starts at byte 4. Empty
// data makes no call and succeeds.
Status WriteAll(int fd, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  Status st = Ok();
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail("write: " + ErrnoText(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Set on failure too; WriteBatchToFd finds the failed line from it.
  if (written != nullptr) *written = done;
  return st;
}

void Sink::WriteBatch(const LineBatch& batch, std::vector<LineFailure>& failures) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < batch.sizes.size(); ++i) {
    if (auto st = Write(batch.data.substr(off, batch.sizes[i])); !st) {
      failures.push_back({i, st.error()});
    }
    // Advances after a failure too, so the next line starts at its own bytes.
    off += batch.sizes[i];
  }
}

void WriteBatchToFd(int fd, const LineBatch& batch, std::vector<LineFailure>& failures) {
  std::size_t first = 0;  // first line not yet written
  std::size_t off = 0;    // its offset in data
  while (first < batch.sizes.size()) {
    std::size_t written = 0;
    auto st = WriteAll(fd, batch.data.substr(off), &written);
    if (st) return;
    // The line the failure happened in is lost; the ones after it get their own attempt.
    std::size_t end = off + batch.sizes[first];
    while (end <= off + written && first + 1 < batch.sizes.size()) {
      ++first;
      end += batch.sizes[first];
    }
    failures.push_back({first, st.error()});
    off = end;
    ++first;
  }
}

// A failure to write the report itself is dropped, as standard error is the last place to report
// to.
void ReportWriteFailure(std::chrono::system_clock::time_point time, const Error& error) {
  std::string report;
  AppendLineTime(report, time);
  report.append(" write error: ").append(error.Text()).append("\n");
  (void)WriteAll(STDERR_FILENO, report);
}

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

Result<std::shared_ptr<Sink>> CreateSink(const std::optional<config::RollingInfo>& rolling,
                                         const std::string& path,
                                         std::shared_ptr<const WallClock> clock) {
  if (rolling) {
    RotatingOptions o;
    o.filename = path;
    // MaxSize counts units of 1048576 bytes: 100 gives 104857600.
    o.maxSizeBytes = rolling->MaxSize * 1048576;
    o.maxBackups = rolling->MaxBackups;
    o.maxAgeDays = rolling->MaxAge;
    o.compress = rolling->Compress;
    o.clock = std::move(clock);
    // The log file is not opened yet, so a bad path shows up as an error of the first write.
    return std::shared_ptr<Sink>(std::make_shared<RotatingWriter>(std::move(o)));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  return std::shared_ptr<Sink>(std::make_shared<AppendFileSink>(fd, path));
}

}  // namespace taskweave::common::logger
