// The function service manager: the one place that creates, updates and removes the function
// services of the function service cache, keeping the reserved instance controller and the
// instance manager in step with them. A new function service gets a context of its own, a status
// task and an entry in the controller; a changed one replaces the cached object (same context
// and status slot, new function service and signature) and has its instances of another
// signature removed; a deleted one leaves the cache and the controller, has its context
// cancelled and all its instances removed.
//
// On a replica that does not lead, a function service loaded on demand (GetFunctionService) is
// only cached: it gets no controller entry and no status task, since such a replica never hears
// of the function's deletion. When the replica comes to lead, AddFunctionService (the leader's
// synchronisation) gives it both.
//
// Locks: a writer-preferring read-write lock; AddFunctionService and DeleteFunctionService hold it
// for writing, GetFunctionService for reading (a creation on a miss is also serialised by a lock
// of its own, so one function is created once). AddReservedInstance and the removal of old
// instances take no manager lock. A cached object is never changed after it is stored. Every
// call is safe from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/etcd3/context.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"
#include "pkg/worker-manager/cache/functionservicecache/functionservicecache.h"
#include "pkg/worker-manager/cache/records.h"
#include "pkg/worker-manager/cache/workercache/rwlock.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"
#include "pkg/worker-manager/replicasmanager/reservedinstance/reservedinstance.h"

namespace taskweave::worker_manager::functionservicemanager {

using apis::faasfunction::FunctionService;
using cache::FunctionKey;
using cache::FunctionServiceObjectPtr;

class FunctionServiceManager {
 public:
  virtual ~FunctionServiceManager() = default;
  virtual Status AddFunctionService(const FunctionService& fs) = 0;
  virtual Status DeleteFunctionService(const FunctionKey& key) = 0;
  virtual Result<FunctionServiceObjectPtr> GetFunctionService(const FunctionKey& key) = 0;
  virtual Status SyncFunctionService() = 0;
};

// Whether two specs are the same function service: environments compared with their encrypted
// values ("ENVIRONMENT_KEY", "BUCKET_KEY") decrypted, layers by their application, bucket and
// object ids only, everything else field by field, an empty list or map equal to an absent one.
bool CheckFunctionSpecEqual(const apis::faasfunction::FunctionServiceSpec& a,
                            const apis::faasfunction::FunctionServiceSpec& b,
                            const apis::faasfunction::WorkKeyLookup& keys = nullptr);

class GenericFunctionServiceManager final : public FunctionServiceManager {
 public:
  struct Options {
    cache::functionservicecache::FunctionServiceCache* cache = nullptr;  // null: the process's
    // Whether this replica leads now; empty: it always does.
    std::function<bool()> isLeader;
    replicasmanager::reservedinstance::Controller::Options controller;
    // The namespace of reserved placements; empty: the configured one.
    std::function<std::string()> nameSpace;
    apis::faasfunction::WorkKeyLookup keys;  // empty: the process's work keys
  };

  GenericFunctionServiceManager(instancemanager::InstanceManager* instances, Options options);
  // Stops the controller, ends the status tasks of the function services it started and waits
  // for its tasks.
  ~GenericFunctionServiceManager() override;
  GenericFunctionServiceManager(const GenericFunctionServiceManager&) = delete;
  GenericFunctionServiceManager& operator=(const GenericFunctionServiceManager&) = delete;

  Status AddFunctionService(const FunctionService& fs) override;
  Status DeleteFunctionService(const FunctionKey& key) override;
  Result<FunctionServiceObjectPtr> GetFunctionService(const FunctionKey& key) override;
  Status SyncFunctionService() override;
  // Places one reserved instance of the function (the controller's schedule function).
  Status AddReservedInstance(const FunctionKey& key);

  replicasmanager::reservedinstance::Controller& ReservedInstanceController() {
    return *reservedInsManager_;
  }
  // Waits until the tasks started so far (removals, deletions) have ended, status tasks aside.
  void DrainTasks();

 private:
  Status CreateFunctionService(const FunctionService& fs, bool lead);
  Status UpdateFunctionService(const FunctionServiceObjectPtr& object, const FunctionService& fs);
  // Gives a cached object its controller entry and status task.
  void Activate(const FunctionServiceObjectPtr& object);
  void CleanOldInstances(const FunctionServiceObjectPtr& object);
  void Submit(std::function<void()> task);
  bool Leads() const { return !isLeader_ || isLeader_(); }

  cache::workercache::WriterPreferringLock mu_;
  std::mutex createMu_;  // a creation on a lookup's miss
  instancemanager::InstanceManager* instanceManager_;
  cache::functionservicecache::FunctionServiceCache* cache_;
  const std::function<bool()> isLeader_;
  const std::function<std::string()> nameSpace_;
  const apis::faasfunction::WorkKeyLookup keys_;

  std::mutex stateMu_;
  std::condition_variable drained_;
  std::set<FunctionKey> passive_;  // cached without controller entry and status task
  std::map<FunctionKey, common::etcd3::Context> loops_;  // contexts of the status tasks started
  int tasks_ = 0;                                        // short tasks not ended

  common::concurrency::ElasticExecutor executor_;
  std::unique_ptr<replicasmanager::reservedinstance::Controller> reservedInsManager_;
};

// The process-wide manager: a view of the running worker manager's, null when none.
GenericFunctionServiceManager* ProcessFunctionServiceManager();
void SetProcessFunctionServiceManager(GenericFunctionServiceManager* manager);
void ClearProcessFunctionServiceManager(const GenericFunctionServiceManager* manager);

}  // namespace taskweave::worker_manager::functionservicemanager
