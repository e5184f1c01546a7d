/*
 * Runs worker operations against Kubernetes pods. A label or annotation change is stored in
 * events_ under its worker ID and the ID goes into a rate-limited queue; the threads started by
 * Run take both, send one JSON patch, and either queue a failure again or delete the worker.
 * Scaling up turns a pool pod into a cached worker, and the rebuild at start fills the same cache
 * from the pods listed in the cluster. Background deletions are counted apart from the queue, so
 * that the destructor can wait for them after the processors have ended.
 */
#include "pkg/worker-manager/workeradaptor/k8sadaptor.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/utils/errors.h"
#include "pkg/worker-manager/utils/kube.h"
#include "pkg/worker-manager/utils/view.h"

namespace taskweave::worker_manager::workeradaptor {
namespace {

using common::logger::GetLogger;
namespace k8s = common::k8sclient;

// A JSON pointer token: "~" and "/" inside a key are escaped, so a key such as
// "app.kubernetes.io/name" names one member.
void AppendPointerToken(std::string& out, std::string_view key) {
  // Working character by character keeps the "~" of a fresh escape from being escaped again:
  // "app.io/a~b" becomes "app.io~1a~0b".
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

// Only key is escaped, since the slashes in base separate path steps. A null value leaves the
// member out, as a "remove" needs; an empty string is still written as a value.
void AppendOp(std::string& out, std::string_view op, std::string_view base, std::string_view key,
              const std::string* value) {
  // Expects out to begin with the opening bracket: at size 1 this is the first operation and takes
  // no comma.
  if (out.size() > 1) out += ',';
  out += R"({"op":)";
  common::jsoncodec::AppendString(out, op);
  out += R"(,"path":)";
  std::string path(base);
  AppendPointerToken(path, key);
  common::jsoncodec::AppendString(out, path);
  if (value != nullptr) {
    out += R"(,"value":)";
    common::jsoncodec::AppendString(out, *value);
  }
  out += '}';
}

// For log lines: the nodes a and b give "[a b]", no nodes give "[]".
std::string TargetNodes(const std::vector<std::string>& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i == 0 ? "" : " ") + nodes[i];
  return out + "]";
}

std::string CustomText(const std::map<std::string, std::int64_t>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + std::to_string(v);
    first = false;
  }
  return out + "]";
}

}  // namespace

// Operations run in the order written, so for a label that one set both adds and removes, the
// removal wins. Under the JSON patch standard an "add" on an existing member replaces its value,
// while a "remove" of an absent member fails the patch as a whole.
std::string BuildPatchData(const std::vector<Meta>& metas) {
  constexpr std::string_view kAnnotations = "/metadata/annotations/";
  constexpr std::string_view kLabels = "/metadata/labels/";
  std::string out = "[";
  for (const Meta& m : metas) {
    for (const auto& [k, v] : m.AddAnnotations) AppendOp(out, "add", kAnnotations, k, &v);
    for (const auto& k : m.DelAnnotations) AppendOp(out, "remove", kAnnotations, k, nullptr);
    for (const auto& [k, v] : m.AddLabels) AppendOp(out, "add", kLabels, k, &v);
    for (const auto& k : m.DelLabels) AppendOp(out, "remove", kLabels, k, nullptr);
  }
  out += ']';
  return out;
}

// The initializers read options_, not the moved-from parameter, so options_ must stay the first
// member declared. The limiter takes the longer of two delays: the worker's own, which doubles
// with each failure, and the shared bucket's.
K8sWorkerAdaptor::K8sWorkerAdaptor(Options options)
    : options_(std::move(options)),
      basic_(options_.basic),
      limiter_(std::make_shared<common::k8sclient::workqueue::MaxOfRateLimiter>(
          std::vector<std::shared_ptr<common::k8sclient::workqueue::RateLimiter>>{
              std::make_shared<common::k8sclient::workqueue::ItemExponentialFailureRateLimiter>(
                  options_.queueBase, std::chrono::seconds(1000)),
              std::make_shared<common::k8sclient::workqueue::BucketRateLimiter>(
                  options_.queueQPS, options_.queueBurst)})),
      queue_(limiter_) {
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  // Shutting the queue down wakes processors that are blocked in Get. If the signal has already
  // fired, the callback runs right here, so queue_ has to exist by now.
  if (options_.stop) {
    onStop_.emplace(options_.stop->Token(), std::function<void()>([this] { queue_.ShutDown(); }));
  }
  // Started last, because the thread uses the queue and the sleep function at once.
  runner_ = std::jthread([this] { Run(); });
}

