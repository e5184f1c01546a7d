// The Kubernetes part of the event drive: the pod and node sources over shared informers and
// their handlers.
#pragma once

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::common::etcd3 {
class EtcdClient;
}
namespace taskweave::worker_manager::workeradaptor {
class WorkerAdaptor;
}

namespace taskweave::worker_manager::reactor::k8shandler {

// Registers the "k8sPod" and "K8sNode" sources, and their handlers when the process has a pool
// manager, then starts the pod and the node informer and returns once both caches have synced
// (or the stop signal closed). Without the worker manager's Kubernetes client it logs
// "make k8s client error" and registers nothing.
void PrepareEventSourceAndHandler(eventsource::EventRegistry& registry,
                                  const common::etcd3::EtcdClient& etcd,
                                  workeradaptor::WorkerAdaptor* adaptor,
                                  common::concurrency::StopSignal stop);

}  // namespace taskweave::worker_manager::reactor::k8shandler
