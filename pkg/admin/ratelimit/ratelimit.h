// The admin's request limiter: each request charges its route's weight against a tenant's
// daily allowance, the tenant's concurrency allowance and the service's concurrency allowance.
// Lock-free: a tenant's cells are atomic counters in a sharded map whose readers take no lock
// (a shard's table is replaced as a whole when a tenant is added; cells are never removed), so
// Take and Release allocate nothing once the tenant's cells exist. The daily allowances return
// to 0 at every local midnight ("@daily") through a timer of a TimerService.
//
// Take, Release and the daily reset may run from any number of threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"

namespace taskweave::admin::ratelimit {

inline constexpr int kTenantConcurrencyCode = 4132;
inline constexpr int kDailyCode = 4131;
inline constexpr int kSystemConcurrencyCode = 4133;

// The eleven "rate_limit" values in the configuration's order.
struct Values {
  std::uint64_t loginWeight = 0;
  std::uint64_t logoutWeight = 0;
  std::uint64_t createWeight = 0;
  std::uint64_t deleteWeight = 0;
  std::uint64_t updateWeight = 0;
  std::uint64_t queryWeight = 0;
  std::uint64_t invokeWeight = 0;
  std::uint64_t logQueryWeight = 0;
  std::uint64_t dailyTokenOfTenant = 0;
  std::uint64_t concurrentTokenOfTenant = 0;
  std::uint64_t totalConcurrentToken = 0;
};

struct TakeResult {
  int code = 0;              // 0: the request may run
  std::string_view message;  // static text
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual TakeResult Take(std::string_view tenant, std::uint64_t weight) = 0;
  virtual void Release(std::string_view tenant, std::uint64_t weight) = 0;
};

// A concurrent map from tenant to one atomic cell, created at 0 on first use, never removed.
class counter {
 public:
  counter();
  ~counter();
  counter(const counter&) = delete;
  counter& operator=(const counter&) = delete;

  // The tenant's cell, created when missing.
  std::atomic<std::uint64_t>& Cell(std::string_view key);
  // The cell, or null when the tenant has none.
  std::atomic<std::uint64_t>* Find(std::string_view key) const;
  // Adds weight when the total stays within limit.
  bool Take(std::string_view key, std::uint64_t weight, std::uint64_t limit);
  void Release(std::string_view key, std::uint64_t weight);
  // Sets every cell to 0.
  void ResetAll();
  // The cell's value (0 without a cell).
  std::uint64_t Value(std::string_view key) const;

 private:
  struct Table;
  struct Shard {
    std::atomic<const Table*> table{nullptr};
    std::mutex writeMu;                                // adders only
    std::vector<std::unique_ptr<const Table>> tables;  // every table ever published
    std::deque<std::atomic<std::uint64_t>> cells;      // stable addresses
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(std::string_view key) const;
  mutable std::array<Shard, kShards> shards_;
};

// Local midnight after `now` (DST-safe: the calendar day is advanced, not 24 hours).
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now);

class limiter final : public Limiter {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // The daily reset runs on timers; wall gives the calendar time (a test seam).
  limiter(const Values& cfg, common::concurrency::TimerService& timers, WallClock wall = nullptr);
  ~limiter() override;

  TakeResult Take(std::string_view tenant, std::uint64_t weight) override;
  void Release(std::string_view tenant, std::uint64_t weight) override;

  const Values& Config() const { return cfg_; }
  // What the tenant has charged today, and holds now; what the service holds now.
  std::uint64_t Daily(std::string_view tenant) const { return tenantDaily_.Value(tenant); }
  std::uint64_t Concurrent(std::string_view tenant) const {
    return tenantConcurrent_.Value(tenant);
  }
  std::uint64_t Current() const { return current_.load(); }

 private:
  void ArmDaily(std::chrono::system_clock::time_point midnight);
  void OnDaily(std::chrono::system_clock::time_point midnight);

  const Values cfg_;
  common::concurrency::TimerService& scheduler_;
  WallClock wall_;
  counter tenantDaily_;
  counter tenantConcurrent_;
  std::atomic<std::uint64_t> current_{0};
  std::mutex timerMu_;
  common::concurrency::Timer daily_;
  bool stopped_ = false;
};

}  // namespace taskweave::admin::ratelimit
