/*
 * Builds the volume list of a pool's pods and the mount lists of the init, worker and runtime
 * containers. A mount refers to its volume by name only, so names and the conditions that switch
 * them on must agree between DescribeVolumes and the mount functions; the cluster refuses a mount
 * without a volume. The user's host volumes have no fixed names: BuildMultiHostVolume numbers them
 * and stores their mount paths in a HostVolumeRegistry, which GetRuntimeVolumeMounts reads.
 * DescribeVolumes therefore has to run before the runtime mounts are built.
 */
#include "pkg/worker-manager/poolmanager/volumes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/common/logger/log.h"
#include "pkg/common/utils/gopath.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::worker_manager::poolmanager {

namespace {

using common::logger::GetLogger;
using nlohmann::json;

constexpr std::string_view kWorkerConfigMap = "worker-config";

// An empty directory that lives as long as the pod; containers that mount the same name share its
// files.
json EmptyDir(std::string_view name) { return {{"name", name}, {"emptyDir", json::object()}}; }

json HostPath(std::string_view name, std::string_view path) {
  return {{"name", name}, {"hostPath", {{"path", path}}}};
}

// Projects a single key of the config map as a file named path. The key must exist in the config
// map, or Kubernetes does not start the pod's containers.
json ConfigMapItem(std::string_view name, std::string_view key, std::string_view path) {
  return {{"name", name},
          {"configMap",
           {{"name", kWorkerConfigMap},
            {"items", json::array({{{"key", key}, {"path", path}}})},
            {"defaultMode", kSecretDefaultMode}}}};
}

json Secret(std::string_view name, std::string_view secretName) {
  return {{"name", name},
          {"secret", {{"secretName", secretName}, {"defaultMode", kSecretDefaultMode}}}};
}

json Mount(std::string_view name, std::string_view path, std::string_view subPath = {},
           bool readOnly = false) {
  json m = {{"name", name}, {"mountPath", path}};
  // With subPath one file is mounted and the rest of the directory stays visible, so config.yaml
  // and log.json from two volumes can both sit in /home/zd/config. Kubernetes does not refresh
  // such a file when the config map changes.
  if (!subPath.empty()) m["subPath"] = subPath;
  if (readOnly) m["readOnly"] = true;
  return m;
}

// Asked for both the volume and the runtime mount, so the two appear together. A pool without a
// type label, or with one other than custom or dynamic, gets neither.
bool UserStorageOn(const VolumeSettings& s, const std::map<std::string, std::string>& labels) {
  if (!s.volume.UserStorageConfig.UserStorageEnable) return false;
  auto it = labels.find("type");
  return it != labels.end() && (it->second == "custom" || it->second == "dynamic");
}

bool ModuleSecretOn(const VolumeSettings& s) {
  return s.mutualTLSEnable || s.etcdSSLEnable || s.customCA.StrixTLSEnable;
}

// Unicode white space of a code point (Go's unicode.IsSpace).
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

VolumeSettings VolumeSettings::FromProcess(const config::PoolMgrConfig& poolMgr) {
  const auto published = config::PublishedValues();
  VolumeSettings s;
  s.volume = poolMgr.VolumeConfig;
  s.customCA = poolMgr.CustomCAConfig;
  s.deployDir = published->DeployDir;
  s.mutualTLSEnable = published->MutualTLSConfig.TLSEnable;
  s.mutualTLSSecretName = published->MutualTLSConfig.SecretName;
  s.etcdSSLEnable = published->EtcdConfig.SslEnable;
  s.enableHTTPS = config::EnableHTTPS();
  s.dataSystem = common::utils::IsDataSystemEnable();
  return s;
}

void HostVolumeRegistry::Store(const std::string& name, const std::string& containerPath) {
  std::lock_guard lock(mu_);
  // Numbering starts again at 0 with each BuildMultiHostVolume call, so a later call replaces the
  // paths stored under the same names.
  entries_[name] = containerPath;
}

std::map<std::string, std::string> HostVolumeRegistry::All() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so a caller can loop over it while another thread stores.
  return entries_;
}

HostVolumeRegistry& HostVolumeRegistry::Default() {
  // Created on first use, which C++ makes thread-safe, and never deleted, so it stays usable while
  // other static objects are destroyed at exit.
  static HostVolumeRegistry* r = new HostVolumeRegistry();
  return *r;
}

