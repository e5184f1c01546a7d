// The pod and the operator-deployed providers of domain schedulers, over the cluster API. The
// pod provider runs each domain scheduler as one Deployment and one Service in the configured
// namespace (owned by the "worker-manager" Deployment when it can be read), waits until it is
// ready and answers the Service's cluster IP with the domain-scheduler port; it replaces a
// domain scheduler that the heartbeat gave up under a new name. The manual provider answers the
// address of the one Service "domain-scheduler" for every node. Safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/common/k8sclient/client.h"
#include "pkg/scheduler/config/config.h"
#include "pkg/scheduler/globalscheduler/provider.h"

namespace taskweave::scheduler::globalscheduler {

struct PodProviderOptions {
  std::chrono::milliseconds readyTimeout{180000};
  std::chrono::milliseconds readyPoll{1000};
};

class PodResourceProvider final : public ResourceProvider {
 public:
  PodResourceProvider(std::shared_ptr<taskweave::common::k8sclient::Client> client,
                      const config::Config& config, PodProviderOptions options = {});

  Result<std::string> CreateDomainScheduler(const std::string& name, int level) override;
  Status OnDssHeartbeatFailure(const std::string& name, int level,
                               ReplacementChannel channel) override;
  void RemoveDomainScheduler(const std::string& name, int level) override;
  void Stop() override {}

  // The objects a creation sends (tests).
  Result<nlohmann::json> Deployment(const std::string& name, int level) const;
  nlohmann::json Service(const std::string& name) const;

 private:
  nlohmann::json ownerReferences() const;
  Result<std::string> waitForPodRunning(const std::string& name) const;
  void deleteDeployService(const std::string& name) const;

  std::shared_ptr<taskweave::common::k8sclient::Client> client_;
  const config::Config config_;
  const PodProviderOptions options_;
  const int port_;
};

class ManualResourceProvider final : public ResourceProvider {
 public:
  ManualResourceProvider(std::shared_ptr<taskweave::common::k8sclient::Client> client,
                         const config::Config& config);
  Result<std::string> CreateDomainScheduler(const std::string& name, int level) override;
  void RemoveDomainScheduler(const std::string&, int) override {}
  void Stop() override {}

 private:
  std::shared_ptr<taskweave::common::k8sclient::Client> client_;
  const config::Config config_;
};

}  // namespace taskweave::scheduler::globalscheduler
