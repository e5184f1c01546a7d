// Start function of the worker module, and the hooks through which the worker agent and the
// runtime kinds join the start-up.
#pragma once

#include <functional>
#include <string>

#include "cmd/worker/process/flags.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/worker/config/config.h"

namespace taskweave::cmd::worker::app {
class Server;
struct ServerHooks;
}  // namespace taskweave::cmd::worker::app

namespace taskweave::cmd::worker::process {

// Steps of the start-up that the worker agent and the runtime kinds provide. Until they are
// built: no runtime kinds are registered, the agent does not start, and prestart only opens the
// runtime-manager connection in multi-runtime mode. Set before StartWorkerProcess runs.
struct WorkerHooks {
  // Registers the runtime kinds ("cpp", "cppbin", "java", "python", "nodejs", "custom").
  std::function<void(bool multiRt)> registerRuntime;
  // Starts the worker agent's gRPC service; its failure ends the start-up (it logs it).
  std::function<Status(app::Server&, const ::taskweave::worker::config::StartArgs&,
                       common::concurrency::StopSignal,
                       ::taskweave::worker::config::Configuration&)>
      startWorkerAgent;
  // Prestarts the runtime kind named by runtime.type.
  std::function<Status(app::Server&, const std::string& runtimeType)> preStart;
  // Adds the deployers and the load to the app server's hooks before it is made.
  std::function<void(app::ServerHooks&)> serverHooks;
  // Closed when the worker's runtime is gone; the shutdown then starts as on a stop signal.
  common::concurrency::StopSignal runtimeExit;
  // Ends the processes the runtime kinds started, before the worker exits.
  std::function<void()> stopRuntime;
};

WorkerHooks& ProcessHooks();

// The process-wide switches of the command line (print_metrics, busGrpcPort), after the start.
const Flags& ProcessFlags();

// Parses the command line with DefineFlags into a fresh StartArgs, runs the worker and ends in
// its graceful shutdown; returns only when a start-up step failed.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartWorkerProcess();

}  // namespace taskweave::cmd::worker::process
