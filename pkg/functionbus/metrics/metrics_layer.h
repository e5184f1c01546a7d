// MetricsLayer: what the bus metrics need of the process's shared metrics layer (the default
// metrics registry, the function metric label registry and the metrics listener). The bus only
// speaks to this interface; the process's implementation adapts the shared layer, and tests use
// a recording fake. Implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::functionbus::metrics {

// The metric labels of one function version (an entry of the label registry).
struct FunctionInfo {
  std::string FunctionName;
  std::string TenantID;
  std::string BusinessID;
  std::string Version;
  std::string ServiceID;
  std::string CreateTime;
  std::string RevisionID;
};

// A label-registry entry and the registry key it is stored under.
struct FetchedFunctionInfo {
  FunctionInfo Info;
  std::string RegistryKey;  // function name, "-", tenant, "-", version
};

// One series of a counter family, found once and added to many times.
class CounterSeries {
 public:
  virtual ~CounterSeries() = default;
  virtual void Add(double value) = 0;
};

// The labels of a function version and whether they may be kept until the layer's
// LabelsGeneration() changes.
struct KeptLabels {
  FunctionInfo Info;
  bool Keep = false;
};

class MetricsLayer {
 public:
  virtual ~MetricsLayer() = default;
  // Registers a counter family with the label names, in order, in the default registry.
  virtual taskweave::Status RegisterCounter(std::string_view name, std::string_view help,
                                            const std::vector<std::string>& labelNames) = 0;
  // Deletes the series of the family with these label values (in label order); a series that
  // does not exist is no error.
  virtual void DeleteSeries(std::string_view family,
                            const std::vector<std::string>& labelValues) = 0;
  // The label-registry entry of a function metadata key (FetchFunctionInfo of the shared layer,
  // with its log lines and errors).
  virtual taskweave::Result<FetchedFunctionInfo> FetchFunctionInfo(
      std::string_view functionKey) = 0;
  // Removes a label-registry entry by its key.
  virtual void RemoveFunctionInfo(std::string_view registryKey) = 0;
  // The label values of a function version (the registry's entry, or one with "N/A" creation
  // time and revision id when it holds none).
  virtual FunctionInfo FunctionLabels(std::string_view functionName, std::string_view tenantID,
                                      std::string_view version) = 0;
  // Adds value to the series of the family with these label values (in label order), made at 0
  // when new; an unknown family or a wrong number of values adds nothing.
  virtual void AddToCounter(std::string_view family, const std::vector<std::string>& labelValues,
                            double value) = 0;
  // The series of the family with these label values (in label order), made at 0 when new;
  // null for an unknown family or a wrong number of values. It stays valid until DeleteSeries of
  // the same family and values. By default a series adds through AddToCounter.
  virtual std::shared_ptr<CounterSeries> FindCounter(std::string_view family,
                                                     std::vector<std::string> labelValues);
  // FunctionLabels, and whether the values may be kept while LabelsGeneration() stays the same
  // (not the stand-in labels of a function the registry does not hold, which are asked for
  // again with their warning). By default they are kept.
  virtual KeptLabels FunctionLabelsToKeep(std::string_view functionName, std::string_view tenantID,
                                          std::string_view version) {
    return {FunctionLabels(functionName, tenantID, version), true};
  }
  // A number that changes whenever FunctionLabels may give other values; by default never.
  virtual std::uint64_t LabelsGeneration() { return 0; }
  // Serves the metrics handler under path on host ":" port, on a task of the layer's own (the
  // shared layer's InitMetricsServer); returns at once. A serving failure is written to standard
  // output as "metrics client initialization error: %s".
  virtual void ServeMetrics(const std::string& host, const std::string& port,
                            const std::string& path) = 0;
};

// The process's layer over the shared metrics layer (pkg/common/metrics): the default registry,
// the process-wide function label registry and metrics listeners that serve until exit.
std::shared_ptr<MetricsLayer> ProcessMetricsLayer();

}  // namespace taskweave::functionbus::metrics
