// RotatingWriter: a log file that is moved aside to a timestamped backup when the next write
// would make it larger than its size limit. Old backups are pruned by count and age and
// compressed with gzip by a background thread. Write, WriteBatch, Sync and Rotate may be called
// from many threads; they are serialised by one lock around the size check and the write(2).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/common/logger/sink.h"
#include "pkg/common/logger/wall_clock.h"

namespace taskweave::common::logger {

struct RotatingOptions {
  std::string filename;                    // the current file, e.g. /home/zd/log/frontend-run.log
  int64_t maxSizeBytes = 0;                // rotate before a write that would exceed this
  int64_t maxBackups = 0;                  // rotated files kept (0: all)
  int64_t maxAgeDays = 0;                  // days a rotated file is kept (0: forever)
  bool compress = false;                   // gzip rotated files
  std::shared_ptr<const WallClock> clock;  // empty: the system clock
};

class RotatingWriter final : public Sink {
 public:
  explicit RotatingWriter(RotatingOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  Status Write(std::string_view line) override;
  // Writes runs of lines that fit in the current file in one write(2) each; rotates between
  // them as Write would before each line.
  void WriteBatch(const LineBatch& batch, std::vector<LineFailure>& failures) override;
  Status Sync() override;
  // Moves the current file aside now and opens a new one.
  Status Rotate();
  // Blocks until the background tidying requested so far has finished.
  void WaitTidy();

  // The backup name for a rotation at `t`: "<dir>/<stem>-2026-03-07T09-05-03.042.log".
  static std::string BackupName(const std::string& filename,
                                std::chrono::system_clock::time_point t);

 private:
  Status OpenExistingOrNew(size_t writeLen);
  // Opens or rotates the file as a write of `len` bytes needs (the lock is held).
  Status PrepareFor(int64_t len);
  Status OpenNew();
  Status RotateLocked();
  void RequestTidy();
  void TidyLoop(const std::stop_token& stop);
  void TidyOnce();
  std::chrono::system_clock::time_point Now() const;

  const RotatingOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex tidyMu_;
  std::condition_variable_any tidyCv_;
  bool tidyPending_ = false;
  bool tidyBusy_ = false;
  std::jthread tidyThread_;
};

}  // namespace taskweave::common::logger
