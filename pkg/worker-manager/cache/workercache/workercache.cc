/*
 * Keeps the free capacity of workers in step with the groups and instances placed on them, and
 * mirrors each group to etcd. A created group takes its stacks' full amounts from the workers; its
 * instances then draw on the stacks, while other instances draw on the worker directly. Group
 * changes pass through ProcessResGrpStateChange, AddResourceGroup or DelResourceGroup, which
 * update the tables under the lock and queue a record write. That write reads the group only when
 * it runs, and a failure is filed for RetryFailedOperation. SyncCache reverses the path at start,
 * turning records back into groups.
 */
#include "pkg/worker-manager/cache/workercache/workercache.h"

#include <fmt/format.h>

#include <shared_mutex>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metadata/function_key.h"
#include "pkg/common/types/resource_group.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/utils/view.h"

namespace taskweave::worker_manager::cache::workercache {

namespace {

namespace etcd3 = common::etcd3;
namespace types = common::types;
using common::logger::GetLogger;

// The prefixed name serves both as the queue key in writes_ and as the key in etcdRetryRecord_,
// which lets a retry join the same queue as the group's ordinary writes.
constexpr std::string_view kGroupRecordPrefix = "group-#-";
constexpr int kPut = 0;
constexpr int kDelete = 1;

Resource StackResource(const types::ResourceStack& s) {
  Resource r;
  r.CPU = s.CPU;
  r.Memory = s.Mem;
  r.CustomResource.insert(s.CustomResources.begin(), s.CustomResources.end());
  return r;
}

std::string RecordName(const ResGrpMeta& m) {
  return std::string(kGroupRecordPrefix) + ToString(m);
}

}  // namespace

std::string ToString(const ResGrpMeta& m) {
  return fmt::format("{}-{}-{}", m.BusinessID, m.TenantID, m.GroupID);
}

std::string ToAnonymousString(const ResGrpMeta& m) {
  return fmt::format("{}-{}-{}", m.BusinessID, common::metadata::AnonymizeTenantID(m.TenantID),
                     m.GroupID);
}

std::string ResourceGroupKey(const ResGrpMeta& m) {
  return fmt::format("{}/business/{}/tenant/{}/{}", kResourceGroupPrefix, m.BusinessID, m.TenantID,
                     m.GroupID);
}

// The leading slash yields an empty first part, so "/zd/resourcegroup/business/b/tenant/t/g"
// splits into 8 parts with b at index 4, t at 6 and g at 7. Callers detect a bad key by the empty
// GroupID.
ResGrpMeta GetResGrpMetaByEtcdKey(std::string_view key) {
  const auto parts = common::utils::SplitView(key, "/");
  if (parts.size() != 8) {
    GetLogger().Errorf("invalid etcd key for resource group %s", key);
    return {};
  }
  return {std::string(parts[4]), std::string(parts[6]), std::string(parts[7])};
}

// Instances and the free amounts of placed stacks are not part of the record. SyncCache therefore
// starts every restored stack with its full amounts free. Call it with the group protected from
// change, as WriteStoredGroup does.
std::string ResourceGroupRecord(const ResourceGroupObject& g) {
  types::ResourceGroup r;
  r.ID = g.ResGrpMeta.GroupID;
  r.DeployOption = g.DeployOption;
  r.GroupState = g.GroupState;
  r.ResourceStacks = g.ResourceStackList;
  r.ScheduledStacks = g.ScheduledStackByWorker;
  return common::jsoncodec::Marshal(r);
}

// The retry pass is built from options_ and writes_, so both must stay declared before retry_ in
// the class. Nothing is retried until SyncCache starts it.
GenericWorkerCache::GenericWorkerCache(std::shared_ptr<const etcd3::EtcdClientInterface> etcd,
                                       Options options)
    : etcd_(std::move(etcd)),
      options_(std::move(options)),
      retry_(
          options_.timers != nullptr ? *options_.timers
                                     : common::concurrency::TimerService::Default(),
          writes_, options_.retryPeriod, [this] { RetryFailedOperation(); },
          "stop sync worker cache") {}

GenericWorkerCache::~GenericWorkerCache() {
  // The retry stops first because its pass puts work on writes_; the drain then lets queued writes
  // finish while the members they use through this still exist.
  retry_.Stop();
  writes_.Drain();
}

std::int64_t GenericWorkerCache::Now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- workers ----

void GenericWorkerCache::WorkerResourceLocked(WorkerInstance& w, const Resource& r, int sign) {
  // With sign -1, a worker with 1000 free CPU and a request of 300 drops to 700; the same request
  // with +1 restores 1000. There is no lower bound here, so fitting the request is the caller's
  // decision.
  w.FreeCPU += sign * r.CPU;
  w.FreeMem += sign * r.Memory;
  // A custom resource the worker does not have is ignored.
  for (const auto& [name, n] : r.CustomResource) {
    auto it = w.FreeCustomResource.find(name);
    if (it != w.FreeCustomResource.end()) it->second += sign * n;
  }
}

// The vector is the caller's own, but its pointers name the live records, which later changes
// under the write lock alter.
std::vector<WorkerInstancePtr> GenericWorkerCache::GetAllWorkers() const {
  std::shared_lock lock(mu_);
  std::vector<WorkerInstancePtr> out;
  out.reserve(workerRecord_.size());
  for (const auto& [id, w] : workerRecord_) out.push_back(w);
  return out;
}

WorkerInstancePtr GenericWorkerCache::GetWorker(const std::string& workerID) const {
  std::shared_lock lock(mu_);
  auto it = workerRecord_.find(workerID);
  if (it == workerRecord_.end()) {
    GetLogger().Errorf("worker %s doesn't exist in cache", workerID);
    return nullptr;
  }
  return it->second;
}

void GenericWorkerCache::AddWorker(WorkerInstancePtr worker) {
  std::unique_lock lock(mu_);
  // The ID is copied first because the worker pointer is moved away in the next statement, while
  // the log line still needs it.
  const std::string id = worker->WorkerID;
  // A worker already known keeps its present record, with its free amounts and instances; the new
  // one is dropped.
  if (workerRecord_.try_emplace(id, std::move(worker)).second) {
    GetLogger().Infof("worker %s has been added in cache", id);
  }
}

void GenericWorkerCache::DelWorker(const std::string& workerID) {
  std::unique_lock lock(mu_);
  auto it = workerRecord_.find(workerID);
  if (it == workerRecord_.end()) {
    GetLogger().Warnf("worker %s doesn't exist in worker cache", workerID);
    return;
  }
  WorkerInstancePtr w = it->second;
  // Each instance is reported while the worker is still in the table. The lock is not recursive,
  // so a handler calling back into the cache would block itself.
  if (delInsHandler_) {
    for (const auto& [key, ids] : w->FuncInsRecord) {
      for (const auto& id : ids) delInsHandler_(key, id);
    }
  }
  // A copy is walked because ProcessResGrpStateChange removes the group from this worker's
  // ResGrpRecord, which would invalidate an iterator over the original set.
  const std::set<ResGrpMeta> groups = w->ResGrpRecord;
  for (const ResGrpMeta& meta : groups) {
    auto g = resGrpRecord_.find(meta);
    if (g == resGrpRecord_.end()) {
      GetLogger().Warnf("resource group %s doesn't exist in record", ToAnonymousString(meta));
      continue;
    }
    // Losing one worker sends the whole group back to pending: its stacks on other workers are
    // released too, and it goes to the head of the queue to be placed again ahead of waiting
    // groups.
    g->second->GroupState = kGroupStatePending;
    ProcessResGrpStateChange(g->second, true);
  }
  // Erased last, so that releasing the groups above still finds this worker.
  workerRecord_.erase(workerID);
  GetLogger().Infof("worker %s has been deleted in cache", workerID);
}

Snapshot GenericWorkerCache::TakeWorkerSnapshot(const ResGrpMeta& group) {
  mu_.lock();
  // From here the release object owns the lock, so an exception while the lists are filled still
  // unlocks it. Moving the snapshot hands the ownership on, and the lock is released once.
  Snapshot s{{}, nullptr, SnapshotRelease(&mu_)};
  s.workers.reserve(workerRecord_.size());
  for (const auto& [id, w] : workerRecord_) {
    s.workers.push_back(
        {w->WorkerID, w->DeployNode, w->FreeCPU, w->FreeMem, w->FreeCustomResource, 0});
  }
  // This is the stored group itself, not a copy, so the holder of the snapshot can change it and
  // pass it to ProcessResGrpStateChange.
  if (auto it = resGrpRecord_.find(group); it != resGrpRecord_.end()) s.group = it->second;
  return s;
}

// Relies on the write lock the caller's snapshot holds. ReleaseWorkerResource is different: it
// takes the lock itself and would block forever if called under a snapshot.
void GenericWorkerCache::AcquireWorkerResource(const std::string& workerID, const Resource& r) {
  auto it = workerRecord_.find(workerID);
  if (it == workerRecord_.end()) {
    GetLogger().Errorf("failed to AcquireWorker, %s doesn't exist in worker cache", workerID);
    return;
  }
  WorkerResourceLocked(*it->second, r, -1);
}

void GenericWorkerCache::ReleaseWorkerResource(const std::string& workerID, const Resource& r) {
  std::unique_lock lock(mu_);
  auto it = workerRecord_.find(workerID);
  if (it == workerRecord_.end()) {
    GetLogger().Errorf("failed to ReleaseWorker, worker %s doesn't exist in worker cache",
                       workerID);
    return;
  }
  WorkerResourceLocked(*it->second, r, +1);
}

void GenericWorkerCache::AddInstanceToWorker(const FunctionInstance& ins, bool preAllocated) {
  std::unique_lock lock(mu_);
  auto it = workerRecord_.find(ins.WorkerID);
  if (it == workerRecord_.end()) {
    GetLogger().Errorf("worker %s doesn't exist in worker cache", ins.WorkerID);
    return;
  }
  WorkerInstance& w = *it->second;
  // Resources are taken only for an instance newly recorded on the worker, so a repeated add
  // cannot take them twice.
  const bool inserted = w.FuncInsRecord[ins.FuncMeta].insert(ins.InstanceID).second;
  const ResGrpMeta meta{ins.FuncMeta.BusinessID, ins.FuncMeta.TenantID, ins.GroupID};
  if (auto g = resGrpRecord_.find(meta); g != resGrpRecord_.end()) {
    g->second->InstanceMap[ins.InstanceID] = std::make_shared<FunctionInstance>(ins);
  }
  // A preallocated instance is recorded without taking anything, since its resources were already
  // acquired during placement. An instance in a stack draws on the stack only, because the worker
  // gave up the whole stack at reservation: with 1000 CPU free, a 600 stack leaves the worker 400,
  // and a 200 instance then leaves the stack 400 and the worker still 400.
  if (inserted && !preAllocated) {
    if (!ins.GroupID.empty() && !ins.StackID.empty()) {
      GroupResourceLocked(meta, ins.StackID, ins.ResourceSpec, -1);
    } else {
      WorkerResourceLocked(w, ins.ResourceSpec, -1);
    }
  }
  GetLogger().Infof("add instance %s of function %s to worker %s in cache", ins.InstanceID,
                    ins.FuncMeta.ToAnonymousString(), ins.WorkerID);
}

void GenericWorkerCache::DelInstanceInWorker(const FunctionInstance& ins) {
  std::unique_lock lock(mu_);
  auto it = workerRecord_.find(ins.WorkerID);
  if (it == workerRecord_.end()) {
    GetLogger().Errorf("worker %s doesn't exist in worker cache", ins.WorkerID);
    return;
  }
  WorkerInstance& w = *it->second;
  auto f = w.FuncInsRecord.find(ins.FuncMeta);
  if (f == w.FuncInsRecord.end()) {
    GetLogger().Warnf("function %s doesn't exist in worker %s", ins.FuncMeta.ToAnonymousString(),
                      ins.WorkerID);
    return;
  }
  // Resources go back only for an instance really removed, so free capacity never drifts.
  const bool removed = f->second.erase(ins.InstanceID) > 0;
  // The function's entry goes with its last instance, so FuncInsRecord does not collect empty
  // sets.
  if (f->second.empty()) w.FuncInsRecord.erase(f);
  // The group forgets it too: its map would otherwise keep every instance it ever had.
  if (!ins.GroupID.empty()) {
    auto g = resGrpRecord_.find({ins.FuncMeta.BusinessID, ins.FuncMeta.TenantID, ins.GroupID});
    if (g != resGrpRecord_.end()) g->second->InstanceMap.erase(ins.InstanceID);
  }
  if (removed) {
    // The same choice as in AddInstanceToWorker, so the amount returns to the stack or worker it
    // came from. Preallocated instances are given back here as well.
    if (!ins.GroupID.empty() && !ins.StackID.empty()) {
      GroupResourceLocked({ins.FuncMeta.BusinessID, ins.FuncMeta.TenantID, ins.GroupID},
                          ins.StackID, ins.ResourceSpec, +1);
    } else {
      WorkerResourceLocked(w, ins.ResourceSpec, +1);
    }
  }
  GetLogger().Infof("delete instance %s of function %s in worker %s in cache", ins.InstanceID,
                    ins.FuncMeta.ToAnonymousString(), ins.WorkerID);
}

void GenericWorkerCache::RegisterDelInstanceHandler(DelInstanceHandler handler) {
  std::unique_lock lock(mu_);
  delInsHandler_ = std::move(handler);
}

// ---- resource groups ----

void GenericWorkerCache::GroupResourceLocked(const ResGrpMeta& meta, const std::string& stackID,
                                             const Resource& r, int sign) {
  auto g = resGrpRecord_.find(meta);
  if (g == resGrpRecord_.end()) {
    GetLogger().Errorf("group %s not exist", meta.GroupID);
    return;
  }
  auto s = g->second->ScheduledStackObject.find(stackID);
  if (s == g->second->ScheduledStackObject.end() || !s->second) {
    GetLogger().Errorf("stack %s in group %s is not scheduled or not exist", stackID, meta.GroupID);
    return;
  }
  Resource& free = s->second->FreeResource;
  free.CPU += sign * r.CPU;
  free.Memory += sign * r.Memory;
  // Unlike the worker's account, a name the stack does not list yet gets an entry here.
  for (const auto& [name, n] : r.CustomResource) free.CustomResource[name] += sign * n;
}

// Takes no lock, so call it only while a snapshot is held; ReleaseGroupResource locks for itself
// and must be called after the snapshot's release.
void GenericWorkerCache::AcquireGroupResource(const ResGrpMeta& meta, const std::string& stackID,
                                              const Resource& r) {
  GroupResourceLocked(meta, stackID, r, -1);
}

void GenericWorkerCache::ReleaseGroupResource(const ResGrpMeta& meta, const std::string& stackID,
                                              const Resource& r) {
  std::unique_lock lock(mu_);
  GroupResourceLocked(meta, stackID, r, +1);
}

void GenericWorkerCache::ReserveGroupLocked(ResourceGroupObject& g) {
  for (const auto& [workerID, stacks] : g.ScheduledStackByWorker) {
    auto it = workerRecord_.find(workerID);
    if (it == workerRecord_.end()) {
      GetLogger().Errorf("worker %s doesn't exist, can not create group %s %+v", workerID,
                         ToAnonymousString(g.ResGrpMeta),
                         common::jsoncodec::Marshal(g.ScheduledStackByWorker));
      // Workers handled earlier in the loop stay reserved at this point. ProcessResGrpStateChange
      // sees the pending state right afterwards and gives them back.
      g.GroupState = kGroupStatePending;
      return;
    }
    WorkerInstance& w = *it->second;
    // Membership in ResGrpRecord marks the reservation, so processing a created group again does
    // not take its stacks twice from the same worker.
    if (!w.ResGrpRecord.insert(g.ResGrpMeta).second) continue;
    for (const auto& s : stacks) WorkerResourceLocked(w, StackResource(s), -1);
  }
}

void GenericWorkerCache::UnreserveGroupLocked(ResourceGroupObject& g) {
  for (const auto& [workerID, stacks] : g.ScheduledStackByWorker) {
    auto it = workerRecord_.find(workerID);
    if (it == workerRecord_.end()) {
      GetLogger().Errorf("worker %s doesn't exist", workerID);
      continue;
    }
    WorkerInstance& w = *it->second;
    // Only a worker that still carries the mark gets its amounts back, which makes a second
    // release harmless to the free totals. A vanished worker is skipped and the others are still
    // released.
    if (w.ResGrpRecord.erase(g.ResGrpMeta) == 0) continue;
    for (const auto& s : stacks) WorkerResourceLocked(w, StackResource(s), +1);
  }
}

void GenericWorkerCache::ProcessResGrpStateChange(const ResourceGroupObjectPtr& group,
                                                  bool headOfQueue) {
  const std::int64_t now = Now();
  // Created is handled before pending because the reservation may fail and turn the state to
  // pending; the next check then undoes the partial work and queues the group in the same call.
  if (group->GroupState == kGroupStateCreated) ReserveGroupLocked(*group);
  if (group->GroupState == kGroupStatePending) {
    UnreserveGroupLocked(*group);
    // Cleared only after the release above, which walks this plan to find the workers and amounts
    // to return.
    group->ScheduledStackByWorker.clear();
    group->ScheduledStackObject.clear();
    // Removing any earlier entry first keeps the group in the queue once, at its new place.
    pending_.Remove(group);
    if (headOfQueue) {
      pending_.PushFront(group);
    } else {
      pending_.Push(group);
    }
  }
  resGrpRecord_[group->ResGrpMeta] = group;
  // This only queues the write. The task needs the cache lock for reading, so it waits until the
  // caller lets go of the write lock.
  QueuePut(group->ResGrpMeta, now);
}

bool GenericWorkerCache::AddResourceGroup(ResourceGroupObjectPtr group) {
  const std::int64_t now = Now();
  {
    std::unique_lock lock(mu_);
    if (resGrpRecord_.contains(group->ResGrpMeta)) return false;
    // Whatever state the caller set is replaced: a new group must wait for placement. A group with
    // the same key is left untouched and gives false.
    group->GroupState = kGroupStatePending;
    resGrpRecord_[group->ResGrpMeta] = group;
    pending_.Push(group);
  }
  QueuePut(group->ResGrpMeta, now);
  return true;
}

bool GenericWorkerCache::DelResourceGroup(const ResGrpMeta& meta) {
  const std::int64_t now = Now();
  {
    std::unique_lock lock(mu_);
    auto it = resGrpRecord_.find(meta);
    if (it == resGrpRecord_.end()) return false;
    // The reservation must be returned while the group's plan is still reachable; the queue entry
    // goes too, so a deleted group is not handed out for placement.
    UnreserveGroupLocked(*it->second);
    pending_.Remove(it->second);
    resGrpRecord_.erase(it);
  }
  QueueDelete(meta, now);
  return true;
}

ResourceGroupObjectPtr GenericWorkerCache::GetResourceGroup(const ResGrpMeta& meta) const {
  std::shared_lock lock(mu_);
  auto it = resGrpRecord_.find(meta);
  // A copy: the stored group changes under the write lock after this returns.
  return it == resGrpRecord_.end() ? nullptr : std::make_shared<ResourceGroupObject>(*it->second);
}

// Waits without the cache lock, so groups can be added meanwhile. The result is the shared group,
// not a copy.
ResourceGroupObjectPtr GenericWorkerCache::GetPendingResourceGroup(std::stop_token stop) {
  auto g = pending_.Pop(stop);
  if (!g && !stop.stop_requested())
    GetLogger().Errorf("failed to convert element to resource group");
  return g;
}

// ---- group records ----

Status GenericWorkerCache::PutDataToEtcd(const std::string& key, const std::string& value) const {
  if (auto st = etcd_->Put(utils::CallContext(options_.callTimeout), key, value); !st) {
    GetLogger().Errorf("failed to put key %s to etcd, error: %s", key, st.error().Text());
    return st;
  }
  GetLogger().Infof("put key %s to etcd successfully", key);
  return Ok();
}

Status GenericWorkerCache::DelDataFromEtcd(const std::string& key) const {
  if (auto st = etcd_->Delete(utils::CallContext(options_.callTimeout), key); !st) {
    GetLogger().Errorf("failed to delete key %s from etcd, error: %s", key, st.error().Text());
    return st;
  }
  GetLogger().Infof("delete key %s from etcd successfully", key);
  return Ok();
}

// Writes the record of the group stored under meta now; nothing (success) when none is stored,
// so a record deleted after this write was queued never reappears.
Status GenericWorkerCache::WriteStoredGroup(const ResGrpMeta& meta) const {
  std::string value;
  {
    std::shared_lock lock(mu_);
    auto it = resGrpRecord_.find(meta);
    if (it == resGrpRecord_.end()) return Ok();
    // The JSON is built under the read lock and sent after it is released, so a slow etcd call
    // does not hold up changes to the cache.
    value = ResourceGroupRecord(*it->second);
  }
  return PutDataToEtcd(ResourceGroupKey(meta), value);
}

void GenericWorkerCache::QueuePut(const ResGrpMeta& meta, std::int64_t timestamp) {
  // The task carries the key, not the contents: two quick changes queue two puts, and both write
  // whatever is stored when they run. The timestamp serves only to rank failures.
  writes_.Enqueue(RecordName(meta), [this, meta, timestamp] {
    if (auto st = WriteStoredGroup(meta); !st) {
      GetLogger().Errorf("start to retry put resource group %s to etcd", ToAnonymousString(meta));
      RecordError({meta, kPut, timestamp});
    }
  });
}

void GenericWorkerCache::QueueDelete(const ResGrpMeta& meta, std::int64_t timestamp) {
  writes_.Enqueue(RecordName(meta), [this, meta, timestamp] {
    if (auto st = DelDataFromEtcd(ResourceGroupKey(meta)); !st) {
      GetLogger().Errorf("start to retry delete resource group %s from etcd",
                         ToAnonymousString(meta));
      RecordError({meta, kDelete, timestamp});
    }
  });
}

void GenericWorkerCache::RecordError(const FailRecord& r) {
  std::lock_guard lock(failMu_);
  auto [it, inserted] = etcdRetryRecord_.try_emplace(RecordName(r.meta), r);
  // One failure is kept per group, the newest: a delete from time 200 replaces a put from 100, and
  // a put from 100 arriving later does not displace it.
  if (!inserted && it->second.timestamp < r.timestamp) it->second = r;
}

std::size_t GenericWorkerCache::FailedRecords() const {
  std::lock_guard lock(failMu_);
  return etcdRetryRecord_.size();
}

void GenericWorkerCache::RetryFailedOperation() {
  std::map<std::string, FailRecord> records;
  {
    std::lock_guard lock(failMu_);
    // The pass works on a copy because the writes below can file failures themselves, which needs
    // failMu_.
    records = etcdRetryRecord_;
  }
  for (const auto& [name, r] : records) {
    if (name.find(kGroupRecordPrefix) == std::string::npos) continue;
    // The retry goes through the group's queue, after any write queued before it.
    const bool settled = writes_.RunAndWait(name, [&] {
      // The group's present state decides whether the failed operation still matters. A delete is
      // settled without a call if the group has been added again, and a put is settled if the
      // group is gone; otherwise the call is repeated and a failure leaves the entry for the next
      // pass.
      const bool stored = GetResourceGroup(r.meta) != nullptr;
      if (r.operation == kDelete) return stored || DelDataFromEtcd(ResourceGroupKey(r.meta));
      return !stored || WriteStoredGroup(r.meta);
    });
    if (!settled) continue;
    std::lock_guard lock(failMu_);
    auto it = etcdRetryRecord_.find(name);
    // A newer failure filed meanwhile waits for the next run.
    if (it != etcdRetryRecord_.end() && it->second.timestamp == r.timestamp &&
        it->second.operation == r.operation) {
      etcdRetryRecord_.erase(it);
    }
  }
}

Status GenericWorkerCache::SyncCache(std::optional<common::concurrency::StopSignal> stop) {
  auto got = etcd_->GetResponse(utils::CallContext(options_.callTimeout), kResourceGroupPrefix,
                                {etcd3::WithPrefix()});
  if (!got) {
    GetLogger().Errorf("failed to connect to etcd, error: %s.", got.error().Text());
    return Fail(got.error());
  }
  for (const auto& kv : got->kvs) {
    const ResGrpMeta meta = GetResGrpMetaByEtcdKey(kv.key);
    // An empty GroupID marks a key that could not be parsed. Such a record, like one with
    // unreadable JSON, is skipped without failing the whole load.
    if (meta.GroupID.empty()) continue;
    types::ResourceGroup r;
    if (auto st = common::jsoncodec::UnmarshalInto(kv.value, r); !st) {
      GetLogger().Errorf("failed to unmarshal resource group %s", kv.value);
      continue;
    }
    auto g = std::make_shared<ResourceGroupObject>();
    g->ResGrpMeta = meta;
    g->DeployOption = r.DeployOption;
    g->GroupState = r.GroupState;
    if (r.ResourceStacks) g->ResourceStackList = *r.ResourceStacks;
    g->ScheduledStackByWorker = r.ScheduledStacks;
    for (const auto& [workerID, stacks] : r.ScheduledStacks) {
      // Stack objects are not stored, so they are rebuilt from the scheduled stacks, each with its
      // worker.
      for (const auto& s : stacks)
        g->ScheduledStackObject[s.ID] = NewResourceStackObject(s, workerID);
    }
    std::unique_lock lock(mu_);
    // A created group is reserved again here, which needs its workers in the cache already; if one
    // is missing, the group becomes pending and joins the tail of the queue. The lock is taken
    // anew for each group.
    ProcessResGrpStateChange(g, false);
  }
  // The groups are already loaded by now; without a stop signal only the periodic retry is left
  // unstarted, and the caller gets an error.
  if (!stop) {
    GetLogger().Errorf("stop ch is nil.");
    return Fail("stop ch is nil");
  }
  retry_.Start(*stop);
  return Ok();
}

namespace {
// Constant initialization makes the view ready before any dynamic initializer runs, so the
// functions below do not depend on the start order of other globals.
constinit utils::ProcessView<GenericWorkerCache> processView;
}  // namespace

GenericWorkerCache* ProcessWorkerCache() { return processView.Get(); }
void SetProcessWorkerCache(GenericWorkerCache* cache) { processView.Set(cache); }
void ClearProcessWorkerCache(const GenericWorkerCache* cache) { processView.Clear(cache); }

}  // namespace taskweave::worker_manager::cache::workercache
