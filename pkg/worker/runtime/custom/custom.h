// The "custom" runtime kind: the function brings its own runtime as a bash script
// <depDir>/layer/func/bootstrap. The kind's Prestart starts the local runtime API (server.h);
// each load starts the script with an environment that points it at the function and the API,
// then waits until the script signals ready, ends, or the 30 s initialisation time runs out.
// When the script ends the runtime exit channel closes and the worker ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/runtime/custom/server.h"
#include "pkg/worker/runtime/runtime.h"

namespace taskweave::worker::rtmgr {
class RuntimeManager;
}  // namespace taskweave::worker::rtmgr

namespace taskweave::worker::functionlog {
class STDLogger;
}  // namespace taskweave::worker::functionlog

namespace taskweave::worker::runtime::custom {

inline constexpr const char* kRuntimeLogDir = "/home/zd/log/";
inline constexpr const char* kCodeRoot = "/data";
inline constexpr const char* kAPIPortEntry = "custom-runtime";

// Settings tests move; set before the first load.
struct Settings {
  std::string logDir = kRuntimeLogDir;
  std::chrono::milliseconds initTimeout = std::chrono::seconds(30);
  common::concurrency::TimerService* timers = nullptr;  // null: the process's
  // The runtime exit channel the script's end closes (default: ExitChannel()).
  std::optional<common::concurrency::StopSignal> exitChannel;
  common::utils::EnvLookup getenv = common::utils::GetEnv;
  uid_t (*euid)() = nullptr;  // null: geteuid
  // The function's own variables (null: FuncEnvs of FetchEnvFromConfig).
  std::function<Result<std::vector<std::string>>(::taskweave::worker::config::Configuration&)>
      fetchEnv;
  // The API server of a load (null: GetServer).
  std::function<Result<std::shared_ptr<Server>>(const std::string& address)> server;
  // The configuration files (null: the process's).
  config::Store* files = nullptr;
  // The runtime manager of the status watch (null: the process's, when made).
  std::function<rtmgr::RuntimeManager*()> runtimeManager;
  std::chrono::milliseconds watchPeriod{20};
};
Settings& ProcessSettings();

// The port of the "custom-runtime" entry of runtime.rmConfig.runtimeConfigs; 0 without one.
std::int32_t APIPort(const ::taskweave::worker::config::Configuration& conf);
// The service ID of a composite function name: the middle of exactly three parts.
std::string getServiceID(const std::string& name);

class Custom : public Runtime {
 public:
  Custom(std::shared_ptr<Server> server, AbstractRuntime base);
  ~Custom() override;

  // Starts the bootstrap (as the function's user under a root worker); a start failure is
  // logged and leaves the adapter without a process.
  Result<std::shared_ptr<common::childproc::Child>> RunWrapper();
  // The same with the credentials set to that user and group (groups 1002 and 1003, a process
  // group of its own, no new privileges).
  Result<std::shared_ptr<common::childproc::Child>> RunWrapperByID(std::uint32_t uid,
                                                                   std::uint32_t gid);
  Result<common::childproc::SpawnOptions> buildCmd();
  std::vector<std::string> appendEnv(std::vector<std::string> env) const;
  std::vector<std::string> appendCustomRuntimeEnv(std::vector<std::string> env) const;
  void InspectProcess();
  Status HotLoad(::taskweave::worker::config::Configuration& conf) override;
  bool Healthz() override;
  void DeleteRuntimeInstance(const std::string&) override {}
  void InitTimer();
  // Set before RunWrapper: the script's output also goes to cb.
  void EnableStdLogCollection(std::function<void(std::string_view)> cb);
  // Asks the runtime manager every 20 ms for an exception of the runtime; the first non-zero
  // code closes the runtime exit channel. Ends with the connection or the adapter.
  void WatchRuntimeProcessStatus();
  const std::shared_ptr<common::childproc::Child>& Process() const { return process_; }
  std::chrono::seconds InvokeTimeout() const { return invokeTimeout_; }

 private:
  struct InitState;
  Result<std::shared_ptr<common::childproc::Child>> Run(
      std::optional<common::childproc::Credential> cred);
  std::string DepDir() const;

  std::shared_ptr<Server> server_;
  AbstractRuntime base_;
  std::shared_ptr<functionlog::STDLogger> stdReader_;
  std::shared_ptr<common::childproc::Child> process_;
  std::shared_ptr<InitState> init_;
  std::chrono::seconds invokeTimeout_{0};
  std::unique_ptr<common::concurrency::TimerService> watchTimers_;
  std::shared_ptr<common::concurrency::Timer> watchTicker_;
};

class creator : public Creator {
 public:
  // Starts the process-wide API server on a task of its own.
  Status Prestart(const ::taskweave::worker::config::RuntimeConfig& settings) override;
  Result<std::shared_ptr<Runtime>> NewRuntime(
      ::taskweave::worker::config::Configuration& conf) override;
};

// Registers "custom", and in multi-runtime mode the shared multi-runtime creator under
// "posix-custom-runtime".
void RegisterRuntime(Registry& registry = ProcessRegistry(),
                     const common::utils::EnvLookup& getenv = common::utils::GetEnv);

}  // namespace taskweave::worker::runtime::custom
