#include "pkg/common/ratelimit/ratelimit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/logger/log.h"

namespace taskweave::common::ratelimit {

namespace logger = common::logger;
namespace cc = common::concurrency;

namespace {

constexpr int64_t kDefaultBucketSize = 1000;
constexpr double kDefaultFrequency = 1.0;

std::mutex settingsMu;
LimitSettings settings;

}  // namespace

LimitSettings CurrentLimitSettings() {
  std::lock_guard lock(settingsMu);
  return settings;
}

void InitLimitConfig(const std::optional<InvokeLimitConfig>& config) {
  auto& log = logger::GetLogger();
  LimitSettings s;
  s.bucketSize = kDefaultBucketSize;
  s.frequency = kDefaultFrequency;
  if (!config) {
    s.enable = true;
    std::lock_guard lock(settingsMu);
    settings = s;
    return;
  }
  s.enable = config->Enable;
  if (config->TokenBucketSize < 1) {
    log.Warnf("config value tokenBucketSize is invalid, thus use default value: %d",
              kDefaultBucketSize);
  } else {
    s.bucketSize = config->TokenBucketSize;
  }
  if (config->Frequency > 0.01) {
    s.frequency = config->Frequency;
  } else {
    log.Warnf("config value frequency is invalid, thus use default value: %d", 1);
  }
  {
    std::lock_guard lock(settingsMu);
    settings = s;
  }
  log.Infof("Init Invoke Limit enable:%v size:%d frequency:%f", s.enable, s.bucketSize,
            s.frequency);
}

namespace {

int64_t Nanos(cc::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Nanoseconds per token: at least 1 (so at most 10^9 tokens a second), and bounded for rates
// near 0.
int64_t PerToken(double rate) {
  constexpr double kMax = 1e15;  // about 11 days
  if (!(rate > 0)) return static_cast<int64_t>(kMax);
  const double ns = std::min(1e9 / rate, kMax);
  return std::max<int64_t>(1, std::llround(ns));
}

// The refill time of the whole bucket, kept far from the limits of int64_t.
int64_t Window(int64_t capacity, int64_t perToken) {
  constexpr int64_t kMax = int64_t{1} << 61;
  if (capacity <= 0) return 0;
  return capacity > kMax / perToken ? kMax : capacity * perToken;
}

}  // namespace

TokenBucket::TokenBucket(int64_t capacity, double rate, const cc::Clock& clock)
    : perToken_(PerToken(rate)),
      window_(Window(capacity, perToken_)),
      emptyAt_(Nanos(clock.Now()) - window_),
      clock_(clock) {}

bool TokenBucket::TakeAvailable(cc::Clock::TimePoint now) {
  const int64_t t = Nanos(now);
  int64_t emptyAt = emptyAt_.load(std::memory_order_relaxed);
  for (;;) {
    // A full bucket holds no more than its capacity, however long it was left alone.
    const int64_t from = std::max(emptyAt, t - window_);
    if (t - from < perToken_) return false;
    if (emptyAt_.compare_exchange_weak(emptyAt, from + perToken_, std::memory_order_relaxed)) {
      return true;
    }
  }
}

bool CallBackLimiter::Take() {
  if (cb_) cb_();
  return bucket_.TakeAvailable();
}

// One key's bucket with the time of its last use, which the expiry timer reads. A take reads
// the clock once for both.
struct InvokeManager::Entry {
  Entry(const LimitSettings& s, const cc::Clock& clock)
      : lastUse(clock.Now().time_since_epoch().count()), bucket(s.bucketSize, s.frequency, clock) {}
  bool Take(cc::Clock::TimePoint now) {
    lastUse.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    return bucket.TakeAvailable(now);
  }
  std::atomic<cc::Clock::Duration::rep> lastUse;
  TokenBucket bucket;
  cc::Timer timer;  // guarded by the shard lock
};

InvokeManager::InvokeManager(bool enable, const cc::Clock& clock, cc::TimerService& timers,
                             std::function<LimitSettings()> settings)
    : enable_(enable), clock_(clock), timers_(timers), settings_(std::move(settings)) {}

InvokeManager::~InvokeManager() {
  alive_->store(false);
  // Stop the expiry timers outside the shard locks: a running expiry takes a shard lock.
  std::vector<cc::Timer> timers;
  for (auto& shard : shards_) {
    std::unique_lock lock(shard.mu);
    for (auto& [key, entry] : shard.trace) timers.push_back(entry->timer);
  }
  for (auto& t : timers) t.StopSync();
}

std::shared_ptr<InvokeManager::Entry> InvokeManager::GetLimiter(std::string_view key) {
  Shard& shard = ShardOf(key);
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.trace.find(key);
    if (it != shard.trace.end()) return it->second;
  }
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.trace.try_emplace(std::string(key), nullptr);
  if (inserted) {
    it->second = std::make_shared<Entry>(settings_(), clock_);
    std::weak_ptr<Entry> weak = it->second;
    it->second->timer = timers_.After(kIdle, [this, alive = alive_, k = it->first, weak] {
      if (!alive->load()) return;
      if (auto e = weak.lock()) Expire(k, e);
    });
  }
  return it->second;
}

void InvokeManager::Expire(const std::string& key, const std::shared_ptr<Entry>& entry) {
  Shard& shard = ShardOf(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.trace.find(key);
  if (it == shard.trace.end() || it->second != entry) return;
  const auto last = cc::Clock::TimePoint(cc::Clock::Duration(entry->lastUse.load()));
  const auto idle = clock_.Now() - last;
  if (idle >= kIdle) {
    shard.trace.erase(it);
    return;
  }
  // Used since the timer was armed: wait for the rest of the idle time after the last use.
  std::weak_ptr<Entry> weak = entry;
  entry->timer = timers_.After(kIdle - idle, [this, alive = alive_, k = key, weak] {
    if (!alive->load()) return;
    if (auto e = weak.lock()) Expire(k, e);
  });
}

bool InvokeManager::Take(std::string_view key) {
  if (!enable_) return true;
  bool ok;
  Shard& shard = ShardOf(key);
  const auto now = clock_.Now();
  std::shared_lock lock(shard.mu);
  auto it = shard.trace.find(key);
  if (it != shard.trace.end()) {
    // The common case: the bucket exists; an expiry needs the exclusive lock, so it stays. The
    // shard's lock is the only one taken: the bucket is lock-free.
    ok = it->second->Take(now);
    lock.unlock();
  } else {
    lock.unlock();
    // A new bucket is full as of its making, which comes after `now`: take at a time not
    // before it, or the first token of a one-token bucket is refused.
    auto entry = GetLimiter(key);
    ok = entry->Take(clock_.Now());
  }
  if (ok) {
    if (limiting_.load(std::memory_order_relaxed) && limiting_.exchange(false)) {
      logger::GetLogger().Infof("rate limit stopped");
    }
  } else if (!limiting_.load(std::memory_order_relaxed) && !limiting_.exchange(true)) {
    logger::GetLogger().Warnf("rate limit is starting");
  }
  return ok;
}

std::size_t InvokeManager::Size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.trace.size();
  }
  return n;
}

InvokeManager& GetInvokeLimiter() {
  static InvokeManager* manager = new InvokeManager(CurrentLimitSettings().enable,
                                                    cc::SystemClock(), cc::TimerService::Default());
  return *manager;
}

}  // namespace taskweave::common::ratelimit
