/*
 * Admits or refuses calls by token buckets: one for the instance, one for each function URN, and a
 * tenant check left to an InvokeManager. Function buckets sit in shards chosen by the URN's hash,
 * are made on first use and are dropped by a timer once idle. The free TrafficLimit works on one
 * process-wide Limits.
 */
#include "pkg/frontend-invoke/trafficlimit/trafficlimit.h"

#include <mutex>

#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"

namespace taskweave::frontend_invoke::trafficlimit {

using common::logger::GetLogger;

// Values below 1 count as unset and keep the default, field by field: a rate of 0 beside a bucket
// size of 50 changes only the bucket size.
TrafficVariables MakeTrafficVariables(const std::optional<constant::TrafficLimitParams>& params) {
  TrafficVariables v;
  if (!params) return v;
  if (params->InstanceLimitRate >= 1) v.InstanceLimitRate = params->InstanceLimitRate;
  if (params->InstanceBucketSize >= 1) v.InstanceBucketSize = params->InstanceBucketSize;
  if (params->FuncLimitRate >= 1) v.FuncLimitRate = params->FuncLimitRate;
  if (params->FuncBucketSize >= 1) v.FuncBucketSize = params->FuncBucketSize;
  return v;
}

Limits::Limits(TrafficVariables vars, const common::concurrency::Clock& clock,
               common::concurrency::TimerService& timers)
    : vars_(vars),
      clock_(clock),
      instance_(vars.InstanceBucketSize, vars.InstanceLimitRate, clock) {
  sweep_ = timers.Every(kSweepPeriod, [this] { Sweep(); });
}

// The timer's callback uses this object, so it has to stop before the shards are destroyed.
Limits::~Limits() { sweep_.StopSync(); }

// Sweep subtracts nanoseconds from this count, so the clock must tick in nanoseconds.
int64_t Limits::NowNs() const { return clock_.Now().time_since_epoch().count(); }

bool Limits::InstanceTakeOneToken() { return instance_.TakeAvailable(); }

bool Limits::FuncTakeOneToken(std::string_view urn) {
  Shard& s = shards_[Hash{}(urn) % kShards];
  // A shared copy keeps the limiter alive after the lock is released, even if Sweep erases its
  // entry meanwhile.
  std::shared_ptr<Limiter> limiter;
  {
    std::shared_lock lock(s.mu);
    auto it = s.map.find(urn);
    if (it != s.map.end()) limiter = it->second;
  }
  if (!limiter) {
    auto fresh = std::make_shared<Limiter>(vars_.FuncBucketSize, vars_.FuncLimitRate, clock_);
    std::unique_lock lock(s.mu);
    // If another thread inserted the URN between the two locks, try_emplace keeps that entry and
    // the fresh limiter is discarded, so both threads draw on one bucket.
    limiter = s.map.try_emplace(std::string(urn), std::move(fresh)).first->second;
  }
  const auto now = clock_.Now();
  limiter->lastUse.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  return limiter->bucket.TakeAvailable(now);
}

// The instance token is taken first, so a call refused by its function's bucket has still used
// one.
Status Limits::TrafficLimit(std::string_view urn) {
  if (!InstanceTakeOneToken()) return Fail(std::string(kInstanceLimited));
  if (!FuncTakeOneToken(urn)) return Fail(std::string(kFunctionLimited));
  return Ok();
}

void Limits::Sweep() {
  const int64_t cutoff =
      NowNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(kFunctionIdle).count();
  for (Shard& s : shards_) {
    std::unique_lock lock(s.mu);
    std::erase_if(s.map, [cutoff](const auto& kv) {
      return kv.second->lastUse.load(std::memory_order_relaxed) <= cutoff;
    });
  }
}

std::size_t Limits::FunctionLimiters() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

Limits& ProcessLimits() {
  // Built on first use and never destroyed; later configuration changes do not reach it.
  static Limits* limits =
      new Limits(MakeTrafficVariables(constant::GetConfig().TrafficLimit),
                 common::concurrency::SystemClock(), common::concurrency::TimerService::Default());
  return *limits;
}

Status TrafficLimit(std::string_view urn) { return ProcessLimits().TrafficLimit(urn); }

// True means the call is refused. Calls without a tenant share the bucket of tenant "0".
bool JudgeInvokeLimit(std::string_view tenantID, common::ratelimit::InvokeManager& limiter) {
  const std::string_view tenant = tenantID.empty() ? std::string_view("0") : tenantID;
  if (limiter.Take(tenant)) return false;
  GetLogger().Errorf(
      "failed to get a token for tenant: %s, err: there are no tokens in the token bucket",
      common::urnutils::Anonymize(tenant));
  return true;
}

bool JudgeInvokeLimit(std::string_view tenantID) {
  return JudgeInvokeLimit(tenantID, common::ratelimit::GetInvokeLimiter());
}

}  // namespace taskweave::frontend_invoke::trafficlimit
