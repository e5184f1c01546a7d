/*
 * Loads a ready-built executable as a runtime: NewRuntime builds the abstract base, starts the
 * process through RunWrapper, has inspectProcess watch it and then connects an RPC client to it.
 * The runtime keeps a pointer to the configuration, which must therefore outlive it.
 * ProcessSettings can replace the environment fetch, the exit channel and the effective user.
 */
#include "pkg/worker/runtime/cppbin/cppbin.h"

#include <unistd.h>

#include <filesystem>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker/functionenv/functionenv.h"
#include "pkg/worker/functionlog/functionlog.h"
#include "pkg/worker/runtime/userproc.h"
#include "pkg/worker/utils/utils.h"

namespace taskweave::worker::runtime::cppbin {
namespace {

namespace logger = common::logger;
namespace gofmt = common::gofmt;
namespace fs = std::filesystem;

// A fetchEnv set in the settings takes the place of the configuration's own fetch entirely.
Result<std::vector<std::string>> FunctionEnv(config::Configuration& conf) {
  const auto& fetch = ProcessSettings().fetchEnv;
  if (fetch) return fetch(conf);
  auto e = functionenv::FetchEnvFromConfig(conf);
  if (!e) return Fail(e.error());
  return std::move(e->FuncEnvs);
}

}  // namespace

Settings& ProcessSettings() {
  static Settings* s = new Settings();  // lives as long as the process
  return *s;
}

Result<std::shared_ptr<common::childproc::Child>> cppbin::RunWrapper() {
  auto& log = logger::GetLogger();
  const Settings& settings = ProcessSettings();
  const auto& rt = conf_->Runtime;
  const std::string& path = rt.EntryFile;
  log.Infof("binFile path is %s", path);
  std::error_code ec;
  // A missing file leaves ec clear and fails here. If the check itself fails, for example on a
  // directory that may not be searched, ec is set and the start below decides.
  if (!fs::exists(path, ec) && !ec) {
    log.Errorf("can't find binary file %s", path);
    return Fail(gofmt::Sprintf("can't find binary file %s", path));
  }
  log.Infof("running cpp runtime: %s", path);
  std::vector<std::string> env;
  if (auto e = FunctionEnv(*conf_); e) {
    env = std::move(*e);
  } else {
    // Not fatal: the executable then starts with just the variables added below.
    log.Warnf("failed to fetch environment from the configuration, error: %s", e.error().Text());
  }
  if (funcLogger_) funcLogger_->SetLogLevel(conf_->Runtime.FuncLogLevel);
  auto dir = fs::absolute(conf_->Deployment.DeployDir, ec);
  if (ec) {
    log.Warnf("failed to get absolute path: %s", ec.message());
    return Fail(ec.message());
  }
  const std::string d = dir.string();
  // The worker's own search path comes first. With "/usr/lib" and a deploy directory of "/opt/f"
  // this gives "/usr/lib:/opt/f/layer/func:/opt/f/layer".
  env.push_back(gofmt::Sprintf("LD_LIBRARY_PATH=%s",
                               gofmt::Sprintf("%s:%s:%s", settings.getenv("LD_LIBRARY_PATH"),
                                              d + "/layer/func", d + "/layer")));
  env.push_back(gofmt::Sprintf("ZD_RUNTIME_SERVER_PORT=%d", rt.RPCPort));
  env.push_back(gofmt::Sprintf("GLOG_log_dir=%s", settings.glogDir));
  env.push_back(gofmt::Sprintf("ZD_RUNTIME_CONNECT_TYPE=%s", rt.ConnectType));
  auto cmd = BuildRunCmd({path}, env);
  const uid_t euid = settings.euid ? settings.euid() : ::geteuid();
  // Without a credential the command keeps the user it was built with.
  if (auto cred = UserCredential(*conf_, euid)) RunAs(cmd, cred->uid, cred->gid);
  auto child = StartUserProcess(cmd);
  if (!child) {
    log.Errorf("cpp runtime start error: %s", child.error().Text());
    return Fail(child.error());
  }
  process_ = *child;
  return *child;
}

void cppbin::inspectProcess() {
  const auto& configured = ProcessSettings().exitChannel;
  // The signal is copied into the callback, which therefore needs nothing from this object when
  // the process ends later.
  common::concurrency::StopSignal exit = configured ? *configured : ExitChannel();
  if (!process_) {
    logger::GetLogger().Errorf("cpp runtime process nil");
    (void)exit.Stop();
    return;
  }
  WatchExit(process_->Exit(), [exit](const common::childproc::ExitStatus& st) {
    logger::GetLogger().Infof("cpp process status: %s, exit code: %d", st.String(), st.code);
    (void)exit.Stop();
  });
}

Status cppbin::HotLoad(config::Configuration& conf) {
  // Matches "cpp" anywhere in the language, as in "cpp11"; other languages take the base class's
  // load.
  if (conf.Runtime.Language.find("cpp") == std::string::npos)
    return rpc::AbstractRPC::HotLoad(conf);
  if (funcLogger_) funcLogger_->SetLogLevel(conf.Runtime.FuncLogLevel);
  logger::GetLogger().Infof("succeed to load function in runtime, instanceID:%s, runtimeID:%s",
                            conf.Runtime.LogicInstanceID, conf.Runtime.RuntimeID);
  return Ok();
}

// For other connect types the port is the one RunWrapper passed in ZD_RUNTIME_SERVER_PORT, so both
// sides agree on it.
std::string cppbin::ClientAddress() const {
  const auto& rt = conf_->Runtime;
  if (rt.ConnectType == "unix") return ProcessSettings().runtimeSocket;
  return utils::GetRuntimeAddress(rt.RPCPort, ProcessSettings().getenv);
}

Result<std::shared_ptr<Runtime>> creator::NewRuntime(config::Configuration& conf) {
  auto& log = logger::GetLogger();
  auto base = NewAbstractRuntime(conf);
  if (!base) {
    log.Errorf("failed to create abstract rpc: %s", base.error().Text());
    return Fail(gofmt::Sprintf("new abstract runtime error: %s", base.error().Text()));
  }
  auto rt = std::make_shared<cppbin>(std::move(*base), conf);
  if (auto p = rt->RunWrapper(); !p) {
    log.Errorf("failed to run wrapper: %s", p.error().Text());
    return Fail(p.error());
  }
  // Must follow a successful RunWrapper: without a process it closes the exit channel at once.
  // Coming before the client, it also covers a process that dies while the client is being made.
  rt->inspectProcess();
  auto client = rpc::NewClient(rt->ClientAddress(), "", conf.Runtime.Timeout,
                               {rpc::connect::ConnectType(conf.Runtime.ConnectType)});
  if (!client) return Fail(client.error());
  {
    // One creator serves all loads of this kind, so the member is shared and holds the latest
    // client.
    std::lock_guard lock(mu_);
    runtimeClient_ = *client;
  }
  if (auto s = rt->StartClient(*client); !s) return Fail(s.error());
  return std::shared_ptr<Runtime>(rt);
}

void RegisterRuntime(Registry& registry) {
  registry.Register("cppbin", std::make_shared<creator>());
}

}  // namespace taskweave::worker::runtime::cppbin
