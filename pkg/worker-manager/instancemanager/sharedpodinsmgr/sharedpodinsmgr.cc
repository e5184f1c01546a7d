/*
 * Places function instances on running workers, and resource groups in a background loop.
 * ScheduleInstance picks a worker by score, or takes the worker of a group's stack, books the
 * amounts while the snapshot guard is held, then loads the function and either caches the instance
 * or returns the amounts. Termination deletes on the worker first and drops the record afterwards.
 * The thread made by Start runs one ScheduleResourceGroup per due tick; mu_ guards the tick, the
 * step count and the start flag. Groups and free amounts are guarded by the worker adaptor's
 * snapshot instead, which is released before instances are deleted.
 */
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/sharedpodinsmgr.h"

#include <utility>
#include <vector>

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/instancemanager/insmgrutils/insmgrutils.h"
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/instanceplugin/instanceplugin.h"
#include "pkg/worker-manager/utils/errors.h"

namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr {

namespace {

using common::logger::GetLogger;
namespace plugin = instanceplugin;

// The plugins of one placement: one resource filter with a custom-resource filter for each
// custom resource of the request; a resource scorer (with the custom-resource scorers), then a
// locality scorer.
struct InstancePlugins {
  plugin::ResourceFilter filter;
  plugin::ResourceScorer resourceScorer;
  plugin::LocalityScorer localityScorer;
};

InstancePlugins PrepareInstancePlugins(const ScaleUpRequest& req) {
  return {plugin::NewResourceFilter(
              plugin::WithCustomFilter(plugin::GetCustonResourcesFilterFunc(req))),
          plugin::NewResourceScorer(
              plugin::WithCustomAlgorithm(plugin::GetCustonResourcesAlgorithm(req))),
          plugin::NewLocalityScorer()};
}

// Equality fits: with 400 CPU left, a request for 400 passes and one for 401 does not. The caller
// holds the snapshot guard, which keeps the answer true until the amounts are taken.
bool StackHasRoom(const cache::ResourceStackObject& stack, const apis::faasfunction::Resource& r) {
  if (stack.FreeResource.CPU < r.CPU || stack.FreeResource.Memory < r.Memory) return false;
  for (const auto& [name, amount] : r.CustomResource) {
    auto it = stack.FreeResource.CustomResource.find(name);
    // An amount of 0 passes even on a stack that does not list the resource, so this test has to
    // come before the one for a missing entry.
    if (amount == 0) continue;
    if (it == stack.FreeResource.CustomResource.end() || it->second < amount) return false;
  }
  return true;
}

}  // namespace

// Neither pointer is owned: the adaptor and the instance cache must outlive the manager. No thread
// runs until Start.
SharedPodInstanceManager::SharedPodInstanceManager(
    workeradaptor::WorkerAdaptor* adaptor, cache::instancecache::GenericInstanceCache* instances,
    Options options)
    : CachedInstanceQueries(instances),
      globalServer_(std::move(options.globalServer)),
      workerAdaptor_(adaptor),
      resGrpScheduler_(options.scheduler ? std::move(options.scheduler)
                                         : std::make_unique<groupplugin::BasicResGrpScheduler>()),
      timers_(options.timers != nullptr ? *options.timers
                                        : common::concurrency::TimerService::Default()),
      period_(options.period) {}

SharedPodInstanceManager::~SharedPodInstanceManager() { Stop(); }

void SharedPodInstanceManager::Start(common::concurrency::StopSignal stop) {
  std::lock_guard lock(mu_);
  // Stop does not reset started_, so a manager that was stopped stays stopped and a later Start
  // does nothing.
  if (started_) return;
  started_ = true;
  loop_ = std::jthread([this](std::stop_token st) { Run(st); });
  // Passes the outer stop on to the loop's own stop source, so Run and a step waiting for a group
  // watch a single token. If the outer stop has been requested already, the callback runs right
  // here.
  onStop_.emplace(stop.Token(), [this] { loop_.request_stop(); });
  // The tick only marks one step as due; a tick while one is already due is dropped.
  ticker_ = timers_.Every(period_, [this] {
    {
      // tick_ changes under mu_ so that the loop cannot find it false and then miss the
      // notification before it sleeps.
      std::lock_guard l(mu_);
      tick_ = true;
    }
    wake_.notify_all();
  });
}

void SharedPodInstanceManager::Stop() {
  (void)ticker_.StopSync();
  // Destroying the callback waits for one that is running on another thread, so after this line
  // the outer stop no longer touches loop_.
  onStop_.reset();
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

std::size_t SharedPodInstanceManager::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

void SharedPodInstanceManager::Run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The wait returns the value of tick_, also when the stop woke it. A true result therefore
      // does not rule out a stop, which is why the token is tested again below.
      if (!wake_.wait(lock, stop, [&] { return tick_; })) break;
      // Cleared before the step, not after it: a tick that arrives during the step sets the flag
      // again, and the next wait returns at once.
      tick_ = false;
    }
    // The stop is looked at between steps; a due step does not outrun it.
    if (stop.stop_requested()) break;
    // Runs without mu_, since the step may block for a long time and the ticker callback needs mu_
    // to mark the next tick.
    ScheduleResourceGroup(stop);
    std::lock_guard lock(mu_);
    ++steps_;
  }
  GetLogger().Warnf("share pod instance manager stop running");
}

