/*
 * Reads nodes and pods as JSON and turns them into the worker manager's own records. Small helpers
 * walk the JSON and answer a missing or wrongly typed member with null, an empty string or
 * nullopt, so the public functions need no checks of their own at each level. Workers are built
 * from a pod or from etcd data, and function instances from a worker and a scale-up request.
 * Instance IDs are joined and split here with the same separator. The only shared state is the
 * extra accelerator name, guarded by acceleratorMu.
 */
#include "pkg/worker-manager/utils/kube.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/common/k8sclient/quantity.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::worker_manager::utils {

namespace {

using common::k8sclient::Quantity;
using common::logger::GetLogger;

constexpr std::string_view kInstanceIDSeparator = "-#-";
constexpr std::int64_t kMiB = 1048576;

std::mutex acceleratorMu;
// Hands out a reference to the shared string, so callers must hold acceleratorMu for as long as
// they use it.
std::string& AcceleratorName() {
  static std::string* name = new std::string();
  return *name;
}

// Returns copies, so the lock is not held during the lookups that follow. A configured name equal
// to a built-in one is merely looked up twice.
std::vector<std::string> AcceleratorNames() {
  std::vector<std::string> names = {"nvidia.com/gpu", "amd.com/gpu"};
  std::lock_guard lock(acceleratorMu);
  if (!AcceleratorName().empty()) names.push_back(AcceleratorName());
  return names;
}

const Object* Member(const Object& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Follows the keys one level at a time and stops with null at the first missing key or non-object.
// The result points into o and is valid only as long as o is alive and unchanged.
const Object* Path(const Object& o, std::initializer_list<std::string_view> keys) {
  const Object* cur = &o;
  for (std::string_view k : keys) {
    cur = Member(*cur, k);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

std::string Text(const Object& o, std::initializer_list<std::string_view> keys) {
  const Object* v = Path(o, keys);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Quantities may be written as strings or as plain integers: "500m" is parsed as it stands, 2
// becomes "2" first. Fractions, other types and text that does not parse give nullopt.
std::optional<Quantity> QuantityOf(const Object* v) {
  if (v == nullptr) return std::nullopt;
  std::string text;
  if (v->is_string()) {
    text = v->get<std::string>();
  } else if (v->is_number_integer()) {
    text = std::to_string(v->get<long long>());
  } else {
    return std::nullopt;
  }
  auto q = Quantity::Parse(text);
  if (!q) return std::nullopt;
  return *q;
}

// Unlike Text, this keeps a missing label apart from an empty one, which IsWorkerPod and
// GetFuncMetaFromLabel rely on.
std::optional<std::string> LabelOf(const Object& pod, std::string_view key) {
  const Object* v = Path(pod, {"metadata", "labels", key});
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The first match wins, and the returned pointer refers to an element inside the list.
const Object* FirstOfType(const Object* list, std::string_view type) {
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const Object& c : *list) {
    if (Text(c, {"type"}) == type) return &c;
  }
  return nullptr;
}

std::vector<std::string_view> SplitInstanceID(std::string_view id) {
  return common::utils::SplitView(id, kInstanceIDSeparator);
}

}  // namespace

void SetAcceleratorResourceName(std::string name) {
  std::lock_guard lock(acceleratorMu);
  AcceleratorName() = std::move(name);
}

std::string GetNodeIPAddress(const Object& node) {
  const Object* a = FirstOfType(Path(node, {"status", "addresses"}), "InternalIP");
  return a == nullptr ? std::string() : Text(*a, {"address"});
}

std::map<std::string, std::int64_t> GetCustomResources(const Object& node) {
  std::map<std::string, std::int64_t> out;
  for (const std::string& name : AcceleratorNames()) {
    auto q = QuantityOf(Path(node, {"status", "allocatable", name}));
    // Zero, negative and unreadable amounts are left out, so a name in the result always has a
    // positive count.
    if (q && q->Value() > 0) out[name] = q->Value();
  }
  std::string shown;
  for (const auto& [k, v] : out) {
    shown += (shown.empty() ? "" : " ") + k + ":" + std::to_string(v);
  }
  GetLogger().Debugf("GetCustomResources:%v", "map[" + shown + "]");
  return out;
}

bool IsNodeReady(const Object& node) {
  const Object* c = FirstOfType(Path(node, {"status", "conditions"}), "Ready");
  // A missing condition counts as not ready, and so does any status other than "True", such as
  // "Unknown".
  return c != nullptr && Text(*c, {"status"}) == "True";
}

const Object* GetPodCondition(const Object* status, std::string_view type) {
  if (status == nullptr) return nullptr;
  return FirstOfType(Member(*status, "conditions"), type);
}

bool IsPodReady(const Object& pod) {
  const Object* c = GetPodCondition(Member(pod, "status"), "Ready");
  return c != nullptr && Text(*c, {"status"}) == "True";
}

// Presence of the label is enough, whatever its text: a pod with isPoolPod "false" is a worker
// pod, though IsPoolPod is false for it.
bool IsWorkerPod(const Object& pod) { return LabelOf(pod, "isPoolPod").has_value(); }

bool IsPoolPod(const Object& pod) { return LabelOf(pod, "isPoolPod") == "true"; }

std::map<std::string, std::int64_t> GetCustomResourceFromResourceRequirements(
    const Object& resources) {
  std::map<std::string, std::int64_t> out;
  const Object* limits = Member(resources, "limits");
  if (limits == nullptr || !limits->is_object()) return out;
  for (auto it = limits->begin(); it != limits->end(); ++it) {
    const std::string& name = it.key();
    // These standard resources are not custom ones; every other limit is taken over by name.
    if (name == "cpu" || name == "memory" || name == "storage" || name == "ephemeral-storage") {
      continue;
    }
    auto q = QuantityOf(&it.value());
    // Only whole amounts count: "2" is 2000 milli-units and gives 2, but "1500m" leaves a
    // remainder of 500 and gives 0. An unreadable amount gives 0 too. The name is kept either way,
    // unlike in GetCustomResources.
    const bool whole = q && q->MilliValue() % 1000 == 0;
    out[name] = whole ? q->Value() : 0;
  }
  return out;
}

std::map<std::string, std::int64_t> DeepCopyCustomResource(
    const std::map<std::string, std::int64_t>* m) {
  return m == nullptr ? std::map<std::string, std::int64_t>() : *m;
}

// A pod without a worker container gives null, which callers must check. Without a runtime
// container the worker container's resources are used instead. Missing cpu or memory limits count
// as 0.
cache::WorkerInstancePtr GenerateWorkerInstanceFromPod(const Object& pod) {
  const Object* worker = nullptr;
  const Object* runtime = nullptr;
  if (const Object* cs = Path(pod, {"spec", "containers"}); cs != nullptr && cs->is_array()) {
    for (const Object& c : *cs) {
      const std::string name = Text(c, {"name"});
      // No break after a match, so if a name occurred twice the last container would be used.
      if (name == "worker") worker = &c;
      if (name == "runtime") runtime = &c;
    }
  }
  const std::string podName = common::k8sclient::Name(pod);
  if (worker == nullptr) {
    GetLogger().Errorf("failed to find worker container in pod %s", podName);
    return nullptr;
  }
  if (runtime == nullptr) {
    GetLogger().Errorf("failed to find runtime container in pod %s", podName);
    runtime = worker;
  }
  static const Object kEmpty = Object::object();
  const Object* resources = Member(*runtime, "resources");
  if (resources == nullptr) resources = &kEmpty;
  auto cpu = QuantityOf(Path(*resources, {"limits", "cpu"}));
  auto mem = QuantityOf(Path(*resources, {"limits", "memory"}));
  auto w = std::make_shared<cache::WorkerInstance>();
  w->WorkerID = podName;
  w->IP = Text(pod, {"status", "podIP"});
  w->NodeIP = Text(pod, {"status", "hostIP"});
  // Pods sharing one address (one machine) name their load port in an annotation.
  const std::string loadPort = Text(pod, {"metadata", "annotations", kLoadPortAnnotation});
  w->Port = loadPort.empty() ? std::string(cache::kWorkerPodPort) : loadPort;
  w->DeployNode = Text(pod, {"spec", "nodeName"});
  w->Namespace = common::k8sclient::Namespace(pod);
  // CPU is held in thousandths of a core, so "2" gives 2000. Memory is held in whole MiB, rounded
  // down: "512Mi" gives 512 and "1G" (1000000000 bytes) gives 953.
  w->TotalCPU = cpu ? cpu->MilliValue() : 0;
  w->TotalMem = mem ? mem->Value() / kMiB : 0;
  // A new worker starts with everything free. The free and total custom resources are separate
  // maps, so using up one does not alter the other.
  w->FreeCPU = w->TotalCPU;
  w->FreeMem = w->TotalMem;
  w->TotalCustomResource = GetCustomResourceFromResourceRequirements(*resources);
  w->FreeCustomResource = GetCustomResourceFromResourceRequirements(*resources);
  return w;
}

// The amounts are copied without conversion, so the etcd record must already hold them in the
// units that the pod path produces. Namespace is not set here.
cache::WorkerInstancePtr GenerateWorkerInstanceFromEtcd(const std::string& workerID,
                                                        const common::types::InnerWorkerData& d) {
  auto w = std::make_shared<cache::WorkerInstance>();
  w->WorkerID = workerID;
  w->IP = d.IP;
  w->Port = d.Port;
  w->NodeIP = d.NodeIP;
  w->NodeID = d.NodeID;
  w->P2pPort = d.P2pPort;
  w->DeployNode = d.NodeName;
  w->TotalCPU = d.AllocatableCPU;
  w->TotalMem = d.AllocatableMemory;
  w->FreeCPU = d.AllocatableCPU;
  w->FreeMem = d.AllocatableMemory;
  w->TotalCustomResource =
      DeepCopyCustomResource(d.AllocatableCustomResource ? &*d.AllocatableCustomResource : nullptr);
  w->FreeCustomResource = w->TotalCustomResource;
  return w;
}

// With the zone az1, worker w1 and runtime r1 the result is "az1-#-w1-#-r1". The order matters:
// the two functions that take an ID apart pick the worker and runtime by position.
std::string GenerateInstanceID(std::string_view workerID, std::string_view runtimeID) {
  std::string id = common::utils::AzEnv();
  id.append(kInstanceIDSeparator).append(workerID).append(kInstanceIDSeparator).append(runtimeID);
  return id;
}

cache::FunctionInstancePtr GenerateFunctionInstance(const std::string& runtimeID,
                                                    const std::string& runtimePort,
                                                    const cache::WorkerInstance& worker,
                                                    const apis::faasfunction::ScaleUpRequest& req) {
  auto ins = std::make_shared<cache::FunctionInstance>();
  ins->InstanceID = GenerateInstanceID(worker.WorkerID, runtimeID);
  ins->WorkerID = worker.WorkerID;
  ins->IP = worker.IP;
  ins->NodeIP = worker.NodeIP;
  ins->DeployNode = worker.DeployNode;
  // Port is the same constant for every instance; the port that belongs to this runtime goes into
  // GrpcPort.
  ins->Port = std::string(cache::kInstancePort);
  ins->GrpcPort = runtimePort;
  ins->GroupID = req.GroupID;
  ins->StackID = req.StackID;
  ins->Reserved = req.Reserved;
  ins->Applier = req.Applier;
  ins->FuncSig = req.FuncSig;
  ins->ResourceSpec = req.ResourceSpec;
  ins->FuncMeta = req.FuncKey;
  // A request that names no owner is attributed to the worker's node.
  ins->OwnerIP = req.OwnerIP.empty() ? worker.NodeIP : req.OwnerIP;
  return ins;
}

std::string GetPodNameFromInstanceID(std::string_view instanceID) {
  const auto parts = SplitInstanceID(instanceID);
  // Exactly three parts are required. A name that itself contained "-#-" would add a part, and the
  // result would be empty instead of a wrong name.
  return parts.size() == 3 ? std::string(parts[1]) : std::string();
}

std::string GetRuntimeIDFromInstanceID(std::string_view instanceID) {
  const auto parts = SplitInstanceID(instanceID);
  return parts.size() == 3 ? std::string(parts[2]) : std::string();
}

// The flag is true only if all five labels are present. One missing label does not stop the others
// from being read, so with false the key may be partly filled and should not be used as a complete
// one.
std::pair<cache::FunctionKey, bool> GetFuncMetaFromLabel(const Object& pod) {
  cache::FunctionKey k;
  bool found = true;
  auto take = [&](std::string_view label, std::string& out) {
    auto v = LabelOf(pod, label);
    if (v) {
      out = std::move(*v);
    } else {
      found = false;
    }
  };
  take("businessID", k.BusinessID);
  take("tenantID", k.TenantID);
  take("serviceID", k.ServiceID);
  take("functionName", k.FuncName);
  take("functionVersion", k.FuncVersion);
  return {std::move(k), found};
}

}  // namespace taskweave::worker_manager::utils
