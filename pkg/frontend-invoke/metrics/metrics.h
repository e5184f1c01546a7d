// The frontend's request counter "zd_frontrequest_count" per function version and outcome, its
// metrics endpoint, and the removal of a deleted function's series. The counter family is safe
// for concurrent use; RequestCounter is what a test builds over its own registry.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace prometheus {
class Registry;
}
namespace taskweave::common::metrics {
class FunctionRegistry;
struct FunctionInfo;
}  // namespace taskweave::common::metrics

namespace taskweave::frontend_invoke::metrics {

inline constexpr std::string_view kCounterName = "zd_frontrequest_count";
inline constexpr std::string_view kCounterHelp = "A request counter in a Frontend";

class RequestCounter {
 public:
  RequestCounter(prometheus::Registry& registry, common::metrics::FunctionRegistry& functions);
  ~RequestCounter();
  RequestCounter(const RequestCounter&) = delete;
  RequestCounter& operator=(const RequestCounter&) = delete;

  // Counts one forwarded request of the URN; failed: "successFlag" "1".
  void FunctionInvocationProcess(std::string_view urn, bool failed);
  // Drops both series of the function of the metadata key and its registry entry.
  Status DeleteFunctionMetrics(std::string_view etcdKey);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool IsValidLabelValues(const common::metrics::FunctionInfo& info);

// The process's counter over the default registries (registered on first use).
RequestCounter& ProcessCounter();
// Registers the counter and, when the pod IP is an IP address, starts the metrics endpoint on
// its own thread.
void RegisterComponents();
void FunctionInvocationProcess(std::string_view urn, bool failed);
Status DeleteFunctionMetrics(std::string_view etcdKey);

}  // namespace taskweave::frontend_invoke::metrics