K8sWorkerAdaptor::~K8sWorkerAdaptor() {
  // Destroying the callback waits for one that is running on another thread, so none can reach the
  // queue later. After that the processors are joined, since they may still delete workers, and
  // the executor is stopped only when the counted deletions have ended.
  onStop_.reset();
  queue_.ShutDown();
  if (runner_.joinable()) runner_.join();
  DrainDeletions();
  executor_.Stop();
}

// Each processor loops until the queue reports that it is closed, so a batch normally lasts until
// shutdown. The check after the batch ends the thread; otherwise a new batch starts after a pause,
// which a stop signal cuts short.
void K8sWorkerAdaptor::Run() {
  while (true) {
    GetLogger().Infof("workerAdaptor starts to process item");
    {
      std::vector<std::jthread> processors;
      for (int i = 0; i < options_.processors; ++i) {
        processors.emplace_back([this] {
          while (ProcessNextItem()) {
          }
        });
      }
    }  // joins the batch
    if (queue_.ShuttingDown()) return;
    if (options_.stop && options_.stop->WaitFor(options_.batchPause)) return;
    if (!options_.stop) options_.sleep(options_.batchPause);
  }
}

bool K8sWorkerAdaptor::ProcessNextItem() {
  std::optional<std::string> item = queue_.Get();
  if (!item) {
    GetLogger().Warnf("the queue of K8sWorkerAdaptor has been closed");
    return false;
  }
  // The pending changes are taken out whole under the lock. A change that arrives later finds no
  // entry, makes a new one and queues the worker again.
  std::optional<ConfigWorkerEvent> event;
  {
    std::lock_guard lock(eventsMu_);
    if (auto it = events_.find(*item); it != events_.end()) {
      event = std::move(it->second);
      events_.erase(it);
    }
  }
  // An ID can come up without changes: a retry and a new change may each queue it, and the first
  // processing takes everything.
  if (event) {
    // An error arrives here only when the tries are used up, because a scheduled retry counts as
    // Ok.
    if (auto st = ProcessEventWithRetry(*item, *event); !st) {
      GetLogger().Errorf("failed to configure worker %s, error: %s", *item, st.error().Text());
      if (auto del = DeleteWorker(*item); !del) {
        GetLogger().Errorf("failed to delete worker %s, error: %s", *item, del.error().Text());
      }
    }
  }
  // Needed after each Get, and only once the work is finished: until then the queue holds this
  // worker back from the other processors.
  queue_.Done(*item);
  return true;
}

Status K8sWorkerAdaptor::ProcessEventWithRetry(const std::string& workerID,
                                               const ConfigWorkerEvent& event) {
  Status st = ProcessEvent(workerID, event);
  if (st) {
    queue_.Forget(workerID);
    return st;
  }
  // The count includes the queueing by ConfigWorker. It is 1 at the first failure, 2 at the second
  // and 3 at the third, so a change gets three tries. Forget then clears the count, as it does
  // after a success.
  if (queue_.NumRequeues(workerID) >= 3) {
    queue_.Forget(workerID);
    return st;
  }
  {
    // The failed changes go before any that arrived meanwhile.
    std::lock_guard lock(eventsMu_);
    // With nothing newer pending, the failed changes go back as they were. Otherwise they are put
    // in front, and the newer entry's context and namespace are kept. A failed [A] and a waiting
    // [B] become [A, B], so B still has the last word.
    auto [it, fresh] = events_.try_emplace(workerID, event);
    if (!fresh) {
      std::vector<Meta> metas = event.configMeta;
      metas.insert(metas.end(), it->second.configMeta.begin(), it->second.configMeta.end());
      it->second.configMeta = std::move(metas);
    }
  }
  queue_.AddRateLimited(workerID);
  // Ok means that a retry is scheduled; an error here would make the caller delete the worker.
  return Ok();
}

