// Collectors of one runtime process, from its files under /proc: CPU (ticks of the process and
// its waited-for children over a 100 ms window, in millicores) and resident memory (MiB). They
// start polling on the timer at once and end after their stop signal fires.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/runtime-manager/metrics/collector/collector.h"

namespace taskweave::runtime_manager::metrics::collector::instancecollector {

std::shared_ptr<GenericCollector> NewCPUCollector(
    pid_t pid, int64_t cpuSize, const common::concurrency::StopSignal* stop,
    common::concurrency::TimerService& timer = common::concurrency::TimerService::Default(),
    const FsRoots& roots = {});
std::shared_ptr<GenericCollector> NewMemoryCollector(
    pid_t pid, int64_t memorySize, const common::concurrency::StopSignal* stop,
    common::concurrency::TimerService& timer = common::concurrency::TimerService::Default(),
    const FsRoots& roots = {});

// The CPU ticks (utime + stime + cutime + cstime) of a stat text, fields counted after the last
// ")" so that a command name with blanks or parentheses still parses; 0 (logged) when malformed.
int64_t StatTicks(const std::string& stat);
// Usage in millicores of two stat texts taken 100 ms apart.
int64_t CPUUsage(const std::string& first, const std::string& second);
// Resident memory in MiB of a status text; 0 (logged) when it has none.
int64_t MemoryUsage(const std::string& status);

}  // namespace taskweave::runtime_manager::metrics::collector::instancecollector
