// The Kubernetes part of the event drive: the pod and node sources over shared informers and
// their handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/k8sclient/client.h"
#include "pkg/common/k8sclient/informer/informer.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::common::etcd3 {
class EtcdClient;
}
namespace taskweave::worker_manager::workeradaptor {
class WorkerAdaptor;
}
namespace taskweave::worker_manager::poolmanager {
class PoolMgr;
}
namespace taskweave::worker_manager::cache::workercache {
class GenericWorkerCache;
}
namespace taskweave::worker_manager::cache::instancecache {
class GenericInstanceCache;
}
namespace taskweave::worker_manager::instancemanager {
class InstanceManager;
}

namespace taskweave::worker_manager::reactor::k8shandler {

// The worker manager's parts the handlers act on; not owned, they must outlive the reactor.
struct Parts {
  workeradaptor::WorkerAdaptor* adaptor = nullptr;
  poolmanager::PoolMgr* poolManager = nullptr;
  cache::workercache::GenericWorkerCache* workerCache = nullptr;
  instancemanager::InstanceManager* instanceManager = nullptr;
  cache::instancecache::GenericInstanceCache* instanceCache = nullptr;
};

// Registers the "k8sPod" and "K8sNode" sources, and their handlers when there is a pool
// manager, then starts the pod and the node informer and returns once both caches have synced
// (or the stop signal closed). Without the worker manager's Kubernetes client it logs
// "make k8s client error" and registers nothing.
void PrepareEventSourceAndHandler(eventsource::EventRegistry& registry,
                                  const common::etcd3::EtcdClient& etcd, const Parts& parts,
                                  common::concurrency::StopSignal stop);

// What the preparation is made of; the call above fills it from the parts.
struct Preparation {
  std::shared_ptr<common::k8sclient::Client> kubeClient;
  std::string nameSpace;  // the configured worker namespace (the informers watch every one)
  // Informer settings; the namespace is always all of them. Default resync: 30 minutes.
  common::k8sclient::informer::InformerOptions informer = DefaultInformerOptions();
  // The handlers; null results (no pool manager) register none.
  std::function<std::shared_ptr<eventsource::EventHandler>(
      std::shared_ptr<common::k8sclient::informer::SharedInformer> podLister)>
      podHandler;
  std::function<std::shared_ptr<eventsource::EventHandler>()> nodeHandler;

  static common::k8sclient::informer::InformerOptions DefaultInformerOptions();
};

// The informers stop when stop closes or when the registry drops the sources and handlers,
// whichever comes first.
void PrepareEventSourceAndHandler(eventsource::EventRegistry& registry, Preparation setup,
                                  common::concurrency::StopSignal stop);

}  // namespace taskweave::worker_manager::reactor::k8shandler