Status K8sWorkerAdaptor::ProcessEvent(const std::string& workerID, const ConfigWorkerEvent& event) {
  // Checked before anything is sent, so a cancelled function's worker gets no labels. The result
  // is Ok even if the deletion fails, because DeleteWorker has made its own tries and a patch
  // retry would be pointless.
  if (event.ctx.Done()) {
    GetLogger().Warnf("function is deleted, cancel set annotation and label, deleting worker %s",
                      workerID);
    if (auto del = DeleteWorker(workerID); !del) {
      GetLogger().Errorf("failed to delete worker %s, error: %s", workerID, del.error().Text());
    }
    return Ok();
  }
  const std::string patch = BuildPatchData(event.configMeta);
  auto patched =
      options_.client->Patch(k8s::kPods, event.nameSpace, workerID, k8s::PatchType::kJSON, patch);
  if (patched) return Ok();
  // A pod that no longer exists cannot be labelled by trying again. Its cache entry is not touched
  // here.
  if (k8s::IsNotFound(patched.error())) {
    GetLogger().Warnf("failed to set addLabels, worker %s not found", workerID);
    return Ok();
  }
  GetLogger().Errorf("failed to set addLabels on worker %s error %s", workerID,
                     patched.error().Text());
  return Fail(patched.error());
}

// Ok means queued, not applied: later failures reach only the log. The worker has to be in the
// cache, which supplies the namespace for the patch.
Status K8sWorkerAdaptor::ConfigWorker(const common::etcd3::Context& ctx,
                                      const std::string& workerID, const Meta& meta) {
  GetLogger().Infof("start to config worker %s", workerID);
  WorkerInstancePtr worker = basic_.GetWorker(workerID);
  if (worker == nullptr) {
    GetLogger().Errorf("failed to find worker %s when configuring", workerID);
    return Fail(utils::ErrWorkerNotExist());
  }
  bool fresh = false;
  {
    std::lock_guard lock(eventsMu_);
    // Changes for a waiting worker are appended, and the latest context replaces the earlier one.
    // From then on, cancelling that latest context decides for the whole merged set.
    auto [it, inserted] = events_.try_emplace(workerID);
    fresh = inserted;
    it->second.configMeta.push_back(meta);
    it->second.ctx = ctx;
    it->second.nameSpace = worker->Namespace;
  }
  // A worker with changes pending is already queued: the new change rides along, and the
  // worker's failure count stays that of its changes' tries.
  if (fresh) queue_.AddRateLimited(workerID);
  GetLogger().Debugf("succeed to add config meta %s of worker %s to queue", ToString(meta),
                     workerID);
  return Ok();
}

// Blocks the caller for up to three tries, with a pause after each failure, the last one included.
// A pod that is not found counts as deleted.
Status K8sWorkerAdaptor::DeleteWorker(const std::string& workerID) {
  GetLogger().Debugf("start to delete worker %s", workerID);
  Status result;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Status st = options_.client->Delete(k8s::kPods, options_.nameSpace, workerID,
                                        k8s::DeleteOptions{"Foreground", ""});
    if (st) {
      GetLogger().Infof("delete pod %s successfully", workerID);
      result = Ok();
      break;
    }
    if (k8s::IsNotFound(st.error())) {
      GetLogger().Infof("worker %s has been deleted successfully", workerID);
      result = Ok();
      break;
    }
    GetLogger().Errorf("failed to delete pod %s error %s", workerID, st.error().Text());
    result = st;
    options_.sleep(options_.deletePause);
  }
  // Runs after a failure too, so the worker is no longer found in the cache even if its pod still
  // exists; the returned status reports the failure.
  basic_.WorkerCache().DelWorker(workerID);
  return result;
}

