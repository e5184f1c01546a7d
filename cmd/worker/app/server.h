// The worker's HTTP health server and its start-time reload of an already loaded function.
// One Server per process; its tasks (serving, waiting for the stop channel) are jthreads
// joined by the destructor. CheckHealth runs on the HTTP server's threads.
//
// What later parts of the worker bring (code deployers, the invoke server's load) comes in
// through ServerHooks; until they exist the maps and functions stay empty.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/common/concurrency/once.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/rtmgr/runtime_manager.h"

namespace taskweave::common::httpserver {
class Server;
struct Response;
class Request;
}  // namespace taskweave::common::httpserver

namespace taskweave::cmd::worker::app {

namespace config = ::taskweave::worker::config;

// Deploys the code of a runtime configuration (a code deployer).
using Deployer = std::function<Status(config::Configuration&)>;

struct ServerHooks {
  std::map<std::string, Deployer> deployers;
  // Builds the deployers at NewServer (replacing `deployers`); its failure fails NewServer.
  std::function<Result<std::map<std::string, Deployer>>()> newDeployerMap;
  // Loads the deployed function into the invoke server.
  std::function<Status(config::Configuration&)> loadFunction;
  // Ends the process (flushing the logs first).
  std::function<void(int status)> exit;
  common::utils::EnvLookup getenv = common::utils::GetEnv;
  // commandLine.isLoaded of the file, read once per process.
  std::function<bool()> restartConfigOfLoad;
  // The runtime table of multi-runtime mode; null: the process-wide one.
  ::taskweave::worker::rtmgr::RuntimeManager* runtimeManager = nullptr;
};

// The process's defaults: the configuration loader's isLoaded answer, a flushing exit.
ServerHooks DefaultServerHooks();

class Server {
 public:
  // Fails with "failed to get pod ip" (POD_IP not an IP address), the TLS set-up error or the
  // deployer map's error.
  static Result<std::unique_ptr<Server>> NewServer(config::Configuration* conf, ServerHooks hooks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the health port; errors "http server is nil", "status isn't WAITING", a bind error.
  Status Start();
  // True when "__loaded__" is in the deployment directory (decided once).
  bool IsLoaded();
  void CheckHealth(common::httpserver::Request& req, common::httpserver::Response& rsp);
  void ReloadFunction();

  // The port the health server listens on (after Start).
  std::uint16_t Port() const;
  bool IsMultiRt() const { return isMultiRt_; }
  ::taskweave::worker::rtmgr::RuntimeManager* RuntimeManager() const { return runtimeManager_; }
  const std::map<std::string, Deployer>& Deployers() const { return hooks_.deployers; }
  config::Configuration& Conf() const { return *conf_; }
  // Closing it shuts the health server down.
  common::concurrency::StopSignal StopChan() const { return stopChan_; }

 private:
  Server(config::Configuration* conf, ServerHooks hooks);
  void WaitForGracefulStop();

  config::Configuration* conf_;
  ServerHooks hooks_;
  bool isMultiRt_ = false;
  ::taskweave::worker::rtmgr::RuntimeManager* runtimeManager_ = nullptr;
  bool tls_ = false;
  std::unique_ptr<common::httpserver::Server> http_;
  common::concurrency::StopSignal stopChan_;
  common::concurrency::OnceOnly<bool> loaded_;
  std::jthread serving_;
  std::jthread graceful_;
};

// 200 without body for no error; else 500 with the JSON {"code","message"} (the code of a
// coded error, else 161900).
void WriteResponse(common::httpserver::Response& rsp, const std::optional<Error>& err);

// Reads the pod memory limit from the cgroup file (or MEMORY_LIMIT_BYTES); the limit, or
// none when neither gives a number.
std::optional<std::int64_t> GetResourceLimitsMemory(const std::string& cgroupFile,
                                                    const common::utils::EnvLookup& getenv);
inline constexpr const char* kCgroupMemoryLimitFile = "/sys/fs/cgroup/memory/memory.limit_in_bytes";

}  // namespace taskweave::cmd::worker::app
