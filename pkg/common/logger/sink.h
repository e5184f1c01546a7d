// Writers of log lines. A line is handed over whole in one Write and goes to the file
// descriptor in one write(2) (no user-space buffer an abrupt exit could lose); a batch of lines
// goes in as few write(2) calls as the sink's rules allow. Write, WriteBatch and Sync may be
// called from many threads; each sink serialises what it must.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/logger/config/config.h"
#include "pkg/common/logger/wall_clock.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::logger {

// Lines laid end to end: line i is the next sizes[i] bytes of data.
struct LineBatch {
  std::string_view data;
  std::span<const std::size_t> sizes;
};

// A line of a batch that could not be written, and why.
struct LineFailure {
  std::size_t index;
  Error error;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view line) = 0;
  virtual Status Sync() = 0;
  // Writes a line logged at `time`. A sink that writes later reports its own failures on
  // standard error (see ReportWriteFailure) and returns success; the default writes now.
  virtual Status WriteEntry(std::string_view line, std::chrono::system_clock::time_point time) {
    (void)time;
    return Write(line);
  }
  // Writes the lines in order, appending each one that could not be written to `failures`.
  // The default writes them one by one.
  virtual void WriteBatch(const LineBatch& batch, std::vector<LineFailure>& failures);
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

// Writes all of data to fd, retrying short writes and EINTR. `written`, when given, receives
// the number of bytes written (all of them on success).
Status WriteAll(int fd, std::string_view data, std::size_t* written = nullptr);

// Writes a batch to fd in one write(2) where it can; after a failure the line it happened in
// is listed and the lines after it are tried again.
void WriteBatchToFd(int fd, const LineBatch& batch, std::vector<LineFailure>& failures);

// Reports a line that could not be written on standard error: the entry's time,
// " write error: " and the error.
void ReportWriteFailure(std::chrono::system_clock::time_point time, const Error& error);

// Go's text of a system error number ("permission denied").
std::string ErrnoText(int err);

}  // namespace taskweave::common::logger
