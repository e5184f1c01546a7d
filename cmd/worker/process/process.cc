/*
 * Takes the worker from its command line to its exit. StartWorkerProcess runs the start-up steps
 * in a fixed order and returns 1 at the first one that fails; once all have passed,
 * GracefulShutdown waits for a stop signal or the runtime's exit, winds the worker down and ends
 * the process. The agent and the runtime kinds join in through one process-wide WorkerHooks, which
 * has to be filled before the start.
 */
#include "cmd/worker/process/process.h"

#include <cstdio>
#include <stop_token>

#include "cmd/worker/app/server.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/osargs.h"
#include "pkg/worker/config/loader.h"
#include "pkg/worker/registry/registry.h"
#include "pkg/worker/rtmgr/messages.h"
#include "pkg/worker/status/status.h"

namespace taskweave::cmd::worker::process {
namespace {

namespace logger = common::logger;
namespace config = ::taskweave::worker::config;
namespace rtmgr = ::taskweave::worker::rtmgr;
namespace status = ::taskweave::worker::status;
namespace registry = ::taskweave::worker::registry;

// Never deleted, so references handed out by ProcessFlags stay valid even while static objects are
// being destroyed.
Flags& MutableFlags() {
  static Flags* flags = new Flags();  // lives as long as the process
  return *flags;
}

// Outside multi-runtime mode there is no connection to open, which counts as success.
Status DefaultPreStart(app::Server& server, const std::string&) {
  if (!server.IsMultiRt() || server.RuntimeManager() == nullptr) return Ok();
  return server.RuntimeManager()->InitDefaultRuntimeManagerClient();
}

// Being noreturn, it lets StartWorkerProcess finish without a return statement.
[[noreturn]] void GracefulShutdown(app::Server& server, common::concurrency::StopSignal stop,
                                   common::concurrency::StopSignal runtimeExit,
                                   const std::function<void()>& stopRuntime) {
  auto& log = logger::GetLogger();
  common::concurrency::StopSignal either;
  {
    // A stop_callback runs at once if its stop was already requested, so a signal that arrived
    // during the start-up is not lost. Leaving the block unregisters both callbacks.
    std::stop_callback onStop(stop.Token(), [either] { either.Stop(); });
    std::stop_callback onExit(runtimeExit.Token(), [either] { either.Stop(); });
    either.Wait();
  }
  // If both signals have fired by now, the stop signal decides which message is logged.
  if (stop.Stopped()) {
    log.Warnf("received termination signal, shutdown");
  } else {
    log.Infof("the runtime processed the exit signal and started to graceful exit");
  }
  // A failure here is only logged, so that the rest of the shutdown still runs.
  if (auto st = registry::Unregister(); !st) {
    log.Warnf("failed to remove worker data error: %s", st.error().Text());
  }
  // Sent before stopRuntime ends the runtime processes, and without waiting for an answer. There
  // may be no manager, or one without a connection.
  if (auto* m = server.RuntimeManager(); m != nullptr && m->Conn()) {
    (void)m->SendNoReply(rtmgr::MsgGracefulExit);
  }
  if (stopRuntime) stopRuntime();
  log.Infof("shutdown after processing graceful exit");
  app::DefaultServerHooks().exit(0);
  std::abort();  // not reached: the exit hook ends the process
}

}  // namespace

WorkerHooks& ProcessHooks() {
  static WorkerHooks* hooks = new WorkerHooks();  // lives as long as the process
  return *hooks;
}

const Flags& ProcessFlags() { return MutableFlags(); }

int StartWorkerProcess() {
  // 1. The worker's own flag set over the whole command line.
  config::StartArgs args;
  {
    const auto& osArgs = common::utils::OsArgs();
    // The program name is skipped; an empty vector has no first element to step over, hence the
    // check.
    std::vector<std::string> rest(osArgs.empty() ? osArgs.begin() : osArgs.begin() + 1,
                                  osArgs.end());
    common::flags::FlagSet fs(osArgs.empty() ? "worker" : osArgs.front(),
                              common::flags::FlagSet::ErrorHandling::kExitOnError);
    // Both targets outlive fs, which ends with this block: args belongs to the function and the
    // switches to the process.
    DefineFlags(fs, &args, &MutableFlags());
    if (auto st = fs.Parse(rest); !st) {
      std::printf("failed to parse command line args: %s\n", st.error().c_str());
      return 1;
    }
    FinishStartArgs(args);
  }
  // 2. The run log.
  if (auto st = logger::InitRunLog(args.LogConfigFile, "worker"); !st) {
    // Printed to standard output because the run log could not be set up.
    std::printf("init logger error: %s\n", st.error().c_str());
    return 1;
  }
  auto& log = logger::GetLogger();
  // 3-4. The configuration.
  config::InitStartArgs(args);
  auto conf = config::GetWorkerConfig();
  if (!conf) {
    log.Errorf("config loading error: %s", conf.error().Text());
    return 1;
  }
  // A reference, not a copy: the server gets the address of this same object, so the runtime
  // language set after its creation is visible to it as well.
  config::Configuration& c = **conf;
  WorkerHooks& hooks = ProcessHooks();
  // 5. The runtime kinds.
  if (hooks.registerRuntime) hooks.registerRuntime(c.MultiRtMode);
  // 6. Registered before the agent listens.
  if (auto st = registry::RegisterWorkerData(args); !st) {
    log.Errorf("failed to register worker data, error: %s", st.error().Text());
    return 1;
  }
  // 7.
  if (!c.FunctionNameSeparator.empty()) common::urnutils::SetSeparator(c.FunctionNameSeparator);
  // 8.
  common::concurrency::StopSignal stop = common::signals::WaitForSignal();
  // 9.
  app::ServerHooks serverHooks = app::DefaultServerHooks();
  // The hook has to add its deployers and load function here, since NewServer takes the hooks over
  // in the next step.
  if (hooks.serverHooks) hooks.serverHooks(serverHooks);
  auto server = app::Server::NewServer(&c, std::move(serverHooks));
  if (!server) {
    log.Errorf("management server creation error: %s", server.error().Text());
    return 1;
  }
  // 10.
  c.Runtime.Language = common::utils::GetEnv("RUNTIME_TYPE");
  // 11.
  if (hooks.startWorkerAgent) {
    // Nothing is logged here because the hook reports its own failure.
    if (auto st = hooks.startWorkerAgent(**server, args, stop, c); !st) return 1;
  }
  // 12.
  auto preStart = hooks.preStart ? hooks.preStart : DefaultPreStart;
  // An installed preStart replaces DefaultPreStart, which then does not open the runtime-manager
  // connection.
  if (auto st = preStart(**server, c.Runtime.Type); !st) {
    log.Errorf("failed to preStart runtime, error: %s", st.error().Text());
    return 1;
  }
  // 13-14.
  status::Set(status::kWaiting);
  // Start accepts only the waiting status, so the status is set just before it.
  if (auto st = (*server)->Start(); !st) {
    log.Errorf("failed to warm start, error: %s", st.error().Text());
    return 1;
  }
  // 15.
  (void)app::GetResourceLimitsMemory(app::kCgroupMemoryLimitFile, common::utils::GetEnv);
  // 16.
  GracefulShutdown(**server, stop, hooks.runtimeExit, hooks.stopRuntime);
}

}  // namespace taskweave::cmd::worker::process
