/*
 * Carries an instance from cold start to removal. ScheduleInstance recovers an idle instance or
 * prepares a new worker, then records the instance and labels its worker. TerminateInstance either
 * deletes the instance or parks it in the reclaim cache, whose callback later ends in the same
 * HandleInstanceDelete that forced deletion uses. The instance cache, the reclaim cache and the
 * scale check have to change together at each of these moves. Resource group calls are refused.
 */
#include "pkg/worker-manager/instancemanager/legacyinsmgr/legacyinsmgr.h"

#include <set>
#include <string>
#include <utility>

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/instancemanager/insmgrutils/insmgrutils.h"
#include "pkg/worker-manager/utils/utils.h"

namespace taskweave::worker_manager::instancemanager::legacyinsmgr {

namespace {

using common::logger::GetLogger;

constexpr const char* kUnsupported = "legacy instance manager doesn't support resource group";

}  // namespace

// The reclaim cache's callback captures this and uses instanceCache_ and workerAdaptor_. Both are
// set before it is built, the first by the base class and the second by the order in which the
// members are declared.
LegacyInstanceManager::LegacyInstanceManager(workeradaptor::WorkerAdaptor* adaptor,
                                             cache::instancecache::GenericInstanceCache* instances,
                                             Options options)
    : CachedInstanceQueries(instances),
      globalServer_(std::move(options.globalServer)),
      workerAdaptor_(adaptor),
      reclaimCache_(std::make_unique<cache::instancecache::ReclaimInstanceCache>(
          kReclaimCacheSize,
          [this](const FunctionInstancePtr& ins) { HandleInstanceDelete(ins, true); },
          options.timers != nullptr ? *options.timers
                                    : common::concurrency::TimerService::Default(),
          options.idleTime)) {}

// Submitted deletions capture this and use workerAdaptor_, so they have to end before the members
// are destroyed.
LegacyInstanceManager::~LegacyInstanceManager() { tasks_.Stop(); }

Status LegacyInstanceManager::CreateResourceGroup(const ResGrpMeta&, ResourceGroupObjectPtr) {
  GetLogger().Warnf("%s", kUnsupported);
  return Fail("unsupported function");
}

Status LegacyInstanceManager::DeleteResourceGroup(const ResGrpMeta&) {
  GetLogger().Warnf("%s", kUnsupported);
  return Fail("unsupported function");
}

ResourceGroupObjectPtr LegacyInstanceManager::GetResourceGroup(const ResGrpMeta&) {
  GetLogger().Warnf("%s", kUnsupported);
  return nullptr;
}

// Doesn't consult the scale check itself. For the count to balance, an ordinary instance has to be
// admitted through ReachMaxScaleCheck before this call, because terminating it counts one down.
Result<FunctionInstancePtr> LegacyInstanceManager::ScheduleInstance(ScaleUpRequest& req,
                                                                    const FunctionService& fs) {
  const std::string fn = req.FuncKey.ToAnonymousString();
  GetLogger().Infof("start to schedule instance for function %s", fn);
  FunctionInstancePtr ins =
      reclaimCache_->RecoverInstance(req.FuncKey, req.ResourceSpec, req.TargetNode);
  if (ins != nullptr) {
    // ConfigScheduledInstance writes this field to the worker's ownerIP annotation, so a recovered
    // instance needs the address from the present request first.
    ins->OwnerIP = req.OwnerIP;
  } else {
    auto worker = workerAdaptor_->GeneralizeWorker(req);
    if (!worker) {
      GetLogger().Errorf("failed to generalize worker for function %s error %s traceID %s", fn,
                         worker.error().Text(), req.TraceID);
      return Fail(worker.error());
    }
    if (*worker == nullptr) {
      // An adaptor without pools yields no worker: nothing can be placed.
      GetLogger().Errorf("failed to generalize worker for function %s error %s traceID %s", fn,
                         "no worker available", req.TraceID);
      return Fail("no worker available");
    }
    auto made = workerAdaptor_->SpecializeWorker(req, fs, *worker);
    // By now a worker has been obtained for this request, so it is deleted rather than left
    // without an instance. The result of that deletion is dropped, and the caller gets the
    // specialization error.
    if (!made) {
      GetLogger().Errorf("failed to specialize worker for function %s error %s traceID %s", fn,
                         made.error().Text(), req.TraceID);
      (void)workerAdaptor_->DeleteWorker((*worker)->WorkerID);
      return Fail(made.error());
    }
    ins = *made;
  }
  // Both paths meet here. The ID is set before AddInstance so that the record enters the cache
  // with this request's value, also when the instance was recovered.
  ins->LogicInstanceID = req.LogicInstanceID;
  instanceCache_->AddInstance(ins);
  ConfigScheduledInstance(req.Ctx, req, ins);
  GetLogger().Infof("succeed to schedule instance %s for function %s", ins->InstanceID, fn);
  return ins;
}

void LegacyInstanceManager::ConfigScheduledInstance(const common::etcd3::Context& ctx,
                                                    const ScaleUpRequest& req,
                                                    const FunctionInstancePtr& ins) {
  workeradaptor::Meta meta;
  meta.AddAnnotations = {
      {"ownerIP", ins->OwnerIP}, {"applier", ins->Applier}, {"functionSignature", req.FuncSig}};
  meta.AddLabels = {{"specialize", "poststart"},
                    {"businessID", req.FuncKey.BusinessID},
                    {"tenantID", req.FuncKey.TenantID},
                    {"serviceID", req.FuncKey.ServiceID},
                    {"functionName", req.FuncKey.FuncName},
                    {"functionVersion", utils::VersionConv(req.FuncKey.FuncVersion)}};
  // A failure is only logged: the instance is already in the cache, and ScheduleInstance still
  // returns it as scheduled.
  if (auto st = workerAdaptor_->ConfigWorker(ctx, ins->WorkerID, meta); !st) {
    GetLogger().Errorf("failed to config worker %s for function %s", ins->WorkerID,
                       req.FuncKey.ToAnonymousString());
  }
}

// Takes off the five function labels and the owner and applier annotations that
// ConfigScheduledInstance put on, so an idle worker no longer appears to belong to a function. A
// label or annotation added there for one use has to be considered here too.
void LegacyInstanceManager::ConfigReclaimedInstance(const common::etcd3::Context& ctx,
                                                    const FunctionInstancePtr& ins) {
  workeradaptor::Meta meta;
  meta.DelAnnotations = {"ownerIP", "applier"};
  meta.AddLabels = {{"reclaimed", "true"}};
  meta.DelLabels = {"businessID", "tenantID", "serviceID", "functionName", "functionVersion"};
  if (auto st = workerAdaptor_->ConfigWorker(ctx, ins->WorkerID, meta); !st) {
    GetLogger().Errorf("failed to config worker %s for function %s", ins->WorkerID,
                       ins->FuncMeta.ToAnonymousString());
  }
}

// Has three outcomes for a known instance. Force deletes it with its worker, reserved or not;
// without force a reserved one is refused and stays as it was; an ordinary one leaves the live
// cache and keeps its worker for reuse.
std::pair<bool, Status> LegacyInstanceManager::TerminateInstance(const ScaleDownRequest& req) {
  const FunctionKey& key = req.FuncSvc.FuncMeta;
  GetLogger().Debugf("start to terminate instance %s of function %s", req.InstanceID,
                     key.ToAnonymousString());
  FunctionInstancePtr ins = instanceCache_->GetInstance(key, req.InstanceID);
  if (ins == nullptr) {
    GetLogger().Errorf("instance %s of function %s doesn't exist", req.InstanceID,
                       key.ToAnonymousString());
    // An unknown instance is reported as terminated although there is an error, so a caller can
    // tell it from the refusal of a reserved one, which returns false.
    return {true, Fail("instance not exist")};
  }
  if (req.ForceDelete) {
    HandleInstanceDelete(ins, false);
    return {true, Ok()};
  }
  if (ins->Reserved) {
    return {false, Fail("reach min instance num error")};
  }
  insmgrutils::DecreaseOrdinaryInstanceNum(key);
  // Removal from the live cache and the label change both come before ReclaimInstance. Once the
  // instance is in the reclaim cache, a concurrent ScheduleInstance may recover it, and a late
  // removal or label change would then undo that call's work.
  instanceCache_->DelInstance(key, ins->InstanceID);
  ConfigReclaimedInstance(req.Ctx, ins);
  reclaimCache_->ReclaimInstance(ins);
  return {true, Ok()};
}

void LegacyInstanceManager::HandleInstanceDelete(const FunctionInstancePtr& ins, bool fromReclaim) {
  const std::string fn = ins->FuncMeta.ToAnonymousString();
  GetLogger().Infof("start to delete instance %s of function %s", ins->InstanceID, fn);
  instanceCache_->DelInstance(ins->FuncMeta, ins->InstanceID);
  // Reserved instances were never in the count. For an ordinary one with the count at 3, a forced
  // deletion gives 2 here; a normal termination already gave 2, and the later call from the
  // reclaim cache leaves it at 2.
  if (!ins->Reserved && !fromReclaim) {
    insmgrutils::DecreaseOrdinaryInstanceNum(ins->FuncMeta);
  }
  if (fromReclaim) {
    // The reclaim cache calls under its lock, from the shared timer thread: the pod deletion
    // (up to three tries a second apart) must delay neither the other timers nor cold starts.
    workerAdaptor_->DeleteWorkerLater(ins->WorkerID);
  } else if (auto st = workerAdaptor_->DeleteWorker(ins->WorkerID); !st) {
    // The instance has already left the cache and isn't put back, so a failed deletion shows only
    // in the log.
    GetLogger().Errorf("failed to delete worker %s when deleting function %s error %s",
                       ins->WorkerID, fn, st.error().Text());
  }
  GetLogger().Infof("delete instance %s of function %s successfully", ins->InstanceID, fn);
}

void LegacyInstanceManager::HandleFunctionDelete(const FunctionKey& key) {
  // The loop runs over its own copy of the list, because HandleInstanceDelete removes each
  // instance from the cache.
  auto live = instanceCache_->GetInstanceList(key);
  for (const auto& ins : live) {
    HandleInstanceDelete(ins, false);
  }
  reclaimCache_->DeleteFunction(key);
  // Comes after the loop, since each ordinary instance deleted there still counts down through the
  // function's entry. With the entry gone first, those calls would only log that it doesn't exist.
  insmgrutils::DeleteScaleCheck(key);
  GetLogger().Infof("%d instances of function %s have been deleted", live.size(),
                    key.ToAnonymousString());
}

// Fills the worker cache, then the instance cache, which needs the workers, and last deletes
// workers that no instance refers to. The global server is started before either sync, so it has
// been started even when an error is returned.
Status LegacyInstanceManager::SyncInstanceCache(
    std::optional<common::concurrency::StopSignal> stop) {
  if (globalServer_) {
    globalServer_();
  }
  auto* workers = workerAdaptor_->SyncWorkerCache(stop);
  // A null worker cache becomes an error and skips the instance sync, so workers is never null
  // after the check below.
  Status st = workers == nullptr ? Status(Fail("failed to sync worker cache"))
                                 : instanceCache_->SyncCache(workers, stop);
  if (!st) {
    GetLogger().Errorf("failed to sync instance cache data. error %s", st.error().Text());
    return st;
  }
  // Built only after a successful instance sync. From an unfilled cache this set would lack the
  // workers in use, and the loop below would delete them.
  std::set<std::string> placed;
  for (const auto& ins : instanceCache_->GetAllInstances()) placed.insert(ins->WorkerID);
  for (const auto& w : workers->GetAllWorkers()) {
    if (placed.contains(w->WorkerID)) continue;
    GetLogger().Infof("worker %s has no instance record in ETCD, deleting now", w->WorkerID);
    // The ID is copied into the task because w ends with the loop step. Running the deletions as
    // tasks keeps the sync from waiting for each one, and their results are dropped.
    tasks_.Submit([this, id = w->WorkerID] { (void)workerAdaptor_->DeleteWorker(id); });
  }
  GetLogger().Infof("sync instance cache successfully");
  return Ok();
}

}  // namespace taskweave::worker_manager::instancemanager::legacyinsmgr