// Accepts an absolute path of 1 to 4096 bytes without white space. UTF-8 is decoded because single
// bytes mislead: U+00E0 is stored as C3 A0, and its second byte alone would read as the no-break
// space, whereas decoding gives (3 << 6) | 0x20 = 0xE0, which passes.
bool CheckPath(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path.front() != '/') return false;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto b = static_cast<unsigned char>(path[i]);
    char32_t c = b;
    std::size_t n = 1;
    if (b >= 0xC2 && b <= 0xDF && i + 1 < path.size()) {
      c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(path[i + 1]) & 0x3F);
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < path.size()) {
      // For the bytes E3 80 80 this gives 3 << 12 = 0x3000, the ideographic space, and the path is
      // refused.
      c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(path[i + 1]) & 0x3F) << 6) |
          (static_cast<unsigned char>(path[i + 2]) & 0x3F);
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      // Skipped without decoding: no code point that needs four bytes is white space. If i lands
      // past the end, the loop simply stops.
      n = 4;
    }
    if (IsSpace(c)) return false;
    i += n;
  }
  return true;
}

void BuildMultiHostVolume(const std::map<std::string, std::string>& userHostVolumeMap,
                          Object& volumes, HostVolumeRegistry& registry) {
  struct Kept {
    std::string node, host, mount;
  };
  std::vector<Kept> kept;
  for (const auto& [node, container] : userHostVolumeMap) {
    const std::string host = common::utils::CleanPath(node);
    // The prefix goes on before cleaning, so that .. parts in container are resolved and the
    // starts_with test below sees the final path.
    const std::string mount = common::utils::CleanPath(std::string(kUserHomePrefix) + container);
    if (!CheckPath(host)) {
      // A refused entry is logged and skipped; the others still become volumes.
      GetLogger().Errorf("invalid host path: %s", node);
      continue;
    }
    if (!CheckPath(mount)) {
      GetLogger().Errorf("invalid mount path: %s", container);
      continue;
    }
    // A container path that climbs out of the user's home would mount a node path anywhere in
    // the runtime's file system.
    if (!mount.starts_with(kUserHomePrefix)) {
      GetLogger().Warnf("mount path %s leaves %s, the host volume is left out", container,
                        kUserHomePrefix);
      continue;
    }
    kept.push_back({node, host, mount});
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.node < b.node; });
  // Numbers follow the kept entries in order of node path, so there are no gaps: if the second of
  // three is refused, the others get 0 and 1. The same map gives the same names each time.
  for (std::size_t j = 0; j < kept.size(); ++j) {
    const std::string name = std::string(kUserHostVolumePrefix) + std::to_string(j);
    volumes.push_back(HostPath(name, kept[j].host));
    registry.Store(name, kept[j].mount);
  }
}

Object DescribeSecretVolumes(const VolumeSettings& s) {
  json v = json::array();
  v.push_back(ConfigMapItem("apple", "a.txt", "a.txt"));
  v.push_back(ConfigMapItem("boy", "b.txt", "b.txt"));
  v.push_back(ConfigMapItem("cat", "c.txt", "c.txt"));
  v.push_back(ConfigMapItem("dog", "d.txt", "d.txt"));
  v.push_back(ConfigMapItem("wdo", "wdo.json", "wdo.json"));
  v.push_back(Secret("temp-worker-key", "worker-key"));
  if (s.customCA.CustomCAEnable) v.push_back(Secret("ca", "ca-secret"));
  if (s.enableHTTPS) v.push_back(Secret("https", "https-certs"));
  // The secret's name is taken from mutualTLSSecretName, whichever of the three switches is on.
  if (ModuleSecretOn(s)) v.push_back(Secret("module-secret", s.mutualTLSSecretName));
  if (s.customCA.DataSystemAuth.Enable) {
    // The secret's name doubles as the volume name; GetWorkerVolumeMounts mounts it under the same
    // string.
    v.push_back(Secret(s.customCA.DataSystemAuth.Secret, s.customCA.DataSystemAuth.Secret));
  }
  if (s.customCA.RuntimeAuth) v.push_back(Secret("runtime-secret", s.customCA.RuntimeSecret));
  return v;
}

