/*
 * Builds the container part of a pool's pod spec as JSON: an init container, then either a runtime
 * and worker pair or one worker container that runs the language image itself. ContainerSettings
 * carries the process-wide inputs and Pool the sizes and language, and the builders combine them
 * without changing either. WorkerContainer holds what both worker forms share, and its callers add
 * image, resources and security context. CPU figures are in millicores and memory and storage
 * figures in MiB throughout.
 */
#include "pkg/worker-manager/poolmanager/containers.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::worker_manager::poolmanager {

namespace {

using common::logger::GetLogger;
using nlohmann::json;

// The storage request is the same for each container, whatever its limit. Kubernetes rejects a
// request above its limit, so storage limits have to be at least this large.
constexpr std::int64_t kEphemeralRequestMiB = 500;

// The JSON library turns a braced list of pairs that each start with a string into an object, so
// this gives one object with two keys, not a list of lists.
json Literal(std::string_view name, std::string_view value) {
  return {{"name", name}, {"value", value}};
}

// The value is filled in by Kubernetes from the pod's own fields when the container starts, for
// data such as the pod IP that is unknown here.
json Field(std::string_view name, std::string_view path) {
  return {{"name", name}, {"valueFrom", {{"fieldRef", {{"fieldPath", path}}}}}};
}

std::string Milli(std::int64_t v) { return std::to_string(v) + "m"; }
std::string Mi(std::int64_t v) { return std::to_string(v) + "Mi"; }

json Capabilities(const std::vector<std::string>& add, const std::vector<std::string>& drop) {
  return {{"capabilities", {{"add", add}, {"drop", drop}}}};
}

// Kubernetes runs this hook before it sends the termination signal, so the container keeps serving
// for about 6 more seconds. The image must contain a sleep command.
json PreStop() { return {{"preStop", {{"exec", {{"command", json::array({"sleep", "6"})}}}}}}; }

// An entry without a configuration gives an empty image name and no error here.
std::string Image(const ContainerSettings& s, const std::string& entry) {
  auto it = s.poolMgr.RuntimeConfigs.find(entry);
  return it == s.poolMgr.RuntimeConfigs.end() ? std::string() : it->second.WorkerImage;
}

// A lookup set in the settings replaces the process environment, so the variables can be supplied
// without touching it.
std::string Env(const ContainerSettings& s, const char* name) {
  return s.getenv ? s.getenv(name) : common::utils::GetEnv(name);
}

// The worker container of either form; resources and image are the caller's.
json WorkerContainer(const ContainerSettings& s, const Pool& pool) {
  // Both probes ask the same endpoint and differ only in timing, so they are made as copies of
  // this base.
  json probe = {{"httpGet", GetHandler(s.volumes.enableHTTPS)}};
  json readiness = probe;
  readiness["initialDelaySeconds"] = 3;
  readiness["periodSeconds"] = 1;
  json liveness = probe;
  liveness["initialDelaySeconds"] = 5;
  liveness["timeoutSeconds"] = 5;
  // Period and failure threshold come from the pool and together set how long an unresponsive
  // worker lives: a period of 10 and a threshold of 3 mean roughly 30 seconds before a restart.
  liveness["periodSeconds"] = pool.LivenessProbePeriodSeconds;
  liveness["failureThreshold"] = pool.LivenessProbeFailureThreshold;
  return {
      {"name", "worker"},
      {"args", json::array({"-config=/home/zd/config/config.yaml",
                            "-log-dir=" + s.poolMgr.VolumeConfig.LogMountPath})},
      {"ports", json::array({{{"name", "func"}, {"containerPort", 8080}, {"protocol", "TCP"}},
                             {{"name", "admin"}, {"containerPort", 8081}, {"protocol", "TCP"}}})},
      {"env",
       GetWorkerEnv(s, pool.Language, pool.LimitCPU, pool.LimitMemory, s.poolMgr.WorkerAuthEnable)},
      {"volumeMounts", GetWorkerVolumeMounts(s.volumes)},
      {"readinessProbe", readiness},
      {"livenessProbe", liveness},
      {"lifecycle", PreStop()}};
}

}  // namespace

// Takes a copy of the pool manager configuration and of the current function capability, so later
// changes to these do not reach settings already made.
ContainerSettings ContainerSettings::FromProcess(const config::PoolMgrConfig& poolMgr) {
  ContainerSettings s;
  s.poolMgr = poolMgr;
  s.volumes = VolumeSettings::FromProcess(poolMgr);
  s.functionCapability = config::PublishedValues()->FunctionCapability;
  // Only the lookup is stored. The ranges are read from the configuration each time the init
  // environment is built, and a failure is reported then.
  s.k8sCidr = []() -> Result<config::K8sCidr> {
    auto c = config::GetConfig();
    if (!c) return Fail(c.error());
    return c->K8sCidr;
  };
  return s;
}

