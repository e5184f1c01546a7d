// The pod side of the pools: a cold start's GetPod finds the pool of its standard text and takes
// one ready pod (on a preferred node, anywhere in the pool, or as an on-demand pod made for it),
// the take being a mark under the pool's lock and a label patch afterwards; the pod events keep
// each pool's ready pods and the garbage-collection list current.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/kube.h"
#include "pkg/worker-manager/utils/utils.h"

namespace taskweave::worker_manager::poolmanager {

namespace {

namespace k8s = common::k8sclient;
using common::logger::GetLogger;
using nlohmann::json;

// Leaves the standard label in place, because UpdatePod and DeletePod find the pod's pool by it.
const std::string kPoolPatch =
    R"({"metadata":{"annotations":{"used":"true"},"labels":{"isPoolPod":"false","specialize":"prestart"}}})";
// A null in a merge patch removes the key, so a dynamic pod no longer names a pool after this.
const std::string kDynamicPatch =
    R"({"metadata":{"annotations":{"used":"true"},"labels":{"isPoolPod":"false","specialize":"poststart","standard":null}}})";

// A missing annotation and one that is not a string both read as empty, which equals neither
// "true" nor "false".
std::string Annotation(const Object& o, const std::string& key) {
  const auto& md = o.value("metadata", json::object());
  const auto& a = md.value("annotations", json::object());
  return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

// Tells an absent annotation from an empty one, which Annotation cannot. The pod events skip pods
// without "used".
bool HasAnnotation(const Object& o, const std::string& key) {
  return o.value("metadata", json::object()).value("annotations", json::object()).contains(key);
}

std::string NodeName(const Object& pod) {
  return pod.value("spec", json::object()).value("nodeName", "");
}

// Looks at the first owner only. A pod made by a Deployment is owned by a ReplicaSet and gives
// false.
bool OwnedByFunctionService(const Object& pod) {
  const auto refs = pod.value("metadata", json::object()).value("ownerReferences", json::array());
  return !refs.empty() && refs[0].value("kind", "") == "FunctionService";
}

std::string RequestText(const PodRequest& r) {
  return fmt::format("cpu :{}, mem: {},language {}", r.CPU, r.Memory, r.Language);
}

// DemandPodInNode sets this annotation. Such pods never enter podList or its counters; they belong
// to the request that made them.
bool IsOndemand(const Object& pod) { return Annotation(pod, "ondemand") == "true"; }

// Takes the first ready, untaken pod of the node entry; the pool lock is held.
std::optional<Object> TakeInNode(PoolPods& pods, PoolPods::NodePod& node) {
  for (auto& [name, e] : node.pods) {
    // Readiness is judged on the copy stored when the pod was added, not by asking the cluster.
    if (e.used || !utils::IsPodReady(*e.pod)) continue;
    // The mark and both counters change together under the lock. With 2 untaken pods on the node
    // and 5 in the pool, a take leaves 1 and 4. The entry itself stays, so that a late event for
    // the same pod cannot add it again as untaken.
    e.used = true;
    --node.readyPodNum;
    --pods.podNum;
    return *e.pod;
  }
  return std::nullopt;
}

}  // namespace

// The returned pointer keeps the pool alive after the lock is released, even if the table drops it
// meanwhile.
std::shared_ptr<Pool> PoolMgr::FindPool(const std::string& standard) const {
  std::shared_lock lock(mu_);
  auto it = poolList_.find(standard);
  return it == poolList_.end() ? nullptr : it->second;
}

Result<Object> PoolMgr::GetPod(const PodRequest& req) {
  // With shared containers a VIP request ignores its language: 500 CPU and 512 memory look for the
  // standard 500-512-vip.
  const std::string runtime = settings_.containers.poolMgr.IsSharedContainer && req.IsVIP
                                  ? std::string(kTenantRuntimeName)
                                  : req.Language;
  auto pool = FindPool(PackPoolStandard(req.CPU, req.Memory, runtime, req.CustomResources));
  // A pool made for exactly these custom resources comes first. Failing that, the plain pool of
  // the same CPU and memory provides the template for an on-demand pod.
  if (!pool && !req.CustomResources.empty()) {
    pool = FindPool(PackPoolStandard(req.CPU, req.Memory, runtime, {}));
  }
  if (!pool) {
    GetLogger().Warnf("no such standard for standard %s", RequestText(req));
    return Fail(std::string(kErrNoSuchStandard));
  }
  bool empty;
  {
    std::lock_guard lock(pool->Pods->mux);
    // Empty means that no node was ever entered. DeletePodFromPool leaves node entries behind, so
    // a pool whose pods are all gone passes this check and goes on to the waiting phases.
    empty = pool->Pods->podList.empty();
  }
  if (empty) {
    GetLogger().Warnf("no pod in pool for standard %s", RequestText(req));
    if (!req.ForceDeploy) return Fail(std::string(kErrPodNotFound));
  }
  auto pod = req.CustomResources.empty() ? GetPodInternal(*pool, req)
                                         : GetPodWithCustomResource(*pool, req);
  if (!pod) {
    GetLogger().Errorf("failed to get pod error %s traceID: %s", pod.error().Text(), req.TraceID);
    return pod;
  }
  const std::string name = k8s::Name(*pod);
  // The pod is already marked as taken in memory, so the caller need not wait for the API server.
  // On-demand pods get the same patch.
  StartLabelPatch(name, k8s::Namespace(*pod));
  std::int64_t remaining;
  {
    std::lock_guard lock(pool->Pods->mux);
    remaining = pool->Pods->podNum;
  }
  GetLogger().Infof(
      "current chosen pod %s, deployed node %s in pool(%s), and the number of remaining pods is "
      "%d.",
      name, NodeName(*pod), pool->NameSpace + "/" + pool->Standard, remaining);
  return pod;
}

Result<Object> PoolMgr::GetPodWithCustomResource(Pool& pool, const PodRequest& req) {
  // Pods of a plain pool lack the requested resources and are passed over. The lock ends with this
  // block, because DemandPodInNode takes it again and may wait long.
  if (!pool.CustomResources.empty()) {
    std::lock_guard lock(pool.Pods->mux);
    for (auto& [node, np] : pool.Pods->podList) {
      if (np.readyPodNum == 0) continue;
      if (auto p = TakeInNode(*pool.Pods, np)) return std::move(*p);
    }
  }
  // With no node named, the scheduler picks one. This is a single attempt without polling, and
  // ForceDeploy is not consulted here.
  if (auto p = DemandPodInNode(pool, "", req.CustomResources)) return std::move(*p);
  return Fail(std::string(kErrExceededLimit));
}

Result<Object> PoolMgr::Poll(const PodRequest& req, std::optional<std::chrono::milliseconds> limit,
                             const char* name,
                             const std::function<Result<std::optional<Object>>()>& pass) {
  const auto deadline =
      limit ? options_.clock->Now() + *limit : common::concurrency::Clock::TimePoint::max();
  for (;;) {
    // Read before the pass, so one full pass still runs once the limit is reached; a pod that
    // turns up at the last moment is taken rather than missed. The limit follows the configured
    // clock, while the pause between passes is real time.
    const bool last = options_.clock->Now() >= deadline;
    // Checked before the pass, so that a cancelled request does not take a pod nobody will use.
    if (req.Ctx.Done()) {
      GetLogger().Infof("%s for functionService %v canceled", name, req.TraceID);
      return Fail(std::string(kErrCancelGotPod));
    }
    auto got = pass();
    // An error ends the polling at once; an empty result means try again after the pause.
    if (!got) return Fail(got.error());
    if (*got) return std::move(**got);
    if (last) return Fail("timed out");
    std::this_thread::sleep_for(options_.pollInterval);
  }
}

// Tries the preferred nodes that have ready pods, then either makes a pod on demand (ForceDeploy)
// or looks through the whole pool. A failure in the first phase falls through to the next; a
// failed on-demand phase does not go on to the whole pool.
Result<Object> PoolMgr::GetPodInternal(Pool& pool, const PodRequest& req) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(pool.Pods->mux);
    for (const auto& n : req.TargetNode) {
      auto it = pool.Pods->podList.find(n);
      // Only nodes with a ready pod right now qualify. If there are none, the first phase is
      // skipped instead of using up the pod wait.
      if (it != pool.Pods->podList.end() && it->second.readyPodNum > 0) candidates.push_back(n);
    }
  }
  // The list is taken by value, so each pass starts with all candidates and strikes them off its
  // own copy. The random order spreads takes over the nodes.
  auto inNodes = [&](std::vector<std::string> nodes) -> Result<std::optional<Object>> {
    while (!nodes.empty()) {
      const int i = utils::GetRandomIndex(static_cast<int>(nodes.size()));
      const std::string node = nodes[i];
      nodes.erase(nodes.begin() + i);
      // Locked per node, and the node is looked up again, since other takes and pod events can
      // change the pool between passes.
      std::lock_guard lock(pool.Pods->mux);
      auto it = pool.Pods->podList.find(node);
      if (it == pool.Pods->podList.end()) continue;
      if (auto p = TakeInNode(*pool.Pods, it->second)) return p;
    }
    return std::optional<Object>();
  };
  if (!candidates.empty()) {
    // Bounded by the pod wait: a cold start never waits on the function's lifetime.
    auto got =
        Poll(req, options_.podWait, "choosePodFromNodes", [&] { return inNodes(candidates); });
    if (got) return got;
    GetLogger().Infof("failed to find pod on preferable nodes %s %s",
                      fmt::format("{}", fmt::join(candidates, " ")), got.error().Text());
  }
  if (req.ForceDeploy) {
    auto got =
        Poll(req, options_.podWait, "demandPodFromNodes", [&]() -> Result<std::optional<Object>> {
          // A pass gives a pod or an error, never an empty result, so Poll runs it once. Without
          // target nodes it fails at once. The limit is not checked inside a pass, where each node
          // may use up a pod wait of its own.
          std::vector<std::string> nodes = req.TargetNode;
          while (!nodes.empty()) {
            const int i = utils::GetRandomIndex(static_cast<int>(nodes.size()));
            const std::string node = nodes[i];
            nodes.erase(nodes.begin() + i);
            if (auto p = DemandPodInNode(pool, node, pool.CustomResources)) return p;
          }
          return Fail("ondemand failed on all nodes");
        });
    if (!got) {
      GetLogger().Warnf("cannot demand pod in nodes %s for standard %s",
                        fmt::format("{}", fmt::join(req.TargetNode, " ")), pool.Name);
      return Fail(std::string(kErrExceededLimit));
    }
    return got;
  }
  auto got =
      Poll(req, options_.podWait, "choosePodFromNodes", [&]() -> Result<std::optional<Object>> {
        std::lock_guard lock(pool.Pods->mux);
        // Saves walking the nodes when nothing is left; the pass is repeated until a pod event
        // raises the count.
        if (pool.Pods->podNum <= 0) return std::optional<Object>();
        for (auto& [node, np] : pool.Pods->podList) {
          if (np.readyPodNum == 0) continue;
          if (auto p = TakeInNode(*pool.Pods, np)) return p;
        }
        return std::optional<Object>();
      });
  if (!got) {
    GetLogger().Warnf("cannot find pod in nodes %s for pool %s", "[]", pool.Name);
    return Fail(std::string(kErrExceededLimit));
  }
  return got;
}

