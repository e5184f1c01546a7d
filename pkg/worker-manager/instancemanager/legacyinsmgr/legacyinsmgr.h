// The legacy instance manager: every instance gets a worker pod of its own, taken from the
// pools of pre-started pods, and a normally terminated instance stays idle in the reclaim cache
// for the next cold start of its function version.
#pragma once

#include <functional>
#include <memory>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/cache/instancecache/reclaim.h"
#include "pkg/worker-manager/instancemanager/cached_queries.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"
#include "pkg/worker-manager/workeradaptor/workeradaptor.h"

namespace taskweave::worker_manager::instancemanager::legacyinsmgr {

// Most idle instances kept per function.
inline constexpr int kReclaimCacheSize = 10;

class LegacyInstanceManager final : public CachedInstanceQueries {
 public:
  struct Options {
    // Starts the global scheduler server's run loop (empty: nothing to start).
    std::function<void()> globalServer;
    common::concurrency::TimerService* timers = nullptr;  // the idle loops'; null: the process's
    std::chrono::milliseconds idleTime = cache::instancecache::ConfiguredIdleTime();
  };

  LegacyInstanceManager(workeradaptor::WorkerAdaptor* adaptor,
                        cache::instancecache::GenericInstanceCache* instances, Options options);
  ~LegacyInstanceManager() override;  // waits for the worker deletions it started

  Status CreateResourceGroup(const ResGrpMeta& meta, ResourceGroupObjectPtr group) override;
  Status DeleteResourceGroup(const ResGrpMeta& meta) override;
  ResourceGroupObjectPtr GetResourceGroup(const ResGrpMeta& meta) override;
  void HandleFunctionDelete(const FunctionKey& key) override;
  Result<FunctionInstancePtr> ScheduleInstance(ScaleUpRequest& req,
                                               const FunctionService& fs) override;
  Status SyncInstanceCache(std::optional<common::concurrency::StopSignal> stop) override;
  std::pair<bool, Status> TerminateInstance(const ScaleDownRequest& req) override;

  cache::instancecache::ReclaimInstanceCache& ReclaimCache() { return *reclaimCache_; }

 private:
  // Removes the instance and deletes its worker pod. fromReclaim: the instance was counted down
  // already when it was terminated into the reclaim cache, and its pod is deleted on the worker
  // adaptor's tasks.
  void HandleInstanceDelete(const FunctionInstancePtr& ins, bool fromReclaim);
  void ConfigScheduledInstance(const common::etcd3::Context& ctx, const ScaleUpRequest& req,
                               const FunctionInstancePtr& ins);
  void ConfigReclaimedInstance(const common::etcd3::Context& ctx, const FunctionInstancePtr& ins);

  std::function<void()> globalServer_;
  workeradaptor::WorkerAdaptor* workerAdaptor_;
  std::unique_ptr<cache::instancecache::ReclaimInstanceCache> reclaimCache_;
  // The deletions of workers without an instance record after a cache sync.
  common::concurrency::ElasticExecutor tasks_;
};

}  // namespace taskweave::worker_manager::instancemanager::legacyinsmgr
