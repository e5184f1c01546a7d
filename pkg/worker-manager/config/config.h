// The worker manager's configuration file (FaasConfig) and the values its loader publishes for
// the components that do not hold the record.
//
// GetConfig reads the file afresh on every call, checks and normalises it and, on success,
// publishes its values as one immutable snapshot: the shared pointer to it is swapped whole
// under a short lock (libstdc++'s atomic shared_ptr is not understood by ThreadSanitizer), so a
// reader sees the whole old set or the whole new one. ConfigStore is that state; tests build their
// own, the free functions use the process-wide one. Every call is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/etcd3/config.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/scheduler/config/config.h"

namespace taskweave::worker_manager::config {

inline constexpr std::string_view kTwJsonPackage = "config";
inline constexpr std::string_view kDefaultConfigPath = "/home/zd/config/worker-manager.conf";
inline constexpr std::string_view kDefaultMetricsPort = "9099";
inline constexpr std::string_view kDefaultMetricsPath = "/metrics";
inline constexpr std::string_view kKubernetesResourceManagement = "kubernetes";

using Int = common::jsoncodec::Int;

struct MetricsConfig {
  std::string MetricsPort;
  std::string MetricsPath;
};
TW_JSON_RECORD(MetricsConfig, Field("metricport", &MetricsConfig::MetricsPort),
               Field("metricpath", &MetricsConfig::MetricsPath))

struct EtcdClusterConfig {
  Int ElectionTTL = 0;
  bool ForwardRequest = false;
};
TW_JSON_RECORD(EtcdClusterConfig, Field("electionttl", &EtcdClusterConfig::ElectionTTL),
               Field("forwardrequest", &EtcdClusterConfig::ForwardRequest))

// The system-function bootstrap's settings. The admin account's five values are sealed under
// the configuration work key; there are no built-in ones.
struct FunctionBootstraspConfig {
  std::string AdminHost;
  std::string CaPath;
  std::string FrontendHost;
  std::string AccessName;  // the app id of the request signature
  std::string AccessKey;   // the signature key
  std::string Username;    // the admin login; empty: requests are vouched for by the signature
  std::string Password;
  std::string LoginKey;  // the key the login's password is sealed with (64 hex digits)
  // The system-function configuration file; empty: the installation's path.
  std::string SystemFunctionConfigPath;
};
TW_JSON_RECORD(FunctionBootstraspConfig, Field("adminHost", &FunctionBootstraspConfig::AdminHost),
               Field("caPath", &FunctionBootstraspConfig::CaPath),
               Field("frontendHost", &FunctionBootstraspConfig::FrontendHost),
               Field("accessName", &FunctionBootstraspConfig::AccessName, kOmitEmpty),
               Field("accessKey", &FunctionBootstraspConfig::AccessKey, kOmitEmpty),
               Field("username", &FunctionBootstraspConfig::Username, kOmitEmpty),
               Field("password", &FunctionBootstraspConfig::Password, kOmitEmpty),
               Field("loginKey", &FunctionBootstraspConfig::LoginKey, kOmitEmpty),
               Field("systemFunctionConfigPath",
                     &FunctionBootstraspConfig::SystemFunctionConfigPath, kOmitEmpty))

struct K8sCidr {
  std::string SvcCidr;
  std::string PodCidr;
  std::string HostCidr;
};
TW_JSON_RECORD(K8sCidr, Field("svcCidr", &K8sCidr::SvcCidr), Field("podCidr", &K8sCidr::PodCidr),
               Field("hostCidr", &K8sCidr::HostCidr))

struct DynamicConfig {
  std::string WorkerImage;
  Int ResourcePercent = 0;
};
TW_JSON_RECORD(DynamicConfig, Field("workerImage", &DynamicConfig::WorkerImage),
               Field("resourcePercent", &DynamicConfig::ResourcePercent))

struct RuntimeConfig {
  std::string Language;
  std::string DeployImage;
  std::string WorkerImage;
};
TW_JSON_RECORD(RuntimeConfig, Field("language", &RuntimeConfig::Language),
               Field("deployImage", &RuntimeConfig::DeployImage),
               Field("workerImage", &RuntimeConfig::WorkerImage))

struct NodeAffinity {
  std::string NodeAffinityKey;
  std::string NodeAffinityValue;
};
TW_JSON_RECORD(NodeAffinity, Field("nodeAffinityKey", &NodeAffinity::NodeAffinityKey),
               Field("nodeAffinityValue", &NodeAffinity::NodeAffinityValue))

// A pod's extra /etc/hosts entry.
struct HostAlias {
  std::string IP;
  std::optional<std::vector<std::string>> Hostnames;
};
TW_JSON_RECORD(HostAlias, Field("ip", &HostAlias::IP, kOmitEmpty),
               Field("hostnames", &HostAlias::Hostnames, kOmitEmpty))

// One pool of pre-started worker pods; CPU in millicores, memory in MiB.
struct PoolConfig {
  std::string Name;
  std::string RunTimeName;
  Int LimitCPU = 0;
  Int LimitMemory = 0;
  Int RequestCPU = 0;
  Int RequestMemory = 0;
  Int EphemeralStorage = 0;
  std::int32_t LivenessProbePeriodSeconds = 0;
  std::int32_t LivenessProbeFailureThreshold = 0;
  std::int32_t PoolSize = 0;
  std::map<std::string, Int> CustomResources;
  std::map<std::string, std::string> Annotations;
  std::map<std::string, std::string> Label;
  bool NonIsolated = false;
  bool RuntimeManager = false;
};
TW_JSON_RECORD(PoolConfig, Field("name", &PoolConfig::Name),
               Field("runtimename", &PoolConfig::RunTimeName),
               Field("limitcpu", &PoolConfig::LimitCPU),
               Field("limitmem", &PoolConfig::LimitMemory),
               Field("requestcpu", &PoolConfig::RequestCPU),
               Field("requestmem", &PoolConfig::RequestMemory),
               Field("ephemeralStorage", &PoolConfig::EphemeralStorage),
               Field("livenessProbePeriodSeconds", &PoolConfig::LivenessProbePeriodSeconds),
               Field("livenessProbeFailureThreshold", &PoolConfig::LivenessProbeFailureThreshold),
               Field("poolsize", &PoolConfig::PoolSize),
               Field("customResources", &PoolConfig::CustomResources),
               Field("annotations", &PoolConfig::Annotations), Field("label", &PoolConfig::Label),
               Field("nonIsolated", &PoolConfig::NonIsolated),
               Field("runtimeManager", &PoolConfig::RuntimeManager))

struct PoolList {
  std::optional<config::NodeAffinity> NodeAffinity;
  std::int32_t PodGcTime = 0;
  std::vector<HostAlias> HostAliases;
  std::vector<PoolConfig> Pool;
};
TW_JSON_RECORD(PoolList, Field("nodeAffinity", &PoolList::NodeAffinity),
               Field("podgctime", &PoolList::PodGcTime),
               Field("hostaliaseshostname", &PoolList::HostAliases), Field("pool", &PoolList::Pool))

struct GcConfig {
  Int TerminationGracePeriodSeconds = 0;
};
TW_JSON_RECORD(GcConfig,
               Field("terminationGracePeriodSeconds", &GcConfig::TerminationGracePeriodSeconds))

struct CustomResourceMountPath {
  std::string Name;
  std::string ContainerPath;
  std::string HostPath;
};
TW_JSON_RECORD(CustomResourceMountPath, Field("name", &CustomResourceMountPath::Name),
               Field("containerPath", &CustomResourceMountPath::ContainerPath),
               Field("hostPath", &CustomResourceMountPath::HostPath))

struct LogHostPath {
  std::string UserLog;
  std::string ServiceLog;
};
TW_JSON_RECORD(LogHostPath, Field("userLog", &LogHostPath::UserLog),
               Field("serviceLog", &LogHostPath::ServiceLog))

struct UserStorageConfig {
  bool UserStorageEnable = false;
  std::string UserStoragePvcName;
  std::string UserStoragePvcMountPath;
};
TW_JSON_RECORD(UserStorageConfig, Field("userStorageEnable", &UserStorageConfig::UserStorageEnable),
               Field("userStoragePvcName", &UserStorageConfig::UserStoragePvcName),
               Field("userStoragePvcMountPath", &UserStorageConfig::UserStoragePvcMountPath))

struct VolumeConfig {
  std::string LogMountPath;
  std::string UserLogMountPath;
  std::string RuntimeLogMountPath;
  std::string RuntimeMgrLogPath;
  std::string UserOutputMountPath;
  config::LogHostPath LogHostPath;
  std::string PackageHostPath;
  std::map<std::string, std::string> UserHostPathMap;
  std::vector<CustomResourceMountPath> CustomResourceMountPaths;
  config::UserStorageConfig UserStorageConfig;
};
TW_JSON_RECORD(VolumeConfig, Field("logMountPath", &VolumeConfig::LogMountPath),
               Field("userLogMountPath", &VolumeConfig::UserLogMountPath),
               Field("runtimeLogMountPath", &VolumeConfig::RuntimeLogMountPath),
               Field("runtimeMgrLogPath", &VolumeConfig::RuntimeMgrLogPath),
               Field("userOutputLogMountPath", &VolumeConfig::UserOutputMountPath),
               Field("logHostPath", &VolumeConfig::LogHostPath),
               Field("packageHostPath", &VolumeConfig::PackageHostPath),
               Field("userHostVolumeMap", &VolumeConfig::UserHostPathMap),
               Field("customResourceMountPaths", &VolumeConfig::CustomResourceMountPaths),
               Field("userStorageConfig", &VolumeConfig::UserStorageConfig))

struct DataSystemAuth {
  bool Enable = false;
  std::string Secret;
  std::string MountPath;
};
TW_JSON_RECORD(DataSystemAuth, Field("enable", &DataSystemAuth::Enable),
               Field("secret", &DataSystemAuth::Secret),
               Field("mountPath", &DataSystemAuth::MountPath))

struct CustomCAConfig {
  bool CustomCAEnable = false;
  std::string CAFilePath;
  config::DataSystemAuth DataSystemAuth;
  bool StrixTLSEnable = false;
  bool RuntimeAuth = false;
  std::string RuntimeSecret;
  std::string RuntimeMountPath;
};
TW_JSON_RECORD(CustomCAConfig, Field("customCAEnable", &CustomCAConfig::CustomCAEnable),
               Field("caFilePath", &CustomCAConfig::CAFilePath),
               Field("dataSystemAuth", &CustomCAConfig::DataSystemAuth),
               Field("strixTLSEnable", &CustomCAConfig::StrixTLSEnable),
               Field("runtimeAuth", &CustomCAConfig::RuntimeAuth),
               Field("runtimeSecret", &CustomCAConfig::RuntimeSecret),
               Field("runtimeMountPath", &CustomCAConfig::RuntimeMountPath))

// Linux capability names added to and dropped from a container.
struct ContainerCapabilities {
  std::vector<std::string> Add;
  std::vector<std::string> Drop;
};
TW_JSON_RECORD(ContainerCapabilities, Field("add", &ContainerCapabilities::Add),
               Field("drop", &ContainerCapabilities::Drop))

struct PoolMgrConfig {
  bool EnableLocalCache = false;
  DynamicConfig Dynamic;
  bool EnableMinio = false;
  std::map<std::string, RuntimeConfig> RuntimeConfigs;
  config::PoolList PoolList;
  config::GcConfig GcConfig;
  config::VolumeConfig VolumeConfig;
  config::CustomCAConfig CustomCAConfig;
  bool IsSharedContainer = false;
  ContainerCapabilities WorkerCaps;
  ContainerCapabilities RuntimeCaps;
  bool WorkerAuthEnable = false;
  Int WaitPodTimeout = 0;
};
TW_JSON_RECORD(PoolMgrConfig, Field("enableLocalCache", &PoolMgrConfig::EnableLocalCache),
               Field("dynamic", &PoolMgrConfig::Dynamic),
               Field("enableMinio", &PoolMgrConfig::EnableMinio),
               Field("runtimeConfigs", &PoolMgrConfig::RuntimeConfigs),
               Field("poolList", &PoolMgrConfig::PoolList),
               Field("gcConfig", &PoolMgrConfig::GcConfig),
               Field("volumeConfig", &PoolMgrConfig::VolumeConfig),
               Field("customCAConfig", &PoolMgrConfig::CustomCAConfig),
               Field("isShareContainer", &PoolMgrConfig::IsSharedContainer),
               Field("workerCaps", &PoolMgrConfig::WorkerCaps),
               Field("runtimeCaps", &PoolMgrConfig::RuntimeCaps),
               Field("workerAuthEnable", &PoolMgrConfig::WorkerAuthEnable),
               Field("waitPodTimeout", &PoolMgrConfig::WaitPodTimeout))

struct FaasConfig {
  std::optional<config::MetricsConfig> MetricsConfig;
  std::optional<common::tls::InternalHTTPSConfig> HTTPSConfig;
  common::tls::MutualTLSConfig MutualTLSConfig;
  common::etcd3::EtcdConfig Etcd;
  scheduler::config::Config GlobalScheduler;
  EtcdClusterConfig EtcdCluster;
  config::PoolMgrConfig PoolMgrConfig;
  std::string NameSpace;
  FunctionBootstraspConfig FunctionBootstrasp;
  Int FunctionCapability = 0;
  bool FunctionbootstrapEnable = false;
  std::string FunctionNameSeparator;
  Int KubeCfgTimeout = 0;
  Int PodGeneralizeTimeout = 0;
  Int IdleWorkerTimeout = 0;
  Int Timeout = 0;
  std::string DeployDir;
  std::string ResourceManagementType;
  std::map<std::string, std::string> CustomAnnotation;
  config::K8sCidr K8sCidr;

