// Stands in for the Kubernetes sources and handlers until they are built: the drive then has
// no pod or node events.
#include "pkg/worker-manager/reactor/k8shandler/k8shandler.h"

#include "pkg/common/logger/log.h"

namespace taskweave::worker_manager::reactor::k8shandler {

void PrepareEventSourceAndHandler(eventsource::EventRegistry&, const common::etcd3::EtcdClient&,
                                  workeradaptor::WorkerAdaptor*, common::concurrency::StopSignal) {
  common::logger::GetLogger().Errorf("make k8s client error");
}

}  // namespace taskweave::worker_manager::reactor::k8shandler
