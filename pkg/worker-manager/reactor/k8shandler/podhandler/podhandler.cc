// Pod events: the dynamic pod's life first (one per node; a second one is deleted, a failed or
// deleted one replaced), then the pool manager's view, then, for a pod that left its pool, the
// worker cache. Only an object that is not a pod fails the event.
#include "pkg/worker-manager/reactor/k8shandler/podhandler/podhandler.h"

#include <nlohmann/json.hpp>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/k8sclient/meta.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/nodecache/nodecache.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/eventsource/nodeevents/nodeevents.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/kube.h"
#include "pkg/worker-manager/workeradaptor/workeradaptor.h"

namespace taskweave::worker_manager::reactor::k8shandler::podhandler {

namespace {

namespace k8s = common::k8sclient;
namespace es = eventsource;
using common::gofmt::Sprintf;
using common::logger::GetLogger;
using k8s::Object;

// Empty while the pod is not yet scheduled, and also when the spec is missing or of another type,
// so callers need to test just for "".
std::string NodeNameOf(const Object& pod) {
  auto spec = pod.find("spec");
  if (spec == pod.end() || !spec->is_object()) return {};
  auto n = spec->find("nodeName");
  return n != spec->end() && n->is_string() ? n->get<std::string>() : std::string();
}

// Kubernetes sets the time stamp when a graceful deletion begins, so a pod can be on its way out
// while it still reports ready. A null counts as not set.
bool BeingDeleted(const Object& pod) {
  auto meta = pod.find("metadata");
  if (meta == pod.end() || !meta->is_object()) return false;
  auto ts = meta->find("deletionTimestamp");
  return ts != meta->end() && !ts->is_null();
}

// "namespace/name" or "name"; false for any other form.
bool ValidKey(const std::string& key) {
  // Only slashes are counted: "ns/p" has one and passes, while in "a/b/c" the search from after
  // the first finds another and the key fails.
  const auto slash = key.find('/');
  return slash == std::string::npos || key.find('/', slash + 1) == std::string::npos;
}

}  // namespace

void PodStatus::updateWorkerStatus(const std::string& pod, const std::string& status) {
  std::lock_guard lock(mu_);
  status_[pod] = status;
}

// Returns a copy, so the caller keeps nothing that needs the lock. Each call locks by itself; a
// read and a write that belong together need the handler's mu_ around them.
std::string PodStatus::getWorkerStatus(const std::string& pod) const {
  std::lock_guard lock(mu_);
  auto it = status_.find(pod);
  return it == status_.end() ? std::string() : it->second;
}

void PodStatus::deleteWorkerStatus(const std::string& pod) {
  std::lock_guard lock(mu_);
  status_.erase(pod);
}

std::size_t PodStatus::Size() const {
  std::lock_guard lock(mu_);
  return status_.size();
}

PodStatus& PodStatus::Process() {
  // Never freed, so a thread that still runs while the process exits can go on using the table.
  static PodStatus* table = new PodStatus();
  return *table;
}

std::shared_ptr<PodHandler> NewEventHandler(Deps deps) {
  // The dynamic-pod path calls the pool manager without testing it for null, so a missing one is
  // refused here.
  if (deps.poolManager == nullptr) {
    GetLogger().Errorf("failed to get pool manager");
    return nullptr;
  }
  return std::make_shared<PodHandler>(std::move(deps));
}

PodHandler::PodHandler(Deps deps) : deps_(std::move(deps)) {
  // With the defaults filled in once, the other methods use both pointers without a check.
  if (deps_.nodeCache == nullptr) deps_.nodeCache = &cache::nodecache::ProcessNodeCache();
  if (deps_.status == nullptr) deps_.status = &PodStatus::Process();
}

// The tasks hold a raw pointer to the pool manager, which need live only as long as the handler;
// waiting here keeps that sufficient.
PodHandler::~PodHandler() { tasks_.Wait(); }

bool PodHandler::DynamicEnable() const {
  return deps_.poolManager != nullptr && deps_.poolManager->DynamicEnable();
}

Status PodHandler::HandleEvent(const es::Event& event) {
  if (event.Kind != es::kKindK8sPod) return Fail("failed to match");
  GetLogger().Debugf("processing instance event, resource key: %s, type %s", event.KeyRef,
                     event.EventType);
  // A malformed key is logged and dropped with Ok, so the event does not count as failed.
  if (!ValidKey(event.KeyRef)) {
    GetLogger().Errorf("invalid resource key: %s", event.KeyRef);
    return Ok();
  }
  const Object* pod = es::nodeevents::KubeObjectOf(event, "Pod");
  if (pod == nullptr) {
    std::string text = Sprintf("invalid resource type: %v", es::nodeevents::ObjectTypeName(event));
    GetLogger().Errorf("%s", text);
    return Fail(std::move(text));
  }
  // A dynamic pod also takes the steps below like any other pod; this one does not end the event.
  if (k8s::Label(*pod, "type") == "dynamic") ListenDynamicPodLife(*pod, event.EventType);
  HandlePoolPod(*pod, event.EventType);
  if (!utils::IsPoolPod(*pod)) HandleNonPoolPod(*pod, event.EventType);
  return Ok();
}

void PodHandler::HandlePoolPod(const Object& pod, const std::string& eventType) {
  GetLogger().Debugf("handle pool pod: %s, type %s", k8s::Name(pod), eventType);
  if (deps_.poolManager == nullptr) return;
  if (eventType == es::kEventAdded) {
    deps_.poolManager->AddPod(pod);
  } else if (eventType == es::kEventUpdated) {
    deps_.poolManager->UpdatePod(pod);
  } else if (eventType == es::kEventDeleted) {
    deps_.poolManager->DeletePod(pod);
  } else {
    // An unknown type is just logged, and the event goes on to the worker step.
    GetLogger().Errorf("unsupported event type %s", eventType);
  }
}

// A worker that is not ready is deleted through the worker adaptor, one being deleted leaves the
// worker cache, and a ready one is put into it. The deletion test comes first, because a pod being
// deleted may be ready or not.
void PodHandler::HandleNonPoolPod(const Object& pod, const std::string& eventType) {
  const std::string name = k8s::Name(pod);
  GetLogger().Debugf("handle worker pod: %s, type %s", name, eventType);
  // A pod's last state may lack the deletion time stamp (deleted at once, or noticed gone only
  // on a relist): its deletion still takes it out of the worker cache.
  const bool deleting = BeingDeleted(pod) || eventType == es::kEventDeleted;
  if (!deleting && !utils::IsPodReady(pod)) {
    if (deps_.workerAdaptor == nullptr) return;
    // A failure is logged and the event still succeeds.
    if (auto st = deps_.workerAdaptor->DeleteWorker(name); !st) {
      GetLogger().Errorf("failed to delete worker %s, error: %s", name, st.error().Text());
    }
    return;
  }
  if (deps_.workerCache == nullptr) return;
  if (deleting) {
    deps_.workerCache->DelWorker(name);
    return;
  }
  // A pod from which no worker can be made gives null and is not cached.
  if (auto worker = utils::GenerateWorkerInstanceFromPod(pod); worker != nullptr) {
    deps_.workerCache->AddWorker(std::move(worker));
  }
}

// Keeps one dynamic pod per node, using the pod name recorded in the node cache. If node n1 has
// pod a recorded and an event for pod b on n1 arrives, b is marked deleting and removed in the
// background, while a stays recorded. If nothing is recorded, the first pod seen ready takes the
// place.
void PodHandler::ListenDynamicPodLife(const Object& pod, const std::string& eventType) {
  GetLogger().Debugf("begin listen dynamic pod life");
  const std::string name = k8s::Name(pod);
  const std::string nodeName = NodeNameOf(pod);
  const bool ready = utils::IsPodReady(pod);
  std::string status;
  {
    // Covers both the look at the record and the writes that follow from it. Otherwise two pods of
    // one node, handled by two workers, could both find it empty and both be linked.
    std::lock_guard lock(mu_);
    std::string recorded;
    if (!nodeName.empty() && deps_.nodeCache->GetNodeInfo(nodeName) != nullptr) {
      recorded = deps_.nodeCache->QueryPodInfo(nodeName);
    }
    status = deps_.status->getWorkerStatus(name);
    if (!recorded.empty() && recorded != name && status != kStatusDeleting) {
      // The mark is set before the deletion starts, so the events that the deletion causes end in
      // the branch below instead of leading to a replacement.
      deps_.status->updateWorkerStatus(name, kStatusDeleting);
      GetLogger().Infof("already exist pod: %s on node", recorded);
      poolmanager::PoolMgr* pools = deps_.poolManager;
      // Run as a task so that mu_ is not held during the deletion; it captures copies and never
      // touches the handler.
      tasks_.Go([pools, name] { pools->DeleteDynamicWorkerOnNode(name); });
      return;
    }
    if (status == kStatusDeleting) {
      GetLogger().Infof("pod %s is in deleting status ", name);
      // The deletion of a surplus pod ends here with its mark removed and no replacement, as the
      // node has its recorded pod.
      if (eventType == es::kEventDeleted) deps_.status->deleteWorkerStatus(name);
      return;
    }
    if (ready) {
      GetLogger().Debugf("add node pod link Info, nodeName: %s, podName: %s", nodeName, name);
      deps_.nodeCache->UpdatePodInfo(nodeName, name);
    }
  }
  // A deleted dynamic pod is always replaced, whatever was seen of it before: its node has no
  // dynamic pod any more, and no later event of the pod would bring one.
  const bool reboot = eventType == es::kEventDeleted ||
                      (status == kStatusReady && !ready && eventType != es::kEventUpdated);
  // Besides deletions, this covers a pod recorded as ready that a non-update event shows as not
  // ready. If an update shows the same, the pod is merely marked unReady below.
  if (reboot) {
    Reboot(name, nodeName, eventType);
    return;
  }
  // Done without mu_: the entry belongs to this pod, whose events never run at the same time.
  deps_.status->updateWorkerStatus(name, ready ? kStatusReady : kStatusUnReady);
}

// Clears what is known of the old pod before making the new one. If the old link stayed, a
// replacement with another name would be taken for a surplus pod and deleted.
void PodHandler::Reboot(const std::string& podName, const std::string& nodeName,
                        const std::string& eventType) {
  deps_.status->deleteWorkerStatus(podName);
  GetLogger().Infof("begin to reboot dynamic, eventType %s", eventType);
  deps_.nodeCache->DeletePodInfo(nodeName);
  deps_.poolManager->DeleteDynamicWorkerOnNode(podName);
  // An unscheduled pod has no node to replace it on, and a node gone from the cache gets no new
  // pod either.
  auto record = nodeName.empty() ? nullptr : deps_.nodeCache->GetNodeInfo(nodeName);
  if (record == nullptr) {
    GetLogger().Warnf("invalid node status");
    return;
  }
  cache::nodecache::NodeInfo info = record->Load();
  if (!info.Status) {
    GetLogger().Warnf("invalid node status");
    return;
  }
  // Asked after the clean-up, so the old pod's traces are removed even when dynamic mode is off.
  if (!DynamicEnable()) return;
  poolmanager::PoolMgr* pools = deps_.poolManager;
  // The task gets its own copy of the node's data, so later changes to the cache do not affect it.
  tasks_.Go([pools, nodeName, info = std::move(info)] {
    pools->CreateDynamicWorkerOnNode(nodeName, info);
  });
}

}  // namespace taskweave::worker_manager::reactor::k8shandler::podhandler
