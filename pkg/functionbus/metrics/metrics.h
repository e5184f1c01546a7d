// The bus metrics: the request counter families of the bus, the metrics listener's settings
// (the "metrics" section of the main configuration: port "9098" and path "/metrics" by default,
// host POD_IP), the count of each ended invocation, and the removal of a deleted function's
// series. They work through a MetricsLayer. All calls are safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/once.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/metrics/metrics_layer.h"

namespace taskweave::functionbus::metrics {

inline constexpr std::string_view kRequestCount = "zd_request_count";
inline constexpr std::string_view kRequestDuration = "zd_request_duration";

struct ListenerSettings {
  std::string port;
  std::string path;
};

// The listener settings of the configuration, or nothing (logged) when the port is not a
// number in 1024..65535. Empty fields of a present section are defaulted in the section.
std::optional<ListenerSettings> GetConfig(common::Configs& configs);

class BusMetrics {
 public:
  explicit BusMetrics(std::shared_ptr<MetricsLayer> layer);

  // Registers the families, checks the host (empty: POD_IP of the context, which must be an
  // IP address) and the listener settings, and serves the metrics when metricsEnable is set.
  // Runs once; later calls return the first result.
  taskweave::Status RegisterComponents(const std::string& host, const std::string& configPath,
                                       bool metricsEnable, common::BusContext& ctx);
  // Forgets the series of a deleted function (its metadata key) and its label entry.
  void DeleteFunctionMetrics(std::string_view functionKey);
  // Counts one ended invocation of the function key ("tenant/function/version") in
  // "zd_request_count" ("successflag" "1" when it failed), under the function's labels.
  void CountRequest(std::string_view funcKey, bool failed);
  // Whether invocations are counted: only while the metrics are served, so that a bus without
  // a metrics listener spends nothing per call on them.
  bool Counting() const { return counting_.load(std::memory_order_relaxed); }

 private:
  taskweave::Status Register(const std::string& host, bool metricsEnable, common::BusContext& ctx);

  // The count series of one function key, found on its first count (each outcome's when it
  // first happens) and kept while the layer's label generation stays the same.
  struct CountSeries {
    std::uint64_t generation = 0;
    std::vector<std::string> labelValues;  // without "successflag"
    std::shared_ptr<CounterSeries> ok, failed;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  std::shared_ptr<MetricsLayer> layer_;
  taskweave::common::concurrency::OnceOnly<> once_;
  std::atomic<bool> counting_{false};
  // Counts add under the shared lock; a new series is found, and deleted series are forgotten
  // before the layer deletes them, under the exclusive one, so that no count adds to a deleted
  // series.
  std::shared_mutex seriesMu_;
  std::unordered_map<std::string, CountSeries, KeyHash, std::equal_to<>> series_;
};

// The bus metrics of the context over the process's layer, made on first use.
BusMetrics& GetBusMetrics(common::BusContext& ctx = common::BusContext::Process());

taskweave::Status RegisterComponents(const std::string& host, const std::string& configPath,
                                     bool metricsEnable,
                                     common::BusContext& ctx = common::BusContext::Process());
void DeleteFunctionMetrics(std::string_view functionKey,
                           common::BusContext& ctx = common::BusContext::Process());

}  // namespace taskweave::functionbus::metrics
