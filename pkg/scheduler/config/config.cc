#include "pkg/scheduler/config/config.h"

#include "pkg/common/jsoncodec/instantiate.h"

namespace taskweave::scheduler::config {

TW_JSON_DEFINE(KubernetesConfig)
TW_JSON_DEFINE(Config)

void Validate(const Config& c, common::metadata::RuleChecker& checker) {
  checker.In("deployDomainMode", c.DeployDomainMode, {"pod", "process", "manualDeployment"});
}

}  // namespace taskweave::scheduler::config
