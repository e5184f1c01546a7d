/*
 * Turns the configuration file into one process-wide record. InitConstant drives the start:
 * LoadConfig reads, decodes, validates and completes a local record, and only a fully accepted one
 * is moved into the shared state. The invoke limiter and the zone are set from that record
 * afterwards, so both see completed values. Accessors return references into the shared state,
 * without copying or locking.
 */
#include "pkg/frontend-invoke/constant/config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/common/utils/file.h"

namespace taskweave::frontend_invoke::constant {

namespace crypto = common::crypto;
namespace jsoncodec = common::jsoncodec;
namespace logger = common::logger;

namespace {

// Path names the field from the root and field is its last part: "Runtime.Host", "Host" and "ip"
// give "Key: 'Config.Runtime.Host' Error:Field validation for 'Host' failed on the 'ip' tag".
std::string Fault(const std::string& path, const std::string& field, const std::string& tag) {
  return "Key: 'Config." + path + "' Error:Field validation for '" + field + "' failed on the '" +
         tag + "' tag";
}

bool IsIP(const std::string& text) {
  // 16 bytes hold an IPv6 address, the larger of the two forms; the parsed bytes are not used.
  // Host names fail both attempts.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Only tests that the text can be deciphered; the plain password is dropped and the record keeps
// the cipher text.
Status DefaultPasswordCheck(const std::string& cipherText) {
  auto plain = crypto::Decrypt(cipherText, crypto::GetWorkKey(crypto::kConfigWorkKey));
  if (!plain) return Fail(plain.error());
  return Ok();
}

struct Process {
  Config config;
  Envs envs;
  std::string zone;
};

Process& TheProcess() {
  // Created on first use and never destroyed, so references handed out stay valid even while other
  // statics are torn down at exit.
  static Process* p = new Process();
  return *p;
}

}  // namespace

std::chrono::seconds Config::GetFrontendHTTPConfig() const {
  int64_t v = HTTP ? HTTP->RespTimeout : 0;
  return std::chrono::seconds(v <= 0 ? kDefaultRespTimeout : v);
}

int64_t NormalizeRespTimeout(int64_t seconds) {
  if (seconds <= 0) return kDefaultRespTimeout;
  // Compared before adding, so a huge value cannot overflow: 8639699 gives 8639999, while 8639700
  // and above give 8640000. Applying the function twice adds the margin twice, so run it once per
  // loaded value.
  if (seconds >= kMaxRespTimeout - kRespTimeoutMargin) return kMaxRespTimeout;
  return seconds + kRespTimeoutMargin;
}

// Gathers faults from all blocks instead of stopping at the first. Within a block the else-if
// chain reports one fault at most and reads a field only once the block is known to exist.
Status ValidateConfig(const Config& c) {
  std::vector<std::string> faults;
  if (!c.Runtime) {
    faults.push_back(Fault("Runtime", "Runtime", "required"));
  } else if (c.Runtime->Host.empty()) {
    faults.push_back(Fault("Runtime.Host", "Host", "required"));
  } else if (!IsIP(c.Runtime->Host)) {
    faults.push_back(Fault("Runtime.Host", "Host", "ip"));
  }
  if (!c.Etcd) {
    faults.push_back(Fault("EtcdConfig", "EtcdConfig", "required"));
  } else if (c.Etcd->Servers.empty()) {
    faults.push_back(Fault("EtcdConfig.Servers", "Servers", "required"));
  }
  if (!c.HTTP) {
    faults.push_back(Fault("HTTPConfig", "HTTPConfig", "required"));
  } else if (c.HTTP->MaxRequestBodySize == 0) {
    faults.push_back(Fault("HTTPConfig.MaxRequestBodySize", "MaxRequestBodySize", "required"));
  }
  if (c.SLAQuota == 0) faults.push_back(Fault("SLAQuota", "SLAQuota", "required"));
  if (faults.empty()) return Ok();
  std::string text;
  for (const auto& f : faults) {
    if (!text.empty()) text += '\n';
    text += f;
  }
  return Fail(std::move(text));
}

Result<Config> LoadConfig(const std::string& path, const PasswordCheck& check) {
  auto& log = logger::GetLogger();
  auto text = common::utils::ReadFile(path);
  if (!text) return Fail(text.error());
  Config c;
  if (auto st = jsoncodec::UnmarshalInto(*text, c); !st) return Fail(st.error());
  log.Infof("authenticationEnable: %v", c.AuthenticationEnable);
  // Must come before everything below, which dereferences Etcd, HTTP and Runtime without checking
  // them.
  if (auto st = ValidateConfig(c); !st) {
    log.Errorf("initConfigData error: %s", st.error().Text());
    return Fail(st.error());
  }
  if (c.Etcd->SslEnable) {
    // With SSL on, the etcd file paths are always overwritten from this block, or from a default
    // one when it is absent.
    common::tls::MutualTLSConfig mtls = c.MutualTLS.value_or(common::tls::MutualTLSConfig{});
    c.Etcd->CaFile = mtls.RootCAFile;
    c.Etcd->CertFile = mtls.ModuleCertFile;
    c.Etcd->KeyFile = mtls.ModuleKeyFile;
  }
  c.HTTP->RespTimeout = NormalizeRespTimeout(c.HTTP->RespTimeout);
  c.HTTP->WorkerInstanceReadTimeOut = NormalizeRespTimeout(c.HTTP->WorkerInstanceReadTimeOut);
  if (c.Runtime->Port.empty()) c.Runtime->Port = kDefaultHTTPPort;
  if (c.Runtime->AZKey.empty()) c.Runtime->AZKey = kDefaultAZKey;
  if (c.Runtime->AuthCheck.empty()) c.Runtime->AuthCheck = "true";
  if (!c.Metrics) c.Metrics.emplace();
  if (c.Metrics->MetricsPort.empty()) c.Metrics->MetricsPort = kDefaultMetricsPort;
  if (c.Metrics->MetricsPath.empty()) c.Metrics->MetricsPath = kDefaultMetricsPath;
  // An etcd without authentication has no password: nothing to check then.
  if (!c.Etcd->Passwd.empty()) {
    Status st = check ? check(c.Etcd->Passwd) : DefaultPasswordCheck(c.Etcd->Passwd);
    if (!st) {
      log.Errorf("failed to decrypt etcd config with error %s", st.error().Text());
      return Fail(st.error());
    }
  }
  return c;
}

std::string ComputeZone(const char* value) {
  if (value == nullptr || *value == '\0') return std::string(kDefaultAZ);
  std::string zone(value);
  // 255 bytes are kept whole, but 256 are cut to 254.
  if (zone.size() > 255) zone.resize(254);
  return zone;
}

const Config& GetConfig() { return TheProcess().config; }
Config& MutableConfig() { return TheProcess().config; }
Envs& ProcessEnvs() { return TheProcess().envs; }
const std::string& Zone() { return TheProcess().zone; }

Status InitConstant(const std::string& path) {
  // On failure the function returns here, leaving the shared record and zone as they were.
  auto c = LoadConfig(path);
  if (!c) return Fail(c.error());
  Process& p = TheProcess();
  p.config = std::move(*c);
  common::ratelimit::InitLimitConfig(p.config.InvokeLimit);
  // AZKey cannot be empty here, since LoadConfig filled in the default name.
  p.zone = ComputeZone(std::getenv(p.config.Runtime->AZKey.c_str()));
  return Ok();
}

}  // namespace taskweave::frontend_invoke::constant
