// The worker cache: the worker manager's account of the workers instances can be placed on
// (free CPU, memory and custom resources, the instances on each, the resource groups reserved on
// each) together with the resource groups, their pending queue and their records in etcd under
// "/zd/resourcegroup/business/<b>/tenant/<t>/<group>".
//
// Locks: one writer-preferring read-write lock over the tables (every change holds it for
// writing, lookups for reading); a placement's snapshot holds it for writing until its release
// runs, and meanwhile only the "Locked" operations may be called. failMu_ guards the failed
// record writes and is never taken under the cache lock. Record writes and deletes run on a
// keyed queue, one at a time per group and in order, never under the cache lock; a failed one is
// retried every 60 s (on the timer service) once SyncCache has run. The delete-instance handler
// runs under the write lock and must not call the cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/cache/records.h"
#include "pkg/worker-manager/cache/workercache/rwlock.h"
#include "pkg/worker-manager/utils/keyed_queue.h"
#include "pkg/worker-manager/utils/pending_queue.h"
#include "pkg/worker-manager/utils/periodic.h"

namespace taskweave::worker_manager::cache::workercache {

inline constexpr std::string_view kResourceGroupPrefix = "/zd/resourcegroup";

using DelInstanceHandler = std::function<void(const FunctionKey&, const std::string& instanceID)>;

// "%s-%s-%s" of business, tenant and group, and the same with the tenant masked.
std::string ToString(const ResGrpMeta& m);
std::string ToAnonymousString(const ResGrpMeta& m);
// "/zd/resourcegroup/business/<b>/tenant/<t>/<group>".
std::string ResourceGroupKey(const ResGrpMeta& m);
// The key's three IDs (8 "/"-parts); empty (logged) otherwise.
ResGrpMeta GetResGrpMetaByEtcdKey(std::string_view key);
// The JSON of the group's record.
std::string ResourceGroupRecord(const ResourceGroupObject& g);

class GenericWorkerCache;

// Ends a snapshot: releases the cache's write lock on its first call, or when destroyed.
class SnapshotRelease {
 public:
  SnapshotRelease() = default;
  explicit SnapshotRelease(WriterPreferringLock* lock) : lock_(lock) {}
  SnapshotRelease(SnapshotRelease&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  SnapshotRelease& operator=(SnapshotRelease&& o) noexcept {
    if (this != &o) {
      (*this)();
      lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
  }
  ~SnapshotRelease() { (*this)(); }
  void operator()() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  WriterPreferringLock* lock_ = nullptr;
};

struct Snapshot {
  std::vector<WorkerSnapshot> workers;
  ResourceGroupObjectPtr group;  // null when absent
  SnapshotRelease release;
};

class GenericWorkerCache {
 public:
  struct Options {
    common::concurrency::TimerService* timers = nullptr;  // null: the process's
    std::chrono::milliseconds retryPeriod{60000};
    std::chrono::milliseconds callTimeout{5000};
    // Nanoseconds since the epoch of a change (orders the failed writes); empty: system clock.
    std::function<std::int64_t()> now;
  };

  explicit GenericWorkerCache(std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd)
      : GenericWorkerCache(std::move(etcd), Options{}) {}
  GenericWorkerCache(std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd,
                     Options options);
  ~GenericWorkerCache();
  GenericWorkerCache(const GenericWorkerCache&) = delete;
  GenericWorkerCache& operator=(const GenericWorkerCache&) = delete;

  // Workers.
  std::vector<WorkerInstancePtr> GetAllWorkers() const;
  WorkerInstancePtr GetWorker(const std::string& workerID) const;
  void AddWorker(WorkerInstancePtr worker);
  void DelWorker(const std::string& workerID);
  // Holds the write lock until the release runs (or is destroyed).
  Snapshot TakeWorkerSnapshot(const ResGrpMeta& group);
  // Only under a snapshot (no lock taken).
  void AcquireWorkerResource(const std::string& workerID, const Resource& r);
  void ReleaseWorkerResource(const std::string& workerID, const Resource& r);
  void AddInstanceToWorker(const FunctionInstance& instance, bool preAllocated);
  void DelInstanceInWorker(const FunctionInstance& instance);
  void RegisterDelInstanceHandler(DelInstanceHandler handler);

  // Resource groups.
  bool AddResourceGroup(ResourceGroupObjectPtr group);
  bool DelResourceGroup(const ResGrpMeta& meta);
  // A copy of the stored group taken under the lock (its value members are the reader's own;
  // the objects its pointer members name change under the lock); null when absent.
  ResourceGroupObjectPtr GetResourceGroup(const ResGrpMeta& meta) const;
  // Waits for the next pending group; null once stop is requested.
  ResourceGroupObjectPtr GetPendingResourceGroup(std::stop_token stop = {});
  // Only with the write lock held (a snapshot, or the cache's own operations).
  void ProcessResGrpStateChange(const ResourceGroupObjectPtr& group, bool headOfQueue);
  void AcquireGroupResource(const ResGrpMeta& meta, const std::string& stackID, const Resource& r);
  void ReleaseGroupResource(const ResGrpMeta& meta, const std::string& stackID, const Resource& r);
  // Rebuilds the groups from etcd and starts the periodic retry of failed record writes.
  Status SyncCache(std::optional<common::concurrency::StopSignal> stop);

  Status PutDataToEtcd(const std::string& key, const std::string& value) const;
  Status DelDataFromEtcd(const std::string& key) const;

  // For tests: waits until every queued record write has run; the failed writes waiting.
  void DrainRecordWrites() { writes_.Drain(); }
  std::size_t FailedRecords() const;
  std::size_t PendingGroups() const { return pending_.Size(); }
  // Runs one retry pass now.
  void RetryFailedOperation();

 private:
  struct FailRecord {
    ResGrpMeta meta;
    int operation = 0;  // 0 put, 1 delete
    std::int64_t timestamp = 0;
  };

  std::int64_t Now() const;
  // sign -1 takes r from the worker, +1 gives it back.
  static void WorkerResourceLocked(WorkerInstance& w, const Resource& r, int sign);
  void GroupResourceLocked(const ResGrpMeta& meta, const std::string& stackID, const Resource& r,
                           int sign);
  void ReserveGroupLocked(ResourceGroupObject& g);
  void UnreserveGroupLocked(ResourceGroupObject& g);
  void QueuePut(const ResGrpMeta& meta, std::int64_t timestamp);
  void QueueDelete(const ResGrpMeta& meta, std::int64_t timestamp);
  Status WriteStoredGroup(const ResGrpMeta& meta) const;
  void RecordError(const FailRecord& r);

  std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd_;
  Options options_;
  mutable WriterPreferringLock mu_;
  std::map<std::string, WorkerInstancePtr> workerRecord_;
  std::map<ResGrpMeta, ResourceGroupObjectPtr> resGrpRecord_;
  utils::PendingQueue pending_;
  DelInstanceHandler delInsHandler_;

  mutable std::mutex failMu_;
  std::map<std::string, FailRecord> etcdRetryRecord_;

  utils::KeyedSerialQueue writes_;
  utils::PeriodicPass retry_;  // runs on writes_
};

// The process-wide cache: a view of the running worker manager's, null when none.
GenericWorkerCache* ProcessWorkerCache();
void SetProcessWorkerCache(GenericWorkerCache* cache);
void ClearProcessWorkerCache(const GenericWorkerCache* cache);

}  // namespace taskweave::worker_manager::cache::workercache