  // The record as compact JSON with the etcd password and every secret masked; "" when it
  // cannot be encoded.
  std::string String() const;
};
TW_JSON_RECORD(FaasConfig, Field("metricsConfig", &FaasConfig::MetricsConfig),
               Field("httpsConfig", &FaasConfig::HTTPSConfig),
               Field("mutualTLSConfig", &FaasConfig::MutualTLSConfig),
               Field("etcd", &FaasConfig::Etcd),
               Field("globalScheduler", &FaasConfig::GlobalScheduler),
               Field("etcdcluster", &FaasConfig::EtcdCluster),
               Field("poolMgrConfig", &FaasConfig::PoolMgrConfig),
               Field("namespace", &FaasConfig::NameSpace),
               Field("functionBootstrasp", &FaasConfig::FunctionBootstrasp),
               Field("functionCapability", &FaasConfig::FunctionCapability),
               Field("functionbootstrapEnable", &FaasConfig::FunctionbootstrapEnable),
               Field("functionNameSeparator", &FaasConfig::FunctionNameSeparator),
               Field("kubeCfgTimeout", &FaasConfig::KubeCfgTimeout),
               Field("podGeneralizeTimeout", &FaasConfig::PodGeneralizeTimeout),
               Field("idleWorkerTimeout", &FaasConfig::IdleWorkerTimeout),
               Field("timeout", &FaasConfig::Timeout), Field("deployDir", &FaasConfig::DeployDir),
               Field("resourceManagementType", &FaasConfig::ResourceManagementType),
               Field("customAnnotation", &FaasConfig::CustomAnnotation),
               Field("k8sCidr", &FaasConfig::K8sCidr))
TW_JSON_EXTERN(FaasConfig)

// What a successful load publishes; before the first load the defaults below.
struct Published {
  std::string NameSpace;
  std::string DeployDir;
  std::map<std::string, std::string> CustomAnnotation;
  std::optional<common::tls::InternalHTTPSConfig> HTTPSConfig;
  common::tls::MutualTLSConfig MutualTLSConfig;
  Int FunctionCapability = 0;
  Int KubeCfgTimeout = 0;
  std::string ResourceManagementType{kKubernetesResourceManagement};
  common::etcd3::EtcdConfig EtcdConfig;
};

// The rules of the record; "param check error: " and the violated rules on failure.
Status Validate(const FaasConfig& c);

// A shared pointer that is read and replaced whole from any thread.
template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<const T> v) : v_(std::move(v)) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void store(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    v_.swap(v);  // the old value is released after the lock, by v's destructor
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> v_;
};

class ConfigStore {
 public:
  explicit ConfigStore(std::string path = std::string(kDefaultConfigPath));

  void InitConfigPath(std::string path);
  std::string ConfigPath() const;

  // Reads, checks, normalises and, on success, publishes (see the top of this header).
  Result<FaasConfig> GetConfig();
  // The values of the last successful load (never null).
  std::shared_ptr<const Published> Values() const { return published_.load(); }

  // True when the published HTTPS section is on and the process's HTTPS set-up succeeds.
  bool EnableHTTPS() const;

  // The process-wide store.
  static ConfigStore& Default();

 private:
  SharedSlot<std::string> path_;
  SharedSlot<Published> published_;
};

// The process-wide store's calls.
void InitConfigPath(std::string path);
Result<FaasConfig> GetConfig();
std::shared_ptr<const Published> PublishedValues();
bool EnableHTTPS();

}  // namespace taskweave::worker_manager::config
