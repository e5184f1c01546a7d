/*
 * Turns the JSON body of a start or stop message into the values the manager works with. CheckMsg
 * decodes through GetRequestBody and passes on only a body that names a runtime; a start then uses
 * ToStartRequest to copy out the fields it needs. RedactedConfig serves the debug log. The
 * functions keep no state between calls.
 */
#include "pkg/runtime-manager/process/request_body.h"

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"

namespace taskweave::runtime_manager::process {

namespace logger = common::logger;

Result<worker::rtmgr::RequestBody> GetRequestBody(std::string_view body) {
  auto decoded = worker::rtmgr::UnmarshalRequestBody(body);
  if (!decoded) {
    logger::GetLogger().Errorf("failed to check request msg, %s.", decoded.error().Text());
  }
  return decoded;
}

Result<worker::rtmgr::RequestBody> CheckMsg(std::string_view body) {
  auto decoded = GetRequestBody(body);
  // GetRequestBody has already logged the error, so it is passed on without a second entry.
  if (!decoded) return decoded;
  const auto& log = logger::GetLogger();
  log.Infof("runtime request: version=%s, runtimeID=%s", decoded->Version, decoded->RuntimeID);
  if (log.Enabled(logger::Level::kDebug)) {
    // Conf may be null here, and RedactedConfig accepts that. CheckMsg does not refuse a missing
    // configuration because stops share it; StartProcessByRuntimeID makes that check itself.
    log.Debugf("runtime request: config=%s", RedactedConfig(decoded->Conf.get()));
  }
  if (decoded->RuntimeID.empty()) {
    log.Errorf("failed to check request msg, runtimeID is null.");
    return Fail("runtimeID is null");
  }
  return decoded;
}

runtime::StartRequest ToStartRequest(const worker::rtmgr::RequestBody& body) {
  runtime::StartRequest r;
  r.Version = body.Version;
  r.RuntimeID = body.RuntimeID;
  r.TraceID = body.TraceID;
  r.JobID = body.JobID;
  r.HasConf = body.Conf != nullptr;
  if (!body.Conf) return r;
  // TLSConfig is not copied. StartProcessByRuntimeID moves it from the body into a LockedSecret
  // and clears it; a copy in the request would outlive that.
  const auto& rt = body.Conf->Runtime;
  r.URN = rt.URN;
  r.EntryFile = rt.EntryFile;
  r.Language = rt.Language;
  r.BusAddress = rt.BusAddress;
  r.LogicInstanceID = rt.LogicInstanceID;
  r.HookHandler = rt.HookHandler;
  r.CPU = rt.ResourceMetaData.CPU;
  r.Mem = rt.ResourceMetaData.Mem;
  const auto& d = body.Conf->Deployment;
  r.DeployDir = d.DeployDir;
  r.BucketID = d.BucketID;
  r.ObjectID = d.ObjectID;
  r.LayerInfo = d.LayerInfo;
  r.DeployType = d.DeployType;
  r.UserEnvs = body.Conf->UserEnvs;
  return r;
}

std::string RedactedConfig(const worker::config::Configuration* conf) {
  if (conf == nullptr) return "<nil>";
  const auto& rt = conf->Runtime;
  const auto& d = conf->Deployment;
  const auto& tls = rt.TLSConfig;
  // Tells only whether a value is set: one that is present but empty also shows as [redacted].
  auto present = [](const auto& bytes) { return bytes.has_value() ? "[redacted]" : "[]"; };
  std::string envs = "map[";
  bool first = true;
  // Keys A and B give map[A:[redacted] B:[redacted]]; no entries give map[].
  for (const auto& [k, v] : conf->UserEnvs) {
    if (!first) envs += ' ';
    first = false;
    envs += k + ":[redacted]";
  }
  envs += "]";
  return common::gofmt::Sprintf(
      "&{Runtime:{URN:%s EntryFile:%s Language:%s ResourceMetaData:{CPU:%d Mem:%d} BusAddress:%s "
      "LogicInstanceID:%s HookHandler:%v TLSConfig:{DSAuthEnable:%t DSClientPublicKey:%s "
      "DSClientPrivateKey:%s DSServerPublicKey:%s ServerAuthEnable:%t RootCertData:%s "
      "ModuleCertData:%s ModuleKeyData:%s}} Deployment:{BucketID:%s ObjectID:%s LayerInfo:%s "
      "DeployDir:%s DeployType:%s} UserEnvs:%s}",
      rt.URN, rt.EntryFile, rt.Language, rt.ResourceMetaData.CPU, rt.ResourceMetaData.Mem,
      rt.BusAddress, rt.LogicInstanceID, rt.HookHandler, tls.DSAuthEnable,
      present(tls.DSClientPublicKey), present(tls.DSClientPrivateKey),
      present(tls.DSServerPublicKey), tls.ServerAuthEnable, present(tls.RootCertData),
      present(tls.ModuleCertData), present(tls.ModuleKeyData), d.BucketID, d.ObjectID, d.LayerInfo,
      d.DeployDir, d.DeployType, envs);
}

}  // namespace taskweave::runtime_manager::process
