// The instance cache: every function instance the worker manager has placed, per function,
// mirrored into etcd as instance records under "/zd/instance". The cache is the source of
// truth; etcd follows it. AddInstance and DelInstance change the cache and return; the record
// write (throttled by a token bucket) and delete run on a keyed queue, one at a time per
// instance and in order, and a write is sent only while the instance is still cached, so a
// record deleted after a slow write never reappears. Failed operations are filed and retried
// every 60 s (on the timer service) once SyncCache has run; SyncCache also loads the records at
// leader start and reconciles etcd with the cache once.
//
// Locks: the cache's read-write lock over the per-function records, taken for writing only
// around map changes; failMu_ over the failure table, never taken under the cache lock. Every
// call is safe from any thread; DelInstance may run under the worker cache's lock (it never
// calls the worker cache).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/metrics/function_info.h"
#include "pkg/common/result/result.h"
#include "pkg/common/types/registrations.h"
#include "pkg/worker-manager/cache/instancecache/limiter.h"
#include "pkg/worker-manager/cache/records.h"
#include "pkg/worker-manager/utils/keyed_queue.h"
#include "pkg/worker-manager/utils/periodic.h"

namespace taskweave::worker_manager::cache::workercache {
class GenericWorkerCache;
}

namespace taskweave::worker_manager::cache::instancecache {

inline constexpr std::string_view kInstancePrefix = "/zd/instance";

// "/zd/instance/business/<b>/tenant/<t>/function/0-<s>-<f>/version/<v>/<zone>/<instance ID>",
// the version in its published form; "" without an instance.
std::string GenerateInstanceETCDKey(const FunctionKey& key, const FunctionInstance* instance);
// The key of the bus's route of a pool instance ZONE-#-POD-#-ID: the record's key with ID as its
// last part; "" for an instance ID of another form.
std::string GenerateBusRouteETCDKey(const FunctionKey& key, const FunctionInstance* instance);
// The record of an instance.
common::types::InnerInstanceData InstanceRecord(const FunctionInstance& instance);
// The instance of a record (logged and null when its key cannot be read).
FunctionInstancePtr GenerateFunctionInstanceFromEtcd(const common::etcdkey::WorkerInstanceKey& key,
                                                     const common::types::InnerInstanceData& data);

class GenericInstanceCache {
 public:
  struct Options {
    common::concurrency::Clock* clock = nullptr;          // null: the system clock
    WaitLimiter::Sleep sleep;                             // the token wait; empty: real sleep
    common::concurrency::TimerService* timers = nullptr;  // null: the process's
    std::chrono::milliseconds retryPeriod{60000};
    std::chrono::milliseconds callTimeout{5000};
    std::function<std::int64_t()> now;  // nanoseconds since the epoch; empty: system clock
    // What the cache tells and asks the rest of the worker manager; empty: the process's.
    std::function<void(const common::metrics::FunctionInfo&, std::string_view event)> metric;
    std::function<void(const FunctionKey&)> statusSignal;
    std::function<Result<FunctionServiceObjectPtr>(const FunctionKey&)> functionService;
    std::function<std::string(const apis::faasfunction::FunctionService&)> signature;
  };

  // limits: the etcd section's limitRate, limitBurst and limitTimeout (below 1: 500, 500, 5).
  GenericInstanceCache(std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd,
                       const common::etcd3::EtcdConfig& limits)
      : GenericInstanceCache(std::move(etcd), limits, Options{}) {}
  GenericInstanceCache(std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd,
                       const common::etcd3::EtcdConfig& limits, Options options);
  ~GenericInstanceCache();
  GenericInstanceCache(const GenericInstanceCache&) = delete;
  GenericInstanceCache& operator=(const GenericInstanceCache&) = delete;

  void AddInstance(FunctionInstancePtr instance);
  void DelInstance(const FunctionKey& key, const std::string& instanceID);
  FunctionInstancePtr GetInstance(const FunctionKey& key, const std::string& instanceID) const;
  FunctionInstancePtr GetInstanceByID(const std::string& instanceID) const;
  std::vector<FunctionInstancePtr> GetInstanceByServiceID(const std::string& serviceID,
                                                          const std::string& funcName) const;
  std::vector<FunctionInstancePtr> GetInstanceList(const FunctionKey& key) const;
  // Every cached instance, of all functions.
  std::vector<FunctionInstancePtr> GetAllInstances() const;
  int GetInstanceNum(const FunctionKey& key) const;
  std::vector<FunctionInstance> GetInstancesByOwnerIP(const std::string& ownerIP) const;
  int GetReservedInstancesNum(const FunctionKey& key) const;
  Status SyncCache(workercache::GenericWorkerCache* workers,
                   std::optional<common::concurrency::StopSignal> stop);

  // For tests and benchmarks.
  void DrainRecordWrites() { writes_.Drain(); }
  std::size_t FailedRecords() const;
  void RetryFailedOperation();

 private:
  struct Content {
    std::map<std::string, FunctionInstancePtr> instanceMap;
    int normalInsNum = 0;
    int reservedInsNum = 0;
  };
  struct FailRecord {
    FunctionInstancePtr instance;
    int operation = 0;  // 0 write, 1 delete
    std::int64_t timestamp = 0;
  };

  std::int64_t Now() const;
  Status WriteRecord(const FunctionInstance& instance) const;
  Status DeleteRecord(const FunctionInstance& instance) const;
  void File(FailRecord r);
  Status Reconcile();
  bool Cached(const FunctionInstance& instance) const;

  std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd_;
  Options options_;
  std::unique_ptr<WaitLimiter> limiter_;
  mutable std::shared_mutex mu_;
  std::map<FunctionKey, Content> record_;

  mutable std::mutex failMu_;
  std::map<std::string, FailRecord> needRetry_;

  utils::KeyedSerialQueue writes_;
  std::unique_ptr<utils::PeriodicPass> retry_;  // runs on writes_
};

// The process-wide cache: a view of the running worker manager's, null when none.
GenericInstanceCache* ProcessInstanceCache();
void SetProcessInstanceCache(GenericInstanceCache* cache);
void ClearProcessInstanceCache(const GenericInstanceCache* cache);

}  // namespace taskweave::worker_manager::cache::instancecache
