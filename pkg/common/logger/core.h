// LogCore: what all loggers made from one configuration share: level, sampler, encoder and
// sink. Immutable after creation except for the sampler's counters (lock-free).
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/logger/log.h"

namespace taskweave::common::logger {

namespace detail {
// A per-thread scratch string for formatting; a nested use gets a string of its own.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string& str() { return *s_; }

 private:
  std::string* s_;
  std::string own_;
  bool borrowed_;
};
}  // namespace detail

// Counts entries per key in fixed tables (per level, keys hashed to 4096 slots), so memory
// stays bounded however many distinct messages there are; keys sharing a slot share a count.
class Sampler {
 public:
  explicit Sampler(SamplingOptions options);
  // True when the entry numbered in its key's window should be written.
  bool Check(Level l, std::string_view message, int64_t nowNs);

 private:
  static constexpr size_t kSlots = 4096;
  struct Counter {
    std::atomic<int64_t> resetAt{0};
    std::atomic<int64_t> count{0};
  };
  SamplingOptions options_;
  std::unique_ptr<Counter[]> counters_;
};

class LogCore {
 public:
  explicit LogCore(LoggerOptions options);

  Level level() const { return level_; }
  const Encoder& encoder() const { return *encoder_; }
  void Write(Level l, const char* file, int line, std::string_view message,
             std::string_view context, std::span<const Field* const> fields) const;
  Status Sync() const { return sink_->Sync(); }

 private:
  Level level_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const Encoder> encoder_;
  std::shared_ptr<const WallClock> clock_;
  mutable std::unique_ptr<Sampler> sampler_;
};

}  // namespace taskweave::common::logger
