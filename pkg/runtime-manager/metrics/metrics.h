// The runtime manager's resource record: the pod's collectors, made once at start-up, and the
// two collectors of every running runtime process, filed when the process starts and removed
// when it ends; CollectMetrics turns their current limits and usages into one WorkerMetrics
// snapshot. The instance table is under its read-write lock; CollectMetrics and the per-process
// pod collectors read it, the supervisions of runtimes write it. All calls are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/types/metrics.h"
#include "pkg/runtime-manager/metrics/collector/collector.h"

namespace taskweave::runtime_manager::metrics {

struct MetricsOptions {
  std::string metricsCollectorType;  // "cgroup": the pod's cgroup files; else sums of runtimes
  int64_t procMetricsCPU = 0;        // the proc_metrics_cpu flag (millicores)
  int64_t procMetricsMemory = 0;     // the proc_metrics_memory flag (MiB)
  collector::FsRoots roots;
  common::concurrency::TimerService* timer = nullptr;  // null: the process timer service
};

class RuntimeMetrics {
 public:
  explicit RuntimeMetrics(MetricsOptions options);

  // Makes and files the pod collectors; called once, before the record is shared.
  void CreateSystemMetricsCollector(const common::concurrency::StopSignal* stop);
  common::types::WorkerMetrics CollectMetrics() const;
  // Files the process's CPU and memory collectors under URN and instance, replacing what was
  // filed there; `owner` (the runtime ID) is remembered for the delete.
  void CreateInstanceMetricsCollector(const std::string& urn, const std::string& instanceID,
                                      pid_t pid, int64_t cpu, int64_t mem,
                                      const common::concurrency::StopSignal* stop,
                                      const std::string& owner = {});
  // Removes the instance's collectors when `owner` filed them (a newer runtime of the same
  // instance keeps its own).
  void DeleteInstanceMetricsCollector(const std::string& urn, const std::string& instanceID,
                                      const std::string& owner = {});

  const collector::Collectors& SystemCollector() const { return system_; }
  const std::shared_ptr<collector::InstanceCollectorMap>& InstanceCollector() const {
    return instances_;
  }

 private:
  common::concurrency::TimerService& Timer() const;
  MetricsOptions options_;
  collector::Collectors system_;
  std::shared_ptr<collector::InstanceCollectorMap> instances_;
  bool sumsInstances_ = false;  // the pod's CPU and memory are its instances' sums
};

// The process-wide record: made by InitGlobalMetrics (once; later calls do nothing).
void InitGlobalMetrics(const common::concurrency::StopSignal* stop, MetricsOptions options);
RuntimeMetrics* GlobalMetrics();
common::types::WorkerMetrics CollectMetrics();

}  // namespace taskweave::runtime_manager::metrics
