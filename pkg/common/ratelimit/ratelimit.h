// The invoke rate limiter: one token bucket per key (a tenant id), made full on the key's
// first use and forgotten after 60 seconds without use. The process-wide settings come from
// InitLimitConfig; the process-wide manager from GetInvokeLimiter. Take may be called from any
// number of tasks at once; it never waits.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/ratelimit/limit_config.h"

namespace taskweave::common::concurrency {
class TimerService;
}

namespace taskweave::common::ratelimit {

struct LimitSettings {
  bool enable = true;
  int64_t bucketSize = 1000;
  double frequency = 1.0;
};

// The process-wide settings; InitLimitConfig writes them, new buckets read them.
LimitSettings CurrentLimitSettings();
// Sets the process-wide settings from the configuration section (none: the defaults, enabled).
void InitLimitConfig(const std::optional<InvokeLimitConfig>& config);

class Limit {
 public:
  virtual ~Limit() = default;
  virtual bool Take() = 0;
};

// A token bucket of `capacity` tokens refilled at `rate` per second (at most 10^9), full when
// made. The whole state is one number, the time at which the bucket was empty, so a take is
// one atomic exchange and no lock. Safe for concurrent use.
class TokenBucket {
 public:
  TokenBucket(int64_t capacity, double rate, const concurrency::Clock& clock);
  // Takes one token when there is one; never waits.
  bool TakeAvailable() { return TakeAvailable(clock_.Now()); }
  // The same at a time the caller has read from the bucket's clock.
  bool TakeAvailable(concurrency::Clock::TimePoint now);

 private:
  const int64_t perToken_;  // nanoseconds that refill one token
  const int64_t window_;    // nanoseconds that refill the whole bucket
  // The bucket holds min(capacity, (now - emptyAt) / perToken) tokens.
  std::atomic<int64_t> emptyAt_;
  const concurrency::Clock& clock_;
};

// A bucket with a callback run on every Take before the bucket is asked.
class CallBackLimiter : public Limit {
 public:
  CallBackLimiter(int64_t capacity, double rate, const concurrency::Clock& clock,
                  std::function<void()> cb)
      : bucket_(capacity, rate, clock), cb_(std::move(cb)) {}
  bool Take() override;

 private:
  TokenBucket bucket_;
  std::function<void()> cb_;
};

class InvokeManager {
 public:
  // settings() is read whenever a bucket is made; timers serve the per-key expiry.
  InvokeManager(bool enable, const concurrency::Clock& clock, concurrency::TimerService& timers,
                std::function<LimitSettings()> settings = CurrentLimitSettings);
  ~InvokeManager();
  InvokeManager(const InvokeManager&) = delete;
  InvokeManager& operator=(const InvokeManager&) = delete;

  // True when one more invocation for key may pass now.
  bool Take(std::string_view key);
  // Number of keys that hold a bucket.
  std::size_t Size() const;
  static constexpr std::chrono::seconds kIdle{60};

 private:
  struct Entry;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Entry>, Hash, std::equal_to<>> trace;
  };
  static constexpr std::size_t kShards = 16;

  std::shared_ptr<Entry> GetLimiter(std::string_view key);
  void Expire(const std::string& key, const std::shared_ptr<Entry>& entry);
  Shard& ShardOf(std::string_view key) { return shards_[Hash{}(key) % kShards]; }

  const bool enable_;
  std::atomic<bool> limiting_{false};
  const concurrency::Clock& clock_;
  concurrency::TimerService& timers_;
  std::function<LimitSettings()> settings_;
  std::array<Shard, kShards> shards_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The process-wide manager, made on the first call with the enable flag of that moment.
InvokeManager& GetInvokeLimiter();

}  // namespace taskweave::common::ratelimit
