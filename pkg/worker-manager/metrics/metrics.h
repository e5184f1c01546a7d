// The worker manager's metrics per function version: "zd_coldstart_count" (counter),
// "zd_coldstart_time" and "zd_request_instance" (gauges), each with the labels "functionName",
// "tenantId", "revisionID", "createTime", "serviceId", "functionVersion" taken from the shared
// function label registry ("N/A" for a function it does not hold). Beside it the set of
// functions whose metrics exist, filled and emptied from the function metadata events; the
// instance gauge moves only for functions in it.
//
// WorkerManagerMetrics is the object (over a registry and a label registry a test may make);
// the free functions use the process-wide one over the default registries. All calls are safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/metrics/function_info.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/config/config.h"

namespace prometheus {
class Registry;
}

namespace taskweave::worker_manager::metrics {

inline constexpr std::string_view kColdStartCount = "zd_coldstart_count";
inline constexpr std::string_view kColdStartTime = "zd_coldstart_time";
inline constexpr std::string_view kRequestInstance = "zd_request_instance";
inline constexpr std::string_view kAddAnInstance = "addAnInstance";
inline constexpr std::string_view kDeleteAnInstance = "deleteAnInstance";

using common::metrics::FunctionInfo;

class WorkerManagerMetrics {
 public:
  struct Options {
    // Environment lookup (POD_IP); empty: the process environment.
    std::function<std::string(const char*)> getenv;
  };

  WorkerManagerMetrics(prometheus::Registry& registry, common::metrics::FunctionRegistry& functions,
                       Options options = {});
  ~WorkerManagerMetrics();
  WorkerManagerMetrics(const WorkerManagerMetrics&) = delete;
  WorkerManagerMetrics& operator=(const WorkerManagerMetrics&) = delete;

  // Serves the registry on host (empty: POD_IP, which must be an IP address) at the section's
  // port and path. A server that fails to start reports on the standard output only.
  Status RegisterComponents(const std::string& host,
                            const std::optional<config::MetricsConfig>& metricsConfig);
  // The port the metrics server listens on; 0 when none runs.
  uint16_t Port() const;

  // From a function metadata put event: the function's metrics exist from now on.
  Status CreateFunctionMetrics(std::string_view etcdKey, std::string_view value);
  // From a delete event: the function's series go and its instance gauge stops moving.
  Status DeleteFunctionMetrics(std::string_view etcdKey);

  void CollectColdStartCount(const FunctionInfo& info);
  void CollectColdStartTime(const FunctionInfo& info);
  // event: kAddAnInstance or kDeleteAnInstance.
  void CalculateFuncInstance(const FunctionInfo& info, std::string_view event);

  static WorkerManagerMetrics& Process();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "l.s.t" -> "$latest"; else without leading "0" characters.
std::string RegularVersion(std::string_view version);

Status RegisterComponents(const std::string& host,
                          const std::optional<config::MetricsConfig>& metricsConfig);
Status CreateFunctionMetrics(std::string_view etcdKey, std::string_view value);
Status DeleteFunctionMetrics(std::string_view etcdKey);
void CollectColdStartCount(const FunctionInfo& info);
void CollectColdStartTime(const FunctionInfo& info);
void CalculateFuncInstance(const FunctionInfo& info, std::string_view event);

}  // namespace taskweave::worker_manager::metrics
