/*
 * Turns request events into per-instance invocation figures and works out averages and spans when
 * asked. Adding a record to the map ties it to its instance ID, a status manager and a clock; from
 * then on the record's HandleEvent counts requests and tells the manager when its queue fills from
 * empty or drains. The map and each record have their own shared mutex. Where both are held, the
 * map's is taken first; figures are read under the record's alone.
 */
#include "pkg/scheduler/localscheduler/instancemetrics/instancemetrics.h"

#include <limits>
#include <mutex>
#include <utility>

#include "pkg/common/logger/log.h"

namespace taskweave::scheduler::localscheduler::instancemetrics {

namespace logger = taskweave::common::logger;

namespace {

// a - b, saturated at the largest and smallest span.
Duration Sub(TimePoint a, TimePoint b) {
  auto x = std::chrono::duration_cast<Duration>(a.time_since_epoch()).count();
  auto y = std::chrono::duration_cast<Duration>(b.time_since_epoch()).count();
  Duration::rep d;
  if (__builtin_sub_overflow(x, y, &d)) {
    // Subtraction overflows only when the signs differ, so comparing the operands gives the
    // direction: a large positive x less a large negative y yields the largest span.
    return x > y ? Duration::max() : Duration::min();
  }
  return Duration(d);
}

// Whole milliseconds of a span, truncated.
std::int64_t Millis(Duration d) { return d.count() / 1000000; }

}  // namespace

// The lock stays held while the status manager is notified, so notifications follow the order of
// the queue changes. The manager must therefore not call back into this record from the same
// thread. The instanceID argument serves only the error log; notifications use the ID set when the
// record was added.
void InstanceInvocationMetrics::HandleEvent(const ReqEvent& event, std::string_view instanceID) {
  std::unique_lock lock(mu_);
  switch (event.Type) {
    case kRequestSent: {
      if (TotalRequestNum == 0) FirstInvokeTime = event.Time;
      LastInvokeTime = event.Time;
      ++TotalRequestNum;
      // Tests the size before the increment: going from 0 to 1 notifies, from 1 to 2 does not.
      if (RequestQueueSize++ == 0 && statusManager_ != nullptr) {
        statusManager_->NotifyInstanceToRun(instanceID_);
      }
      return;
    }
    case kRequestSucceeded:
      // Only successes add processing time, which keeps the total in step with SuccessRequestNum
      // for the average.
      TotalProcessTime += Sub(event.Time, event.InvokeStartTime);
      ++SuccessRequestNum;
      [[fallthrough]];
    case kRequestFailed:
      LastRequestFinishTime = event.Time;
      // An old size of 1 means the queue has just emptied; going from 3 to 2 stays silent.
      if (RequestQueueSize-- == 1 && statusManager_ != nullptr) {
        statusManager_->NotifyIdleTiming(instanceID_);
      }
      return;
    default:
      // Released first so that logging does not hold up other users of the record.
      lock.unlock();
      logger::GetLogger().Errorf("failed to handle unsupported request event, instanceID: %s",
                                 instanceID);
  }
}

std::int64_t InstanceInvocationMetrics::GetQueueSize() const {
  std::shared_lock lock(mu_);
  return RequestQueueSize;
}

// Milliseconds per successful request. The total is cut to whole milliseconds before dividing:
// 10.9 ms over 4 successes gives 10 / 4 = 2.5.
double InstanceInvocationMetrics::GetAvgProcessTime() const {
  std::shared_lock lock(mu_);
  if (SuccessRequestNum <= 0) return 0;
  return static_cast<double>(Millis(TotalProcessTime)) / static_cast<double>(SuccessRequestNum);
}

// Mean gap in milliseconds between sends. The gaps add up to last minus first, and n requests have
// n - 1 of them: sends at 0, 100 and 300 ms give 300 / 2 = 150.
double InstanceInvocationMetrics::GetAvgInterval() const {
  std::shared_lock lock(mu_);
  if (TotalRequestNum <= 1) return 0;
  return static_cast<double>(Millis(Sub(LastInvokeTime, FirstInvokeTime))) /
         static_cast<double>(TotalRequestNum - 1);
}

// Time since a request last finished, even if others are still queued. It is zero before the first
// request and the largest span while none has finished.
Duration InstanceInvocationMetrics::GetDuration() const {
  std::shared_lock lock(mu_);
  if (TotalRequestNum <= 0) return Duration(0);
  // The zero time lies before any representable instant: the span saturates.
  if (LastRequestFinishTime == TimePoint{}) return Duration::max();
  // A record that was given no clock falls back to the system clock.
  TimePoint now = now_ ? now_() : std::chrono::system_clock::now();
  return Sub(now, LastRequestFinishTime);
}

TimePoint InstanceInvocationMetrics::GetStartTime() const {
  std::shared_lock lock(mu_);
  return DeployTime;
}

// Requests per second between the first and the last send: 5 requests over 2 s give 2.5. With a
// single request, or all at one instant, the span is zero and the plain count is returned in place
// of a division by zero.
double InstanceInvocationMetrics::GetAvgCalls() const {
  std::shared_lock lock(mu_);
  if (TotalRequestNum < 1) return 0;
  Duration span = Sub(LastInvokeTime, FirstInvokeTime);
  double s = static_cast<double>(span.count() / 1000000000) +
             static_cast<double>(span.count() % 1000000000) / 1e9;
  if (s != 0) return static_cast<double>(TotalRequestNum) / s;
  return static_cast<double>(TotalRequestNum);
}

InstanceInvocationMetricsMap::InstanceInvocationMetricsMap(
    instancestatusmanager::Manager& statusManager, NowFunc now)
    : statusManager_(statusManager), now_(std::move(now)) {}

void InstanceInvocationMetricsMap::HandleMetricsMapEvent(
    const ReqEvent& event, std::string_view instanceID,
    std::shared_ptr<InstanceInvocationMetrics> record) {
  std::unique_lock lock(mu_);
  switch (event.Type) {
    case kAddRecord: {
      if (record == nullptr) return;
      {
        // Filled in before the record can be found through the map, so an event sent to a record
        // looked up there finds its manager set. The caller may share the record already, hence
        // its lock.
        std::unique_lock r(record->mu_);
        record->instanceID_ = std::string(instanceID);
        record->statusManager_ = &statusManager_;
        record->now_ = now_;
      }
      // A record already under this ID is replaced; whoever holds the old one can go on using it.
      map_.insert_or_assign(std::string(instanceID), std::move(record));
      return;
    }
    case kDeleteRecord: {
      auto it = map_.find(instanceID);
      // Deleting an unknown ID does nothing.
      if (it != map_.end()) map_.erase(it);
      return;
    }
    default:
      lock.unlock();
      logger::GetLogger().Errorf("failed to handle unsupported request event, instanceID: %s",
                                 instanceID);
  }
}

// Returns null for an unknown ID, so callers must check. The shared pointer keeps the record
// usable even if it is deleted from the map meanwhile.
std::shared_ptr<InstanceInvocationMetrics>
InstanceInvocationMetricsMap::GetInstanceInvocationMetrics(std::string_view instanceID) const {
  {
    std::shared_lock lock(mu_);
    auto it = map_.find(instanceID);
    if (it != map_.end()) return it->second;
  }
  logger::GetLogger().Warnf("instanceID: %s does not exist in InstanceCalculateInfoMap",
                            instanceID);
  return nullptr;
}

// Unknown IDs are skipped with a warning, so the result can be shorter than ids: match entries by
// InstanceID, not by position.
std::vector<InvocationMetrics> InstanceInvocationMetricsMap::GetMetricsByInstanceID(
    const std::vector<std::string>& ids) const {
  std::vector<InvocationMetrics> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    std::shared_ptr<InstanceInvocationMetrics> record;
    {
      std::shared_lock lock(mu_);
      auto it = map_.find(id);
      if (it != map_.end()) record = it->second;
    }
    if (record == nullptr) {
      logger::GetLogger().Warnf("there is no InvocationMetrics info of instanceID: %s", id);
      continue;
    }
    InvocationMetrics m;
    m.InstanceID = id;
    // Each getter locks the record anew, so an event arriving in between may show in the later
    // figures and not in the earlier ones.
    m.QueueSize = record->GetQueueSize();
    m.AvgProcessTime = record->GetAvgProcessTime();
    m.AvgInterval = record->GetAvgInterval();
    m.Duration = record->GetDuration();
    m.StartTime = record->GetStartTime();
    m.AvgCalls = record->GetAvgCalls();
    out.push_back(std::move(m));
  }
  return out;
}

InstanceInvocationMetricsMap& GetInstanceInvocationMetricsMap(
    taskweave::functionbus::common::BusContext& ctx) {
  // The map is built with the status manager of the same context, so its records notify that
  // context's manager.
  return ctx.invocationMetrics.Get([&] {
    return std::make_shared<InstanceInvocationMetricsMap>(instancestatusmanager::GetManager(ctx));
  });
}

std::vector<InvocationMetrics> GetMetricsByInstanceID(
    const std::vector<std::string>& ids, taskweave::functionbus::common::BusContext& ctx) {
  return GetInstanceInvocationMetricsMap(ctx).GetMetricsByInstanceID(ids);
}

}  // namespace taskweave::scheduler::localscheduler::instancemetrics
