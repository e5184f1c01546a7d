// Capacities as the scheduler protocol carries them: the scheduler's ResourceCapacity and
// SchedulerMetrics messages and the worker agent's MetricsData. Pure conversions.
#pragma once

#include <string>

#include "pkg/scheduler/common/resources.h"
#include "scheduler_common.pb.h"
#include "worker_agent_service.pb.h"

namespace taskweave::scheduler::common {

using PbCapacityMap = google::protobuf::Map<std::string, ::scheduler::ResourceCapacity>;
using PbWorkerMetricsMap = google::protobuf::Map<std::string, ::schedule::MetricsData>;

// "CPU" and "Memory" fill the base capacities (zero when absent), other keys custom ones.
Resources GetResourcesFormPbMap(const PbCapacityMap& m);
// Resources from `resources` (maxResources is not read), LabelMap from labelMap,
// ManagedNodeNumber, and an empty PreMarkedLabel.
MemberMetrics GetMetricsFormPbMap(const ::scheduler::SchedulerMetrics& m);
// Each metric gives Total = RequestAvailable = Total, ActualUsed = Inuse, PreAllocated = 0.
Resources GetResourcesFromWorkerPbMap(const PbWorkerMetricsMap& m);
// "CPU", "Memory" and one entry per custom resource.
PbCapacityMap ResourcesToPbMap(const Resources& r);

}  // namespace taskweave::scheduler::common