Object DescribeVolumes(const VolumeSettings& s, const std::map<std::string, std::string>& labels,
                       HostVolumeRegistry& registry) {
  json v = json::array();
  for (const char* name :
       {"function-data", "user-data", "user-datas", "worker-secret", "pod-config"}) {
    v.push_back(EmptyDir(name));
  }
  v.push_back(HostPath("time-zone", "/etc/localtime"));
  v.push_back(ConfigMapItem("worker-config", "key-worker", "config.yaml"));
  v.push_back(ConfigMapItem("log-config", "log.json", "log.json"));
  v.push_back(ConfigMapItem("java-runtime-log-config", "log4j2.xml", "log4j2.xml"));
  v.push_back(ConfigMapItem("python-runtime-log-config", "python-runtime-log.json",
                            "python-runtime-log.json"));
  v.push_back(ConfigMapItem("nodejs-runtime-log-config", "nodejs-runtime-log.json",
                            "nodejs-runtime-log.json"));
  v.push_back(ConfigMapItem("runtime", "runtime.json", "runtime.json"));
  v.push_back(ConfigMapItem("init-config", "init.conf", "init.conf"));
  v.push_back(ConfigMapItem("runtime-manager-config", "runtime-manager-config.json",
                            "runtime-manager-config.json"));
  // The key runtime-manager-log.json becomes log.json inside the volume, which is why its mount
  // asks for subPath log.json.
  v.push_back(ConfigMapItem("runtime-manager-log-config", "runtime-manager-log.json", "log.json"));
  BuildMultiHostVolume(s.volume.UserHostPathMap, v, registry);
  if (!s.volume.PackageHostPath.empty()) {
    v.push_back(HostPath("host-package-path", s.volume.PackageHostPath));
  }
  if (UserStorageOn(s, labels)) {
    v.push_back({{"name", "user-storage"},
                 {"persistentVolumeClaim",
                  {{"claimName", s.volume.UserStorageConfig.UserStoragePvcName}}}});
  }
  for (const char* name : {"varlog", "runtimelog", "useroutputlog"}) v.push_back(EmptyDir(name));
  for (auto& sv : DescribeSecretVolumes(s)) v.push_back(std::move(sv));
  if (s.dataSystem) {
    // The runtime container mounts both directories at the same paths they have on the node.
    v.push_back(HostPath("datasystem-socket", "/home/uds"));
    v.push_back(HostPath("datasystem-shm", "/dev/shm"));
  }
  return v;
}

Object GetInitSecretVolumeMounts(const VolumeSettings& s) {
  json m = json::array();
  m.push_back(Mount("apple", "/home/zd/resource/rdo/v1/apple"));
  m.push_back(Mount("boy", "/home/zd/resource/rdo/v1/boy"));
  m.push_back(Mount("cat", "/home/zd/resource/rdo/v1/cat"));
  m.push_back(Mount("dog", "/home/zd/resource/rdo/v1/dog"));
  m.push_back(Mount("wdo", "/home/zd/resource/wdo"));
  if (s.enableHTTPS) m.push_back(Mount("https", "/home/zd/resource/https"));
  return m;
}

Object GetInitVolumeMounts(const VolumeSettings& s) {
  json m = json::array();
  m.push_back(Mount("init-config", "/home/zd/config/init.conf", "init.conf"));
  m.push_back(Mount("temp-worker-key", "/home/zd/resource"));
  // The worker mounts this same emptyDir at /home/zd/resource, so files the init container leaves
  // here appear there under the other path.
  m.push_back(Mount("worker-secret", "/home/zd/temp-resource"));
  for (auto& k : GetInitSecretVolumeMounts(s)) m.push_back(std::move(k));
  return m;
}

namespace {

// The read-only configuration files both the worker and the runtime read.
void RuntimeConfigMounts(json& m) {
  m.push_back(Mount("nodejs-runtime-log-config", "/home/zduser/config/nodejs-runtime-log.json",
                    "nodejs-runtime-log.json", true));
  m.push_back(Mount("python-runtime-log-config", "/home/zduser/config/python-runtime-log.json",
                    "python-runtime-log.json", true));
  m.push_back(
      Mount("java-runtime-log-config", "/home/zduser/config/log4j2.xml", "log4j2.xml", true));
  m.push_back(Mount("runtime", "/home/zd/config/runtime.json", "runtime.json", true));
}

}  // namespace

