// Registration of the worker agent with the local scheduler of the node: RegisterWorkerData at
// start-up and after missed heartbeats (a new agent id each time), Unregister at shutdown.
// Registry can be built on its own (tests); the free functions use the process-wide one. The
// agent id, the address and the connection are guarded by one lock; calls may come from any
// thread, a registration takes up to 60 attempts one pause apart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/config/start_args.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace taskweave::worker::registry {

struct RegistryOptions {
  common::utils::EnvLookup getenv = common::utils::GetEnv;
  std::function<Result<config::Configuration*>()> workerConfig;
  std::function<Result<std::string>()> hostname;
  std::function<void(std::chrono::milliseconds)> pause;
  int attempts = 60;
};

// The defaults of the process: GetWorkerConfig, the pod's host name, a real 1 s pause.
RegistryOptions DefaultRegistryOptions();

class Registry {
 public:
  explicit Registry(RegistryOptions options);
  ~Registry();

  Status RegisterWorkerData(const config::StartArgs& args);
  Status Unregister();
  // The agent id of the latest registration ("" before the first).
  std::string WorkerAgentID() const;

 private:
  Result<std::shared_ptr<grpc::Channel>> BuildGrpcConnection(const std::string& address);

  RegistryOptions options_;
  mutable std::mutex mu_;
  std::string workerAgentID_;
  std::string address_;
  std::shared_ptr<grpc::Channel> conn_;
};

Registry& ProcessRegistry();
inline Status RegisterWorkerData(const config::StartArgs& args) {
  return ProcessRegistry().RegisterWorkerData(args);
}
inline Status Unregister() { return ProcessRegistry().Unregister(); }

}  // namespace taskweave::worker::registry