// Writes req.Duration, but only on success. An error from the pool manager is passed on unchanged,
// so callers can compare it.
Result<WorkerInstancePtr> K8sWorkerAdaptor::GeneralizeWorker(ScaleUpRequest& req) {
  GetLogger().Debugf("onDemand deploying on %s, function name: %s, CustomResources: %s",
                     TargetNodes(req.TargetNode), req.FuncKey.ToAnonymousString(),
                     CustomText(req.ResourceSpec.CustomResource));
  // The wall clock supplies the start time shown in the text; the steady clock measures the cost,
  // which a clock adjustment must not distort.
  const auto wallStart = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  poolmanager::PodRequest pr;
  pr.Ctx = req.Ctx;
  pr.Language = req.Language;
  pr.CPU = req.ResourceSpec.CPU;
  pr.Memory = req.ResourceSpec.Memory;
  pr.CustomResources = req.ResourceSpec.CustomResource;
  pr.TargetNode = req.TargetNode;
  pr.ForceDeploy = req.ForceDeploy;
  pr.IsVIP = req.IsVip;
  pr.TraceID = req.TraceID;
  auto pod = options_.poolMgr->GetPod(pr);
  if (!pod) {
    GetLogger().Errorf("failed to get pod from pool error: %s traceID %s", pod.error().Text(),
                       req.TraceID);
    return Fail(pod.error());
  }
  WorkerInstancePtr worker = utils::GenerateWorkerInstanceFromPod(*pod);
  if (worker == nullptr) {
    return Fail("failed to generalize pod " + k8s::Name(*pod) + ": it has no worker container");
  }
  // The worker must be cached before it is returned, because ConfigWorker looks it up there by ID.
  basic_.WorkerCache().AddWorker(worker);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The start time, a slash and the cost: 12 ms taken gives a text ending in "/12ms".
  req.Duration =
      fmt::format("{:%Y-%m-%d %H:%M:%S}/{}ms",
                  std::chrono::floor<std::chrono::milliseconds>(wallStart), took.count());
  GetLogger().Debugf("succeeded to generalize worker %s, cost %d", worker->WorkerID, took.count());
  return worker;
}

Result<k8s::Object> K8sWorkerAdaptor::GetPodByName(const std::string& name, const std::string& ns) {
  auto pod = options_.client->Get(k8s::kPods, ns, name);
  if (!pod) {
    GetLogger().Warnf("failed to get pod %s in namespace %s, error %s", name, ns,
                      pod.error().Text());
  }
  return pod;
}

void K8sWorkerAdaptor::StartDeletion(const std::string& workerID) {
  {
    // Counted before the task is submitted, so DrainDeletions cannot see zero while a deletion is
    // still on its way to the executor.
    std::lock_guard lock(deletionsMu_);
    ++deletions_;
  }
  const bool queued = executor_.Submit([this, workerID] {
    if (auto st = DeleteWorker(workerID); !st) {
      GetLogger().Errorf("failed to delete worker %s, error: %s", workerID, st.error().Text());
    }
    // Notifying under the lock keeps a waiting destructor from going on, and destroying the
    // condition variable, before the call has returned.
    std::lock_guard lock(deletionsMu_);
    if (--deletions_ == 0) deletionsDone_.notify_all();
  });
  // A refused task never runs, so its count is taken back here; otherwise DrainDeletions would
  // wait forever.
  if (!queued) {
    std::lock_guard lock(deletionsMu_);
    if (--deletions_ == 0) deletionsDone_.notify_all();
  }
}

void K8sWorkerAdaptor::DrainDeletions() {
  std::unique_lock lock(deletionsMu_);
  deletionsDone_.wait(lock, [this] { return deletions_ == 0; });
}

