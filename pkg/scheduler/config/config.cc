#include "pkg/scheduler/config/config.h"

#include <mutex>
#include <utility>

namespace taskweave::scheduler::config {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const Config> config = std::make_shared<const Config>();
  std::string domainPort = kDefaultDomainSchedulerPort;
  std::string globalPort = kDefaultGlobalSchedulerPort;
};

State& Process() {
  static State* s = new State();  // read during exit too
  return *s;
}

}  // namespace

Status CheckMutualTLS(const taskweave::common::tls::MutualTLSConfig& t) {
  if (!t.TLSEnable) return Ok();
  const std::pair<const char*, const std::string*> required[] = {
      {"rootCAFile", &t.RootCAFile},
      {"moduleCertFile", &t.ModuleCertFile},
      {"moduleKeyFile", &t.ModuleKeyFile},
      {"serverName", &t.ServerName},
  };
  for (const auto& [name, value] : required) {
    if (value->empty()) {
      return Fail(std::string("mutualTLSConfig.") + name +
                  " is required when TLS is on (set \"tlsEnable\": false for plain text)");
    }
  }
  return Ok();
}

void SetConfig(Config config) {
  auto& s = Process();
  std::lock_guard lock(s.mu);
  // An absent port keeps its fixed default rather than "0" (a port the system picks): local
  // schedulers dial the global scheduler at 22770 and domain scheduler pods listen on 22771,
  // so a picked port would be known to nobody who must reach it.
  s.domainPort = config.DomainSchedulerPort > 0 ? std::to_string(config.DomainSchedulerPort)
                                                : kDefaultDomainSchedulerPort;
  s.globalPort = config.GlobalSchedulerPort > 0 ? std::to_string(config.GlobalSchedulerPort)
                                                : kDefaultGlobalSchedulerPort;
  s.config = std::make_shared<const Config>(std::move(config));
}

std::shared_ptr<const Config> GetConfig() {
  auto& s = Process();
  std::lock_guard lock(s.mu);
  return s.config;
}

std::string DomainSchedulerPort() {
  auto& s = Process();
  std::lock_guard lock(s.mu);
  return s.domainPort;
}

std::string GlobalSchedulerPort() {
  auto& s = Process();
  std::lock_guard lock(s.mu);
  return s.globalPort;
}

void Validate(const Config& c, taskweave::common::metadata::RuleChecker& checker) {
  checker.In("deployDomainMode", c.DeployDomainMode, {kDeployPod, kDeployProcess, kDeployManual});
}

}  // namespace taskweave::scheduler::config
