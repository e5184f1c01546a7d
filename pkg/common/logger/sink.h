// Writers of log lines. A line is handed over whole in one Write and goes to the file
// descriptor in one write(2) (no user-space buffer an abrupt exit could lose). Write and Sync
// may be called from many threads; each sink serialises what it must.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/logger/config/config.h"
#include "pkg/common/logger/wall_clock.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::logger {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view line) = 0;
  virtual Status Sync() = 0;
};

// A sink over a file descriptor it does not own (standard output, standard error); writes
// are serialised so that lines longer than a pipe's atomic size never interleave.
std::shared_ptr<Sink> NewFdSink(int fd);

// The writer of a log file: with rolling settings a rotating writer (file created on its first
// line), without them the file opened for appending (created now with mode 0666 less the
// file-creation mask) and never rotated.
// `clock` names the backups (empty: the system clock).
Result<std::shared_ptr<Sink>> CreateSink(const std::optional<config::RollingInfo>& rolling,
                                         const std::string& path,
                                         std::shared_ptr<const WallClock> clock = nullptr);

// Writes all of data to fd, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

// Go's text of a system error number ("permission denied").
std::string ErrnoText(int err);

}  // namespace taskweave::common::logger
