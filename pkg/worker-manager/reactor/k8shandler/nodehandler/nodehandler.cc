// Node events: the node cache first, then pools, dynamic pods and lost instances, then the node
// record in etcd. Only a failed record write (or a wrong object) fails the event, so a retry
// repeats the cache and pool changes, which all tolerate being done twice.
#include "pkg/worker-manager/reactor/k8shandler/nodehandler/nodehandler.h"

#include <nlohmann/json.hpp>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/k8sclient/meta.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/cache/nodecache/nodecache.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/eventsource/nodeevents/nodeevents.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/utils/kube.h"
#include "pkg/worker-manager/utils/utils.h"

namespace taskweave::worker_manager::reactor::k8shandler::nodehandler {

namespace {

namespace k8s = common::k8sclient;
namespace es = eventsource;
using common::gofmt::Sprintf;
using common::logger::GetLogger;
using k8s::Object;

// With this functionCapability, CleanInstancesOfNode terminates instances through the instance
// manager; with another value it deletes the worker's pod.
constexpr int kSharedPodCapability = 2;

// Missing, non-object and empty labels all count as none, so losing the last label looks the same
// as losing the whole map.
bool HasLabels(const Object& node) {
  auto meta = node.find("metadata");
  if (meta == node.end() || !meta->is_object()) return false;
  auto labels = meta->find("labels");
  return labels != meta->end() && labels->is_object() && !labels->empty();
}

}  // namespace

// Builds the etcd record from the same parsing the node cache uses, so both agree on address and
// resources. The readiness kept in the cache's info is not copied.
NodeInfo NodeRecordOf(const Object& node) {
  const cache::nodecache::NodeInfo info = cache::nodecache::NodeInfoFromNode(node);
  NodeInfo out;
  out.NodeIP = info.NodeIP;
  out.AllocatableCPU = info.AllocatableCPU;
  out.AllocatableMemory = info.AllocatableMemory;
  out.AllocatableStorage = info.AllocatableStorage;
  auto meta = node.find("metadata");
  if (meta != node.end() && meta->is_object()) {
    auto labels = meta->find("labels");
    // An empty labels object is still copied, unlike in HasLabels; a missing or null one leaves
    // Label at its default.
    if (labels != meta->end() && labels->is_object()) out.Label = info.Label;
  }
  return out;
}

// Leaves the pool manager, instance manager and instance cache null for the caller to fill in;
// without the pool manager NewEventHandler makes no handler.
Deps DefaultDeps(const common::etcd3::EtcdClient& etcd) {
  Deps d;
  // A copy of the client, so the handler does not depend on how long the caller's reference lives.
  d.etcd = std::make_shared<const common::etcd3::EtcdClient>(etcd);
  d.kubeClient = utils::GetKubernetesClient();
  d.nodeCache = &cache::nodecache::ProcessNodeCache();
  d.nameSpace = utils::FunctionNameSpace();
  // Read once here: a configuration published later does not change how an existing handler cleans
  // instances.
  d.functionCapability = config::PublishedValues()->FunctionCapability;
  return d;
}

std::shared_ptr<NodeHandler> NewEventHandler(Deps deps) {
  if (deps.poolManager == nullptr) {
    GetLogger().Errorf("failed to get pool manager");
    return nullptr;
  }
  return std::make_shared<NodeHandler>(std::move(deps));
}

NodeHandler::NodeHandler(Deps deps) : deps_(std::move(deps)) {
  // The cache is used without null checks further on, so it must be set from here. Other
  // dependencies may stay null and are checked where they are needed.
  if (deps_.nodeCache == nullptr) deps_.nodeCache = &cache::nodecache::ProcessNodeCache();
}

// Running tasks use this object's dependencies and the pool manager, so they have to finish before
// the members go.
NodeHandler::~NodeHandler() { tasks_.Wait(); }

bool NodeHandler::DynamicEnable() const {
  return deps_.poolManager != nullptr && deps_.poolManager->DynamicEnable();
}

Status NodeHandler::HandleEvent(const es::Event& event) {
  if (event.Kind != es::kKindK8sNode) return Fail("failed to match");
  GetLogger().Debugf("processing node event, resource key: %s, type %s", event.KeyRef,
                     event.EventType);
  const Object* node = es::nodeevents::KubeObjectOf(event, "Node");
  if (node == nullptr) {
    std::string text = Sprintf("invalid resource type: %v", es::nodeevents::ObjectTypeName(event));
    GetLogger().Errorf("%s", text);
    return Fail(std::move(text));
  }
  if (event.EventType == es::kEventAdded) {
    deps_.nodeCache->AddNode(*node);
    AddSteps(*node);
    return UpdateEtcd(*node, false);
  }
  if (event.EventType == es::kEventDeleted) {
    deps_.nodeCache->DeleteNode(*node);
    // The cache entry was dropped just before, so the address and tenant label come from the
    // object in the event.
    DeleteSteps(*node);
    return UpdateEtcd(*node, true);
  }
  if (event.EventType == es::kEventUpdated) {
    if (!UpdateSteps(*node)) {
      // The reactor hands over only a key's latest event: an update of a node never seen stands
      // for its add as well.
      deps_.nodeCache->AddNode(*node);
      AddSteps(*node);
      return UpdateEtcd(*node, false);
    }
    // Must follow UpdateSteps, which compares the node with its cached state. Updated first, the
    // cache would already hold the new readiness and tenant, and no change would be noticed.
    deps_.nodeCache->UpdateNode(*node);
    return UpdateEtcd(*node, false);
  }
  GetLogger().Errorf("unsupported event type %s", event.EventType);
  return Fail("unsupported event type");
}

// One key per node, built from its name and the worker namespace: n1 in ns gives
// /zd/node/business/vqk/tenant/0/node/ns/n1. A put replaces the whole record, so repeating it does
// no harm. A missing client fails the event, although the cache and pool steps have already run.
Status NodeHandler::UpdateEtcd(const Object& node, bool deleted) {
  if (deps_.etcd == nullptr) return Fail("etcd client is not available");
  const std::string key = utils::GenerateNodeETCDKey(k8s::Name(node), deps_.nameSpace);
  if (deleted) {
    if (auto st = deps_.etcd->Delete(utils::CallContext(deps_.etcdTimeout), key); !st) {
      GetLogger().Errorf("failed to delete node %s in etcd", key);
      return st;
    }
    return Ok();
  }
  auto value = common::jsoncodec::TryMarshal(NodeRecordOf(node));
  if (!value) {
    GetLogger().Errorf("failed to marshal node info %s", value.error().Text());
    return Fail(value.error());
  }
  if (auto st = deps_.etcd->Put(utils::CallContext(deps_.etcdTimeout), key, *value); !st) {
    GetLogger().Errorf("failed to update node %s in etcd", key);
    return st;
  }
  return Ok();
}

void NodeHandler::CreatePools(const std::string& tenantID) {
  // An empty tenant means the node belongs to none, so callers can pass a label's value without
  // checking that it exists.
  if (tenantID.empty() || deps_.poolManager == nullptr) return;
  deps_.poolManager->CreatePoolByRuntimeName(std::string(poolmanager::kTenantRuntimeName),
                                             tenantID);
}

void NodeHandler::DeletePools(const std::string& tenantID) {
  if (tenantID.empty() || deps_.poolManager == nullptr) return;
  deps_.poolManager->DeletePoolByRuntimeName(std::string(poolmanager::kTenantRuntimeName),
                                             tenantID);
}

void NodeHandler::AddSteps(const Object& node) {
  GetLogger().Debugf("receive add node event");
  // A node without labels gets neither tenant pools nor a dynamic pod when it is added.
  if (!HasLabels(node)) return;
  CreatePools(k8s::Label(node, std::string(poolmanager::kTenantLabel)));
  CreateDynamicPodOnNode(node);
}

// Starts a dynamic worker on the node unless one is already there. Its failures are logged and do
// not fail the event.
void NodeHandler::CreateDynamicPodOnNode(const Object& node) {
  if (deps_.kubeClient == nullptr) {
    GetLogger().Errorf("failed to get kube client");
    return;
  }
  const std::string name = k8s::Name(node);
  k8s::ListOptions options;
  options.labelSelector = "type=dynamic";
  auto pods = deps_.kubeClient->List(k8s::kPods, deps_.nameSpace, options);
  // Without the list it is unknown whether the node already has a dynamic pod, so none is created
  // rather than risking a second.
  if (!pods) {
    GetLogger().Errorf("failed to get pod from: %s", name);
    return;
  }
  if (auto items = pods->find("items"); items != pods->end() && items->is_array()) {
    for (const Object& pod : *items) {
      const Object* spec = pod.contains("spec") ? &pod["spec"] : nullptr;
      // A pod not yet scheduled has no nodeName and reads as "", so it does not count for a named
      // node.
      if (spec != nullptr && spec->is_object() && spec->value("nodeName", "") == name) {
        GetLogger().Debugf("already exist pod: %s", k8s::Name(pod));
        return;
      }
    }
  }
  // A node that is not ready is skipped here; UpdateSteps comes back to it once it turns ready.
  if (!DynamicEnable() || !utils::IsNodeReady(node)) return;
  cache::nodecache::NodeInfo info = cache::nodecache::NodeInfoFromNode(node);
  poolmanager::PoolMgr* pools = deps_.poolManager;
  // The task may outlive the event, so it takes copies of the name and node info instead of a
  // reference to the node.
  tasks_.Go(
      [pools, name, info = std::move(info)] { pools->CreateDynamicWorkerOnNode(name, info); });
}

// Works out what changed by comparing the node with its cached record. Returns false when there is
// no record, and the caller then handles the node as an add.
bool NodeHandler::UpdateSteps(const Object& node) {
  GetLogger().Debugf("receive update node event");
  const bool ready = utils::IsNodeReady(node);
  const std::string name = k8s::Name(node);
  auto record = deps_.nodeCache->GetNodeInfo(name);
  // Cleaned when it turns not ready (or was unknown), not again at each resync of the informer,
  // which hands every node over as an update.
  if (!ready && (record == nullptr || record->Load().Status)) CleanInstancesOfNode(node);
  if (record == nullptr) {
    GetLogger().Infof("old node %s doesn't exist", name);
    return false;
  }
  // One snapshot serves all comparisons below, so a concurrent cache change cannot mix old and new
  // values.
  const cache::nodecache::NodeInfo old = record->Load();
  // Acts only on the turn from not ready to ready; a resync of a node that stays ready passes by.
  // The cached pod is looked up first, which spares a list request when it is known.
  if (DynamicEnable() && !old.Status && ready) {
    if (std::string pod = deps_.nodeCache->QueryPodInfo(name); !pod.empty()) {
      GetLogger().Debugf("already exist pod: %s", pod);
    } else {
      CreateDynamicPodOnNode(node);
    }
  }
  const std::string tenantKey(poolmanager::kTenantLabel);
  const std::string newTenant = k8s::Label(node, tenantKey);
  auto it = old.Label.find(tenantKey);
  const std::string oldTenant = it == old.Label.end() ? std::string() : it->second;
  // With tenants a and b: no labels before and a now creates a; a before and no labels now deletes
  // a; a to b deletes a, then creates b; a to a does nothing. If the old labels held no tenant,
  // the delete is a no-op and only the new pools are created.
  if (old.Label.empty()) {
    CreatePools(newTenant);
  } else if (!HasLabels(node)) {
    DeletePools(oldTenant);
  } else if (oldTenant != newTenant) {
    DeletePools(oldTenant);
    CreatePools(newTenant);
  }
  return true;
}

void NodeHandler::DeleteSteps(const Object& node) {
  CleanInstancesOfNode(node);
  const std::string name = k8s::Name(node);
  if (DynamicEnable() && utils::IsNodeReady(node)) {
    if (std::string pod = deps_.nodeCache->QueryPodInfo(name); !pod.empty()) {
      // The pool manager needs no check here, as DynamicEnable is true only when there is one.
      deps_.poolManager->DeleteDynamicWorkerOnNode(pod);
    }
  }
  DeletePools(k8s::Label(node, std::string(poolmanager::kTenantLabel)));
}

void NodeHandler::DeleteDynamicPod(const std::string& podName) {
  if (DynamicEnable()) deps_.poolManager->DeleteDynamicWorkerOnNode(podName);
}

void NodeHandler::CleanInstancesOfNode(const Object& node) {
  const std::string ip = utils::GetNodeIPAddress(node);
  const std::string name = k8s::Name(node);
  GetLogger().Infof("start to clean worker on node %s, ip %s", name, ip);
  // Without an address the owner-IP match would take instances that belong to no node.
  if (ip.empty() || deps_.instanceCache == nullptr) return;
  // Looked up before the task starts, so the task works on the instances known when the event was
  // handled.
  std::vector<cache::FunctionInstance> instances = deps_.instanceCache->GetInstancesByOwnerIP(ip);
  if (instances.empty()) return;
  // Runs as a task so that slow terminations do not hold up the event. It captures this, which the
  // destructor's wait keeps valid.
  tasks_.Go([this, instances = std::move(instances)] {
    for (const auto& ins : instances) {
      std::string err;
      bool failed = false;
      if (deps_.functionCapability == kSharedPodCapability) {
        if (deps_.instanceManager == nullptr) {
          failed = true;
          err = "instance manager is not available";
        } else {
          instancemanager::ScaleDownRequest req;
          req.FuncSvc.FuncMeta = ins.FuncMeta;
          req.InstanceID = ins.InstanceID;
          auto [terminated, st] = deps_.instanceManager->TerminateInstance(req);
          // Either a false result or an error counts as failure; with a false result alone, the
          // warning carries an empty error text.
          failed = !terminated || !st;
          if (!st) err = st.error().Text();
        }
      } else if (deps_.kubeClient == nullptr) {
        failed = true;
        err = "failed to get kube client";
      } else if (auto st = deps_.kubeClient->Delete(k8s::kPods, deps_.nameSpace, ins.WorkerID);
                 !st) {
        failed = true;
        err = st.error().Text();
      }
      // A failed instance is only logged, and the loop goes on, so one stuck worker does not keep
      // the others from being cleaned.
      if (failed) {
        GetLogger().Warnf("failed to clean instance %s on node %s, err: %s", ins.WorkerID,
                          ins.DeployNode, err);
      }
    }
  });
}

}  // namespace taskweave::worker_manager::reactor::k8shandler::nodehandler