void PoolMgr::ConfigCustomResources(Object& pod,
                                    const std::map<std::string, std::int64_t>& custom) const {
  const auto& mounts = settings_.containers.poolMgr.VolumeConfig.CustomResourceMountPaths;
  for (auto& c : pod["spec"]["containers"]) {
    if (c.value("name", "") != "runtime") continue;
    for (const auto& [name, n] : custom) {
      // Request and limit are set to the same number because Kubernetes does not allow extended
      // resources to be overcommitted. A count of 2 is written as the quantity "2".
      c["resources"]["limits"][name] = std::to_string(n);
      c["resources"]["requests"][name] = std::to_string(n);
    }
    for (const auto& m : mounts) {
      c["volumeMounts"].push_back({{"name", "custom-" + m.Name}, {"mountPath", m.ContainerPath}});
    }
  }
  // Volumes belong to the pod and are added once, outside the container loop. The names must match
  // those in volumeMounts, or the API server refuses the pod.
  for (const auto& m : mounts) {
    pod["spec"]["volumes"].push_back(
        {{"name", "custom-" + m.Name}, {"hostPath", {{"path", m.HostPath}}}});
  }
}

// Copies the pool's pod template into a single pod, creates it and waits for AddPodToPool to
// report it ready. Returns nothing on any failure, having logged it, except when the pool has no
// Deployment to copy from.
std::optional<Object> PoolMgr::DemandPodInNode(Pool& pool, const std::string& node,
                                               const std::map<std::string, std::int64_t>& custom) {
  if (!pool.Deployment) return std::nullopt;
  const json& tmpl = (*pool.Deployment)["spec"]["template"];
  json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", tmpl.value("metadata", json::object())},
              {"spec", tmpl.value("spec", json::object())}};
  pod["metadata"].erase("name");
  pod["metadata"].erase("ownerReferences");
  // The API server adds a random suffix, so pods made at the same time do not clash. The real name
  // is known only from its reply.
  pod["metadata"]["generateName"] = fmt::format("{}-{}-", k8s::Name(*pool.Deployment), "ondemand");
  pod["metadata"]["annotations"]["ondemand"] = "true";
  // With this label AddPod puts the ready pod on the garbage-collection list, which covers the
  // case that it never gets a function.
  pod["metadata"]["labels"]["specialize"] = "prestart";
  // Replaces the whole node selector of the template, not just the hostname key.
  if (!node.empty()) pod["spec"]["nodeSelector"] = {{"kubernetes.io/hostname", node}};
  if (!custom.empty()) ConfigCustomResources(pod, custom);
  auto created = client_->Create(k8s::kPods, pool.NameSpace, pod);
  if (!created) {
    GetLogger().Errorf("failed to create ondemand pod on node %s error: %s", node,
                       created.error().Text());
    return std::nullopt;
  }
  const std::string name = k8s::Name(*created);
  common::concurrency::HandOver<bool> signal;
  {
    std::lock_guard lock(pool.Pods->mux);
    pool.Pods->ondemandChan[name] = signal;
  }
  // A pod already ready when created has no later event: look once before waiting.
  if (utils::IsPodReady(*created)) (void)signal.Offer(true);
  std::optional<Object> out;
  // Waits without the pool lock, which AddPodToPool needs in order to signal.
  if (signal.TakeFor(options_.podWait)) {
    GetLogger().Infof("receive notification for ondemand pod %s", name);
    // The reply to the creation predates scheduling, so the pod is read again to get its node and
    // status.
    auto got = client_->Get(k8s::kPods, pool.NameSpace, name);
    if (!got) {
      GetLogger().Errorf("failed to get pod %s error %s", name, got.error().Text());
    } else {
      out = std::move(*got);
    }
  } else {
    GetLogger().Infof("never receive notification for ondemand pod %s", name);
    // Too late for this request, and no pool counts the pod, so it is removed.
    if (!client_->Delete(k8s::kPods, pool.NameSpace, name)) {
      GetLogger().Errorf("failed to delete ondemand pod %s", name);
    }
  }
  std::lock_guard lock(pool.Pods->mux);
  // Done on success and failure alike; a later event for this pod then finds nobody waiting and is
  // dropped.
  pool.Pods->ondemandChan.erase(name);
  return out;
}

