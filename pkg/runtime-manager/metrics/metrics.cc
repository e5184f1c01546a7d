/*
 * Owns the collectors and builds snapshots from them. Pod collectors are made once and kept in a
 * map that is read without a lock, so they must be in place before other threads use the record.
 * Instance collectors come and go in a table that is shared with the summing pod collectors and
 * guarded by its mutex. The free functions wrap one process-wide record, which is published
 * through an atomic pointer once its pod collectors exist.
 */
#include "pkg/runtime-manager/metrics/metrics.h"

#include <atomic>
#include <mutex>

#include "pkg/common/logger/log.h"
#include "pkg/runtime-manager/metrics/collector/instancecollector/instancecollector.h"
#include "pkg/runtime-manager/metrics/collector/systemcollector/systemcollector.h"
#include "pkg/runtime-manager/utils/utils.h"

namespace taskweave::runtime_manager::metrics {

namespace logger = common::logger;
namespace types = common::types;
namespace sc = collector::systemcollector;
namespace ic = collector::instancecollector;

namespace {

// Takes no lock itself: for an instance's collectors the caller must hold the table's mutex. The
// values become floats, which are exact for whole numbers up to 16777216.
types::ResourceMetrics Snapshot(const collector::Collectors& cs) {
  types::ResourceMetrics out;
  for (const auto& [name, c] : cs) {
    out[name] =
        types::MetricsData{static_cast<float>(c->GetLimit()), static_cast<float>(c->GetUsage())};
  }
  return out;
}

std::once_flag globalOnce;
std::atomic<RuntimeMetrics*> global{nullptr};

}  // namespace

// The table exists from construction on, because CreateSystemMetricsCollector hands the same
// pointer to the summing collectors.
RuntimeMetrics::RuntimeMetrics(MetricsOptions options)
    : options_(std::move(options)),
      instances_(std::make_shared<collector::InstanceCollectorMap>()) {}

common::concurrency::TimerService& RuntimeMetrics::Timer() const {
  return options_.timer != nullptr ? *options_.timer : common::concurrency::TimerService::Default();
}

void RuntimeMetrics::CreateSystemMetricsCollector(const common::concurrency::StopSignal* stop) {
  auto& timer = Timer();
  std::shared_ptr<collector::Collector> cpu, mem;
  // Any value other than exactly "cgroup", the empty string included, selects the sums.
  if (options_.metricsCollectorType == "cgroup") {
    logger::GetLogger().Debugf("enter kubernetes collector");
    cpu = sc::NewCPUCollector(stop, timer, options_.roots);
    mem = sc::NewMemoryCollector(stop, timer, options_.roots);
  } else {
    logger::GetLogger().Debugf("enter proc collector");
    cpu = sc::NewProcCPUCollector(stop, instances_, options_.procMetricsCPU, timer);
    mem = sc::NewProcMemoryCollector(stop, instances_, options_.procMetricsMemory, timer);
    // Tells CollectMetrics to replace the polled sums with fresh ones.
    sumsInstances_ = true;
  }
  system_[cpu->GetType()] = cpu;
  system_[mem->GetType()] = mem;
  if (utils::Exists(options_.roots.proc + "/driver/nvidia/gpus")) {
    auto gpu = sc::NewGPUCollector(stop, timer, options_.roots);
    system_[gpu->GetType()] = gpu;
  }
  // The call is needed for its side effect too: it stores the device count that NewNPUCollector
  // reads on the next line.
  if (sc::NPUExists()) {
    auto npu = sc::NewNPUCollector(stop, timer);
    system_[npu->GetType()] = npu;
  }
}

types::WorkerMetrics RuntimeMetrics::CollectMetrics() const {
  types::WorkerMetrics m;
  m.SystemResources = Snapshot(system_);
  // Emplaced even when no instance is filed, so the snapshot carries an empty map and not an
  // absent one.
  auto& functions = m.FunctionResources.emplace();
  float cpu = 0, mem = 0;
  // Held to the end of the function, so the instance entries and the totals computed from them
  // describe the same table.
  std::shared_lock lock(instances_->mu);
  for (const auto& [urn, byInstance] : instances_->CollectorMap) {
    auto& f = functions[urn];
    for (const auto& [id, entry] : byInstance) {
      auto& snap = f[id] = Snapshot(entry.collectors);
      if (auto it = snap.find(collector::kCPU); it != snap.end()) cpu += it->second.InUseResource;
      if (auto it = snap.find(collector::kMemory); it != snap.end())
        mem += it->second.InUseResource;
    }
  }
  // With instances using 201 and 202 MiB the pod's memory becomes 403. Only the usage is
  // overwritten; the limits stay those from the options.
  if (sumsInstances_) {
    // The pod's use is the sum of its instances' as this snapshot has them: an instance whose
    // collectors were just deleted no longer counts, as it would until the sums' next poll.
    (*m.SystemResources)[collector::kCPU].InUseResource = cpu;
    (*m.SystemResources)[collector::kMemory].InUseResource = mem;
  }
  return m;
}

void RuntimeMetrics::CreateInstanceMetricsCollector(const std::string& urn,
                                                    const std::string& instanceID, pid_t pid,
                                                    int64_t cpu, int64_t mem,
                                                    const common::concurrency::StopSignal* stop,
                                                    const std::string& owner) {
  auto& timer = Timer();
  // Both collectors are built and started before the lock is taken, so readers of the table wait
  // only for the map update.
  auto cpuC = ic::NewCPUCollector(pid, cpu, stop, timer, options_.roots);
  auto memC = ic::NewMemoryCollector(pid, mem, stop, timer, options_.roots);
  {
    std::unique_lock lock(instances_->mu);
    auto& entry = instances_->CollectorMap[urn][instanceID];
    entry.owner = owner;
    // Assigning the whole map drops both collectors of an earlier runtime at once, and the owner
    // changes under the same lock, so a delete can't see a mix of the two.
    entry.collectors = {{collector::kCPU, cpuC}, {collector::kMemory, memC}};
  }
  logger::GetLogger().Infof("instance metrics collector for instance %s is created", instanceID);
}

void RuntimeMetrics::DeleteInstanceMetricsCollector(const std::string& urn,
                                                    const std::string& instanceID,
                                                    const std::string& owner) {
  {
    std::unique_lock lock(instances_->mu);
    auto it = instances_->CollectorMap.find(urn);
    if (it == instances_->CollectorMap.end()) {
      logger::GetLogger().Errorf("function Urn %s does not exist for instance %s", urn, instanceID);
      return;
    }
    auto ins = it->second.find(instanceID);
    if (ins != it->second.end()) {
      // Example: rt-1 files i1, rt-3 restarts i1 and files again, then the late delete of rt-1
      // arrives. The owner is now rt-3, so nothing is removed.
      if (ins->second.owner != owner) {
        // A later start of the instance filed its own collectors: they stay.
        logger::GetLogger().Infof(
            "instance metrics collector for instance %s is kept, it belongs to runtime %s",
            instanceID, ins->second.owner);
        return;
      }
      it->second.erase(ins);
    }
    // A function whose last instance is gone must leave the table, or CollectMetrics would keep
    // listing it with no instances. Erasing from the inner map left `it` valid.
    if (it->second.empty()) instances_->CollectorMap.erase(it);
  }
  logger::GetLogger().Infof("instance metrics collector for instance %s is deleted", instanceID);
}

// Concurrent first callers wait until the winner has finished. The arguments of later calls are
// ignored.
void InitGlobalMetrics(const common::concurrency::StopSignal* stop, MetricsOptions options) {
  std::call_once(globalOnce, [&] {
    auto* m = new RuntimeMetrics(std::move(options));
    m->CreateSystemMetricsCollector(stop);
    // Stored last, so a thread that sees a non-null pointer also sees the filed pod collectors.
    // The record is not deleted afterwards, which keeps pointers from GlobalMetrics valid.
    global.store(m);
    logger::GetLogger().Infof("runtime metrics collector initialized");
  });
}

// Null until InitGlobalMetrics has stored the record.
RuntimeMetrics* GlobalMetrics() { return global.load(); }

types::WorkerMetrics CollectMetrics() {
  RuntimeMetrics* m = global.load();
  // Before initialisation the result has both maps present but empty, so callers can dereference
  // them as usual.
  if (m == nullptr) {
    types::WorkerMetrics empty;
    empty.SystemResources.emplace();
    empty.FunctionResources.emplace();
    return empty;
  }
  return m->CollectMetrics();
}

}  // namespace taskweave::runtime_manager::metrics
