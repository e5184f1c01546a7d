// The shared-pod instance manager: places function instances on workers that already run and
// host several instances each. A placement picks the best worker among snapshots of all workers'
// free amounts (filters and scorers of instanceplugin) or uses the worker that a resource group
// reserved for the named stack; the amounts are taken inside the worker cache's snapshot guard,
// the load runs outside it and a failed load gives them back. Resource groups are placed onto
// workers by a loop of this manager (groupplugin's scheduler), one pending group per step.
// The manager takes no pool pods, labels no pods and keeps no idle instances.
//
// Threads: every InstanceManager operation may run on any thread at once; the manager holds no
// lock of its own (the worker cache and the instance cache lock themselves). The group loop runs
// on one thread of its own between Start and Stop; its one-second ticks come from the timer
// service and a tick that falls during a step waits for it (at most one), so an overlong step is
// followed by exactly one immediate step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/instancemanager/cached_queries.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/groupplugin/groupplugin.h"
#include "pkg/worker-manager/workeradaptor/workeradaptor.h"

namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr {

class SharedPodInstanceManager final : public CachedInstanceQueries {
 public:
  struct Options {
    // Starts the global scheduler server's run loop (empty: nothing to start).
    std::function<void()> globalServer;
    common::concurrency::TimerService* timers = nullptr;  // the loop's ticks; null: the process's
    std::chrono::milliseconds period{1000};
    std::unique_ptr<groupplugin::ResGrpScheduler> scheduler;  // null: the basic scheduler
  };

  SharedPodInstanceManager(workeradaptor::WorkerAdaptor* adaptor,
                           cache::instancecache::GenericInstanceCache* instances, Options options);
  ~SharedPodInstanceManager() override;  // Stop()
  SharedPodInstanceManager(const SharedPodInstanceManager&) = delete;
  SharedPodInstanceManager& operator=(const SharedPodInstanceManager&) = delete;

  // Starts the resource group loop; it ends when stop closes or Stop is called. Once only.
  void Start(common::concurrency::StopSignal stop);
  // Ends the loop (also a step waiting for a pending group) and joins it. Idempotent.
  void Stop();

  Status CreateResourceGroup(const ResGrpMeta& meta, ResourceGroupObjectPtr group) override;
  Status DeleteResourceGroup(const ResGrpMeta& meta) override;
  ResourceGroupObjectPtr GetResourceGroup(const ResGrpMeta& meta) override;
  void HandleFunctionDelete(const FunctionKey& key) override;
  Result<FunctionInstancePtr> ScheduleInstance(ScaleUpRequest& req,
                                               const FunctionService& fs) override;
  Status SyncInstanceCache(std::optional<common::concurrency::StopSignal> stop) override {
    return SyncCaches(std::move(stop));
  }
  // The leader's start: runs the global scheduler, synchronises the worker cache and the
  // instance cache (which starts their loops); its error is logged and returned.
  Status SyncCaches(std::optional<common::concurrency::StopSignal> stop);
  std::pair<bool, Status> TerminateInstance(const ScaleDownRequest& req) override;

  // One scheduling step of the group loop: waits for a pending group (or the stop) and places it.
  void ScheduleResourceGroup(std::stop_token stop);
  // Steps the loop has run (tests).
  std::size_t Steps() const;

 private:
  Result<std::string> SelectWorker(ScaleUpRequest& req);
  // *stack: the group stack the amounts were taken from.
  Result<std::string> SelectWorkerWithGroup(ScaleUpRequest& req,
                                            cache::ResourceStackObjectPtr* stack);
  // Gives the amounts back to the worker, or to the stack they came from while the group still
  // holds it (a group placed again since has new stacks with their amounts whole).
  void GiveBack(const ScaleUpRequest& req, const std::string& workerID,
                const cache::ResourceStackObjectPtr& stack);
  void CleanInstanceForResourceGroup(const std::map<std::string, FunctionInstancePtr>& instances,
                                     const std::string& groupID);
  void Run(std::stop_token stop);

  std::function<void()> globalServer_;
  workeradaptor::WorkerAdaptor* workerAdaptor_;
  std::unique_ptr<groupplugin::ResGrpScheduler> resGrpScheduler_;
  common::concurrency::TimerService& timers_;
  const std::chrono::milliseconds period_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  bool tick_ = false;  // one buffered tick, as a ticker channel of room one
  bool started_ = false;
  std::size_t steps_ = 0;
  common::concurrency::Timer ticker_;
  std::jthread loop_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// The manager of the worker manager: over its worker adaptor and instance cache, its loop
// started on stop (made when functionCapability is 2).
std::unique_ptr<SharedPodInstanceManager> CreateSharedPodInstanceManager(
    workeradaptor::WorkerAdaptor* adaptor, cache::instancecache::GenericInstanceCache* instances,
    std::function<void()> globalServer, common::concurrency::StopSignal stop);

}  // namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr
