// Readers of Kubernetes nodes and pods (JSON trees of the API) and the builders of the worker
// manager's records from them: the worker of a worker pod, the worker of a worker-agent record,
// the instance after a successful load, and the parsers of instance IDs and pod labels. None of
// them fails with an error; they keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/k8sclient/meta.h"
#include "pkg/common/types/registrations.h"
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"
#include "pkg/worker-manager/cache/records.h"

namespace taskweave::worker_manager::utils {

using common::k8sclient::Object;

// Extended resource names of accelerator cards, in the order GetCustomResources reads them:
// "nvidia.com/gpu", "amd.com/gpu" and the deployment's own accelerator name (empty: none).
void SetAcceleratorResourceName(std::string name);

std::string GetNodeIPAddress(const Object& node);
std::map<std::string, std::int64_t> GetCustomResources(const Object& node);
bool IsNodeReady(const Object& node);
// The first condition of that type in a pod's status, or null (also without a status).
const Object* GetPodCondition(const Object* status, std::string_view type);
bool IsPodReady(const Object& pod);
// The pod carries the label "isPoolPod" (whatever its value).
bool IsWorkerPod(const Object& pod);
// That label is "true".
bool IsPoolPod(const Object& pod);

// The annotation in which a pod names the port of its load route when pods share one address
// (one machine); without it the port is "8081".
inline constexpr std::string_view kLoadPortAnnotation = "taskweave.io/load-port";

// The worker of a pod from its "runtime" container's limits (its "worker" container's when
// there is no runtime container); null without a "worker" container.
cache::WorkerInstancePtr GenerateWorkerInstanceFromPod(const Object& pod);
cache::WorkerInstancePtr GenerateWorkerInstanceFromEtcd(const std::string& workerID,
                                                        const common::types::InnerWorkerData& d);
// AzEnv() "-#-" worker ID "-#-" runtime ID.
std::string GenerateInstanceID(std::string_view workerID, std::string_view runtimeID);
cache::FunctionInstancePtr GenerateFunctionInstance(const std::string& runtimeID,
                                                    const std::string& runtimePort,
                                                    const cache::WorkerInstance& worker,
                                                    const apis::faasfunction::ScaleUpRequest& req);
// Limits other than cpu, memory, storage and ephemeral-storage, as exact integers (0 when not
// whole). resources is a container's "resources" object.
std::map<std::string, std::int64_t> GetCustomResourceFromResourceRequirements(
    const Object& resources);
std::map<std::string, std::int64_t> DeepCopyCustomResource(
    const std::map<std::string, std::int64_t>* m);

// The middle and last parts of an instance ID split at "-#-"; "" unless it has three parts.
std::string GetPodNameFromInstanceID(std::string_view instanceID);
std::string GetRuntimeIDFromInstanceID(std::string_view instanceID);

// The function key of a pod's five function labels; found only when all five exist.
std::pair<cache::FunctionKey, bool> GetFuncMetaFromLabel(const Object& pod);

}  // namespace taskweave::worker_manager::utils
