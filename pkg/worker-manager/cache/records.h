// The in-memory records that the worker manager's caches and its placement pass between them:
// function instances, workers, worker snapshots, resource groups with their placed stacks, and
// function service objects. Records are shared objects: a cache keeps a shared_ptr and hands the
// same one to its readers, so a change through one holder is seen by all. They carry no lock;
// WorkerInstance, ResourceGroupObject and ResourceStackObject are changed only under the worker
// cache's lock, and a FunctionInstance is completed by the instance manager that made it before
// it is stored.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/common/concurrency/hand_over.h"
#include "pkg/common/etcd3/context.h"
#include "pkg/common/metadata/function_key.h"
#include "pkg/common/types/resource_group.h"
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"

namespace taskweave::worker_manager::cache {

using apis::faasfunction::Resource;
using common::metadata::FunctionKey;

// Port of the worker's instance interface, for instances made here.
inline constexpr std::string_view kInstancePort = "22668";
// Port of a worker pod's load interface.
inline constexpr std::string_view kWorkerPodPort = "8081";

struct FunctionInstance {
  std::string InstanceID;  // zone "-#-" worker ID "-#-" runtime ID
  std::string WorkerID;
  std::string GroupID;
  std::string StackID;
  std::string IP;
  std::string NodeIP;
  std::string Port;
  std::string GrpcPort;
  std::string DeployNode;
  bool Reserved = false;
  std::string LogicInstanceID;
  std::string Applier;
  std::string OwnerIP;
  FunctionKey FuncMeta;
  std::string FuncSig;
  Resource ResourceSpec;

  friend bool operator==(const FunctionInstance&, const FunctionInstance&) = default;
};
using FunctionInstancePtr = std::shared_ptr<FunctionInstance>;

// The key of a resource group; a map key.
struct ResGrpMeta {
  std::string BusinessID;
  std::string TenantID;
  std::string GroupID;

  friend bool operator==(const ResGrpMeta&, const ResGrpMeta&) = default;
  friend auto operator<=>(const ResGrpMeta&, const ResGrpMeta&) = default;
};

struct WorkerInstance {
  std::string WorkerID;
  std::string IP;
  std::string NodeIP;
  std::string NodeID;
  std::string Port;
  std::string P2pPort;
  std::string DeployNode;
  std::string Namespace;
  std::int64_t TotalCPU = 0;
  std::int64_t TotalMem = 0;
  std::int64_t FreeCPU = 0;
  std::int64_t FreeMem = 0;
  std::map<std::string, std::int64_t> TotalCustomResource;
  std::map<std::string, std::int64_t> FreeCustomResource;
  std::map<FunctionKey, std::set<std::string>> FuncInsRecord;
  std::set<ResGrpMeta> ResGrpRecord;
};
using WorkerInstancePtr = std::shared_ptr<WorkerInstance>;

// One worker as the placement sees it during a snapshot.
struct WorkerSnapshot {
  std::string WorkerID;
  std::string DeployNode;
  std::int64_t FreeCPU = 0;
  std::int64_t FreeMem = 0;
  std::map<std::string, std::int64_t> FreeCustomResource;
  std::int64_t Score = 0;
};

// One placed stack: the stack's own fields, its worker and what it has left for instances.
struct ResourceStackObject {
  std::string StackID;
  std::int64_t CPU = 0;
  std::int64_t Mem = 0;
  std::map<std::string, std::int64_t> CustomResources;
  std::string WorkerID;
  Resource FreeResource;
};
using ResourceStackObjectPtr = std::shared_ptr<ResourceStackObject>;

// A stack placed on a worker; its free resources start as the stack's amounts (own copy).
ResourceStackObjectPtr NewResourceStackObject(const common::types::ResourceStack& stack,
                                              const std::string& workerID);

inline constexpr std::string_view kGroupStateUnknown = "unknown";
inline constexpr std::string_view kGroupStatePending = "pending";
inline constexpr std::string_view kGroupStateCreated = "created";

struct ResourceGroupObject {
  std::map<std::string, std::vector<common::types::ResourceStack>> ScheduledStackByWorker;
  std::map<std::string, ResourceStackObjectPtr> ScheduledStackObject;
  std::map<std::string, FunctionInstancePtr> InstanceMap;
  std::vector<common::types::ResourceStack> ResourceStackList;
  cache::ResGrpMeta ResGrpMeta;
  std::string DeployOption;
  std::string GroupState{kGroupStateUnknown};
};
using ResourceGroupObjectPtr = std::shared_ptr<ResourceGroupObject>;

// One function version known to the worker manager. Ctx lives as long as the function service
// and is cancelled when it is removed; FunctionStatusCh (room for one signal; may be absent) asks
// its status task to rewrite the function's status (a second signal while one is pending is
// dropped).
struct FunctionServiceObject {
  apis::faasfunction::FunctionService FuncSvc;
  common::etcd3::Context Ctx =
      common::etcd3::Context::WithCancel(common::etcd3::Context::Background());
  std::string FunctionSignature;
  std::optional<common::concurrency::HandOver<bool>> FunctionStatusCh{std::in_place};

  void CancelFunc() const { Ctx.Cancel(); }
};
using FunctionServiceObjectPtr = std::shared_ptr<FunctionServiceObject>;

}  // namespace taskweave::worker_manager::cache