// The division comes first and drops the remainder, so the result grows in steps of 100 per full
// 500 MiB: 1700 / 500 is 3, giving 300. Limits below 1500 end at the floor of 200, and 5000 gives
// 1000, which is cut to 900.
std::int64_t WorkerMemoryLimit(std::int64_t limitMemory) {
  return std::clamp<std::int64_t>(limitMemory / 500 * 100, 200, 900);
}

std::vector<std::string> SanitizeCaps(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string n : names) {
    // The cast to unsigned char is required: toupper is undefined for negative values, which a
    // plain char may hold.
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(std::move(n));
  }
  return out;
}

// Without a lookup, or when it fails, the default ranges are used; a failure is only logged, so
// the init container is still described.
Object GetInitEnv(const ContainerSettings& s) {
  config::K8sCidr cidr;
  if (s.k8sCidr) {
    if (auto c = s.k8sCidr(); c) {
      cidr = *c;
    } else {
      GetLogger().Warnf("can not get config %s", c.error().Text());
    }
  }
  return json::array({Field("HOST_IP", "status.hostIP"), Field("POD_IP", "status.podIP"),
                      Literal("ENABLE_LOCAL_CACHE", s.poolMgr.EnableLocalCache ? "true" : "false"),
                      Literal("ENABLE_MINIO", s.poolMgr.EnableMinio ? "true" : "false"),
                      Literal("SVC_CIDR", cidr.SvcCidr), Literal("POD_CIDR", cidr.PodCidr),
                      Literal("HOST_CIDR", cidr.HostCidr)});
}

Object GetWorkerEnv(const ContainerSettings& s, const std::string& runtimeName,
                    std::int64_t limitCPU, std::int64_t limitMemory, bool authEnable) {
  // MEMORY_LIMIT_BYTES converts MiB to bytes: 512 * 1048576 is 536870912. In the two-container
  // form it is the pool's limit, not the smaller one set on the worker container.
  json env = json::array({Literal("ResourcePath", "/home/zd/resource"),
                          Literal("PAAS_CRYPTO_PATH", "/home/zd/resource/cipher"),
                          Literal("SSL_ROOT", "/home/zd/resource/https"),
                          Literal("WORKER_KEY_PATH", "/home/zd/resource"),
                          Field("HOST_IP", "status.hostIP"), Field("NODE_ID", "spec.nodeName"),
                          Field("POD_IP", "status.podIP"), Field("PodName", "metadata.name"),
                          Field("POD_ID", "metadata.uid"),
                          Literal("INIT_AUTH_CHECK", authEnable ? "CHECK" : ""),
                          Literal("RUNTIME_TYPE", GetRuntimeType(runtimeName)),
                          Literal("MEMORY_LIMIT_BYTES", std::to_string(limitMemory * 1048576)),
                          Literal("CPU_LIMIT", std::to_string(limitCPU)),
                          Literal("FUNC_BRANCH", Env(s, "FUNC_BRANCH")),
                          Literal("DATASYSTEM_CAPABILITY", Env(s, "DATASYSTEM_CAPABILITY"))});
  if (s.functionCapability == 2) env.push_back(Literal("MULTI_RUNTIME_MODE", "true"));
  return env;
}

Object GetRuntimeEnv(const ContainerSettings& s, const std::string& runtimeName,
                     std::int64_t limitCPU, std::int64_t limitMemory) {
  json env = json::array(
      {Field("PodName", "metadata.name"), Literal("RUNTIME_LANGUAGE", runtimeName),
       Literal("DEPLOY_DIR", s.volumes.deployDir),
       Literal("PAAS_CRYPTO_PATH", "/home/zd/resource/cipher"), Field("POD_IP", "status.podIP"),
       Field("HOST_IP", "status.hostIP"), Literal("CPU_LIMIT", std::to_string(limitCPU))});
  // Exactly the sizes 128 and 256 switch this on; 192, for example, does not.
  if (limitMemory == 128 || limitMemory == 256) env.push_back(Literal("TRACE_DISABLE", "DISABLE"));
  return env;
}

// CPU gets the suffix "m" and memory and storage get "Mi", so a limit of 500 and 512 reads "500m"
// and "512Mi".
Object GetResources(std::int64_t limitCPU, std::int64_t requestCPU, std::int64_t limitMemory,
                    std::int64_t requestMemory, std::int64_t limitEphemeral,
                    const std::map<std::string, std::int64_t>& customResources) {
  json limits = {{"cpu", Milli(limitCPU)},
                 {"memory", Mi(limitMemory)},
                 {"ephemeral-storage", Mi(limitEphemeral)}};
  json requests = {{"cpu", Milli(requestCPU)},
                   {"memory", Mi(requestMemory)},
                   {"ephemeral-storage", Mi(kEphemeralRequestMiB)}};
  // Custom resources are plain counts with request equal to limit, as Kubernetes demands for
  // extended resources. They are written last, so a custom name equal to a built-in one would
  // replace it.
  for (const auto& [name, n] : customResources) {
    limits[name] = std::to_string(n);
    requests[name] = std::to_string(n);
  }
  return {{"limits", limits}, {"requests", requests}};
}