void SharedPodInstanceManager::ScheduleResourceGroup(std::stop_token stop) {
  ResourceGroupObjectPtr group = workerAdaptor_->GetPendingResourceGroup(stop);
  if (group == nullptr) {
    if (!stop.stop_requested()) GetLogger().Errorf("get nil when getting pending resource group");
    return;
  }
  const ResGrpMeta meta = group->ResGrpMeta;
  const std::string name = cache::workercache::ToAnonymousString(meta);
  // The group may have been deleted after it left the queue; placing it would bring it back.
  auto stillHeld = [&](const cache::workercache::Snapshot& snap) {
    // Compares pointers, not keys, so a group that was deleted and created again under the same
    // key also counts as gone, and this step leaves the new one alone.
    if (snap.group == group) return true;
    GetLogger().Warnf("resource group %s no longer exists, it is not scheduled", name);
    return false;
  };
  auto snap = workerAdaptor_->TakeWorkerSnapshots(meta);
  if (!stillHeld(snap)) return;
  std::map<std::string, FunctionInstancePtr> old;
  // Empties the group's map while the guard is held; old keeps the instances alive until they are
  // deleted.
  old.swap(group->InstanceMap);
  if (!old.empty()) {
    // A group scheduled again loses its instances. They go before the group is placed anew:
    // the group holds no stacks now, so their amounts go back nowhere, whereas after the
    // placement they would be added to the new stacks.
    snap.release();
    CleanInstanceForResourceGroup(old, meta.GroupID);
    // The group may be deleted and the workers' free amounts may change while the guard is
    // released, hence a second snapshot and a second check.
    snap = workerAdaptor_->TakeWorkerSnapshots(meta);
    if (!stillHeld(snap)) return;
  }
  if (resGrpScheduler_->Schedule(snap.workers, *group)) {
    GetLogger().Infof("schedule resource group %s successfully", name);
    group->GroupState = std::string(cache::kGroupStateCreated);
  } else {
    GetLogger().Debugf("failed to schedule resource group %s", name);
    group->GroupState = std::string(cache::kGroupStatePending);
  }
  // Both outcomes are reported, and while the guard is still held, so the new state and its
  // processing are not separated by another holder of the guard.
  workerAdaptor_->ProcessResourceGroupChange(group);
  snap.release();
}

Result<std::string> SharedPodInstanceManager::SelectWorker(ScaleUpRequest& req) {
  const InstancePlugins plugins = PrepareInstancePlugins(req);
  const plugin::FilterPlugin* filters[] = {&plugins.filter};
  const plugin::Scorer* scorers[] = {&plugins.resourceScorer, &plugins.localityScorer};

  // The empty meta names no group, as just the workers are needed. The guard lives until the
  // function returns, so no other placement can take the amounts between the comparison and
  // AcquireWorkerResource.
  auto snap = workerAdaptor_->TakeWorkerSnapshots(ResGrpMeta{});
  // Starting at -1 lets a worker with a total of 0 win. A later worker must score strictly more to
  // replace the choice, so the first of equals stays.
  std::int64_t best = -1;
  const cache::WorkerSnapshot* chosen = nullptr;
  for (const auto& s : snap.workers) {
    bool passed = true;
    for (const auto* f : filters) {
      if (!f->Filter(s, req)) {
        GetLogger().Debugf("worker is filtered! %s traceID %s", s.WorkerID, req.TraceID);
        passed = false;
        break;
      }
    }
    if (!passed) continue;
    std::int64_t score = 0;
    for (const auto* sc : scorers) score += sc->Score(s, req);
    GetLogger().Debugf("score of worker %s is %d, traceID: %s", s.WorkerID, score, req.TraceID);
    if (score > best) {
      best = score;
      chosen = &s;
    }
  }
  if (chosen == nullptr) return Fail("no fit worker available");
  std::string id = chosen->WorkerID;
  workerAdaptor_->AcquireWorkerResource(id, req.ResourceSpec);
  return id;
}

