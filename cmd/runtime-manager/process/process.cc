/*
 * Brings the runtime manager up in a fixed order, then stays in the graceful shutdown until the
 * process may end. The flags come first because they give the paths of the log settings and the
 * configuration; the configuration then feeds the port pool, the metrics and the manager's
 * options. One stop signal is shared by the metrics, the reaper thread and the shutdown. A logger,
 * configuration or listening failure returns 1, a finished shutdown 0.
 */
#include "cmd/runtime-manager/process/process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/runtime-manager/process/flags.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"
#include "pkg/common/timer/timer.h"
#include "pkg/runtime-manager/config/config.h"
#include "pkg/runtime-manager/metrics/metrics.h"
#include "pkg/runtime-manager/portmanager/portmanager.h"
#include "pkg/runtime-manager/process/manager.h"
#include "pkg/runtime-manager/utils/utils.h"

namespace taskweave::cmd::runtime_manager::process {

namespace {

namespace logger = common::logger;
namespace rm = ::taskweave::runtime_manager;

// One object for the whole process, never freed, because the global command line keeps pointers to
// its fields.
Flags& MutableFlags() {
  static Flags* flags = new Flags();  // lives as long as the process
  return *flags;
}

// Go's filepath.Abs: the path joined to the working directory and cleaned.
Result<std::string> Abs(const std::string& path) {
  // An absolute path is only cleaned and needs no working directory. A relative one is joined:
  // conf/a.json under /srv becomes /srv/conf/a.json.
  if (!path.empty() && path[0] == '/') return rm::utils::CleanPath(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail("getwd: " + ec.message());
  return rm::utils::JoinPath({cwd.string(), path});
}

// Fills the shared Flags from the command line. Errors are printed, not logged, since the logger
// is set up later from a path found here.
void ParseCommandLines() {
  Flags& f = MutableFlags();
  DefineFlags(common::flags::CommandLine(), &f);
  common::flags::Parse();
  if (auto abs = Abs(f.runtimeDir); !abs) {
    std::printf("get file path err: %s\n", abs.error().c_str());
  }
  if (auto abs = Abs(f.configPath); abs) {
    f.configPath = *abs;
  } else {
    std::printf("get config file path err: %s\n", abs.error().c_str());
    f.configPath.clear();
  }
  if (auto abs = Abs(f.logConfigPath); abs) {
    f.logConfigPath = *abs;
  } else {
    std::printf("get log config file path err: %s\n", abs.error().c_str());
    f.logConfigPath.clear();
  }
}

}  // namespace

// Meant for one call per process: it defines the global flags and sets up global state, and its
// static objects are initialised only on the first pass.
int StartRuntimeManagerProcess() {
  // 1.
  ParseCommandLines();
  Flags& f = MutableFlags();
  // 2.
  if (auto st = logger::InitRunLogByParam(f.logConfigPath, "runtime-manager"); !st) {
    std::printf("failed to init logger:  %s\n", st.error().c_str());
    return 1;
  }
  const auto& log = logger::GetLogger();
  // A runtime that ends before reading its TLS document must not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  // 3.
  rm::utils::SetLogLevel(f.logConfigPath);
  // 4.
  auto conf = rm::config::GetConfig(f.configPath);
  if (!conf) {
    log.Errorf("failed to get config with error: %s", conf.error().Text());
    return 1;
  }
  const rm::config::Config& c = **conf;
  // 5.
  if (auto st = rm::config::CheckRuntimeConfig(c, {&f.runtimeDir, &f.runtimeLogsDir}); !st) {
    // A bad parameter is reported but does not end the start: with retryTimes at -1 the manager
    // still comes up and answers requests.
    log.Errorf("the config param %s", st.error().Text());
  }
  if (!f.setCmdCred && ::geteuid() == 0) {
    log.Warnf("setCmdCred is off: runtimes run as root, in the runtime manager's process group");
  }
  // 6.
  common::timer::NewTimer();
  // 7.
  int32_t initialPort = 0;
  // Without an entry for the initial runtime, the pool is set up with port 0.
  if (auto it = c.RuntimeConfigs.find(std::string(rm::config::kInitialRuntime));
      it != c.RuntimeConfigs.end()) {
    initialPort = it->second.Port;
  }
  rm::portmanager::InitGlobalRuntimePool(initialPort, c.PortNum);
  // 8.
  static common::concurrency::StopSignal stop = common::signals::WaitForSignal();
  // 9.
  rm::metrics::MetricsOptions mo;
  mo.metricsCollectorType = c.MetricsCollectorType;
  mo.procMetricsCPU = f.procMetricsCPU;
  mo.procMetricsMemory = f.procMetricsMemory;
  // The metrics get a pointer to stop, which is static and so outlives this call.
  rm::metrics::InitGlobalMetrics(&stop, mo);
  // 10.
  rm::process::ManagerOptions options;
  auto& rs = options.command.runtime;
  rs.runtimeDir = f.runtimeDir;
  rs.runtimeLogsDir = f.runtimeLogsDir;
  rs.pythonDependencyPath = f.pythonDependencyPath;
  rs.useNewRuntimePath = c.UseNewRuntimePath;
  if (auto it = c.RuntimeConfigs.find("java8"); it != c.RuntimeConfigs.end()) {
    rs.java8CustomArgs = it->second.CustomArgs;
  }
  rs.logLevel = rm::utils::GetLogLevel();
  options.command.setCmdCred = f.setCmdCred;
  options.retryTimes = c.RetryTimes;
  options.logs.runtimeDir = f.runtimeDir;
  options.logs.runtimeLogsDir = f.runtimeLogsDir;
  options.logs.recycleLog = c.RecycleLog;
  options.logs.timer = common::timer::ProcessTimer();
  // The options are moved away here, so every field must be set before this line.
  rm::process::InitWrapper(std::move(options));
  rm::process::Manager& manager = *rm::process::Wrapper();
  const std::string address = "127.0.0.1:" + std::to_string(c.ServerPort);
  // Listening comes before the reaper thread, so a failure returns with no reaper to join.
  if (auto st = manager.StartListening(address); !st) {
    log.Errorf("failed to listen on %s, err: %s", address, st.error().Text());
    return 1;
  }
  // 11. Ends with the process.
  static std::jthread reaper([] { rm::process::ReapZombies(stop); });
  // 12.
  rm::process::GracefulShutdown(manager, stop);
  return 0;
}

}  // namespace taskweave::cmd::runtime_manager::process
