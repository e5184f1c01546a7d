/*
 * Loads the worker manager's JSON configuration, checks it and publishes the part other components
 * need. GetConfig runs the stages in a fixed order: read and decode, compare pool limits with
 * requests, bring the timeout into range, validate, fill in metrics defaults, publish. A failure
 * at one of these stages returns before the store, so the values of the last good load stay in
 * place. The free functions at the end pass their calls on to one process-wide ConfigStore.
 */
#include "pkg/worker-manager/config/config.h"

#include "pkg/common/jsoncodec/instantiate.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metadata/rules.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/utils/file.h"

namespace taskweave::worker_manager::config {

// Goes with TW_JSON_EXTERN(FaasConfig) in the header; a program needs both halves for the JSON
// code of this type.
TW_JSON_DEFINE(FaasConfig)

namespace {

using common::logger::GetLogger;
using common::metadata::RuleChecker;

// GetConfig puts this in place of a zero or negative timeout and cuts larger ones to the maximum
// below.
constexpr Int kDefaultTimeout = 900;
constexpr Int kMaxTimeout = 8640000;
// The mask has a fixed length, so it does not show how long the hidden text is.
constexpr std::string_view kMask = "******";

// Demands at least one element and no empty one: {} and {"a", ""} both fail. The result is a
// single finding under the key, without the position of the empty element.
void RequiredTexts(RuleChecker& c, std::string_view key, const std::vector<std::string>& list) {
  bool ok = !list.empty();
  for (const auto& s : list) ok = ok && !s.empty();
  c.Required(key, ok);
}

// The same rule for a map, applied to its values; the keys are not looked at.
void RequiredValues(RuleChecker& c, std::string_view key,
                    const std::map<std::string, std::string>& map) {
  bool ok = !map.empty();
  for (const auto& [k, v] : map) ok = ok && !v.empty();
  c.Required(key, ok);
}

// The node affinity is optional, but once present it needs both its texts. Nested checkers carry
// the path of their section and must be merged back, or their findings are lost.
void CheckPoolList(RuleChecker& c, const PoolList& l) {
  if (l.NodeAffinity) {
    RuleChecker a = c.Nested("nodeAffinity");
    a.Required("nodeAffinityKey", !l.NodeAffinity->NodeAffinityKey.empty());
    a.Required("nodeAffinityValue", !l.NodeAffinity->NodeAffinityValue.empty());
    c.Merge(std::move(a));
  }
  c.Required("podgctime", l.PodGcTime != 0);
  bool aliases = !l.HostAliases.empty();
  // An alias counts as filled when it has an IP or when its host name list is present at all. One
  // unfilled alias, or no alias, fails the whole key.
  for (const auto& h : l.HostAliases) aliases = aliases && (!h.IP.empty() || h.Hostnames);
  c.Required("hostaliaseshostname", aliases);
  // The index becomes part of the reported name, such as pool[0]. An empty pool list passes, as
  // the loop then has nothing to check.
  for (std::size_t i = 0; i < l.Pool.size(); ++i) {
    const PoolConfig& p = l.Pool[i];
    RuleChecker pc = c.Nested("pool[" + std::to_string(i) + "]");
    pc.Required("name", !p.Name.empty());
    pc.Required("runtimename", !p.RunTimeName.empty());
    pc.Required("limitcpu", p.LimitCPU != 0);
    pc.Required("limitmem", p.LimitMemory != 0);
    pc.Required("requestcpu", p.RequestCPU != 0);
    pc.Required("requestmem", p.RequestMemory != 0);
    RequiredValues(pc, "annotations", p.Annotations);
    c.Merge(std::move(pc));
  }
}

void CheckVolumes(RuleChecker& c, const VolumeConfig& v) {
  c.Required("logMountPath", !v.LogMountPath.empty());
  c.Required("runtimeLogMountPath", !v.RuntimeLogMountPath.empty());
  // Every pool pod mounts "useroutputlog" at this path: without it the cluster refuses the pod.
  c.Required("userOutputLogMountPath", !v.UserOutputMountPath.empty());
  for (std::size_t i = 0; i < v.CustomResourceMountPaths.size(); ++i) {
    const auto& m = v.CustomResourceMountPaths[i];
    RuleChecker mc = c.Nested("customResourceMountPaths[" + std::to_string(i) + "]");
    mc.Required("name", !m.Name.empty());
    mc.Required("containerPath", !m.ContainerPath.empty());
    mc.Required("hostPath", !m.HostPath.empty());
    c.Merge(std::move(mc));
  }
  // These two texts are required whether or not UserStorageEnable is set.
  RuleChecker us = c.Nested("userStorageConfig");
  us.Required("userStoragePvcName", !v.UserStorageConfig.UserStoragePvcName.empty());
  us.Required("userStoragePvcMountPath", !v.UserStorageConfig.UserStoragePvcMountPath.empty());
  c.Merge(std::move(us));
}

void CheckPoolMgr(RuleChecker& c, const PoolMgrConfig& p) {
  RuleChecker d = c.Nested("dynamic");
  d.StringLength("workerImage", p.Dynamic.WorkerImage, 1, 255);
  d.Range("resourcePercent", p.Dynamic.ResourcePercent, 0, 100);
  c.Merge(std::move(d));
  // The map's key goes into the reported name, so that one bad runtime among several can be found.
  for (const auto& [name, rc] : p.RuntimeConfigs) {
    RuleChecker r = c.Nested("runtimeConfigs[" + name + "]");
    r.StringLength("language", rc.Language, 1, 63);
    r.StringLength("deployImage", rc.DeployImage, 1, 255);
    r.StringLength("workerImage", rc.WorkerImage, 1, 255);
    c.Merge(std::move(r));
  }
  RuleChecker pl = c.Nested("poolList");
  CheckPoolList(pl, p.PoolList);
  c.Merge(std::move(pl));
  RuleChecker vc = c.Nested("volumeConfig");
  CheckVolumes(vc, p.VolumeConfig);
  c.Merge(std::move(vc));
  // The mounts a switch adds need their paths too (and the data-system mount its volume name).
  const CustomCAConfig& ca = p.CustomCAConfig;
  RuleChecker cc = c.Nested("customCAConfig");
  if (ca.CustomCAEnable) cc.Required("caFilePath", !ca.CAFilePath.empty());
  if (ca.RuntimeAuth) cc.Required("runtimeMountPath", !ca.RuntimeMountPath.empty());
  RuleChecker ds = cc.Nested("dataSystemAuth");
  // The length rules run whatever the switch says; the required rules are added only when Enable
  // is on.
  ds.StringLength("secret", ca.DataSystemAuth.Secret, 1, 255);
  ds.StringLength("mountPath", ca.DataSystemAuth.MountPath, 1, 255);
  if (ca.DataSystemAuth.Enable) {
    ds.Required("secret", !ca.DataSystemAuth.Secret.empty());
    ds.Required("mountPath", !ca.DataSystemAuth.MountPath.empty());
  }
  // The inner checker goes first: the next line moves cc away, and findings merged into it
  // afterwards would not reach c.
  cc.Merge(std::move(ds));
  c.Merge(std::move(cc));
}

// Reads and decodes the file without judging its values. A read or decode error is passed on as it
// is, and GetConfig logs it.
Result<FaasConfig> ReadConfigFile(const std::string& path) {
  auto text = common::utils::ReadFile(path);
  if (!text) return Fail(text.error());
  FaasConfig c;
  if (auto st = common::jsoncodec::UnmarshalInto(*text, c); !st) return Fail(st.error());
  // With SSL on, etcd uses the mutual TLS section's files, and paths given in the etcd section
  // itself are overwritten. This happens before publishing, so readers of Published get the final
  // paths.
  if (c.Etcd.SslEnable) {
    c.Etcd.CaFile = c.MutualTLSConfig.RootCAFile;
    c.Etcd.CertFile = c.MutualTLSConfig.ModuleCertFile;
    c.Etcd.KeyFile = c.MutualTLSConfig.ModuleKeyFile;
  }
  return c;
}

// The first pool whose limits are below its requests (memory checked first) fails the load.
Status CheckPoolResources(const FaasConfig& c) {
  for (const PoolConfig& p : c.PoolMgrConfig.PoolList.Pool) {
    // Equal values pass: a limit of 500 with a request of 500 is accepted, a limit of 400 is not.
    if (p.LimitMemory < p.RequestMemory || p.LimitCPU < p.RequestCPU) {
      GetLogger().Warnf(
          "resource config error: limit resources (cpu %d, memory %d) should large than request "
          "resources (cpu %d, memory %d)",
          p.LimitCPU, p.LimitMemory, p.RequestCPU, p.RequestMemory);
      return Fail("request resources are not valid");
    }
  }
  return Ok();
}

void Mask(std::string& s) {
  // An empty text stays empty, so the output still shows that no value was set.
  if (!s.empty()) s = kMask;
}

}  // namespace

// Gathers the findings of all sections before it answers, so one run can report several mistakes.
// The scheduler's section is checked by its own package, which writes into the nested checker it
// is given.
Status Validate(const FaasConfig& c) {
  RuleChecker checker;
  RuleChecker etcd = checker.Nested("etcd");
  RequiredTexts(etcd, "servers", c.Etcd.Servers);
  checker.Merge(std::move(etcd));
  RuleChecker gs = checker.Nested("globalScheduler");
  scheduler::config::Validate(c.GlobalScheduler, gs);
  checker.Merge(std::move(gs));
  RuleChecker pm = checker.Nested("poolMgrConfig");
  CheckPoolMgr(pm, c.PoolMgrConfig);
  checker.Merge(std::move(pm));
  checker.StringLength("namespace", c.NameSpace, 1, 63);
  checker.StringLength("deployDir", c.DeployDir, 1, 255);
  // The mount path of every pool pod's "function-data" volume.
  checker.Required("deployDir", !c.DeployDir.empty());
  for (const auto& [k, v] : c.CustomAnnotation) {
    checker.StringLength("customAnnotation[" + k + "]", v, 1, 255);
  }
  if (auto st = checker.Check(); !st) return Fail("param check error: " + st.error().Text());
  return Ok();
}

std::string FaasConfig::String() const {
  // Masking works on a copy; the record itself keeps the values the program needs.
  FaasConfig shown = *this;
  Mask(shown.Etcd.Passwd);
  Mask(shown.PoolMgrConfig.CustomCAConfig.DataSystemAuth.Secret);
  Mask(shown.PoolMgrConfig.CustomCAConfig.RuntimeSecret);
  for (std::string* secret :
       {&shown.FunctionBootstrasp.AccessKey, &shown.FunctionBootstrasp.Password,
        &shown.FunctionBootstrasp.LoginKey}) {
    Mask(*secret);
  }
  auto text = common::jsoncodec::TryMarshal(shown);
  return text ? std::move(*text) : std::string();
}

// The store starts with a default Published object instead of a null pointer, so Values can be
// used before the first load.
ConfigStore::ConfigStore(std::string path)
    : path_(std::make_shared<const std::string>(std::move(path))),
      published_(std::make_shared<const Published>()) {}

// Takes effect at the next GetConfig; neither the file is read nor the published values changed
// here.
void ConfigStore::InitConfigPath(std::string path) {
  path_.store(std::make_shared<const std::string>(std::move(path)));
}

// The pointer returned by load lives until the end of the statement, so the text is copied out
// before a replaced path can be freed.
std::string ConfigStore::ConfigPath() const { return *path_.load(); }

// Two kinds of failure look different to the caller. Read, decode and pool errors are logged in
// full and come back as "config file error", while a broken rule comes back with its own text.
Result<FaasConfig> ConfigStore::GetConfig() {
  // The path is taken once, so the file read and the file named in the log are the same even if
  // InitConfigPath runs meanwhile.
  const std::string path = ConfigPath();
  auto read = ReadConfigFile(path);
  Status st = read ? CheckPoolResources(*read) : Status(Fail(read.error()));
  if (!st) {
    GetLogger().Errorf("failed to get config from file %s error %s", path, st.error().Text());
    return Fail("config file error");
  }
  FaasConfig& c = *read;
  // For example, 0 becomes 900 and 9000000 becomes 8640000.
  if (c.Timeout <= 0) {
    c.Timeout = kDefaultTimeout;
  } else if (c.Timeout > kMaxTimeout) {
    c.Timeout = kMaxTimeout;
  }
  if (auto valid = Validate(c); !valid) return Fail(valid.error());
  // Missing metrics settings are no error. The defaults filled in below reach the caller's record
  // only, as Published has no metrics field.
  if (!c.MetricsConfig) {
    GetLogger().Warnf("no metrics config!");
  } else {
    if (c.MetricsConfig->MetricsPath.empty()) c.MetricsConfig->MetricsPath = kDefaultMetricsPath;
    if (c.MetricsConfig->MetricsPort.empty()) c.MetricsConfig->MetricsPort = kDefaultMetricsPort;
  }
  // The new object is filled completely before it is stored and becomes const with that; readers
  // holding the old one keep it unchanged. The fields are copied, not moved, because c is still
  // returned whole.
  auto values = std::make_shared<Published>();
  values->NameSpace = c.NameSpace;
  values->DeployDir = c.DeployDir;
  values->CustomAnnotation = c.CustomAnnotation;
  values->HTTPSConfig = c.HTTPSConfig;
  values->MutualTLSConfig = c.MutualTLSConfig;
  values->FunctionCapability = c.FunctionCapability;
  values->KubeCfgTimeout = c.KubeCfgTimeout;
  values->ResourceManagementType = c.ResourceManagementType;
  values->EtcdConfig = c.Etcd;
  published_.store(std::move(values));
  // c is a reference into read, so without the move the whole record would be copied.
  return std::move(c);
}

// Works on one snapshot throughout, so a load running at the same time cannot change the section
// between the checks. The TLS set-up is repeated on each call with the section on, and false means
// either switched off or failed.
bool ConfigStore::EnableHTTPS() const {
  const auto values = Values();
  if (!values->HTTPSConfig || !values->HTTPSConfig->HTTPSEnable) return false;
  if (auto st = common::tls::InitTLSConfig(values->HTTPSConfig->TLSProtocol,
                                           values->HTTPSConfig->TLSCiphers);
      !st) {
    GetLogger().Errorf("failed to init the HTTPS config: %s", st.error().Text());
    return false;
  }
  return true;
}

ConfigStore& ConfigStore::Default() {
  // Created on first use, which C++ guards against two threads at once, and never deleted, so code
  // running during process exit can still call it.
  static ConfigStore* store = new ConfigStore();
  return *store;
}

void InitConfigPath(std::string path) { ConfigStore::Default().InitConfigPath(std::move(path)); }
Result<FaasConfig> GetConfig() { return ConfigStore::Default().GetConfig(); }
std::shared_ptr<const Published> PublishedValues() { return ConfigStore::Default().Values(); }
bool EnableHTTPS() { return ConfigStore::Default().EnableHTTPS(); }

}  // namespace taskweave::worker_manager::config