Object GetHandler(bool https) {
  // Port 8081 is the worker container's "admin" port; the two have to change together.
  json h = {{"path", "/healthz"},
            {"port", 8081},
            {"httpHeaders", json::array({{{"name", "X-Custom-Header"}, {"value", "Awesome"}}})}};
  // Without a scheme Kubernetes probes over plain HTTP, so an HTTPS endpoint needs it set.
  if (https) h["scheme"] = "HTTPS";
  return h;
}

// Returns a list with a single element, since a pod spec takes its init containers as an array.
// All capabilities are dropped, then the two network ones are added back.
Object DescribeInitContainer(const ContainerSettings& s) {
  return json::array({{{"name", "init"},
                       {"image", Image(s, "init")},
                       {"env", GetInitEnv(s)},
                       {"volumeMounts", GetInitVolumeMounts(s.volumes)},
                       {"securityContext", Capabilities({"NET_ADMIN", "NET_RAW"}, {"ALL"})}}});
}

// Under a runtime manager the configured capabilities are ignored and the worker keeps none;
// otherwise the configured names are used in upper case.
Object GenerateWorkerSecurityContext(const ContainerSettings& s, const Pool& pool) {
  if (pool.RuntimeManager) return Capabilities({}, {"ALL"});
  return Capabilities(SanitizeCaps(s.poolMgr.WorkerCaps.Add),
                      SanitizeCaps(s.poolMgr.WorkerCaps.Drop));
}

// Under a runtime manager the runtime drops everything except the rights to signal processes and
// to change user and group.
Object GenerateRuntimeSecurityContext(const ContainerSettings& s, const Pool& pool) {
  if (pool.RuntimeManager) return Capabilities({"KILL", "SETGID", "SETUID"}, {"ALL"});
  return Capabilities(SanitizeCaps(s.poolMgr.RuntimeCaps.Add),
                      SanitizeCaps(s.poolMgr.RuntimeCaps.Drop));
}

// The runtime comes first and the worker second. Both take the pool's CPU and storage limits, but
// only the runtime gets its memory limit in full, and only its mounts depend on the label and the
// registry.
Object DescribeContainers(const ContainerSettings& s, const Pool& pool,
                          const HostVolumeRegistry& registry) {
  json runtime = {
      {"name", "runtime"},
      {"image", Image(s, s.poolMgr.IsSharedContainer ? "fusion" : pool.Language)},
      {"env", GetRuntimeEnv(s, pool.Language, pool.LimitCPU, pool.LimitMemory)},
      {"resources", GetResources(pool.LimitCPU, pool.RequestCPU, pool.LimitMemory,
                                 pool.RequestMemory, pool.EphemeralStorage, pool.CustomResources)},
      {"volumeMounts", GetRuntimeVolumeMounts(s.volumes, pool.Label, registry)},
      {"lifecycle", PreStop()},
      {"securityContext", GenerateRuntimeSecurityContext(s, pool)}};
  json worker = WorkerContainer(s, pool);
  worker["image"] = Image(s, "worker");
  // The request of 100 MiB stays below the limit, which is never under 200. Custom resources are
  // left out so that the pod asks for them once, through the runtime.
  worker["resources"] = GetResources(pool.LimitCPU, 100, WorkerMemoryLimit(pool.LimitMemory), 100,
                                     pool.EphemeralStorage, {});
  worker["securityContext"] = GenerateWorkerSecurityContext(s, pool);
  if (!s.poolMgr.IsSharedContainer && pool.RuntimeManager) {
    worker["env"].push_back(Literal("MULTI_RUNTIME_MODE", "true"));
  }
  return json::array({std::move(runtime), std::move(worker)});
}

// Here a single container does both jobs: it is named worker but runs the language's image.
Object DescribeNonIsolatedContainers(const ContainerSettings& s, const Pool& pool) {
  json worker = WorkerContainer(s, pool);
  worker["image"] = Image(s, pool.Language);
  // With no separate runtime container, this one receives the pool's whole memory limit and its
  // custom resources, while its CPU and memory requests stay fixed at 100.
  worker["resources"] = GetResources(pool.LimitCPU, 100, pool.LimitMemory, 100,
                                     pool.EphemeralStorage, pool.CustomResources);
  worker["securityContext"] =
      Capabilities(SanitizeCaps(s.poolMgr.WorkerCaps.Add), SanitizeCaps(s.poolMgr.WorkerCaps.Drop));
  return json::array({std::move(worker)});
}

}  // namespace taskweave::worker_manager::poolmanager
