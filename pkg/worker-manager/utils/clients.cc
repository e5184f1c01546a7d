/*
 * Creates the etcd and Kubernetes clients on first use and keeps the outcome, good or bad, in one
 * OnceOnly each. Settings come from the callbacks in Options where they are set and from the
 * published configuration otherwise. Since they are read inside the creating function, the
 * configuration must be published before the first call, and later changes to it have no effect on
 * a client.
 */
#include "pkg/worker-manager/utils/clients.h"

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/config/config.h"

namespace taskweave::worker_manager::utils {

using common::logger::GetLogger;
namespace etcd3 = common::etcd3;
namespace k8s = common::k8sclient;

std::optional<etcd3::EtcdClient> SharedClients::Etcd() {
  const auto& r = etcd_.Do([&]() -> Result<etcd3::EtcdClient> {
    const etcd3::EtcdConfig cfg =
        options_.etcdConfig ? options_.etcdConfig() : config::PublishedValues()->EtcdConfig;
    auto client = etcd3::NewEtcdWatcher(cfg, options_.etcdOptions);
    if (!client) {
      GetLogger().Errorf("failed to init etcd read client, error: %s", client.error().Text());
    }
    return client;
  });
  // The stored error has been logged at creation; callers learn only that there is no client.
  if (!r) return std::nullopt;
  return *r;
}

std::shared_ptr<k8s::Client> SharedClients::Kubernetes() {
  const auto& r = kube_.Do([&]() -> Result<std::shared_ptr<k8s::Client>> {
    auto cfg = k8s::GetKubeConfig(options_.kubeSources);
    if (!cfg) {
      GetLogger().Errorf("get k8s config error: %s when new resource lock cluster",
                         cfg.error().Text());
      return Fail(cfg.error());
    }
    cfg->QPS = kKubeQPS;
    cfg->Burst = kKubeBurst;
    const long long timeout = options_.kubeTimeoutSeconds
                                  ? options_.kubeTimeoutSeconds()
                                  : config::PublishedValues()->KubeCfgTimeout;
    // Seconds become milliseconds: 7 gives 7000, while 0 and -3 both give 0, which means no
    // time-out.
    cfg->Timeout = std::chrono::milliseconds(timeout > 0 ? timeout * 1000 : 0);
    auto client = k8s::Client::New(*cfg);
    if (!client) {
      GetLogger().Errorf("failed to create kubernetes clientset:%s", client.error().Text());
    }
    return client;
  });
  return r ? *r : nullptr;
}

etcd3::EtcdCtxInfo CallContext(std::chrono::milliseconds timeout) {
  return {etcd3::Context::WithTimeout(etcd3::Context::Background(), timeout)};
}

SharedClients& SharedClients::Default() {
  // Allocated once and never deleted, so the clients stay usable for threads and static
  // destructors that run during process exit.
  static SharedClients* clients = new SharedClients();
  return *clients;
}

std::optional<etcd3::EtcdClient> GetEtcdSharedClient() { return SharedClients::Default().Etcd(); }
std::shared_ptr<k8s::Client> GetKubernetesClient() { return SharedClients::Default().Kubernetes(); }

}  // namespace taskweave::worker_manager::utils
