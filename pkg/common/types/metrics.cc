/*
 * Feeds the metrics records' members, by name and in declaration order, to the Go-style formatter.
 */
#include "pkg/common/types/metrics.h"

#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::common::types {

void MetricsData::FormatFields(gofmt::Fields& f) const {
  f("TotalResource", TotalResource)("InUseResource", InUseResource);
}

void WorkerMetrics::FormatFields(gofmt::Fields& f) const {
  // Shared empty maps stand in for absent ones; being const lvalues of the same type, they let the
  // conditionals below pick a map without copying it.
  static const ResourceMetrics kNoResources;
  static const std::map<std::string, std::map<std::string, ResourceMetrics>> kNoFunctions;
  f("SystemResources", SystemResources ? *SystemResources : kNoResources)(
      "FunctionResources", FunctionResources ? *FunctionResources : kNoFunctions);
}

}  // namespace taskweave::common::types
