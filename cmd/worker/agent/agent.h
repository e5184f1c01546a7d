// The worker agent: the worker's gRPC server for the local scheduler of its node. It deploys
// instances (code, runtime start through the runtime manager, function load), kills them,
// answers metrics (the scheduler's heartbeat) and runtime exceptions, and registers the worker
// again when the metrics polls stop.
//
// One WorkerAgent per process (tests build their own). gRPC calls run concurrently on the
// server's threads; the heartbeat task and the stop task are jthreads joined by Stop() or the
// destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/deploy/deploy.h"

namespace taskweave::worker::rtmgr {
class RuntimeManager;
}  // namespace taskweave::worker::rtmgr
namespace taskweave::worker::invoke {
class Server;
}  // namespace taskweave::worker::invoke
namespace taskweave::worker::urn {
class URNTable;
}  // namespace taskweave::worker::urn
namespace taskweave::cmd::worker::app {
class Server;
}  // namespace taskweave::cmd::worker::app

namespace taskweave::cmd::worker::agent {

namespace config = ::taskweave::worker::config;

// What the agent works with; null members take the process's.
struct AgentDeps {
  config::Configuration* conf = nullptr;  // copied per runtime
  ::taskweave::worker::deploy::DeployerMap deployers;
  ::taskweave::worker::rtmgr::RuntimeManager* runtimeManager = nullptr;  // null: not multi-runtime
  ::taskweave::worker::invoke::Server* invoke = nullptr;
  ::taskweave::worker::urn::URNTable* urns = nullptr;
  std::function<Status(const config::StartArgs&)> registerWorker;
  std::function<Result<std::string>()> genRuntimeID;  // genRandID(8)
  std::string podIP;                                  // the listen host (POD_IP)
  std::chrono::milliseconds heartbeatTick{5000};
  std::function<void(std::chrono::milliseconds)> pause;  // between listen attempts
  bool printMetrics = false;
};

class WorkerAgent {
 public:
  // Listens on "<podIP>:<WorkerAgentPort>" (3 tries, 1 s apart) and serves until stop closes.
  static Result<std::unique_ptr<WorkerAgent>> Start(AgentDeps deps, const config::StartArgs& args,
                                                    common::concurrency::StopSignal stop);
  ~WorkerAgent();
  WorkerAgent(const WorkerAgent&) = delete;
  WorkerAgent& operator=(const WorkerAgent&) = delete;

  int Port() const;
  int HeartbeatLoss() const;
  // Stops serving gracefully (calls in progress finish) and ends the tasks.
  void Stop();

  struct Impl;

 private:
  explicit WorkerAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The start-up hook: the agent of the app server, kept for the life of the process.
Status StartWorkerAgent(app::Server& server, const config::StartArgs& args,
                        common::concurrency::StopSignal stop, config::Configuration& conf);

// Fills the worker's start-up hooks: the runtime kinds, the agent, the prestart, the deployers
// and the load, the runtime exit channel. busGrpcPort and printMetrics are the start flags.
void InstallHooks();

// InstallHooks, then the worker module's start function.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartWorker();

}  // namespace taskweave::cmd::worker::agent
