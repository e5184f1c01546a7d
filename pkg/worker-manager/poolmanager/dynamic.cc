/*
 * Sizes, creates and removes the dynamic worker pod of a node. A creation first passes the node's
 * back-off, then sizes the pod from the node's allocatable resources and the requests already
 * placed there, creates it and blocks until it is ready or the wait runs out. Readiness comes from
 * CheckDynamicPod through a queue kept in dynamic_ under the pod's name; dynamicMutex_ guards that
 * map and retryMu_ the back-off entries. A ready pod is passed on for labelling and clears the
 * back-off, while a late one is deleted and lengthens it.
 */
#include "pkg/worker-manager/poolmanager/dynamic.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/common/concurrency/hand_over.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/kube.h"

namespace taskweave::worker_manager::poolmanager {
namespace {

using common::k8sclient::Quantity;
using common::logger::GetLogger;
using nlohmann::json;
namespace k8s = common::k8sclient;

// Takes off the percent and turns bytes into MiB in one division, so rounding down happens once:
// 32 GiB * 70 / (100 * 1048576) = 22937 MiB.
constexpr std::int64_t kHundredMiB = 104857600;

// A container without a "resources" or "requests" object contributes nothing, and a quantity that
// does not parse is left out instead of failing the whole sum.
ResourceList Requests(const json& container) {
  ResourceList out;
  auto res = container.find("resources");
  if (res == container.end() || !res->is_object()) return out;
  auto req = res->find("requests");
  if (req == res->end() || !req->is_object()) return out;
  for (auto it = req->begin(); it != req->end(); ++it) {
    std::string text = it.value().is_string() ? it.value().get<std::string>()
                       : it.value().is_number_integer()
                           ? std::to_string(it.value().get<long long>())
                           : std::string();
    if (auto q = Quantity::Parse(text)) out[it.key()] = *q;
  }
  return out;
}

std::int64_t Used(const ResourceList& used, const char* name, bool milli) {
  auto it = used.find(name);
  if (it == used.end()) return 0;
  return milli ? it->second.MilliValue() : it->second.Value();
}

}  // namespace

void CollectResourceList(ResourceList& total, const ResourceList& list, bool maximum) {
  for (const auto& [name, q] : list) {
    auto it = total.find(name);
    if (it == total.end()) {
      total.emplace(name, q);
    } else if (maximum) {
      if (q > it->second) it->second = q;
    } else {
      it->second.Add(q);
    }
  }
}

// The containers must be summed before the init containers are merged in. Init containers run
// first and one after another, so the pod needs the larger of the two, not both: with 500m and
// 250m in containers and an init container asking 2 CPUs, the result is max(750m, 2000m) = 2000m.
ResourceList CollectPodResourceList(const k8s::Object& pod) {
  ResourceList out;
  auto spec = pod.find("spec");
  if (spec == pod.end() || !spec->is_object()) return out;
  if (auto cs = spec->find("containers"); cs != spec->end() && cs->is_array()) {
    for (const json& c : *cs) CollectResourceList(out, Requests(c), false);
  }
  if (auto cs = spec->find("initContainers"); cs != spec->end() && cs->is_array()) {
    for (const json& c : *cs) CollectResourceList(out, Requests(c), true);
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> GetAvailableResource(const ResourceList& used,
                                                           const cache::nodecache::NodeInfo& node) {
  // With 8 cores and 3000m requested: 8000 - 3000 - 400 (the 5 % kept back) = 4600 millicores. The
  // result turns negative once the requests pass 95 % of the node, and callers have to expect
  // that.
  const std::int64_t cpu =
      node.AllocatableCPU * 1000 - Used(used, "cpu", true) - node.AllocatableCPU * 5000 / 100;
  const std::int64_t mem =
      (node.AllocatableMemory * 95 - Used(used, "memory", false) * 100) / kHundredMiB;
  return {cpu, mem};
}

DynamicSize SizeDynamicPod(std::int64_t resourcePercent, const cache::nodecache::NodeInfo& node,
                           const ResourceList* used) {
  const std::int64_t p = resourcePercent == 0 ? 70 : resourcePercent;
  DynamicSize share{node.AllocatableCPU * 1000 * p / 100, node.AllocatableMemory * p / kHundredMiB,
                    node.AllocatableStorage * p / kHundredMiB};
  if (used == nullptr) return share;
  auto [cpu, mem] = GetAvailableResource(*used, node);
  DynamicSize out = share;
  // CPU and memory are capped separately, and a negative figure is no cap: with 7700m requested on
  // 8 cores, 8000 - 7700 - 400 = -100 is left, and the pod keeps its 5600 share. Zero does count
  // as a cap.
  if (cpu >= 0 && cpu < share.cpu) out.cpu = cpu;
  if (mem >= 0 && mem < share.memory) out.memory = mem;
  return out;
}

bool PoolMgr::DynamicEnable() const { return settings_.containers.functionCapability == 2; }

bool DynamicEnable() {
  PoolMgr* pm = ProcessPoolMgr();
  return pm != nullptr && pm->DynamicEnable();
}

DynamicSize PoolMgr::GetAllocatableResource(const std::string& nodeName,
                                            const cache::nodecache::NodeInfo& node) {
  const std::int64_t percent = settings_.containers.poolMgr.Dynamic.ResourcePercent;
  const DynamicSize share = SizeDynamicPod(percent, node, nullptr);
  GetLogger().Infof("get TotalUsedResource! node(%s), default cpu:%d, mem:%d. storage:%d", nodeName,
                    share.cpu, share.memory, share.storage);
  auto used = GetPodsTotalUsedResource(nodeName);
  if (!used) {
    GetLogger().Warnf(
        "get TotalUsedResource failed! node(%s): %s, default cpu:%d, mem:%d. storage:%d", nodeName,
        used.error().Text(), share.cpu, share.memory, share.storage);
    // A failed listing does not stop the creation: the pod gets the plain share, uncapped.
    return share;
  }
  auto [cpu, mem] = GetAvailableResource(*used, node);
  GetLogger().Infof("getAvailableResource! node(%s), default cpu:%d, mem:%d", nodeName, cpu, mem);
  const DynamicSize out = SizeDynamicPod(percent, node, &*used);
  GetLogger().Infof("node(%s): prepare to create pod with cpu:%d, mem:%d. storage:%d", nodeName,
                    out.cpu, out.memory, out.storage);
  return out;
}

Result<ResourceList> PoolMgr::GetPodsTotalUsedResource(const std::string& nodeName) {
  k8s::ListOptions lo;
  // Finished pods no longer hold their requests, so the server filters them out. The label
  // condition also matches pods with no "type" label; what it leaves out are the dynamic workers
  // themselves.
  lo.fieldSelector = "spec.nodeName=" + nodeName + ",status.phase!=Succeeded,status.phase!=Failed";
  lo.labelSelector = "type!=dynamic";
  auto list = client_->List(k8s::kPods, "", lo);
  if (!list) {
    GetLogger().Errorf("failed to get all pods from: %s, err:%s", nodeName, list.error().Text());
    return Fail(list.error());
  }
  ResourceList total;
  if (auto items = list->find("items"); items != list->end() && items->is_array()) {
    for (const json& pod : *items) CollectResourceList(total, CollectPodResourceList(pod), false);
  }
  return total;
}

// Fills a pool record for this one pod, has GetDeployment describe a deployment for it and lifts
// the pod template out, so dynamic pods are built by the same code as pool pods. Requests equal
// limits. The word "dynamic" in the pool name carries over to the pod's name, by which
// CheckDynamicPod recognises it.
Object PoolMgr::CreateDynamicPodSpec(const std::string& nodeName, const DynamicSize& size,
                                     const std::map<std::string, std::int64_t>& custom) {
  const auto& dyn = settings_.containers.poolMgr.Dynamic;
  Pool pool;
  pool.Name = "pool0-0-0-dynamic";
  pool.NameSpace = settings_.ns;
  pool.Language = dyn.WorkerImage.find("cpp") != std::string::npos ? "cpp11" : "python3.8";
  pool.Standard = PackPoolStandard(0, 0, pool.Language, {});
  pool.LimitCPU = pool.RequestCPU = size.cpu;
  pool.LimitMemory = pool.RequestMemory = size.memory;
  pool.EphemeralStorage = size.storage;
  pool.LivenessProbePeriodSeconds = 5;
  pool.LivenessProbeFailureThreshold = 3;
  pool.PoolSize = 0;
  pool.CustomResources = custom;
  pool.Label = {{"isPoolPod", "true"},
                {"coldStartPool", "true"},
                {"standard", pool.Standard},
                {"type", "dynamic"}};
  const Object deployment = GetDeployment(settings_, pool, client_.get(), Registry());
  const json& tmpl = deployment["spec"]["template"];
  json pod = {{"apiVersion", "v1"}, {"kind", "Pod"}};
  json& meta = pod["metadata"];
  meta = json::object();
  // The server appends a suffix to this prefix, so repeated creations do not clash. The final name
  // is known only from the answer to Create.
  meta["generateName"] = fmt::format("{}-{}-", k8s::Name(deployment), "ondemand");
  meta["labels"] = tmpl["metadata"].value("labels", json::object());
  meta["labels"]["specialize"] = "prestart";
  meta["annotations"] = tmpl["metadata"].value("annotations", json::object());
  meta["annotations"]["ondemand"] = "true";
  // The pod is created without a deployment above it, so it takes over the deployment's owner; the
  // cluster can then collect it together with that owner.
  if (auto owners = deployment["metadata"].find("ownerReferences");
      owners != deployment["metadata"].end()) {
    meta["ownerReferences"] = *owners;
  }
  pod["spec"] = tmpl.value("spec", json::object());
  json& spec = pod["spec"];
  // Naming the node places the pod directly, without the scheduler. The size was worked out for
  // this node and would not fit another.
  spec["nodeName"] = nodeName;
  json& containers = spec["containers"];
  // The edits go by position: 0 is the runtime container and 1 the worker, the order in which
  // DescribeContainers returns them.
  if (containers.is_array() && containers.size() >= 2) {
    containers[0]["image"] = dyn.WorkerImage;
    containers[0]["volumeMounts"].push_back(
        {{"name", "varlog"},
         {"mountPath", settings_.containers.poolMgr.VolumeConfig.LogMountPath}});
    containers[1]["env"].push_back({{"name", "MULTI_RUNTIME_MODE"}, {"value", "true"}});
    containers[1]["env"].push_back(
        {{"name", "STORAGE_LIMIT"}, {"value", std::to_string(size.storage)}});
  }
  return pod;
}

// During a back-off the first call sets one deferred creation for the end of the wait and later
// calls find it pending, so a burst of calls ends in one creation. It uses the node data of the
// call that set it, captured by value. The timer only submits to the executor, because the
// creation itself blocks.
bool PoolMgr::DynamicCreationDue(const std::string& nodeName,
                                 const cache::nodecache::NodeInfo& node) {
  std::lock_guard lock(retryMu_);
  auto it = dynamicRetry_.find(nodeName);
  if (it == dynamicRetry_.end()) return true;
  DynamicRetry& r = it->second;
  const auto now = options_.clock->Now();
  if (now >= r.notBefore) return true;
  if (!r.deferred.Pending()) {
    r.deferred = options_.timers->After(r.notBefore - now, [this, nodeName, node] {
      (void)executor_.Submit([this, nodeName, node] { CreateDynamicWorkerOnNode(nodeName, node); });
    });
  }
  return false;
}

void PoolMgr::DynamicPodFailed(const std::string& nodeName) {
  std::lock_guard lock(retryMu_);
  DynamicRetry& r = dynamicRetry_[nodeName];
  ++r.failures;
  auto wait = options_.dynamicRetryBase;
  // The wait is base * 2^(failures - 1): from a base of 10 s it goes 10, 20, 40 s. The loop stops
  // once the maximum is reached, so a long run of failures cannot overflow, and the min below
  // trims a last doubling that went past it.
  for (int i = 1; i < r.failures && wait < options_.dynamicRetryMax; ++i) wait *= 2;
  wait = std::min(wait, options_.dynamicRetryMax);
  r.notBefore = options_.clock->Now() + wait;
  if (r.failures == 1) {
    GetLogger().Warnf(
        "dynamic worker on node %s was not ready in time: the next ones wait %d ms, doubling up "
        "to %d ms, until one is ready",
        nodeName, options_.dynamicRetryBase.count(), options_.dynamicRetryMax.count());
  }
}

void PoolMgr::CreateDynamicWorkerOnNode(const std::string& nodeName,
                                        const cache::nodecache::NodeInfo& node) {
  if (!DynamicCreationDue(nodeName, node)) return;
  GetLogger().Debugf("start to create dynamic worker on node %s", nodeName);
  const DynamicSize size = GetAllocatableResource(nodeName, node);
  Object pod = CreateDynamicPodSpec(nodeName, size, node.CustomResources);
  auto created = client_->Create(k8s::kPods, settings_.ns, pod);
  if (!created) {
    GetLogger().Errorf("failed to create dynamic worker on node %s err: %s", nodeName,
                       created.error().Text());
    return;
  }
  const std::string name = k8s::Name(*created);
  // TakeFor waits on this object while CheckDynamicPod offers to the copy in the map, so the
  // hand-over relies on copies sharing one state. The copy has to be stored before the Get below:
  // a pod that turns ready between the two steps then still finds its queue.
  common::concurrency::HandOver<Object> queue;
  {
    std::unique_lock lock(dynamicMutex_);
    dynamic_[name] = queue;
  }
  // Readiness seen before the queue was stored had no queue to go to: look once.
  if (auto now = client_->Get(k8s::kPods, settings_.ns, name); now && utils::IsPodReady(*now)) {
    (void)queue.Offer(*now);
  }
  if (auto ready = queue.TakeFor(PodWait())) {
    GetLogger().Debugf("receive notification for ondemand pod %s", name);
    {
      std::lock_guard lock(retryMu_);
      dynamicRetry_.erase(nodeName);
    }
    AddDynamicPod(*ready);
  } else {
    // Has to be read before DynamicPodFailed, which inserts the node's entry; read afterwards, no
    // failure would look like the first.
    bool first = false;
    {
      std::lock_guard lock(retryMu_);
      first = !dynamicRetry_.contains(nodeName);
    }
    // Logged once per run of failures; the back-off's line says what follows.
    if (first) GetLogger().Warnf("create dynamic worker %s on node %s timed out", name, nodeName);
    // Recorded before the delete, because the deletion can bring a new creation for the node at
    // once, and that call must already meet the back-off.
    DynamicPodFailed(nodeName);
    if (!client_->Delete(k8s::kPods, settings_.ns, name, k8s::DeleteOptions{"Background", ""})) {
      GetLogger().Errorf("failed to delete ondemand pod %s", name);
    }
  }
  std::unique_lock lock(dynamicMutex_);
  dynamic_.erase(name);
}

// The result tells whether the pod is a dynamic one, ready or not; readiness only decides whether
// a waiting creation is notified. The map is searched and not changed, so a shared lock is enough.
bool PoolMgr::CheckDynamicPod(const Object& pod) {
  const std::string name = k8s::Name(pod);
  if (name.find("dynamic") == std::string::npos) return false;
  if (utils::IsPodReady(pod)) {
    std::shared_lock lock(dynamicMutex_);
    if (auto it = dynamic_.find(name); it != dynamic_.end()) {
      (void)it->second.Offer(pod);  // a second notice while one waits is dropped
    }
  }
  return true;
}

void PoolMgr::AddDynamicPod(const Object& pod) {
  const std::string name = k8s::Name(pod);
  GetLogger().Debugf("add dynamic worker: %s", name);
  StartLabelPatch(name, k8s::Namespace(pod));
}

// The worker is removed from the records before its pod is deleted, and it stays removed when the
// delete fails. A removeWorker option, when set, takes the place of the process-wide cache.
void PoolMgr::DeleteDynamicWorkerOnNode(const std::string& podName) {
  if (options_.removeWorker) {
    options_.removeWorker(podName);
  } else if (auto* cache = cache::workercache::ProcessWorkerCache(); cache != nullptr) {
    cache->DelWorker(podName);
  }
  if (auto st = client_->Delete(k8s::kPods, settings_.ns, podName); !st) {
    GetLogger().Warnf("failed to delete pod: %s", podName);
    return;
  }
  GetLogger().Debugf("delete pod: %s successfully", podName);
}

}  // namespace taskweave::worker_manager::poolmanager
