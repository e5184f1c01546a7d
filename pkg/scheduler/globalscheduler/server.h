// The global scheduler: serves GlobalSchedulerService (local and domain schedulers register
// here), keeps the scheduler tree and its records in etcd, and tells schedulers about changes of
// the tree through the lineage calls. Every replica of the worker manager makes one with New;
// the leader starts it. Start listens and returns; the server's own task then rebuilds the tree
// from etcd and brings its domain schedulers back before registrations are answered. Wait
// returns when it has stopped serving; Stop ends it within its grace period and the lineage
// calls' deadlines. Calls are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/result/result.h"
#include "pkg/scheduler/config/config.h"
#include "pkg/scheduler/globalscheduler/heartbeat.h"
#include "pkg/scheduler/globalscheduler/pod_provider.h"
#include "pkg/scheduler/globalscheduler/provider.h"
#include "pkg/scheduler/globalscheduler/tree.h"

namespace taskweave::scheduler::globalscheduler {

struct ServerOptions {
  std::chrono::milliseconds lineageTimeout{10000};  // each lineage call
  std::chrono::milliseconds etcdTimeout{5000};      // each put, get or delete
  // Used in place of the provider the mode selects (tests).
  std::shared_ptr<ResourceProvider> provider;
  // The cluster API client of the pod and manual modes; none: New takes the process's
  // (GetKubernetesClient), and when there is none either, their creations fail with "failed to
  // get client".
  std::shared_ptr<taskweave::common::k8sclient::Client> kubernetes;
  // Readiness wait of the pod provider.
  PodProviderOptions pod;
  // The domain schedulers' heartbeat (its TLS settings are the configuration's).
  HeartbeatSettings heartbeat;
};

class Server {
 public:
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens (the port is known when it returns) and starts the server's task, which rebuilds
  // the tree, tests it and brings its domain schedulers back; registrations wait for it. A
  // failure of the task closes the listener (logged "global scheduler server stopped: ...").
  // At most once.
  Status Start();
  // Returns when the server has stopped serving and its task has ended: the task's failure, or
  // success.
  Status Wait();
  // Closes the listener (calls in flight get the grace period), waits for the server's task and
  // stops the heartbeats and the domain schedulers this process runs.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

  int Port() const;  // the bound port once Start succeeded
  Tree& NodeTree();
  ResourceProvider& Provider();

  class Impl;

 private:
  friend std::unique_ptr<Server> New(const std::string&, config::Config,
                                     const taskweave::common::etcd3::EtcdClientInterface*,
                                     ServerOptions);
  Server() = default;
  std::unique_ptr<Impl> impl_;
};

// ip: the worker manager's own (POD_IP); the listen address is ip ":" the global-scheduler port.
// Modes other than "process" use options.kubernetes.
std::unique_ptr<Server> New(const std::string& ip, config::Config config,
                            const taskweave::common::etcd3::EtcdClientInterface* etcdClient,
                            ServerOptions options = {});

}  // namespace taskweave::scheduler::globalscheduler
