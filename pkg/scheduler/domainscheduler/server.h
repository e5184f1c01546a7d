// The domain scheduler's server: DomainSchedulerService over its member manager, registration
// with the global scheduler (which answers the parent and the first members), and the listen
// and serve loop. The module runs one; the worker manager's process provider runs several in
// one process, each with its own Server.
//
// NewServer reads the configuration (once per process, unless the options bring one), makes the
// member manager (its pulls start at once) and the gRPC server. Start registers in the
// background and returns once the server listens; it serves until Stop. The stop signal ends the
// member manager's periodic tasks only, the server keeps answering. Stop may be called from any
// thread, before, during or after Start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "globalscheduler_service.pb.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/scheduler/domainscheduler/config/config.h"
#include "pkg/scheduler/domainscheduler/scheduler.h"

namespace grpc {
class Server;
class ServerCredentials;
}  // namespace grpc

namespace taskweave::scheduler::domainscheduler {

inline constexpr char kDefaultName[] = "domain-scheduler";

struct ServerOptions {
  std::string configPath = config::kDefaultConfigPath;
  // Used in place of the process's snapshot when set.
  config::ConfigPtr config;
  int registerTries = 60;
  std::chrono::nanoseconds registerPause = std::chrono::seconds(3);
  std::chrono::nanoseconds registerTimeout = std::chrono::seconds(30);
  int listenAttempts = 60;
  std::chrono::nanoseconds listenPause = std::chrono::seconds(3);
  // The member manager's timings; its mutual-TLS settings come from the configuration.
  Settings settings;
};

class Server {
 public:
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the registration in the background and listens (listenAttempts tries, listenPause
  // apart, ended early by Stop); returns the listen failure, or success once the server listens
  // (or Stop came first). At most once.
  Status Start();
  // Returns once the server has stopped serving (at once when it never listened).
  void Wait();
  // Ends the listen attempts, serving and the registration task and stops the member manager;
  // bounded by the grace period given to the calls in flight.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

  // The bound port once Start succeeded (0 before): an address ending in ":0" picks one.
  int Port() const;
  const std::string& Name() const { return name_; }
  const std::string& Address() const { return address_; }
  BaseScheduler& Scheduler() { return *domainScheduler_; }
  // True once a registration attempt succeeded.
  bool Registered() const;

  class Service;  // the gRPC handlers (server.cc)

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::string, std::string, std::int64_t,
                                                   std::string, std::string,
                                                   taskweave::common::concurrency::StopSignal,
                                                   ServerOptions);
  Server() = default;

  Status registerOnce();
  Result<pb::RegisterDomainSchedulerResponse> registerRequestToGlobal();

  std::string name_;
  std::string address_;
  std::string globalSchedulerAddress_;
  config::ConfigPtr config_;
  ServerOptions options_;
  std::unique_ptr<BaseScheduler> domainScheduler_;
  std::shared_ptr<::grpc::ServerCredentials> credentials_;
  std::unique_ptr<Service> service_;

  taskweave::common::concurrency::StopSignal runStop_;  // Stop(): ends Start and registration
  mutable std::mutex mu_;
  std::shared_ptr<::grpc::Server> server_;
  int port_ = 0;
  bool registered_ = false;
  std::jthread registration_;
};

// name empty: "domain-scheduler". Level 1 manages local schedulers, a higher level domain
// schedulers; a level below 1 fails. The log configuration path is not used here.
Result<std::unique_ptr<Server>> NewServer(std::string name, std::string address, std::int64_t level,
                                          std::string globalSchedulerAddress,
                                          std::string logConfigPath,
                                          taskweave::common::concurrency::StopSignal stop,
                                          ServerOptions options = {});

}  // namespace taskweave::scheduler::domainscheduler
