// The resource snapshot of one worker pod, sent by the runtime manager to the worker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/types/json_package.h"

namespace taskweave::common::gofmt {
class Fields;
}  // namespace taskweave::common::gofmt

namespace taskweave::common::types {

struct MetricsData {
  float TotalResource = 0;
  float InUseResource = 0;

  static constexpr std::string_view kGoTypeName = "types.MetricsData";
  // Go-style text forms ("%+v": "{TotalResource:1000 InUseResource:250.5}").
  void FormatFields(gofmt::Fields& f) const;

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

  static constexpr std::string_view kGoTypeName = "types.WorkerMetrics";
  // Go-style text forms; an absent map prints as an empty one ("map[]").
  void FormatFields(gofmt::Fields& f) const;

  friend bool operator==(const WorkerMetrics&, const WorkerMetrics&) = default;
};
TW_JSON_RECORD(WorkerMetrics, Field("SystemResources", &WorkerMetrics::SystemResources),
               Field("FunctionResources", &WorkerMetrics::FunctionResources))
TW_JSON_EXTERN(WorkerMetrics)

}  // namespace taskweave::common::types
