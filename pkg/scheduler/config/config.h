// The global scheduler's settings: the "globalScheduler" section of the worker manager's
// configuration file. The worker manager only decodes and checks it and hands it on. A plain
// value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/metadata/rules.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::scheduler::config {

inline constexpr std::string_view kTwJsonPackage = "config";

// Where the domain schedulers run when they are deployed as pods.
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
TW_JSON_EXTERN(KubernetesConfig)

struct Config {
  std::vector<std::int64_t> Levels;
  std::string DeployDomainMode;  // "pod", "process" or "manualDeployment" when set
  std::int32_t DomainSchedulerPort = 0;
  std::int32_t DomainSchedulerPoolSize = 0;
  std::int32_t GlobalSchedulerPort = 0;
  common::tls::MutualTLSConfig MutualTLSConfig;
  KubernetesConfig Kubernetes;
};
TW_JSON_RECORD(Config, Field("levels", &Config::Levels),
               Field("deployDomainMode", &Config::DeployDomainMode),
               Field("domainSchedulerPort", &Config::DomainSchedulerPort),
               Field("domainSchedulerPoolSize", &Config::DomainSchedulerPoolSize),
               Field("globalSchedulerPort", &Config::GlobalSchedulerPort),
               Field("mutualTLSConfig", &Config::MutualTLSConfig),
               Field("kubernetes", &Config::Kubernetes))
TW_JSON_EXTERN(Config)

// Adds the section's rules to checker (every key is optional; the deploy mode, when set, is one
// of the three).
void Validate(const Config& c, common::metadata::RuleChecker& checker);

}  // namespace taskweave::scheduler::config
