// The resource snapshot of one worker pod, sent by the runtime manager to the worker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/types/json_package.h"

namespace taskweave::common::types {

struct MetricsData {
  float TotalResource = 0;
  float InUseResource = 0;

  friend bool operator==(const MetricsData&, const MetricsData&) = default;
};
TW_JSON_RECORD(MetricsData, Field("totalResource", &MetricsData::TotalResource),
               Field("inUseResource", &MetricsData::InUseResource))
TW_JSON_EXTERN(MetricsData)

// Resource name ("CPU", "Memory", "nvidia.com/gpu", ...) → figures.
using ResourceMetrics = std::map<std::string, MetricsData>;

struct WorkerMetrics {
  std::optional<ResourceMetrics> SystemResources;
  // function version URN → logic instance id → resources
  std::optional<std::map<std::string, std::map<std::string, ResourceMetrics>>> FunctionResources;

  friend bool operator==(const WorkerMetrics&, const WorkerMetrics&) = default;
};
TW_JSON_RECORD(WorkerMetrics, Field("SystemResources", &WorkerMetrics::SystemResources),
               Field("FunctionResources", &WorkerMetrics::FunctionResources))
TW_JSON_EXTERN(WorkerMetrics)

}  // namespace taskweave::common::types
