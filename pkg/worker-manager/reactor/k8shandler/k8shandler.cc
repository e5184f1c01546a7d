// The leader's Kubernetes sources: two informers over every namespace (pods, nodes), their
// sources and handlers registered with the reactor, and both caches filled before the reactor
// runs, so that every known pod and node reaches the handlers as "Added" once the sources start.
#include "pkg/worker-manager/reactor/k8shandler/k8shandler.h"

#include <chrono>
#include <optional>
#include <stop_token>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/eventsource/nodeevents/nodeevents.h"
#include "pkg/worker-manager/eventsource/podevents/podevents.h"
#include "pkg/worker-manager/reactor/k8shandler/nodehandler/nodehandler.h"
#include "pkg/worker-manager/reactor/k8shandler/podhandler/podhandler.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/utils/utils.h"

namespace taskweave::worker_manager::reactor::k8shandler {

namespace {

namespace es = eventsource;
namespace informer = common::k8sclient::informer;
using common::logger::GetLogger;

constexpr auto kResync = std::chrono::minutes(30);
// The cache wait ends with the sync or the stop signal, not with time.
constexpr auto kSyncWait = std::chrono::hours(24 * 365);

// Both informers and what stops them; the sources and handlers share it.
struct Informers {
  Informers(const std::shared_ptr<common::k8sclient::Client>& client,
            const informer::InformerOptions& options)
      : pods(client, common::k8sclient::kPods, options),
        nodes(client, common::k8sclient::kNodes, options) {}
  void StopOn(const common::concurrency::StopSignal& stop) {
    onStop.emplace(stop.Token(), [this] {
      pods.Stop();
      nodes.Stop();
    });
  }

  informer::SharedInformer pods;
  informer::SharedInformer nodes;
  // Last, so that it is gone before the informers are.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
};

}  // namespace

informer::InformerOptions Preparation::DefaultInformerOptions() {
  informer::InformerOptions o;
  o.resync = kResync;
  return o;
}

void PrepareEventSourceAndHandler(es::EventRegistry& registry,
                                  const common::etcd3::EtcdClient& etcd, const Parts& parts,
                                  common::concurrency::StopSignal stop) {
  Preparation s;
  s.kubeClient = utils::GetKubernetesClient();
  s.nameSpace = utils::FunctionNameSpace();
  s.podHandler =
      [parts](
          std::shared_ptr<informer::SharedInformer> lister) -> std::shared_ptr<es::EventHandler> {
    podhandler::Deps d;
    d.poolManager = parts.poolManager;
    d.workerAdaptor = parts.adaptor;
    d.workerCache = parts.workerCache;
    d.podLister = std::move(lister);
    return podhandler::NewEventHandler(std::move(d));
  };
  s.nodeHandler = [&etcd, parts]() -> std::shared_ptr<es::EventHandler> {
    nodehandler::Deps d = nodehandler::DefaultDeps(etcd);
    d.instanceManager = parts.instanceManager;
    d.instanceCache = parts.instanceCache;
    d.poolManager = parts.poolManager;
    return nodehandler::NewEventHandler(std::move(d));
  };
  PrepareEventSourceAndHandler(registry, std::move(s), std::move(stop));
}

void PrepareEventSourceAndHandler(es::EventRegistry& registry, Preparation setup,
                                  common::concurrency::StopSignal stop) {
  if (setup.kubeClient == nullptr) {
    GetLogger().Errorf("make k8s client error");
    return;
  }
  informer::InformerOptions options = setup.informer;
  options.ns.clear();
  auto all = std::make_shared<Informers>(setup.kubeClient, options);
  std::shared_ptr<informer::SharedInformer> pods(all, &all->pods);
  std::shared_ptr<informer::SharedInformer> nodes(all, &all->nodes);

  registry.RegisterEventSource(
      std::make_shared<es::podevents::Provisioner>(setup.nameSpace, registry.Sink(), pods),
      es::kKindK8sPod);
  if (auto h = setup.podHandler ? setup.podHandler(pods) : nullptr) {
    registry.RegisterEventHandler(std::move(h), es::kKindK8sPod);
  }
  registry.RegisterEventSource(
      std::make_shared<es::nodeevents::Provisioner>(registry.Sink(), nodes), es::kKindK8sNode);
  if (auto h = setup.nodeHandler ? setup.nodeHandler() : nullptr) {
    registry.RegisterEventHandler(std::move(h), es::kKindK8sNode);
  }

  all->StopOn(stop);
  pods->Run();
  if (!pods->WaitForCacheSync(kSyncWait)) GetLogger().Errorf("failed to sync pod informer");
  nodes->Run();
  if (!nodes->WaitForCacheSync(kSyncWait)) GetLogger().Errorf("failed to sync node informer");
}

}  // namespace taskweave::worker_manager::reactor::k8shandler