Result<std::string> SharedPodInstanceManager::SelectWorkerWithGroup(
    ScaleUpRequest& req, cache::ResourceStackObjectPtr* stack) {
  const ResGrpMeta meta{req.FuncKey.BusinessID, req.FuncKey.TenantID, req.GroupID};
  auto snap = workerAdaptor_->TakeWorkerSnapshots(meta);  // released on every way out
  if (snap.group == nullptr) return Fail(utils::ErrGroupNotExist());
  auto it = snap.group->ScheduledStackObject.find(req.StackID);
  if (it == snap.group->ScheduledStackObject.end() || it->second == nullptr ||
      it->second->WorkerID.empty()) {
    return Fail(utils::ErrGroupNotScheduled());
  }
  if (!StackHasRoom(*it->second, req.ResourceSpec)) return Fail(utils::ErrResourceIsInsufficient());
  // Books the amounts on the stack and not on the worker, whose own free amounts already shrank
  // when the group was placed.
  workerAdaptor_->AcquireGroupResource(meta, req.StackID, req.ResourceSpec);
  *stack = it->second;
  return it->second->WorkerID;
}

void SharedPodInstanceManager::GiveBack(const ScaleUpRequest& req, const std::string& workerID,
                                        const cache::ResourceStackObjectPtr& stack) {
  if (stack == nullptr) {
    workerAdaptor_->ReleaseWorkerResource(workerID, req.ResourceSpec);
    return;
  }
  const ResGrpMeta meta{req.FuncKey.BusinessID, req.FuncKey.TenantID, req.GroupID};
  auto snap = workerAdaptor_->TakeWorkerSnapshots(meta);  // the write lock over the stacks
  // The default iterator only fills the branch without a group; the condition below tests the
  // group first, so that iterator is not compared or read.
  auto it = snap.group == nullptr ? decltype(snap.group->ScheduledStackObject)::iterator{}
                                  : snap.group->ScheduledStackObject.find(req.StackID);
  if (snap.group == nullptr || it == snap.group->ScheduledStackObject.end() ||
      it->second != stack) {
    GetLogger().Infof("stack %s of group %s was placed again: nothing to give back, traceID: %s",
                      req.StackID, req.GroupID, req.TraceID);
    return;
  }
  cache::Resource& free = stack->FreeResource;
  free.CPU += req.ResourceSpec.CPU;
  free.Memory += req.ResourceSpec.Memory;
  // The index operator adds a missing entry at 0, which happens for a zero amount that
  // StackHasRoom let through.
  for (const auto& [name, n] : req.ResourceSpec.CustomResource) free.CustomResource[name] += n;
}

Result<FunctionInstancePtr> SharedPodInstanceManager::ScheduleInstance(ScaleUpRequest& req,
                                                                       const FunctionService& fs) {
  cache::ResourceStackObjectPtr stack;
  // Both IDs are needed for a placement into a group. With a group ID alone the request is placed
  // among all workers.
  auto chosen = !req.GroupID.empty() && !req.StackID.empty() ? SelectWorkerWithGroup(req, &stack)
                                                             : SelectWorker(req);
  if (!chosen) {
    GetLogger().Errorf("failed to schedule instance, traceID: %s err: %s", req.TraceID,
                       chosen.error().Text());
    return Fail(chosen.error());
  }
  // The amounts are taken already: the worker cache must not take them again.
  req.PreAlloc = true;
  // Starts as the failure for a worker that is gone, so that case shares the give-back path below
  // with a failed load.
  Result<FunctionInstancePtr> made = Fail(utils::ErrWorkerNotExist());
  // A worker that left the cache since the choice gets no load.
  if (auto worker = workerAdaptor_->GetWorker(*chosen); worker != nullptr) {
    made = workerAdaptor_->SpecializeWorker(req, fs, worker);
  }
  if (!made) {
    GiveBack(req, *chosen, stack);
    GetLogger().Errorf("failed to specialize worker, traceID: %s workerID: %s err: %s", req.TraceID,
                       *chosen, made.error().Text());
    return Fail(made.error());
  }
  FunctionInstancePtr ins = *made;
  ins->LogicInstanceID = req.LogicInstanceID;
  instanceCache_->AddInstance(ins);
  return ins;
}