Object GetWorkerVolumeMounts(const VolumeSettings& s) {
  json m = json::array();
  m.push_back(Mount("function-data", s.deployDir));
  m.push_back(Mount("worker-config", "/home/zd/config/config.yaml", "config.yaml"));
  m.push_back(Mount("worker-secret", "/home/zd/resource"));
  m.push_back(Mount("pod-config", "/home/zd/restart/"));
  m.push_back(Mount("log-config", "/home/zd/config/log.json", "log.json"));
  m.push_back(Mount("user-data", "/data/"));
  m.push_back(Mount("time-zone", "/etc/localtime"));
  RuntimeConfigMounts(m);
  m.push_back(Mount("runtime-manager-config", "/home/zd/config/runtime-manager-config.json",
                    "runtime-manager-config.json", true));
  // This path comes from the settings and must not be empty, as the cluster refuses a mount
  // without a mountPath.
  m.push_back(Mount("varlog", s.volume.LogMountPath));
  if (!s.volume.PackageHostPath.empty()) m.push_back(Mount("host-package-path", "/home/zd/pkg"));
  // The conditions from here on mirror those in DescribeSecretVolumes; a mount added here without
  // its volume there would make the cluster refuse the Deployment.
  if (s.customCA.CustomCAEnable) m.push_back(Mount("ca", s.customCA.CAFilePath));
  if (ModuleSecretOn(s)) m.push_back(Mount("module-secret", "/home/zd/module"));
  if (s.customCA.DataSystemAuth.Enable) {
    m.push_back(Mount(s.customCA.DataSystemAuth.Secret, s.customCA.DataSystemAuth.MountPath));
  }
  if (s.customCA.RuntimeAuth) m.push_back(Mount("runtime-secret", s.customCA.RuntimeMountPath));
  return m;
}

Object GetRuntimeVolumeMounts(const VolumeSettings& s,
                              const std::map<std::string, std::string>& labels,
                              const HostVolumeRegistry& registry) {
  json m = json::array();
  m.push_back(Mount("function-data", s.deployDir));
  m.push_back(Mount("user-data", "/data/"));
  m.push_back(Mount("user-datas", "/tmp/"));
  m.push_back(Mount("time-zone", "/etc/localtime"));
  RuntimeConfigMounts(m);
  // The runtime volume is mounted twice, as RuntimeConfigMounts has already placed it at
  // /home/zd/config/runtime.json; within one container only the mount paths have to differ.
  m.push_back(Mount("runtime", "/home/zduser/config/runtime.json", "runtime.json", true));
  m.push_back(Mount("runtime-manager-config", "/home/zd/config/runtime-manager-config.json",
                    "runtime-manager-config.json", true));
  m.push_back(Mount("runtime-manager-log-config", "/home/zd/config/log.json", "log.json", true));
  // In increasing order of volume name.
  for (const auto& [name, path] : registry.All()) m.push_back(Mount(name, path));
  // Narrower than ModuleSecretOn: StrixTLSEnable alone adds the volume and the worker's mount but
  // not this one. Whenever this condition holds, ModuleSecretOn holds too, so the volume is there.
  if (s.mutualTLSEnable || s.etcdSSLEnable)
    m.push_back(Mount("module-secret", "/home/zduser/module"));
  m.push_back(Mount("runtimelog", s.volume.RuntimeLogMountPath));
  m.push_back(Mount("useroutputlog", s.volume.UserOutputMountPath));
  if (s.dataSystem) {
    m.push_back(Mount("datasystem-socket", "/home/uds"));
    m.push_back(Mount("datasystem-shm", "/dev/shm"));
  }
  // labels must be the map given to DescribeVolumes, or the mount and its volume could disagree.
  if (UserStorageOn(s, labels)) {
    m.push_back(Mount("user-storage", s.volume.UserStorageConfig.UserStoragePvcMountPath));
  }
  return m;
}

}  // namespace taskweave::worker_manager::poolmanager
