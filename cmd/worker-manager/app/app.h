// The worker manager's start-up: the command over the start options, the components in their
// fixed order, the choice between one node and an elected leader among replicas, the leader's
// start (startWatch), the REST routes and the HTTP server.
//
// The components of later stages come in through Slots: each empty slot is a step that does
// nothing yet, in its place in the order; DefaultSlots (slots.cc) is where they are wired.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/worker-manager/process/flags.h"
#include "pkg/common/cluster/cluster.h"
#include "pkg/common/cluster/resource_lock_cluster.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/flags/command.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/api/v1/router/worker/worker.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/instancemanager/process.h"
#include "pkg/worker-manager/server/server.h"

namespace taskweave::worker_manager::workeradaptor {
class WorkerAdaptor;
}

namespace taskweave::cmd::worker_manager::app {

using process::APIServerOptions;
namespace wm = taskweave::worker_manager;

struct Slots {
  // The shared-pod instance manager (functionCapability 2).
  wm::instancemanager::SharedPodFactory sharedPodInstanceManager;
  // initComponents: the function service manager over the instance manager (its creation
  // starts the reserved-instance controller), after the function service cache is made.
  std::function<Status(wm::instancemanager::InstanceManager* manager,
                       common::concurrency::StopSignal stop)>
      initFunctionServiceManager;
  // startWatch: whether the function service manager exists, and its synchronisation.
  std::function<bool()> functionServiceManagerExists;
  std::function<Status()> syncFunctionService;
  // The REST routes' function service lookup; empty: the function service cache, else the
  // function's metadata in etcd (nothing registered).
  wm::api::v1::router::worker::FunctionServiceLookup functionService;
  // initComponents, with functionbootstrapEnable: makes and starts the system-function
  // bootstrap; empty: the start fails with "function bootstrap is not available".
  std::function<Status(const common::etcd3::EtcdClient& etcd, const wm::config::FaasConfig& cfg,
                       common::concurrency::StopSignal stop)>
      initFunctionBootstrap;
  // startWatch: builds the event drive and yields its reactor's start (run after the pool
  // manager); empty: no event handling yet.
  std::function<Result<std::function<void()>>(const common::etcd3::EtcdClient& etcd,
                                              wm::workeradaptor::WorkerAdaptor* adaptor,
                                              common::concurrency::StopSignal stop)>
      newEventDrive;
};

// The slots as wired in this build.
Slots DefaultSlots();

// Whether this process leads: its discovery's role is "leader" (false before the discovery is
// made).
bool Leads();

// What a caller may change of the run (tests).
struct RunOptions {
  Slots slots = DefaultSlots();
  common::cluster::ClusterOptions cluster;
  std::function<void(uint16_t port)> listening;
};

// The command "worker-manager" and its options, or none (the reason printed) when POD_IP is
// not an IP address or the command line does not parse with the module's flags. args: the
// command line without the program name. The command's action runs Run with the options and
// leaves its result in *outcome.
std::pair<std::unique_ptr<common::flags::Command>, std::unique_ptr<APIServerOptions>>
NewAPIServerCommand(common::concurrency::StopSignal stop, const std::vector<std::string>& args,
                    Status* outcome, RunOptions run = {},
                    const common::utils::EnvLookup& getenv = common::utils::GetEnv);

// The command's action: returns on a start failure, or when the HTTP server has ended.
Status Run(const APIServerOptions& opts, common::concurrency::StopSignal stop,
           const RunOptions& run = {});

// The three length rules of the options.
Status ValidateOptions(const APIServerOptions& opts);

}  // namespace taskweave::cmd::worker_manager::app
