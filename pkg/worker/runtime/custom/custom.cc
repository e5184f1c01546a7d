/*
 * Runs a function's bootstrap script under bash and ties its life to the local API server and the
 * worker's exit channel. The creator starts the server in Prestart; NewRuntime then fetches a
 * server, builds the command, starts the process and watches its end. HotLoad waits until the
 * server's ready channel is signalled, the exit channel closes or the init timer fires, whichever
 * comes first. Timer and exit callbacks run apart from the caller, so they hold copies or weak
 * references and not the Custom object. ProcessSettings can replace the timers, exit channel,
 * files, server and environment source.
 */
#include "pkg/worker/runtime/custom/custom.h"

#include <unistd.h>

#include <filesystem>
#include <map>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tcpmsg/response.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/worker/config/loader.h"
#include "pkg/worker/errors.h"
#include "pkg/worker/functionenv/functionenv.h"
#include "pkg/worker/functionlog/functionlog.h"
#include "pkg/worker/rtmgr/messages.h"
#include "pkg/worker/rtmgr/runtime_manager.h"
#include "pkg/worker/runtime/rpc/rpc.h"
#include "pkg/worker/runtime/userproc.h"

namespace taskweave::worker::runtime::custom {
namespace {

namespace logger = common::logger;
namespace gofmt = common::gofmt;
namespace fs = std::filesystem;
namespace cp = common::childproc;
namespace wconfig = ::taskweave::worker::config;

common::concurrency::TimerService& Timers() {
  auto* t = ProcessSettings().timers;
  return t ? *t : common::concurrency::TimerService::Default();
}

// Returned by value: callers keep their copy in callbacks, and stopping that copy closes the same
// channel.
common::concurrency::StopSignal Exit() {
  const auto& s = ProcessSettings().exitChannel;
  return s ? *s : ExitChannel();
}

config::Store& Files() {
  auto* f = ProcessSettings().files;
  return f ? *f : config::ProcessStore();
}

Result<std::vector<std::string>> FunctionEnv(wconfig::Configuration& conf) {
  const auto& fetch = ProcessSettings().fetchEnv;
  if (fetch) return fetch(conf);
  auto e = functionenv::FetchEnvFromConfig(conf);
  if (!e) return Fail(e.error());
  return std::move(e->FuncEnvs);
}

std::string Join3(const std::string& a, const std::string& b, const std::string& c) {
  return gofmt::Sprintf("%s:%s:%s", a, b, c);
}

}  // namespace

// The 30 s wait of a load: fired by the timer service, seen by HotLoad.
struct Custom::InitState {
  // Atomic because the timer callback sets it while HotLoad reads it in its wait condition.
  std::atomic<bool> fired{false};
  common::concurrency::Timer timer;
};

Settings& ProcessSettings() {
  static Settings* s = new Settings();  // lives as long as the process
  return *s;
}

std::int32_t APIPort(const wconfig::Configuration& conf) {
  const auto& entries = conf.Runtime.RMConfig.RuntimeConfigs;
  auto it = entries.find(kAPIPortEntry);
  return it == entries.end() ? 0 : it->second.Port;
}

// Cuts the name at the first two separators and returns the middle part. With "-" as separator,
// "0-svc-fn" gives "svc", and so does "0-svc-fn-x", whose third part is "fn-x". "a-b" has only two
// parts and gives an empty string.
std::string getServiceID(const std::string& name) {
  const std::string& sep = common::urnutils::Separator();
  if (sep.empty() || name.find(sep) == std::string::npos) return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    auto at = name.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(name.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(name.substr(start));
  return parts.size() == 3 ? parts[1] : std::string();
}

Custom::Custom(std::shared_ptr<Server> server, AbstractRuntime base)
    : server_(std::move(server)),
      base_(std::move(base)),
      stdReader_(std::make_shared<functionlog::STDLogger>()) {}

// Ends both timers with the object. An init callback that is already under way does no harm, since
// it reaches its state and the server only through weak pointers.
Custom::~Custom() {
  if (init_) (void)init_->timer.Stop();
  if (watchTimers_) watchTimers_->Stop();
}

std::string Custom::DepDir() const { return base_.Configuration->Deployment.DeployDir; }

// Adds the search paths and fixed variables after the function's own entries. The layer
// directories go behind the worker's value: PATH "/bin" with deploy directory "/d" becomes
// "/bin:/d/layer/func:/d/layer".
std::vector<std::string> Custom::appendEnv(std::vector<std::string> env) const {
  const auto& getenv = ProcessSettings().getenv;
  std::error_code ec;
  // Absolute, because the script starts in layer/func, where a relative deploy directory would
  // point elsewhere. buildCmd has already returned if this path could not be resolved.
  const std::string d = fs::absolute(DepDir(), ec).string();
  const std::string func = d + "/layer/func";
  const std::string layer = d + "/layer";
  env.push_back("PATH=" + Join3(getenv("PATH"), func, layer));
  env.push_back("LD_LIBRARY_PATH=" + Join3(getenv("LD_LIBRARY_PATH"), func, layer));
  env.push_back("JAVA_HOME=" + getenv("JAVA_HOME"));
  env.push_back("CLASSPATH=" + Join3(getenv("CLASSPATH"), func, layer));
  env.push_back("PYTHONPATH=" + Join3(getenv("PYTHONPATH"), func, layer));
  env.push_back("ZD_RUNTIME_LOG_DIR=" + ProcessSettings().logDir);
  env.push_back("_HANDLER=" + base_.Configuration->Runtime.HandlerName);
  return env;
}

// Adds variables whose names come from the configuration file, so the script finds its metadata
// under names the deployment chose. If that file can't be read, the environment is returned
// unchanged and the start goes on.
std::vector<std::string> Custom::appendCustomRuntimeEnv(std::vector<std::string> env) const {
  auto& log = logger::GetLogger();
  auto sc = Files().GetServerConfig();
  if (!sc) {
    log.Errorf("failed to get serverConfig, err: %s", sc.error().Text());
    return env;
  }
  const auto& keys = sc->ServerEnvKey;
  const auto& rt = base_.Configuration->Runtime;
  // Collecting in a map means that when two settings share a name the later value wins, and that
  // the entries are added in name order.
  std::map<std::string, std::string> vars;
  auto set = [&](const std::string& name, std::string value) {
    // An empty name means the variable was not configured, so it is left out.
    if (!name.empty()) vars[name] = std::move(value);
  };
  common::urnutils::BaseURN urn;
  // When the URN does not parse, the project, name, version and package variables are omitted; the
  // rest are still set.
  if (urn.ParseFrom(rt.URN)) {
    set(keys.RuntimeProject, urn.ProductID);
    set(keys.RuntimeFuncName, urn.Name);
    set(keys.RuntimeFuncVersion, urn.Version);
    set(keys.RuntimePackage, getServiceID(urn.Name));
  }
  set(keys.RuntimeHandler, rt.HandlerName);
  set(keys.RuntimeTime, std::to_string(rt.Timeout));
  // Zero counts as not given, so the script sees no variable rather than a limit of 0. Memory is
  // treated the same way.
  if (rt.ResourceMetaData.CPU != 0) set(keys.RuntimeCPU, std::to_string(rt.ResourceMetaData.CPU));
  if (rt.ResourceMetaData.Mem != 0) {
    set(keys.RuntimeMemory, std::to_string(rt.ResourceMetaData.Mem));
  }
  set(keys.RuntimeCodeRoot, kCodeRoot);
  set(keys.RuntimeAPIAddr, gofmt::Sprintf("%s:%d", "127.0.0.1", APIPort(*base_.Configuration)));
  for (auto& [k, v] : vars) {
    log.Debugf("%s=%s", k, v);
    env.push_back(k + "=" + v);
  }
  return env;
}

// Checks that the bootstrap script exists before anything is started, then puts the environment
// together in order: function variables, search paths, configured names. It fails only for an
// unresolvable path or a missing script.
Result<cp::SpawnOptions> Custom::buildCmd() {
  auto& log = logger::GetLogger();
  std::error_code ec;
  auto abs = fs::absolute(DepDir(), ec);
  if (ec) {
    log.Warnf("failed to get absolute path: %s", ec.message());
    return Fail(ec.message());
  }
  const std::string script = abs.string() + "/layer/func/bootstrap";
  log.Infof("bootstrap path is %s", script);
  if (!fs::exists(script, ec)) {
    return Fail(
        common::zderror::New(kRuntimeBootstrapNotFound, ErrorMessage(kRuntimeBootstrapNotFound)));
  }
  // The script is an argument of bash, so it needs no execute bit or interpreter line of its own.
  const std::vector<std::string> args = {"/bin/bash", script};
  log.Infof("running custom runtime: %v", args);
  std::vector<std::string> env;
  if (auto e = FunctionEnv(*base_.Configuration); e) {
    env = std::move(*e);
  } else {
    // Not fatal: the script then starts with only the variables appended below.
    log.Errorf("failed to fetch environment from the configuration, error: %s", e.error().Text());
  }
  if (base_.FuncLogger) base_.FuncLogger->SetLogLevel(base_.Configuration->Runtime.FuncLogLevel);
  env = appendCustomRuntimeEnv(appendEnv(std::move(env)));
  // Strips one leading "func-" from entries, so "func-A=1" reaches the script as "A=1".
  cp::SpawnOptions cmd = BuildRunCmd(args, env);
  cmd.dir = DepDir() + "/layer/func";
  // Both streams must be pipes, because Run hands them to PumpOutput for the function log.
  cmd.stdoutMode = cp::Stdio::kPipe;
  cmd.stderrMode = cp::Stdio::kPipe;
  return cmd;
}

Result<std::shared_ptr<cp::Child>> Custom::RunWrapper() {
  const uid_t euid = ProcessSettings().euid ? ProcessSettings().euid() : ::geteuid();
  // A credential is returned only when the worker runs as root; otherwise the script runs as the
  // worker's own user.
  if (auto cred = UserCredential(*base_.Configuration, euid)) {
    return RunWrapperByID(cred->uid, cred->gid);
  }
  return Run(std::nullopt);
}

Result<std::shared_ptr<cp::Child>> Custom::RunWrapperByID(std::uint32_t uid, std::uint32_t gid) {
  return Run(cp::Credential{uid, gid, {1002, 1003}});
}

// Returns an error only when the command can't be built. A failed start is logged and leaves
// process_ as it was, null on a first run, which InspectProcess then turns into a closed exit
// channel.
Result<std::shared_ptr<cp::Child>> Custom::Run(std::optional<cp::Credential> cred) {
  auto& log = logger::GetLogger();
  auto cmd = buildCmd();
  if (!cmd) {
    log.Errorf("build cmd error: %s", cmd.error().Text());
    return Fail(cmd.error());
  }
  if (cred) RunAs(*cmd, cred->uid, cred->gid);
  auto child = StartUserProcess(*cmd);
  if (!child) {
    log.Errorf("started the custom runtime error: %s", child.error().Text());
  } else {
    process_ = *child;
    // The pump gets its own reference to the reader, so output arriving after this object is gone
    // still has somewhere to go.
    auto reader = stdReader_;
    PumpOutput(std::move(process_->stdoutPipe), std::move(process_->stderrPipe),
               [reader](std::string_view text) { (void)reader->Write(text); });
  }
  // The time for becoming ready therefore counts from the start of the process, not from the
  // HotLoad call.
  InitTimer();
  return process_;
}

// Stops a timer left from an earlier run and arms a new one with fresh state, so a late callback
// of the old timer can't mark the new load as timed out.
void Custom::InitTimer() {
  if (init_) (void)init_->timer.Stop();
  auto state = std::make_shared<InitState>();
  std::weak_ptr<Server> server = server_;
  state->timer =
      Timers().After(ProcessSettings().initTimeout, [weak = std::weak_ptr(state), server] {
        // The flag is set before Notify; the other way round, the waiter could wake, still read
        // false and go back to waiting.
        if (auto s = weak.lock()) s->fired.store(true);
        if (auto srv = server.lock()) srv->Ready().Notify();
      });
  init_ = std::move(state);
}

// Registers on the same reader the output pump writes to, so it also takes effect when the process
// is already running.
void Custom::EnableStdLogCollection(std::function<void(std::string_view)> cb) {
  if (!stdReader_) stdReader_ = std::make_shared<functionlog::STDLogger>();
  stdReader_->RegisterLogCallback(std::move(cb));
}

// Call it after RunWrapper, which sets process_. With no process there is no end to wait for, so
// the exit channel is closed at once.
void Custom::InspectProcess() {
  auto exit = Exit();
  if (!process_) {
    logger::GetLogger().Errorf("custom runtime Process nil");
    (void)exit.Stop();
    return;
  }
  // Captures only the exit channel, so the end is still reported if the runtime object has been
  // destroyed by then.
  WatchExit(process_->Exit(), [exit](const cp::ExitStatus& st) {
    auto& log = logger::GetLogger();
    log.Infof("custom process status: %s, exit code: %d", st.String(), st.code);
    log.Infof("finished inspecting the custom process");
    (void)exit.Stop();
  });
}

Status Custom::HotLoad(wconfig::Configuration& conf) {
  auto& log = logger::GetLogger();
  invokeTimeout_ = std::chrono::seconds(conf.Runtime.Timeout);
  // Normally Run has already armed the timer; this covers a load without a preceding run, which
  // would otherwise have no time limit.
  if (!init_) InitTimer();
  ReadyChannel& ready = server_->Ready();
  std::atomic<bool> exited{false};
  auto init = init_;
  {
    // If the exit channel is already closed, the callback runs right here and the wait ends at
    // once. The enclosing block matters: leaving it destroys the callback, which waits for a call
    // in progress on another thread, so exited and ready are not used after HotLoad returns.
    std::stop_callback onExit(Exit().Token(), [&] {
      exited.store(true);
      ready.Notify();
    });
    ready.WaitUntil([&] { return exited.load() || init->fired.load(); });
  }
  // The ready state is looked at before the other causes, so a signal that arrives together with
  // an exit or the timer still counts as a successful load. Notify alone only wakes the wait and
  // leaves the state open.
  switch (ready.Take()) {
    case ReadyChannel::State::kSignalled:
      (void)init->timer.Stop();
      return Ok();
    case ReadyChannel::State::kConsumed:
      log.Errorf("the runtime ready signal missed unexpectedly");
      return Fail("runtime ready signal miss unexpectedly");
    case ReadyChannel::State::kOpen:
      break;
  }
  // Checked before the timeout, so when both have happened the exit is the reported cause.
  if (exited.load()) {
    log.Errorf("the runtime exited before ready");
    return Fail(common::zderror::New(kRuntimeProcessExit, ErrorMessage(kRuntimeProcessExit)));
  }
  log.Errorf("inited the runtime timeout");
  return Fail(common::zderror::New(
      kRuntimeInitTimedOut,
      gofmt::Sprintf(ErrorMessage(kRuntimeInitTimedOut), ProcessSettings().initTimeout)));
}

bool Custom::Healthz() { return server_ && server_->Healthy(); }

void Custom::WatchRuntimeProcessStatus() {
  logger::GetLogger().Infof("starting to watch customRuntime process status");
  // A second call keeps the watch already running.
  if (watchTimers_) return;
  // A timer service of its own: each tick waits for the runtime manager's answer.
  watchTimers_ = std::make_unique<common::concurrency::TimerService>();
  watchTimers_->Start();
  // Guards against a tick that still arrives after the ticker has been stopped, so the exit
  // channel is not closed by a watch that has ended.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto exit = Exit();
  auto manager = ProcessSettings().runtimeManager;
  auto* timers = watchTimers_.get();
  auto ticker = std::make_shared<common::concurrency::Timer>();
  // The callback is held by the timer it needs to stop; a strong pointer there would make the two
  // keep each other alive. Once the object drops watchTicker_, lock fails and the tick does
  // nothing.
  std::weak_ptr<common::concurrency::Timer> self = ticker;
  watchTicker_ = ticker;
  *ticker = timers->Every(ProcessSettings().watchPeriod, [stopped, exit, manager, self] {
    auto ticker = self.lock();
    if (!ticker) return;
    if (stopped->load()) return;
    rtmgr::RuntimeManager* m = manager ? manager() : rtmgr::ExistingRuntimeManager();
    auto& log = logger::GetLogger();
    // Without a manager or a connection there is nobody to ask: the watch ends but the exit
    // channel stays open.
    if (m == nullptr || !m->Conn()) {
      stopped->store(true);
      (void)ticker->Stop();
      log.Infof("stop watching customRuntime process status");
      return;
    }
    auto rsp = m->SendAndWait(rtmgr::MsgQueryException);
    // Code 0 means no exception was reported, so the ticks go on. Another code is logged, with an
    // empty message if the table lacks it, and closes the exit channel.
    if (rsp.Code == 0) return;
    const auto& table = common::tcpmsg::ErrCodeMessages();
    auto it = table.find(rsp.Code);
    log.Warnf("runtime has some error. code: %d, msg: %s", rsp.Code,
              it == table.end() ? std::string() : it->second);
    stopped->store(true);
    (void)exit.Stop();
    log.Infof("stop watching customRuntime process status");
    (void)ticker->Stop();
  });
}

Status creator::Prestart(const wconfig::RuntimeConfig&) {
  auto& log = logger::GetLogger();
  log.Infof("preStarting the server of custom runtime");
  auto conf = wconfig::GetWorkerConfig();
  std::int32_t port = 0;
  // If the worker configuration can't be loaded, the port stays 0 and the server is still
  // requested.
  if (conf) port = APIPort(**conf);
  const std::string address = gofmt::Sprintf("127.0.0.1:%d", port);
  const auto& get = ProcessSettings().server;
  auto server = get ? get(address) : GetServer(address);
  if (!server) {
    log.Errorf("preStarted the server error: %s", server.error().Text());
    return Fail(server.error());
  }
  (*server)->Start();
  return Ok();
}

Result<std::shared_ptr<Runtime>> creator::NewRuntime(wconfig::Configuration& conf) {
  auto& log = logger::GetLogger();
  auto base = NewAbstractRuntime(conf);
  if (!base) {
    log.Errorf("new abstract runtime error: %s", base.error().Text());
    return Fail(gofmt::Sprintf("new abstract runtime error: %s", base.error().Text()));
  }
  // Formed as in Prestart but from the configuration passed in, so both must carry the same port
  // to name the same address.
  const std::string address = gofmt::Sprintf("127.0.0.1:%d", APIPort(conf));
  const auto& get = ProcessSettings().server;
  auto server = get ? get(address) : GetServer(address);
  if (!server) {
    log.Errorf("new custom runtime server error %s", server.error().Text());
    return Fail(server.error());
  }
  auto rt = std::make_shared<Custom>(*server, std::move(*base));
  // Fails here only if the command could not be built. After a failed process start the runtime is
  // still returned, and InspectProcess closes the exit channel.
  if (auto p = rt->RunWrapper(); !p) return Fail(p.error());
  rt->InspectProcess();
  return std::shared_ptr<Runtime>(rt);
}

void RegisterRuntime(Registry& registry, const common::utils::EnvLookup& getenv) {
  registry.Register("custom", std::make_shared<creator>());
  // Any non-empty value turns this on, even "0" or "false".
  if (!getenv("MULTI_RUNTIME_MODE").empty()) {
    registry.Register("posix-custom-runtime", rpc::SharedMultiRtCreator());
  }
}

}  // namespace taskweave::worker::runtime::custom
