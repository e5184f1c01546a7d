// WorkerManager: the worker manager's running parts, owned by one object and started in one
// place. Start builds them top to bottom, each from the parts before it: the configuration, the
// etcd client, the pool manager (Kubernetes resource management), the worker cache, the worker
// adaptor, the instance cache, the global scheduler, the instance manager, the function service
// cache and manager, the system-function bootstrap, the discovery (one node, or an election
// among replicas), the REST API and the HTTP server. Lead is the elected leader's start: the
// caches synchronised, the global scheduler, the pool manager and the event reactor started.
// Stop ends what was started in reverse order, bounded by its deadline and the time-outs of
// calls in flight.
//
// The process-wide accessors of the parts (ProcessWorkerCache and the like) are views of the
// running object: set by Start, cleared by Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "cmd/worker-manager/process/flags.h"
#include "pkg/common/cluster/cluster.h"
#include "pkg/common/cluster/resource_lock_cluster.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/api/v1/v1.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/server/server.h"

namespace taskweave::scheduler::globalscheduler {
class Server;
}
namespace taskweave::worker_manager::reactor::types {
class Reactor;
}
namespace taskweave::worker_manager::cache::workercache {
class GenericWorkerCache;
}
namespace taskweave::worker_manager::cache::instancecache {
class GenericInstanceCache;
}
namespace taskweave::worker_manager::workeradaptor {
class WorkerAdaptor;
}
namespace taskweave::worker_manager::instancemanager {
class InstanceManager;
}
namespace taskweave::worker_manager::functionservicemanager {
class GenericFunctionServiceManager;
}
namespace taskweave::worker_manager::poolmanager {
class PoolMgr;
}
namespace taskweave::worker_manager::functionbootstrap {
class FunctionBootstrap;
}
namespace taskweave::worker_manager::utils {
class UserAgencyCache;
}

namespace taskweave::cmd::worker_manager::app {

using process::APIServerOptions;
namespace wm = taskweave::worker_manager;

// What a caller may change of the run (tests).
struct RunOptions {
  common::cluster::ClusterOptions cluster;
  std::function<void(uint16_t port)> listening;
  // Told when the leader's start has succeeded.
  std::function<void()> leading;
};

class WorkerManager {
 public:
  WorkerManager(APIServerOptions options, wm::config::FaasConfig config, RunOptions run = {});
  ~WorkerManager();  // Stop
  WorkerManager(const WorkerManager&) = delete;
  WorkerManager& operator=(const WorkerManager&) = delete;

  // Builds and starts every part; the first failure is logged with its text and returned, and
  // what was started is stopped again. stop: the process's; it ends the parts as Stop does.
  Status Start(common::concurrency::StopSignal stop);
  // The leader's start (the discovery's callback).
  Status Lead(common::concurrency::StopSignal stop);
  // Returns when the HTTP server has ended: its end of serving ("http: Server closed") or the
  // error that kept it from serving.
  Status Wait();
  // Ends the parts in reverse order of their start; at most deadline for the parts with a
  // grace period. Safe to call more than once.
  void Stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));

  // Whether this process leads: its discovery's role is "leader".
  bool Leads() const;

 private:
  Status startComponents();
  Status startDiscovery();
  Status startAPI(wm::server::APIRegistry& registry);
  void startGlobalScheduler();

  // 1. The configuration and the start options.
  const APIServerOptions options_;
  const wm::config::FaasConfig config_;
  const RunOptions run_;
  // Closed by Stop or with the process's stop signal; every part runs until it closes.
  common::concurrency::StopSignal stop_;
  std::optional<std::stop_callback<std::function<void()>>> processStop_;
  // 2. The etcd client and the delegated credentials read through it.
  std::shared_ptr<common::etcd3::EtcdClient> etcd_;
  std::unique_ptr<wm::utils::UserAgencyCache> agencies_;
  // 3. The caches, the worker adaptor, the instance manager (the process's parts).
  std::unique_ptr<wm::poolmanager::PoolMgr> poolManager_;
  std::unique_ptr<wm::cache::workercache::GenericWorkerCache> workers_;
  std::unique_ptr<wm::workeradaptor::WorkerAdaptor> adaptor_;
  std::unique_ptr<wm::cache::instancecache::GenericInstanceCache> instances_;
  // 4. The global scheduler: made on every replica, started by the leader.
  std::mutex globalMu_;
  std::unique_ptr<scheduler::globalscheduler::Server> globalScheduler_;
  bool globalStarted_ = false;
  std::unique_ptr<wm::instancemanager::InstanceManager> instanceManager_;
  // 5. The function services.
  std::unique_ptr<wm::functionservicemanager::GenericFunctionServiceManager> functionServices_;
  std::unique_ptr<wm::functionbootstrap::FunctionBootstrap> bootstrap_;
  // 6. The discovery, the leader's event reactor, the API and the HTTP server. The role is
  // read through a view that the parts asking for it share, cleared at Stop.
  struct RoleView {
    std::mutex mu;
    std::shared_ptr<common::cluster::DiscoveryInterface> discovery;
    bool Leads();
  };
  const std::shared_ptr<RoleView> role_ = std::make_shared<RoleView>();
  std::shared_ptr<common::cluster::DiscoveryInterface> discovery_;
  std::mutex reactorMu_;
  std::shared_ptr<wm::reactor::types::Reactor> reactor_;
  std::optional<wm::api::v1::APIV1> api_;
  std::shared_ptr<wm::server::APIServerHandler> handler_;
  std::jthread http_;
  Status served_;
};

}  // namespace taskweave::cmd::worker_manager::app
