// Admission limits of the frontend: one token bucket for the whole process and one per function
// URN (exactly as passed, version or alias included), and the per-tenant invoke limit.
//
// The per-URN buckets live in a sharded map read under reader locks; a bucket records its last
// use in an atomic stamp, and one periodic sweep drops buckets idle for 900 s, so a request
// never touches a timer. All calls are safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/common/result/result.h"
#include "pkg/frontend-invoke/constant/config.h"

namespace taskweave::frontend_invoke::trafficlimit {

inline constexpr std::string_view kInstanceLimited =
    "trigger traffic is limited at this frontend instance";
inline constexpr std::string_view kFunctionLimited =
    "trigger request of this function is limited at this frontend instance";
inline constexpr std::chrono::seconds kFunctionIdle{900};
inline constexpr std::chrono::seconds kSweepPeriod{10};

struct TrafficVariables {
  double InstanceLimitRate = 20000;
  int64_t InstanceBucketSize = 40000;
  double FuncLimitRate = 2000;
  int64_t FuncBucketSize = 4000;
};
// The defaults, with each configured value that is at least 1 in place of its default.
TrafficVariables MakeTrafficVariables(const std::optional<constant::TrafficLimitParams>& params);

class Limits {
 public:
  Limits(TrafficVariables vars, const common::concurrency::Clock& clock,
         common::concurrency::TimerService& timers);
  ~Limits();
  Limits(const Limits&) = delete;
  Limits& operator=(const Limits&) = delete;

  // None when admitted; else the refusal text.
  Status TrafficLimit(std::string_view urn);
  bool InstanceTakeOneToken();
  bool FuncTakeOneToken(std::string_view urn);
  // Drops the buckets idle for 900 s (the periodic sweep calls it).
  void Sweep();
  std::size_t FunctionLimiters() const;

 private:
  struct Limiter {
    Limiter(int64_t size, double rate, const common::concurrency::Clock& clock)
        : bucket(size, rate, clock) {}
    common::ratelimit::TokenBucket bucket;
    std::atomic<int64_t> lastUse{0};
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Limiter>, Hash, std::equal_to<>> map;
  };
  static constexpr std::size_t kShards = 32;
  int64_t NowNs() const;

  const TrafficVariables vars_;
  const common::concurrency::Clock& clock_;
  common::ratelimit::TokenBucket instance_;
  std::array<Shard, kShards> shards_;
  common::concurrency::Timer sweep_;
};

// The process's limits, from "trafficLimitParams" on first use.
Limits& ProcessLimits();
Status TrafficLimit(std::string_view urn);
// True (refuse) when the tenant ("0" when empty) has no token in the invoke limiter.
bool JudgeInvokeLimit(std::string_view tenantID);
bool JudgeInvokeLimit(std::string_view tenantID, common::ratelimit::InvokeManager& limiter);

}  // namespace taskweave::frontend_invoke::trafficlimit
