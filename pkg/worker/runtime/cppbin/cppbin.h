// The "cppbin" runtime kind: a function shipped as a ready-built executable. Each load starts
// the executable itself (runtime.entryFile) beside the RPC adapter, watches it on a task of its
// own and closes the runtime exit channel when it ends, which ends the worker.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/runtime/rpc/rpc.h"
#include "pkg/worker/runtime/runtime.h"

namespace taskweave::worker::runtime::cppbin {

// The unix socket the executable serves when runtime.connectType is "unix".
inline constexpr const char* kRuntimeSocket = "/dcache/runtime.sock";
inline constexpr const char* kGlogDir = "/home/zd/log/";

// Settings tests move.
struct Settings {
  std::string runtimeSocket = kRuntimeSocket;
  std::string glogDir = kGlogDir;
  common::utils::EnvLookup getenv = common::utils::GetEnv;
  // The runtime exit channel the executable's end closes (default: ExitChannel()).
  std::optional<common::concurrency::StopSignal> exitChannel;
  uid_t (*euid)() = nullptr;  // null: geteuid
  // The function's own variables (null: FuncEnvs of FetchEnvFromConfig).
  std::function<Result<std::vector<std::string>>(::taskweave::worker::config::Configuration&)>
      fetchEnv;
};
Settings& ProcessSettings();

class cppbin : public rpc::AbstractRPC {
 public:
  cppbin(AbstractRuntime base, config::Configuration& conf)
      : rpc::AbstractRPC(base), conf_(&conf), funcLogger_(std::move(base.FuncLogger)) {}
  // Starts runtime.entryFile as the function's user (see userproc.h).
  Result<std::shared_ptr<common::childproc::Child>> RunWrapper();
  // Waits on a task of its own for the process to end, then closes the runtime exit channel.
  void inspectProcess();
  // AbstractRPC's load without its specialisation call: the executable is started by the load
  // itself and has no gRPC address to be specialised through.
  Status HotLoad(config::Configuration& conf) override;
  // The client address of the adapter.
  std::string ClientAddress() const;
  const std::shared_ptr<common::childproc::Child>& Process() const { return process_; }

 private:
  config::Configuration* conf_;
  std::shared_ptr<functionlog::FunctionLogger> funcLogger_;
  std::shared_ptr<common::childproc::Child> process_;
};

class creator : public Creator {
 public:
  Status Prestart(const config::RuntimeConfig&) override { return Ok(); }
  Result<std::shared_ptr<Runtime>> NewRuntime(config::Configuration& conf) override;

 private:
  std::mutex mu_;
  std::shared_ptr<rpc::Client> runtimeClient_;
};

// Registers "cppbin".
void RegisterRuntime(Registry& registry = ProcessRegistry());

}  // namespace taskweave::worker::runtime::cppbin
