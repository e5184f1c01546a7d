// The reactor's handler of node events (kind "K8sNode"). It keeps the node cache and the node
// records under "/zd/node" (which the frontend reads) in step with the cluster's nodes, creates
// and deletes the tenant pools ("vip") of nodes labelled "tenant_id", creates each ready node's
// dynamic worker pod when the pool manager runs in dynamic mode, and removes the instances owned
// by a node that is lost or not ready.
//
// HandleEvent is called from many reactor workers at once (never twice at once for one node); the
// caches and the pool manager have their own locks. Pod creations and deletions and the clean-up
// of a node's instances run as background tasks, which the destructor waits for.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/common/concurrency/task_group.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/k8sclient/client.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::worker_manager::cache::instancecache {
class GenericInstanceCache;
}
namespace taskweave::worker_manager::cache::nodecache {
class NodeCache;
}
namespace taskweave::worker_manager::instancemanager {
class InstanceManager;
}
namespace taskweave::worker_manager::poolmanager {
class PoolMgr;
}

namespace taskweave::worker_manager::reactor::k8shandler::nodehandler {

inline constexpr std::string_view kTwJsonPackage = "nodehandler";

// The value of a node record.
struct NodeInfo {
  std::string NodeIP;                                       // first InternalIP address
  common::jsoncodec::Int AllocatableCPU = 0;                // whole cores, rounded up
  common::jsoncodec::Int AllocatableMemory = 0;             // bytes, rounded up
  common::jsoncodec::Int AllocatableStorage = 0;            // ephemeral storage, bytes
  std::optional<std::map<std::string, std::string>> Label;  // none: the node has no labels
};
TW_JSON_RECORD(NodeInfo, Field("nodeIP", &NodeInfo::NodeIP),
               Field("allocatableCPU", &NodeInfo::AllocatableCPU),
               Field("allocatableMemory", &NodeInfo::AllocatableMemory),
               Field("allocatableStorage", &NodeInfo::AllocatableStorage),
               Field("label", &NodeInfo::Label))

// The record of a node object.
NodeInfo NodeRecordOf(const common::k8sclient::Object& node);

// What the handler acts on. Pointers are not owned and must outlive the handler; a null
// instance manager, instance cache or Kubernetes client disables what needs it.
struct Deps {
  std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd;
  std::shared_ptr<common::k8sclient::Client> kubeClient;
  instancemanager::InstanceManager* instanceManager = nullptr;
  cache::instancecache::GenericInstanceCache* instanceCache = nullptr;
  poolmanager::PoolMgr* poolManager = nullptr;
  cache::nodecache::NodeCache* nodeCache = nullptr;
  std::string nameSpace;                // of worker pods and node records
  std::int64_t functionCapability = 0;  // 2: shared pods
  std::chrono::milliseconds etcdTimeout{5000};
};

// The shared Kubernetes client, the published configuration's namespace and functionCapability,
// etcd and the process's node cache; the managers and the instance cache are the caller's.
Deps DefaultDeps(const common::etcd3::EtcdClient& etcd);

class NodeHandler : public eventsource::EventHandler {
 public:
  explicit NodeHandler(Deps deps);
  ~NodeHandler() override;  // waits for the handler's tasks
  NodeHandler(const NodeHandler&) = delete;
  NodeHandler& operator=(const NodeHandler&) = delete;

  Status HandleEvent(const eventsource::Event& event) override;
  // Terminates (shared pods) or deletes the pods of (one pod per instance) the instances whose
  // owner IP is the node's InternalIP, in one background task.
  void CleanInstancesOfNode(const common::k8sclient::Object& node);
  // In dynamic mode, deletes that dynamic worker pod.
  void DeleteDynamicPod(const std::string& podName);
  // Waits for the tasks started so far (tests).
  void Drain() { tasks_.Wait(); }

 private:
  void AddSteps(const common::k8sclient::Object& node);
  // False when the node cache does not know the node.
  bool UpdateSteps(const common::k8sclient::Object& node);
  void DeleteSteps(const common::k8sclient::Object& node);
  void CreateDynamicPodOnNode(const common::k8sclient::Object& node);
  void CreatePools(const std::string& tenantID);
  void DeletePools(const std::string& tenantID);
  bool DynamicEnable() const;
  Status UpdateEtcd(const common::k8sclient::Object& node, bool deleted);

  Deps deps_;
  common::concurrency::TaskGroup tasks_;
};

// The handler, or null (logged "failed to get pool manager") without a pool manager.
std::shared_ptr<NodeHandler> NewEventHandler(Deps deps);

}  // namespace taskweave::worker_manager::reactor::k8shandler::nodehandler
