// The reserved instance controller: tops every registered function up to its minimum scale of
// reserved instances. Every 50 ms (on the timer service) a pass looks at each function; one
// that is idle and short of its minimum gets one synchronisation task, which starts all missing
// placements at once and waits for them. A function whose context is done leaves at the next
// pass. Reserved instances above the minimum are left alone; failed placements are tried again by
// later passes without limit.
//
// Threads: every call is safe from any thread. A function's status (0 idle, 1 synchronising or
// being updated) changes only by compare-and-swap, so at most one synchronisation of a function
// runs at a time; an update waits on a condition variable until the running one has ended.
// Synchronisations and placements run on the controller's own executor; Stop waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/context.h"
#include "pkg/common/metadata/function_key.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"

namespace taskweave::worker_manager::replicasmanager::reservedinstance {

using common::metadata::FunctionKey;

// The settings of one function: its function service's context (cancelled when the function is
// deleted) and its scaling settings, of which minimumScale counts.
struct Attr {
  common::etcd3::Context Context = common::etcd3::Context::Background();
  apis::faasfunction::AutoScalerConfig AutoScalerConfig;
};

class Controller {
 public:
  // Places one reserved instance of the function.
  using ScheduleFunc = std::function<Status(const FunctionKey&)>;

  struct Options {
    common::concurrency::TimerService* timers = nullptr;  // the pass ticks; null: the process's
    std::chrono::milliseconds period{50};
    // The function's reserved instances now; empty: the process's instance cache.
    std::function<int(const FunctionKey&)> reservedNum;
  };

  Controller(ScheduleFunc scheduleInstance, Options options);
  ~Controller();  // Stop()
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts the passes. Once only.
  void Run();
  // Ends the passes and waits for the synchronisations in flight. Idempotent.
  void Stop();

  void AddReservedInstanceManagement(const FunctionKey& key, const Attr& attr);
  // Waits for a running synchronisation of the function, then copies the settings in.
  void UpdateReservedInstanceManagement(const FunctionKey& key, const Attr& attr);
  void DelReservedInstanceManagement(const FunctionKey& key);

  // One pass now (tests; also what each tick runs).
  void Pass();
  // For tests: whether the function is registered, its status, and a wait until no
  // synchronisation runs.
  bool Registered(const FunctionKey& key) const;
  std::int64_t SyncStatus(const FunctionKey& key) const;
  void WaitIdle();

 private:
  struct Entry {
    std::atomic<std::int64_t> status{0};
    Attr attr;  // under mu_
  };
  using EntryPtr = std::shared_ptr<Entry>;

  void AddLocked(const FunctionKey& key, const Attr& attr);
  void SyncReservedInstance(const FunctionKey& key, const EntryPtr& entry,
                            std::int64_t minimumScale);
  void Finish(const EntryPtr& entry);

  const ScheduleFunc scheduleInstance_;
  common::concurrency::TimerService& timers_;
  const std::chrono::milliseconds period_;
  const std::function<int(const FunctionKey&)> reservedNum_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // a synchronisation ended
  std::map<FunctionKey, EntryPtr> functions_;
  std::size_t running_ = 0;  // synchronisation tasks not ended
  bool started_ = false;
  bool stopped_ = false;
  common::concurrency::Timer ticker_;
  common::concurrency::ElasticExecutor tasks_;
};

}  // namespace taskweave::worker_manager::replicasmanager::reservedinstance