void PoolMgr::StartLabelPatch(const std::string& name, const std::string& ns) {
  {
    std::lock_guard lock(patchMu_);
    // Counted before the task is submitted, so DrainPatches cannot see zero while a patch is still
    // to run. UpdatePodLabels lowers the count once, whether it runs on the executor or, if that
    // refuses the task, right here.
    ++patches_;
  }
  if (!executor_.Submit([this, name, ns] { UpdatePodLabels(name, ns); })) UpdatePodLabels(name, ns);
}

void PoolMgr::UpdatePodLabels(const std::string& name, const std::string& ns) {
  const auto start = std::chrono::steady_clock::now();
  const bool dynamic = settings_.containers.functionCapability == 2;
  auto patched = client_->Patch(k8s::kPods, ns, name, k8s::PatchType::kStrategicMerge,
                                dynamic ? kDynamicPatch : kPoolPatch);
  if (!patched) {
    GetLogger().Errorf("failed to update the pod %s label, error %s", name, patched.error().Text());
  } else {
    GetLogger().Debugf("updated the labels of pod %s in %s", name,
                       fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count()));
  }
  std::lock_guard lock(patchMu_);
  // Reached after a failed patch too, otherwise DrainPatches would wait forever.
  if (--patches_ == 0) patchDone_.notify_all();
}