std::pair<bool, Status> SharedPodInstanceManager::TerminateInstance(const ScaleDownRequest& req) {
  const FunctionKey& key = req.FuncSvc.FuncMeta;
  const std::string fn = key.ToAnonymousString();
  GetLogger().Debugf("start to terminate instance %s of function %s", req.InstanceID, fn);
  FunctionInstancePtr ins = instanceCache_->GetInstance(key, req.InstanceID);
  if (ins == nullptr) {
    GetLogger().Errorf("instance %s of function %s doesn't exist", req.InstanceID, fn);
    return {false, Fail(utils::ErrInstanceNotExist())};
  }
  if (ins->Reserved && !req.ForceDelete) {
    GetLogger().Debugf("instance is reserved and not forced to delete.");
    return {false, Fail(utils::ErrReachMinInstanceNum())};
  }
  // When the worker's delete fails, the record stays and the termination can be tried again.
  // Dropping the record first would leave an instance that could no longer be looked up here.
  if (auto st = workerAdaptor_->DeleteInstance(ins); !st) {
    GetLogger().Errorf("failed to terminate instance %s on %s of function %s: %s", ins->InstanceID,
                       ins->InstanceID, fn, st.error().Text());
    return {false, st};
  }
  if (!ins->Reserved) insmgrutils::DecreaseOrdinaryInstanceNum(key);
  instanceCache_->DelInstance(key, ins->InstanceID);
  return {true, Ok()};
}

void SharedPodInstanceManager::HandleFunctionDelete(const FunctionKey& key) {
  const std::string fn = key.ToAnonymousString();
  auto list = instanceCache_->GetInstanceList(key);
  for (const auto& ins : list) {
    // Unlike in TerminateInstance, a failed delete is just logged and the record is dropped all
    // the same. Reserved instances go too, without any force flag.
    if (auto st = workerAdaptor_->DeleteInstance(ins); !st) {
      GetLogger().Errorf("failed to delete instance %s when deleting function %s error %s",
                         ins->InstanceID, fn, st.error().Text());
    }
    instanceCache_->DelInstance(key, ins->InstanceID);
  }
  insmgrutils::DeleteScaleCheck(key);
  GetLogger().Infof("%d instanceList of function %s have been deleted", list.size(), fn);
}

void SharedPodInstanceManager::CleanInstanceForResourceGroup(
    const std::map<std::string, FunctionInstancePtr>& instances, const std::string& groupID) {
  for (const auto& [id, ins] : instances) {
    if (ins == nullptr) continue;
    if (auto st = workerAdaptor_->DeleteInstance(ins); !st) {
      GetLogger().Errorf("failed to delete instances %s of group %s", id, groupID);
    }
    // Uses the instance's own function key, since the map is keyed by ID alone and nothing here
    // ties a group to one function.
    instanceCache_->DelInstance(ins->FuncMeta, ins->InstanceID);
  }
}

Status SharedPodInstanceManager::CreateResourceGroup(const ResGrpMeta&,
                                                     ResourceGroupObjectPtr group) {
  return workerAdaptor_->CreateResourceGroup(std::move(group));
}

Status SharedPodInstanceManager::DeleteResourceGroup(const ResGrpMeta& meta) {
  std::map<std::string, FunctionInstancePtr> instances;
  {
    // The group's instance map changes under the worker cache's lock: read it there.
    auto snap = workerAdaptor_->TakeWorkerSnapshots(meta);
    if (snap.group == nullptr) return Fail(utils::ErrGroupNotExist());
    // A copy, because the deletions run after the guard is gone and must not walk the live map.
    instances = snap.group->InstanceMap;
  }
  // Instances go while the group still exists, so their amounts can return to its stacks before
  // the group itself is removed.
  CleanInstanceForResourceGroup(instances, meta.GroupID);
  return workerAdaptor_->DeleteResourceGroup(meta);
}

ResourceGroupObjectPtr SharedPodInstanceManager::GetResourceGroup(const ResGrpMeta& meta) {
  return workerAdaptor_->GetResourceGroup(meta);
}

Status SharedPodInstanceManager::SyncCaches(std::optional<common::concurrency::StopSignal> stop) {
  if (globalServer_) globalServer_();
  auto* workers = workerAdaptor_->SyncWorkerCache(stop);
  // The instance cache is synchronised from the workers just loaded, so it is not tried when they
  // are missing; both failures share the log line below.
  Status st = workers == nullptr ? Status(Fail("failed to sync worker cache"))
                                 : instanceCache_->SyncCache(workers, stop);
  if (!st) {
    GetLogger().Errorf("failed to sync instance cache data. error %s", st.error().Text());
    return st;
  }
  // Unlike the legacy manager, workers without instances stay.
  GetLogger().Infof("sync instance cache successfully");
  return Ok();
}

std::unique_ptr<SharedPodInstanceManager> CreateSharedPodInstanceManager(
    workeradaptor::WorkerAdaptor* adaptor, cache::instancecache::GenericInstanceCache* instances,
    std::function<void()> globalServer, common::concurrency::StopSignal stop) {
  SharedPodInstanceManager::Options o;
  o.globalServer = std::move(globalServer);
  auto mgr = std::make_unique<SharedPodInstanceManager>(adaptor, instances, std::move(o));
  mgr->Start(std::move(stop));
  return mgr;
}

}  // namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr
