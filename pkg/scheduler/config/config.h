// The global scheduler's configuration: the "globalScheduler" section of the worker-manager
// configuration, and the two scheduler port texts that the domain-scheduler module, the
// providers and the global scheduler read. SetConfig runs once before the first reader;
// readers may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/metadata/rules.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::scheduler::config {

inline constexpr char kDefaultDomainSchedulerPort[] = "22771";
inline constexpr char kDefaultGlobalSchedulerPort[] = "22770";

// How domain schedulers are provided.
inline constexpr char kDeployPod[] = "pod";
inline constexpr char kDeployProcess[] = "process";
inline constexpr char kDeployManual[] = "manualDeployment";

struct KubernetesConfig {
  std::string Namespace;
  std::string LimitMem;
  std::string LimitCPU;
  std::string RequestMem;
  std::string RequestCPU;
  std::string DomainSchedulerImage;
};

TW_JSON_RECORD(KubernetesConfig, Field("namespace", &KubernetesConfig::Namespace),
               Field("limitMem", &KubernetesConfig::LimitMem),
               Field("limitCPU", &KubernetesConfig::LimitCPU),
               Field("requestMem", &KubernetesConfig::RequestMem),
               Field("requestCPU", &KubernetesConfig::RequestCPU),
               Field("domainSchedulerImage", &KubernetesConfig::DomainSchedulerImage))

struct Config {
  std::vector<std::int32_t> Levels;  // fan-out of each domain level, from level 1 up
  std::string DeployDomainMode;      // "pod" (also empty), "process" or "manualDeployment"
  std::int32_t DomainSchedulerPort = 0;
  std::int32_t DomainSchedulerPoolSize = 0;
  std::int32_t GlobalSchedulerPort = 0;
  // TLS is on unless the section says "tlsEnable": false.
  taskweave::common::tls::MutualTLSConfig MutualTLSConfig = DefaultTLS();
  KubernetesConfig Kubernetes;

  static taskweave::common::tls::MutualTLSConfig DefaultTLS() {
    taskweave::common::tls::MutualTLSConfig c;
    c.TLSEnable = true;
    return c;
  }
};

TW_JSON_RECORD(Config, Field("levels", &Config::Levels),
               Field("deployDomainMode", &Config::DeployDomainMode),
               Field("domainSchedulerPort", &Config::DomainSchedulerPort),
               Field("domainSchedulerPoolSize", &Config::DomainSchedulerPoolSize),
               Field("globalSchedulerPort", &Config::GlobalSchedulerPort),
               Field("mutualTLSConfig", &Config::MutualTLSConfig),
               Field("kubernetes", &Config::Kubernetes))

// With TLS on, each of rootCAFile, moduleCertFile, moduleKeyFile and serverName must be set:
// "mutualTLSConfig.<name> is required when TLS is on (set "tlsEnable": false for plain text)".
Status CheckMutualTLS(const taskweave::common::tls::MutualTLSConfig& c);

// Makes the record the current configuration and sets both port texts from it; a port of 0 (or
// absent) keeps its default text.
void SetConfig(Config config);
// The current configuration (an empty record before SetConfig).
std::shared_ptr<const Config> GetConfig();
// "22771" and "22770" unless SetConfig gave other ports.
std::string DomainSchedulerPort();
std::string GlobalSchedulerPort();

// Adds the section's rules to checker (every key is optional; the deploy mode, when set, is one
// of the three).
void Validate(const Config& c, ::taskweave::common::metadata::RuleChecker& checker);

}  // namespace taskweave::scheduler::config
