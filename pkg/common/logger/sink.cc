#include "pkg/common/logger/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/common/logger/rotating_writer.h"

namespace taskweave::common::logger {
namespace {

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    return WriteAll(fd_, line);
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
  const char* s = strerror_r(err, buf, sizeof(buf));
  std::string text = s;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

Result<std::shared_ptr<Sink>> CreateSink(const std::optional<config::RollingInfo>& rolling,
                                         const std::string& path,
                                         std::shared_ptr<const WallClock> clock) {
  if (rolling) {
    RotatingOptions o;
    o.filename = path;
    o.maxSizeBytes = rolling->MaxSize * 1048576;
    o.maxBackups = rolling->MaxBackups;
    o.maxAgeDays = rolling->MaxAge;
    o.compress = rolling->Compress;
    o.clock = std::move(clock);
    return std::shared_ptr<Sink>(std::make_shared<RotatingWriter>(std::move(o)));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  return std::shared_ptr<Sink>(std::make_shared<AppendFileSink>(fd, path));
}

}  // namespace taskweave::common::logger
