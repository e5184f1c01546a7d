// ResourceLockCluster: replicas elect their active node through a lock object of the cluster
// API (named lockName in POD_NAMESPACE, held under each replica's advertise address). The
// active node runs the module's callback; the others are "node" and forward requests to the
// active one through a reverse proxy. Losing the lease, or a failing callback, ends the process
// with status 1 (through the exit hook).
//
// Threads: Discovery starts one election thread (the elector starts another for the leader's
// callback). Role, Leader and ForwardRequest are safe from any thread; SetCallback must come
// before Discovery. Close ends the election (releasing a held lock) without the exit hook.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/cluster/cluster.h"
#include "pkg/common/cluster/settings.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/k8sclient/client.h"
#include "pkg/common/k8sclient/config.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::common::httpserver {
class ReverseProxy;
}
namespace taskweave::common::k8sclient::leaderelection {
class LeaderElector;
}

namespace taskweave::common::cluster {

struct ClusterOptions {
  ExitHook exit;                     // empty: DefaultExitHook()
  k8sclient::ConfigSources sources;  // environment and service-account directory
  // The length of one "second" of the election settings (tests make it short).
  std::chrono::milliseconds unit{1000};
};

class ResourceLockCluster final : public DiscoveryInterface {
 public:
  ~ResourceLockCluster() override;

  Status Discovery() override;
  void ForwardRequest(httpserver::Request& request, httpserver::Responder responder) override;
  std::optional<LeaderInfo> Leader() override;
  std::string Role() override;
  void SetCallback(DiscoverCallback callback) override;

  void Close();
  const std::string& Identity() const { return identity_; }
  const ResourceLockConfig& LeaseConfig() const { return leaseConfig_; }
  const k8sclient::Client& K8sClient() const { return *k8sClient_; }

 private:
  friend Result<std::shared_ptr<ResourceLockCluster>> NewResourceLockCluster(
      const std::string&, concurrency::StopSignal, const std::string&,
      std::optional<tls::TLSConfig>, ClusterOptions);
  ResourceLockCluster() = default;
  void SetRole(const char* role);
  void InitReverseProxy(const std::string& identity);
  void Exit(int status);

  ResourceLockConfig leaseConfig_;
  std::shared_ptr<k8sclient::Client> k8sClient_;
  std::string namespace_;
  std::string lockName_;
  std::string identity_;
  DiscoverCallback callback_;
  concurrency::StopSignal stopCh_;
  std::optional<tls::TLSConfig> tlsConfig_;
  ClusterOptions options_;

  std::mutex mu_;
  std::string role_;
  std::shared_ptr<httpserver::ReverseProxy> leaderProxy_;
  // Earlier proxies stay alive so that requests they are relaying can finish.
  std::vector<std::shared_ptr<httpserver::ReverseProxy>> retired_;
  std::shared_ptr<k8sclient::leaderelection::LeaderElector> leaderElector_;
  bool closing_ = false;
  std::jthread election_;
};

Result<std::shared_ptr<ResourceLockCluster>> NewResourceLockCluster(
    const std::string& listenAddress, concurrency::StopSignal stopCh, const std::string& lockName,
    std::optional<tls::TLSConfig> tlsConfig, ClusterOptions options = {});

}  // namespace taskweave::common::cluster