// Returns the adaptor's own cache, or null when the listing or the cache's own sync fails. In the
// second case the workers added from pods are already in it.
GenericWorkerCache* K8sWorkerAdaptor::SyncWorkerCache(
    std::optional<common::concurrency::StopSignal> stop) {
  k8s::ListOptions lo;
  // Pods still in the pool do not match the selector, so the deletions below cannot touch them.
  lo.labelSelector = "isPoolPod=false";
  auto list = options_.client->List(k8s::kPods, options_.nameSpace, lo);
  if (!list) {
    GetLogger().Errorf("failed to sync worker cache! %s", list.error().Text());
    return nullptr;
  }
  if (auto items = list->find("items"); items != list->end() && items->is_array()) {
    for (const k8s::Object& pod : *items) {
      const bool labelled = utils::GetFuncMetaFromLabel(pod).second;
      // Readiness is required either way; dynamicEnable only waives the function labels. A ready
      // pod without labels is kept when it is set and deleted when it is not.
      if ((labelled || options_.dynamicEnable) && utils::IsPodReady(pod)) {
        // A kept pod that yields no worker is skipped: it is neither cached nor deleted.
        if (WorkerInstancePtr w = utils::GenerateWorkerInstanceFromPod(pod); w != nullptr) {
          basic_.WorkerCache().AddWorker(w);
        }
        continue;
      }
      const std::string name = k8s::Name(pod);
      GetLogger().Infof("deleting pod %s because of missing label or not ready", name);
      // In the background, so that the retries and pauses of a deletion do not hold up the
      // rebuild.
      StartDeletion(name);
    }
  }
  GetLogger().Infof("worker has been synchronized from kubernetes");
  if (auto st = basic_.WorkerCache().SyncCache(stop); !st) {
    GetLogger().Errorf("failed to sync worker cache! %s", st.error().Text());
    return nullptr;
  }
  GetLogger().Infof("worker cache has been synchronized");
  return &basic_.WorkerCache();
}

namespace {
// constinit guarantees initialization at compile time, so the view is usable even from other
// static initializers.
constinit utils::ProcessView<WorkerAdaptor> processView;
}  // namespace

// poolMgr and workers are borrowed: both must outlive the returned adaptor, whose threads and
// tasks go on using the cache until its destructor has finished.
Result<std::unique_ptr<WorkerAdaptor>> NewWorkerAdaptor(
    std::int64_t timeoutSeconds, poolmanager::PoolMgr* poolMgr,
    cache::workercache::GenericWorkerCache* workers, common::concurrency::StopSignal stop) {
  auto cfg = config::GetConfig();
  if (!cfg) {
    GetLogger().Errorf("failed to get cfg error %s", cfg.error().Text());
    return Fail(cfg.error());
  }
  if (cfg->ResourceManagementType == config::kKubernetesResourceManagement) {
    auto client = utils::GetKubernetesClient();
    if (client == nullptr) return Fail("failed to get client");
    if (poolMgr == nullptr) {
      GetLogger().Errorf("failed to get pool manager");
      return Fail("failed to get pool manager");
    }
    K8sWorkerAdaptor::Options o;
    o.basic.workerCache = workers;
    // On the Kubernetes path a timeout of 0 selects 33 seconds; the basic adaptor below receives
    // the number as given.
    o.basic.specializeTimeout = std::chrono::seconds(timeoutSeconds == 0 ? 33 : timeoutSeconds);
    o.basic.httpsEnable = config::EnableHTTPS();
    o.basic.deployDir = cfg->DeployDir;
    o.client = std::move(client);
    o.poolMgr = poolMgr;
    o.nameSpace = cfg->NameSpace;
    // Decides whether the cache rebuild keeps ready pods that carry no function labels.
    o.dynamicEnable = cfg->FunctionCapability == 2;
    o.stop = stop;
    return std::unique_ptr<WorkerAdaptor>(std::make_unique<K8sWorkerAdaptor>(std::move(o)));
  }
  return std::unique_ptr<WorkerAdaptor>(NewBasicWorkerAdaptor(timeoutSeconds, workers));
}

// The pointer comes without ownership, so the owner has to clear the view and let readers finish
// before it destroys the adaptor.
WorkerAdaptor* ProcessWorkerAdaptor() { return processView.Get(); }
void SetProcessWorkerAdaptor(WorkerAdaptor* adaptor) { processView.Set(adaptor); }
void ClearProcessWorkerAdaptor(const WorkerAdaptor* adaptor) { processView.Clear(adaptor); }

}  // namespace taskweave::worker_manager::workeradaptor