void PoolMgr::DrainPatches() {
  std::unique_lock lock(patchMu_);
  patchDone_.wait(lock, [&] { return patches_ == 0; });
}

void PoolMgr::AddPodToPool(Pool& pool, const Object& pod) {
  const std::string name = k8s::Name(pod);
  std::lock_guard lock(pool.Pods->mux);
  if (IsOndemand(pod)) {
    auto it = pool.Pods->ondemandChan.find(name);
    if (it != pool.Pods->ondemandChan.end()) {
      GetLogger().Infof("ondemand pod %s is ready, notifying pool %s", name, pool.Name);
      (void)it->second.Offer(true);
    }
    return;
  }
  const std::string node = NodeName(pod);
  auto [nit, newNode] = pool.Pods->podList.try_emplace(node);
  if (newNode) GetLogger().Warnf("addPodToPool pool %s doesn't ok in node %s", pool.Name, node);
  // An existing entry is left as it is, so repeated events neither count a pod twice nor clear its
  // used mark.
  auto [pit, added] = nit->second.pods.try_emplace(
      name, PoolPods::Entry{std::make_shared<const Object>(pod), false});
  if (!added) return;
  ++nit->second.readyPodNum;
  ++pool.Pods->podNum;
  GetLogger().Infof("added pod(%s) to pool(%s) in node %s, and the number of pods was %d", name,
                    pool.Name, node, pool.Pods->podNum);
}

