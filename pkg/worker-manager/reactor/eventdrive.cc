/*
 * Assembles the reactor and returns it without running it. The basic sources and handlers are
 * prepared for every resource management type; then the type selects either the etcd worker
 * sources or the Kubernetes ones. The caller owns the reactor, while the managers and caches in
 * the options are passed on as raw pointers, with no ownership taken.
 */
#include "pkg/worker-manager/reactor/eventdrive.h"

#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/reactor/basichandler/basichandler.h"
#include "pkg/worker-manager/reactor/etcdhandler/etcdhandler.h"
#include "pkg/worker-manager/reactor/k8shandler/k8shandler.h"

namespace taskweave::worker_manager::reactor {

inline constexpr std::string_view kEtcdResourceManagement = "etcd";

std::unique_ptr<types::Reactor> NewEventDrive(const common::etcd3::EtcdClient& etcd,
                                              workeradaptor::WorkerAdaptor* adaptor,
                                              common::concurrency::StopSignal stop,
                                              EventDriveOptions options) {
  auto r = types::NewReactor(kReactorWorkers, options.reactor);
  // An explicit option wins; the configuration is consulted only when the option is empty.
  const std::string type = options.resourceManagementType.empty()
                               ? config::PublishedValues()->ResourceManagementType
                               : options.resourceManagementType;
  basichandler::PrepareEventSourceAndHandler(*r, etcd, options.functionServiceManager,
                                             options.etcdSources, options.instanceManager);
  // The match is exact and case-sensitive: "ETCD" would take the Kubernetes branch, the only one
  // that uses adaptor and stop.
  if (type == kEtcdResourceManagement) {
    etcdhandler::PrepareEventSourceAndHandler(*r, etcd, options.workerCache, options.etcdSources);
  } else {
    k8shandler::Parts parts;
    parts.adaptor = adaptor;
    parts.poolManager = options.poolManager;
    parts.workerCache = options.workerCache;
    parts.instanceManager = options.instanceManager;
    parts.instanceCache = options.instanceCache;
    k8shandler::PrepareEventSourceAndHandler(*r, etcd, parts, stop);
  }
  return r;
}

}  // namespace taskweave::worker_manager::reactor
