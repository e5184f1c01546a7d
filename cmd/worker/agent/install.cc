/*
 * Fills the process-wide hook table with the worker's implementations, then starts the worker
 * process that calls them. The hooks meet in one shared state: the hook that builds the deployer
 * map stores it there, the hook that loads a function serves through the shared invoke server, and
 * the agent start hands both to the new agent. The deployer map therefore has to be built before
 * the agent starts, or the agent is given an empty one.
 */
#include <memory>

#include "cmd/worker/agent/agent.h"
#include "cmd/worker/app/server.h"
#include "cmd/worker/process/process.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker/config/loader.h"
#include "pkg/worker/invoke/invoke.h"
#include "pkg/worker/registry/registry.h"
#include "pkg/worker/runtime/cpp/cpp.h"
#include "pkg/worker/runtime/cppbin/cppbin.h"
#include "pkg/worker/runtime/custom/config/config.h"
#include "pkg/worker/runtime/custom/custom.h"
#include "pkg/worker/runtime/java/java.h"
#include "pkg/worker/runtime/nodejs/nodejs.h"
#include "pkg/worker/runtime/python/python.h"
#include "pkg/worker/runtime/rpc/rpc.h"
#include "pkg/worker/runtime/runtime.h"
#include "pkg/worker/runtime/userproc.h"
#include "pkg/worker/urn/urn.h"

namespace taskweave::cmd::worker::agent {
namespace {

namespace logger = common::logger;
namespace deploy = ::taskweave::worker::deploy;
namespace runtime = ::taskweave::worker::runtime;

// What the worker's start-up hooks share; lives as long as the process.
struct ProcessState {
  deploy::DeployerMap deployers;
  std::unique_ptr<::taskweave::worker::invoke::Server> invoke;
  std::unique_ptr<WorkerAgent> agent;
};

// Allocated on first use and never deleted, so no destructor runs at process exit and a thread
// that is still working then keeps a valid reference.
ProcessState& State() {
  static ProcessState* s = new ProcessState();
  return *s;
}

}  // namespace

Status StartWorkerAgent(app::Server& server, const config::StartArgs& args,
                        common::concurrency::StopSignal stop, config::Configuration& conf) {
  ProcessState& st = State();
  // The server hooks may have created the invoke server already; reusing it keeps the agent and
  // loadFunction on the same one.
  if (!st.invoke) st.invoke = std::make_unique<::taskweave::worker::invoke::Server>();
  runtime::rpc::ProcessSettings().busGrpcPort = process::ProcessFlags().busGrpcPort;
  AgentDeps deps;
  deps.conf = &conf;
  deps.deployers = st.deployers;
  deps.runtimeManager = server.IsMultiRt() ? server.RuntimeManager() : nullptr;
  deps.invoke = st.invoke.get();
  deps.registerWorker = [](const config::StartArgs& a) {
    return ::taskweave::worker::registry::RegisterWorkerData(a);
  };
  deps.podIP = common::utils::GetEnv("POD_IP");
  deps.printMetrics = process::ProcessFlags().printMetrics;
  auto agent = WorkerAgent::Start(std::move(deps), args, stop);
  if (!agent) return Fail(agent.error());
  // Held in the shared state so that the agent outlives this call. A failed start returns above
  // and leaves the earlier value untouched.
  st.agent = std::move(*agent);
  return Ok();
}

void InstallHooks() {
  process::WorkerHooks& hooks = process::ProcessHooks();
  hooks.registerRuntime = [](bool) {
    runtime::cpp::RegisterRuntime();
    runtime::java::RegisterRuntime();
    runtime::python::RegisterRuntime();
    runtime::nodejs::RegisterRuntime();
    runtime::cppbin::RegisterRuntime();
    runtime::custom::RegisterRuntime();
    // The custom kind's two files, moved by TW_CUSTOM_RUNTIME_CONFIG and TW_CUSTOM_RUNTIME_JSON.
    std::string yaml = common::utils::GetEnv("TW_CUSTOM_RUNTIME_CONFIG");
    std::string json = common::utils::GetEnv("TW_CUSTOM_RUNTIME_JSON");
    // One variable is enough: with only TW_CUSTOM_RUNTIME_JSON set to /a.json, the pair becomes
    // kServerConfigFile and /a.json. With neither set, SetProcessFiles is not called.
    if (!yaml.empty() || !json.empty()) {
      runtime::custom::config::SetProcessFiles(
          yaml.empty() ? runtime::custom::config::kServerConfigFile : yaml,
          json.empty() ? runtime::custom::config::kRuntimeConfigFile : json);
    }
  };
  hooks.serverHooks = [](app::ServerHooks& h) {
    ProcessState& st = State();
    if (!st.invoke) st.invoke = std::make_unique<::taskweave::worker::invoke::Server>();
    h.newDeployerMap = []() -> Result<std::map<std::string, app::Deployer>> {
      auto conf = config::GetWorkerConfig();
      if (!conf) return Fail(conf.error());
      auto m = deploy::NewDeployerMap(**conf);
      if (!m) return Fail(m.error());
      ProcessState& st = State();
      st.deployers = std::move(*m);
      std::map<std::string, app::Deployer> out;
      for (const auto& [name, d] : st.deployers) {
        // The capture copies the map's handle into the closure, because the loop's d is only a
        // reference into st.deployers, which a later call of this hook replaces.
        out[name] = [d = d](config::Configuration& c) -> Status {
          auto r = d->Deploy(c);
          if (!r) return Fail(r.error());
          return Ok();
        };
      }
      return out;
    };
    h.loadFunction = [](config::Configuration& c) {
      // No deploy call names the runtime of a reload: its URN comes from the configuration.
      auto& urns = ::taskweave::worker::urn::FuncURNMgr();
      if (!urns.GetRuntimeURN(c.Runtime.RuntimeID)) {
        (void)urns.AddRuntimeURN(c.Runtime.RuntimeID, c.Runtime.URN);
      }
      // The invoke server exists by now, because the enclosing hook creates it before it installs
      // this function.
      return State().invoke->LoadAndServe(c);
    };
  };
  hooks.startWorkerAgent = StartWorkerAgent;
  hooks.preStart = [](app::Server& server, const std::string&) {
    return runtime::ProcessRegistry().Prestart(server.Conf().Runtime);
  };
  hooks.runtimeExit = runtime::ExitChannel();
  hooks.stopRuntime = [] { runtime::StopUserProcesses(); };
}

int StartWorker() {
  InstallHooks();
  return process::StartWorkerProcess();
}

}  // namespace taskweave::cmd::worker::agent
