// The leader's event drive: a reactor of 100 workers with the function metadata source and
// handler, the bus's routes of the instances (with an instance manager), and by the resource
// management type either the worker-agent records in etcd ("etcd") or the Kubernetes pods and
// nodes (anything else). Built by the leader's start after the caches have been synchronised;
// the caller runs the reactor.
#pragma once

#include <memory>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/eventsource/etcdevents/etcdevents.h"
#include "pkg/worker-manager/functionservicemanager/functionservicemanager.h"
#include "pkg/worker-manager/instancemanager/instancemanager.h"
#include "pkg/worker-manager/reactor/types/reactor.h"

namespace taskweave::worker_manager::workeradaptor {
class WorkerAdaptor;
}
namespace taskweave::worker_manager::poolmanager {
class PoolMgr;
}
namespace taskweave::worker_manager::cache::instancecache {
class GenericInstanceCache;
}

namespace taskweave::worker_manager::reactor {

inline constexpr int kReactorWorkers = 100;

struct EventDriveOptions {
  // Empty: the configuration's resourceManagementType.
  std::string resourceManagementType;
  eventsource::etcdevents::Provisioner::Options etcdSources;
  types::Reactor::Options reactor;
  // Removes the instances whose bus route goes; null: the routes are not followed.
  instancemanager::InstanceManager* instanceManager = nullptr;
  // Handles the function metadata events; null: they have no handler (logged).
  functionservicemanager::FunctionServiceManager* functionServiceManager = nullptr;
  // Follows the worker-agent records ("etcd"); null: they have no handler (logged). The pod
  // handler keeps it in step with the cluster's worker pods.
  cache::workercache::GenericWorkerCache* workerCache = nullptr;
  // What the Kubernetes pod and node handlers act on; without a pool manager neither has a
  // handler (logged).
  poolmanager::PoolMgr* poolManager = nullptr;
  cache::instancecache::GenericInstanceCache* instanceCache = nullptr;
};

// With the Kubernetes sources it returns once their informers' caches have synced.
std::unique_ptr<types::Reactor> NewEventDrive(const common::etcd3::EtcdClient& etcd,
                                              workeradaptor::WorkerAdaptor* adaptor,
                                              common::concurrency::StopSignal stop,
                                              EventDriveOptions options = {});

}  // namespace taskweave::worker_manager::reactor
