// The worker manager's shared etcd and Kubernetes clients. Each is made by the first caller
// and handed to every later one; a failed creation is logged once and stays failed for the
// life of the holder (no retry). SharedClients is that holder; tests build their own, the free
// functions use the process-wide one, which reads the published configuration. Every call is
// safe from any thread; concurrent first callers wait for the one creation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/common/concurrency/once.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/k8sclient/client.h"

namespace taskweave::worker_manager::utils {

inline constexpr double kKubeQPS = 30;
inline constexpr int kKubeBurst = 40;

class SharedClients {
 public:
  struct Options {
    // The etcd settings at the first call; empty: the published configuration's.
    std::function<common::etcd3::EtcdConfig()> etcdConfig;
    common::etcd3::EtcdOptions etcdOptions;
    // Where the Kubernetes configuration is looked for.
    common::k8sclient::ConfigSources kubeSources;
    // Request time-out in seconds (0 or less: none); empty: the published kubeCfgTimeout.
    std::function<long long()> kubeTimeoutSeconds;
  };

  SharedClients() : SharedClients(Options{}) {}
  explicit SharedClients(Options options) : options_(std::move(options)) {}

  // The etcd client, or nothing when it could not be made.
  std::optional<common::etcd3::EtcdClient> Etcd();
  // The Kubernetes client (30 requests/s, burst 40), or null when it could not be made.
  std::shared_ptr<common::k8sclient::Client> Kubernetes();

  static SharedClients& Default();

 private:
  Options options_;
  common::concurrency::OnceOnly<common::etcd3::EtcdClient> etcd_;
  common::concurrency::OnceOnly<std::shared_ptr<common::k8sclient::Client>> kube_;
};

std::optional<common::etcd3::EtcdClient> GetEtcdSharedClient();

// The context of one etcd call that ends after timeout.
common::etcd3::EtcdCtxInfo CallContext(std::chrono::milliseconds timeout);
std::shared_ptr<common::k8sclient::Client> GetKubernetesClient();

}  // namespace taskweave::worker_manager::utils
