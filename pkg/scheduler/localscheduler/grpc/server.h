// The local scheduling server: serves the LocalSchedulerService (forwarded schedules, metrics,
// worker-agent registration) over one SchedulerService, and keeps the process's server, through
// which the bus reaches that service. Run blocks while serving; Stop may run on any thread and
// ends Run (the listen retries included). Service() and Address() are fixed at construction.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/scheduler/localscheduler/grpc/scheduler_service.h"

namespace grpc {
class Server;
}
namespace taskweave::common::concurrency {
class ElasticExecutor;
}

namespace taskweave::scheduler::localscheduler::grpc {

struct ServerOptions {
  // Transport: TLS with the server options of the section when it enables TLS.
  std::optional<taskweave::common::tls::MutualTLSConfig> tls;
  // This node's ID: RegisterWorker refuses requests naming another node.
  std::string nodeID;
  // Where UnregisterWorker runs; null: the process's executor.
  taskweave::common::concurrency::ElasticExecutor* executor = nullptr;
  // Listen tries and the pause between them.
  int listenAttempts = 60;
  std::chrono::milliseconds listenPause{3000};
};

class Server {
 public:
  Server(std::shared_ptr<SchedulerService> service, std::string address,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens (up to listenAttempts tries) and serves until Stop.
  Status Run();
  // Ends Run; safe before, during and after it.
  void Stop();
  // The bound port once serving (0 before), useful with an address ending in ":0".
  int Port() const;

  SchedulerService* Service() const { return service_.get(); }
  const std::string& Address() const { return address_; }

  class Impl;  // the LocalSchedulerService handlers (defined in the .cc file)

 private:
  std::shared_ptr<SchedulerService> service_;
  const std::string address_;
  const ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::shared_ptr<::grpc::Server> held_;
  int port_ = 0;
  bool stopped_ = false;
  std::stop_source stop_;
};

// Makes the server and keeps it as the process's local scheduling server, replacing any
// earlier one.
std::shared_ptr<Server> NewServer(std::shared_ptr<SchedulerService> service, std::string address,
                                  ServerOptions options = {});
// The process's server, or null before NewServer.
std::shared_ptr<Server> GetServer();
// The scheduling service of the process's server, or null.
SchedulerService* GetSchedulerService();

}  // namespace taskweave::scheduler::localscheduler::grpc
