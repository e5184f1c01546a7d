// Invocation metrics: per instance deployed on this node, the requests the bus sends to it (in
// flight, sent, succeeded), how long they took and when the last one ended. The transitions of
// the in-flight count between zero and one drive the idle cycle of the instance status manager.
//
// The map's lock guards only the map; each record's lock guards only that record. A record
// calls the status manager while it holds its own lock (lock order: record, then the status
// manager). All calls are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/functionbus/common/bus_context.h"
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"

namespace taskweave::scheduler::localscheduler::instancemetrics {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using NowFunc = std::function<TimePoint()>;

// Event types.
inline constexpr int kAddRecord = 0;
inline constexpr int kRequestSent = 1;
inline constexpr int kRequestSucceeded = 2;
inline constexpr int kRequestFailed = 3;
inline constexpr int kDeleteRecord = 4;

struct ReqEvent {
  TimePoint Time;             // sending (1), or the end (2, 3)
  TimePoint InvokeStartTime;  // the sending of a succeeded request (2)
  int Type = 0;
};

// One instance's snapshot.
struct InvocationMetrics {
  std::string InstanceID;
  std::int64_t QueueSize = 0;
  double AvgProcessTime = 0;  // milliseconds
  double AvgInterval = 0;     // milliseconds
  std::chrono::nanoseconds Duration{0};
  TimePoint StartTime;
  double AvgCalls = 0;  // requests per second
};

class InstanceInvocationMetrics {
 public:
  // Set by the creator before the record is added.
  TimePoint DeployTime;

  // Request events (1, 2, 3); instanceID is for the log only.
  void HandleEvent(const ReqEvent& event, std::string_view instanceID);

  std::int64_t GetQueueSize() const;
  double GetAvgProcessTime() const;
  double GetAvgInterval() const;
  // Since the last request ended; from the zero time (saturated) while none has.
  Duration GetDuration() const;
  TimePoint GetStartTime() const;
  double GetAvgCalls() const;

 private:
  friend class InstanceInvocationMetricsMap;

  mutable std::shared_mutex mu_;
  std::string instanceID_;
  TimePoint FirstInvokeTime;
  TimePoint LastInvokeTime;
  TimePoint LastRequestFinishTime;  // the zero time until a request has finished
  Duration TotalProcessTime{0};
  std::int64_t SuccessRequestNum = 0;
  std::int64_t TotalRequestNum = 0;
  std::int64_t RequestQueueSize = 0;
  // Set when the record is added.
  instancestatusmanager::Manager* statusManager_ = nullptr;
  NowFunc now_;
};

class InstanceInvocationMetricsMap {
 public:
  explicit InstanceInvocationMetricsMap(instancestatusmanager::Manager& statusManager,
                                        NowFunc now = {});

  // Add (0) stores the record under the ID, replacing one; delete (4) removes the ID.
  void HandleMetricsMapEvent(const ReqEvent& event, std::string_view instanceID,
                             std::shared_ptr<InstanceInvocationMetrics> record);
  // The record, or null (warned).
  std::shared_ptr<InstanceInvocationMetrics> GetInstanceInvocationMetrics(
      std::string_view instanceID) const;
  // The snapshots of the IDs that have a record, in the order given.
  std::vector<InvocationMetrics> GetMetricsByInstanceID(const std::vector<std::string>& ids) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  instancestatusmanager::Manager& statusManager_;
  NowFunc now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<InstanceInvocationMetrics>, Hash, std::equal_to<>>
      map_;
};

// The map of the context (over its status manager), made on first use.
InstanceInvocationMetricsMap& GetInstanceInvocationMetricsMap(
    taskweave::functionbus::common::BusContext& ctx =
        taskweave::functionbus::common::BusContext::Process());

// The snapshots of the context's records.
std::vector<InvocationMetrics> GetMetricsByInstanceID(
    const std::vector<std::string>& ids, taskweave::functionbus::common::BusContext& ctx =
                                             taskweave::functionbus::common::BusContext::Process());

}  // namespace taskweave::scheduler::localscheduler::instancemetrics
