// MemMonitor: the memory guard of the bus. When MEM_THRESHOLD_PERCENTAGE and MEM_LIMIT are
// valid it samples the process's resident memory (/proc/<pid>/statm) every
// Settings::memSamplePeriod on the context's timer service, each period counted from the end of
// the previous sample, and answers admission tests against percentage × limit / 100 bytes.
// An admitted reservation lasts until the next sample overwrites it. All calls are safe from
// any thread; the sampler and Allow share the used amount through atomic operations.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"

namespace taskweave::functionbus::monitor {

class MemMonitor : public std::enable_shared_from_this<MemMonitor> {
 public:
  struct Options {
    taskweave::common::concurrency::TimerService* timers = nullptr;  // absent: the process's
    std::chrono::nanoseconds period{std::chrono::seconds(1)};
    std::string procRoot = "/proc";                       // tests point it at a temporary directory
    pid_t pid = 0;                                        // 0: this process
    std::uint64_t pageSize = 0;                           // 0: the system's
    std::function<std::string(const char* name)> getenv;  // absent: the process environment
  };

  // Make it with std::make_shared: the sampler holds it weakly.
  explicit MemMonitor(Options options);
  ~MemMonitor();
  MemMonitor(const MemMonitor&) = delete;
  MemMonitor& operator=(const MemMonitor&) = delete;

  // Reads the environment and, when both values are valid, enables the guard and starts the
  // sampler. Call once.
  void Init();
  // Admits `want` more bytes when the guard is disabled or the limit allows it.
  bool Allow(std::uint64_t want);
  // Ends the sampler ("memory monitor stopped").
  void Stop();
  // Takes one sample now.
  void Sample();

  bool Enabled() const { return enable_.load(std::memory_order_acquire); }
  std::uint64_t Used() const { return used_.load(std::memory_order_acquire); }
  std::uint64_t Threshold() const { return threshold_; }

 private:
  void Arm();

  Options options_;
  taskweave::common::concurrency::TimerService& timers_;
  std::atomic<bool> enable_{false};
  std::atomic<std::uint64_t> used_{0};
  std::uint64_t threshold_ = 0;  // written by Init before the guard is enabled
  std::mutex mu_;                // guards the two below
  taskweave::common::concurrency::Timer sampler_;
  bool stopped_ = false;
};

// Builds and starts the context's guard on the first call; later calls return the first result
// (always none).
taskweave::Status InitMemMonitor(common::BusContext& ctx = common::BusContext::Process());
// The admission test of the context's guard.
bool Allow(std::uint64_t want, common::BusContext& ctx = common::BusContext::Process());

}  // namespace taskweave::functionbus::monitor