void PoolMgr::DeletePodFromPool(Pool& pool, const Object& pod) {
  if (IsOndemand(pod)) {
    GetLogger().Debugf("no need to delete ondemand pod from pool");
    return;
  }
  const std::string name = k8s::Name(pod);
  const std::string node = NodeName(pod);
  std::lock_guard lock(pool.Pods->mux);
  auto nit = pool.Pods->podList.find(node);
  if (nit == pool.Pods->podList.end()) {
    GetLogger().Warnf("deletePodFromPool pool %s doesn't exist in node %s", pool.Name, node);
    return;
  }
  auto pit = nit->second.pods.find(name);
  if (pit != nit->second.pods.end()) {
    // A taken pod was already subtracted by TakeInNode. With 3 pods and 1 taken the count is 2:
    // deleting the taken one keeps 2, deleting another gives 1.
    if (!pit->second.used) {
      --nit->second.readyPodNum;
      --pool.Pods->podNum;
    }
    nit->second.pods.erase(pit);
  }
  GetLogger().Infof("delete pod(%s) from pool(%s) in node %s, the number of pods is %d", name,
                    pool.Name, node, pool.Pods->podNum);
}

void PoolMgr::AddPod(const Object& pod) {
  const std::string name = k8s::Name(pod);
  // Nothing is lost by leaving here: UpdatePod adds the pod once it is ready.
  if (!utils::IsPodReady(pod)) {
    GetLogger().Warnf("onAdd pod %s isn't ready", name);
    return;
  }
  if (k8s::Label(pod, "specialize") == "prestart") {
    GetLogger().Infof("pre-start pod added(%s)", name);
    AddPodToGc(pod);
  }
  if (!HasAnnotation(pod, "used")) return;
  if (CheckDynamicPod(pod)) return;
  auto pool = FindPool(k8s::Label(pod, "standard"));
  if (!pool) {
    GetLogger().Errorf("pool %s doesn't exist", k8s::Label(pod, "standard"));
    return;
  }
  if (Annotation(pod, "used") == "false") AddPodToPool(*pool, pod);
}

void PoolMgr::UpdatePod(const Object& pod) {
  const std::string name = k8s::Name(pod);
  // Comes before the pool lookup, because a dynamic pod need not carry a standard label.
  if (CheckDynamicPod(pod)) return;
  auto pool = FindPool(k8s::Label(pod, "standard"));
  if (!pool) {
    GetLogger().Errorf("pool %s doesn't exist", k8s::Label(pod, "standard"));
    return;
  }
  if (!utils::IsPodReady(pod)) {
    // If the pod becomes ready again while still untaken, a later update adds it back as a new
    // entry.
    DeletePodFromPool(*pool, pod);
    return;
  }
  const std::string specialize = k8s::Label(pod, "specialize");
  if (specialize == "prestart") {
    GetLogger().Infof("the pre-start pod updated(%s)", name);
    // The pod already has its function although the label still says prestart, so it must not be
    // put up for collection.
    if (OwnedByFunctionService(pod)) return;
    AddPodToGc(pod);
  } else if (specialize == "poststart") {
    GetLogger().Infof("the pod %s is already controlled by cr, will be deleted from GCList", name);
    RemovePodFromGc(name);
  }
  if (!HasAnnotation(pod, "used")) return;
  if (Annotation(pod, "used") != "true") {
    if (OwnedByFunctionService(pod)) return;
    AddPodToPool(*pool, pod);
  } else {
    // This is where the patch from StartLabelPatch comes back as an event: the entry marked at the
    // take is erased and the counters stay as they are.
    DeletePodFromPool(*pool, pod);
  }
}

void PoolMgr::DeletePod(const Object& pod) {
  if (k8s::Label(pod, "specialize") == "prestart") {
    GetLogger().Infof("pre-start pod deleted (%s)", k8s::Name(pod));
    // Done before the pool lookup, so the pod leaves the list even when its pool is no longer
    // registered.
    RemovePodFromGc(k8s::Name(pod));
  }
  auto pool = FindPool(k8s::Label(pod, "standard"));
  if (!pool) {
    GetLogger().Errorf("pool %s doesn't exist", k8s::Label(pod, "standard"));
    return;
  }
  DeletePodFromPool(*pool, pod);
}

}  // namespace taskweave::worker_manager::poolmanager
