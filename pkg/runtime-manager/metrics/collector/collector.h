// Resource collectors: each measures one resource of the pod or of one runtime process, a
// limit fixed when it is made and a usage refreshed by polling. Polling runs as steps on a
// shared timer service, not on a thread per collector: a poll measures (a windowed measurement
// takes two steps, its window apart), then the next poll is due a poll interval later; once the
// stop signal has fired the next due step ends the collector ("stop channel is closed").
//
// GetLimit, GetType and GetUsage may be called from any thread (the usage is atomic). Tables:
// Collectors (resource name → collector) and InstanceCollectorMap (URN → instance → the
// instance's collectors, under its read-write lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"

namespace taskweave::runtime_manager::metrics::collector {

// Where measurement files are read (tests point these at fixture trees).
struct FsRoots {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual int64_t GetLimit() const = 0;
  virtual const std::string& GetType() const = 0;
  virtual int64_t GetUsage() const = 0;
  // Starts polling on the timer service until stop fires.
  virtual void Run(const common::concurrency::StopSignal* stop,
                   common::concurrency::TimerService& timer) = 0;
};

using Collectors = std::map<std::string, std::shared_ptr<Collector>>;

// The collectors of one instance and the runtime that filed them.
struct InstanceCollectors {
  std::string owner;
  Collectors collectors;
};

struct InstanceCollectorMap {
  mutable std::shared_mutex mu;
  std::map<std::string, std::map<std::string, InstanceCollectors>> CollectorMap;
};

// A usage measurement. A plain one gives the usage at once. A windowed one reads a first value
// now and finishes `window` later from it.
struct Measurement {
  std::function<int64_t()> now;  // plain
  std::chrono::milliseconds window{0};
  std::function<std::string()> first;                 // windowed: first reading
  std::function<int64_t(const std::string&)> finish;  // windowed: from the first reading
  static Measurement Plain(std::function<int64_t()> f);
  static Measurement Windowed(std::chrono::milliseconds window, std::function<std::string()> first,
                              std::function<int64_t(const std::string&)> finish);
};

class GenericCollector final : public Collector,
                               public std::enable_shared_from_this<GenericCollector> {
 public:
  GenericCollector(std::string name, std::string metricsType,
                   std::chrono::milliseconds pollInterval, int64_t limit, Measurement usage);
  int64_t GetLimit() const override { return limit_; }
  const std::string& GetType() const override { return metricsType_; }
  int64_t GetUsage() const override { return usage_.load(std::memory_order_relaxed); }
  void Run(const common::concurrency::StopSignal* stop,
           common::concurrency::TimerService& timer) override;
  const std::string& Name() const { return name_; }
  // Polls completed so far (for tests).
  uint64_t Polls() const { return polls_.load(); }
  // True once the collector noticed its stop.
  bool Ended() const { return ended_.load(); }

 private:
  void Poll();
  void Finish(const std::string& first);
  void ScheduleNext();

  const std::string name_;
  const std::string metricsType_;
  const std::chrono::milliseconds pollInterval_;
  const int64_t limit_;
  Measurement usageFunc_;
  std::atomic<int64_t> usage_{0};
  std::atomic<uint64_t> polls_{0};
  std::atomic<bool> ended_{false};
  common::concurrency::StopSignal stop_;
  common::concurrency::TimerService* timer_ = nullptr;
};

// Makes the collector (the limit function is called once here); it does not poll yet.
std::shared_ptr<GenericCollector> PrepareGenericCollector(std::string name, std::string metricsType,
                                                          std::chrono::milliseconds pollInterval,
                                                          const std::function<int64_t()>& getLimit,
                                                          Measurement getUsage);

// The resource names.
inline constexpr const char* kCPU = "CPU";
inline constexpr const char* kMemory = "Memory";
inline constexpr const char* kGPU = "nvidia.com/gpu";

}  // namespace taskweave::runtime_manager::metrics::collector
