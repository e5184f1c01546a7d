#include "pkg/scheduler/config/config.h"

#include <mutex>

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

void SetConfig(Config config) {
  auto& s = Process();
  std::lock_guard lock(s.mu);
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

}  // namespace taskweave::scheduler::config
