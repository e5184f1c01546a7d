// Collectors of the whole pod: from its cgroup v1 files (CPU quota and usage, memory limit and
// usage), as sums over the instance collectors (with limits from the command line), and the
// GPU and accelerator counts. They start polling on the timer at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/runtime-manager/metrics/collector/collector.h"

namespace taskweave::runtime_manager::metrics::collector::systemcollector {

using common::concurrency::StopSignal;
using common::concurrency::TimerService;

std::shared_ptr<GenericCollector> NewCPUCollector(const StopSignal* stop,
                                                  TimerService& timer = TimerService::Default(),
                                                  const FsRoots& roots = {});
std::shared_ptr<GenericCollector> NewMemoryCollector(const StopSignal* stop,
                                                     TimerService& timer = TimerService::Default(),
                                                     const FsRoots& roots = {});
// Sums of the instance collectors filed under "CPU" / "Memory"; the limit is the flag's value.
std::shared_ptr<GenericCollector> NewProcCPUCollector(
    const StopSignal* stop, std::shared_ptr<InstanceCollectorMap> table, int64_t limit,
    TimerService& timer = TimerService::Default());
std::shared_ptr<GenericCollector> NewProcMemoryCollector(
    const StopSignal* stop, std::shared_ptr<InstanceCollectorMap> table, int64_t limit,
    TimerService& timer = TimerService::Default());
std::shared_ptr<GenericCollector> NewGPUCollector(const StopSignal* stop,
                                                  TimerService& timer = TimerService::Default(),
                                                  const FsRoots& roots = {});
// Counts the devices of KORVEN_VISIBLE_DEVICES (stored for NewNPUCollector); true when above 0.
bool NPUExists();
std::shared_ptr<GenericCollector> NewNPUCollector(const StopSignal* stop,
                                                  TimerService& timer = TimerService::Default());

// The accelerator's extended-resource name: ACCELERATOR_RESOURCE_NAME, default "npu".
std::string AcceleratorResourceName();

// The pieces, for tests.
int64_t CPULimit(const FsRoots& roots);
// Millicores used between two full cpuacct.usage readings 100 ms apart, clamped to 0..limit.
int64_t CPUUsageFromReadings(int64_t limit, const std::string& first, const std::string& second);
int64_t MemoryFile(const std::string& path);
int64_t GPUCount(const FsRoots& roots);

}  // namespace taskweave::runtime_manager::metrics::collector::systemcollector
