// The volumes of a pool's worker pod and the mounts of its init, worker and runtime containers,
// as JSON trees of the cluster's API, in the fixed orders the pods expect; and the user host
// volumes: node paths of the configuration turned into host-path volumes, with a registry that
// ties each volume's name to its container path for the runtime container's mounts.
//
// The builders take what they read as a VolumeSettings value (the pool manager's configuration
// copy and the process-wide switches), so several may run at once; the registry is the only
// shared state they write and is safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/common/k8sclient/meta.h"
#include "pkg/worker-manager/config/config.h"

namespace taskweave::worker_manager::poolmanager {

using common::k8sclient::Object;

// Default mode of every config-map and secret source: 0440.
inline constexpr int kSecretDefaultMode = 0440;
inline constexpr std::string_view kUserHostVolumePrefix = "user-host-volume-";
inline constexpr std::string_view kUserHomePrefix = "/home/zduser/";

struct VolumeSettings {
  config::VolumeConfig volume;
  config::CustomCAConfig customCA;
  std::string deployDir;            // the published deployment directory
  bool mutualTLSEnable = false;     // published mutualTLSConfig.tlsEnable
  std::string mutualTLSSecretName;  // published mutualTLSConfig.secretName
  bool etcdSSLEnable = false;       // published etcd.sslEnable
  bool enableHTTPS = false;         // EnableHTTPS()
  bool dataSystem = false;          // DATASYSTEM_CAPABILITY

  // The values of the pool manager's configuration and of the process.
  static VolumeSettings FromProcess(const config::PoolMgrConfig& poolMgr);
};

// User host volume name → container path; entries are replaced, never removed.
class HostVolumeRegistry {
 public:
  void Store(const std::string& name, const std::string& containerPath);
  std::map<std::string, std::string> All() const;
  static HostVolumeRegistry& Default();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// Not empty, at most 4096 bytes, absolute, and without any Unicode white space.
bool CheckPath(std::string_view path);

// The pod's volume list (a JSON array); writes the registry's user host volumes.
Object DescribeVolumes(const VolumeSettings& s, const std::map<std::string, std::string>& labels,
                       HostVolumeRegistry& registry = HostVolumeRegistry::Default());
Object DescribeSecretVolumes(const VolumeSettings& s);
// Appends the valid user host volumes to volumes (sorted by node path, numbered from 0).
void BuildMultiHostVolume(const std::map<std::string, std::string>& userHostVolumeMap,
                          Object& volumes, HostVolumeRegistry& registry);

Object GetInitVolumeMounts(const VolumeSettings& s);
Object GetInitSecretVolumeMounts(const VolumeSettings& s);
Object GetWorkerVolumeMounts(const VolumeSettings& s);
Object GetRuntimeVolumeMounts(const VolumeSettings& s,
                              const std::map<std::string, std::string>& labels,
                              const HostVolumeRegistry& registry = HostVolumeRegistry::Default());

}  // namespace taskweave::worker_manager::poolmanager
