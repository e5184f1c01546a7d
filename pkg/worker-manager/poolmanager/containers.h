// The containers of a pool's worker pod as JSON trees of the cluster's API: the init container,
// the "runtime" and "worker" containers (or the single "worker" container of a non-isolated
// pool), with their images, arguments, ports, environments (literal values and downward-API
// references, in fixed orders), resources, probes on "/healthz":8081, preStop hook and
// capabilities. The mounts come from volumes.h. The builders only read their inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/poolmanager/pool.h"
#include "pkg/worker-manager/poolmanager/volumes.h"

namespace taskweave::worker_manager::poolmanager {

struct ContainerSettings {
  config::PoolMgrConfig poolMgr;
  VolumeSettings volumes;
  common::jsoncodec::Int functionCapability = 0;  // published
  // The k8sCidr section, read afresh for every init container; an error leaves the CIDRs empty.
  std::function<Result<config::K8sCidr>()> k8sCidr;
  // The worker manager's environment (FUNC_BRANCH, DATASYSTEM_CAPABILITY); unset reads as "".
  std::function<std::string(const char*)> getenv;

  static ContainerSettings FromProcess(const config::PoolMgrConfig& poolMgr);
};

// Worker memory limit in MiB: (limit / 500) * 100, within 200..900.
std::int64_t WorkerMemoryLimit(std::int64_t limitMemory);
std::vector<std::string> SanitizeCaps(const std::vector<std::string>& names);

Object GetInitEnv(const ContainerSettings& s);
Object GetWorkerEnv(const ContainerSettings& s, const std::string& runtimeName,
                    std::int64_t limitCPU, std::int64_t limitMemory, bool authEnable);
Object GetRuntimeEnv(const ContainerSettings& s, const std::string& runtimeName,
                     std::int64_t limitCPU, std::int64_t limitMemory);
// {"limits": ..., "requests": ...}; requests always ask for 500 MiB of ephemeral storage.
Object GetResources(std::int64_t limitCPU, std::int64_t requestCPU, std::int64_t limitMemory,
                    std::int64_t requestMemory, std::int64_t limitEphemeral,
                    const std::map<std::string, std::int64_t>& customResources);
Object GetHandler(bool https);

Object DescribeInitContainer(const ContainerSettings& s);
Object GenerateWorkerSecurityContext(const ContainerSettings& s, const Pool& pool);
Object GenerateRuntimeSecurityContext(const ContainerSettings& s, const Pool& pool);
// [runtime, worker]; the runtime mounts read the host volume registry.
Object DescribeContainers(const ContainerSettings& s, const Pool& pool,
                          const HostVolumeRegistry& registry = HostVolumeRegistry::Default());
// [worker].
Object DescribeNonIsolatedContainers(const ContainerSettings& s, const Pool& pool);

}  // namespace taskweave::worker_manager::poolmanager
