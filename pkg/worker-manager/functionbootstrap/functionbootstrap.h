// The system-function bootstrap: at start, every worker manager replica deploys the faas
// controller and the faas scheduler through the admin service (each retried until it succeeds
// or the bootstrap stops), and the leader then asks the frontend for the controller's first
// instance unless it already has one. From then on an InstanceKeeper keeps that instance
// running: when its record goes, the leader asks the frontend for the next one.
//
// FunctionBootstrap owns its three tasks (two deployments, one controller creation), each on a
// thread of its own, and the keeper that the creation task starts when it ends with an
// instance. The tasks end at the process's stop signal or when the bootstrap is destroyed
// (Stop), within the time-out of a call in flight; the keeper runs until then too, so Wait
// waits for the tasks only. The admin account is kept sealed and opened into wiping buffers for
// each deployment attempt. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/config.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/common/utils/secret.h"
#include "pkg/worker-manager/functionbootstrap/config.h"
#include "pkg/worker-manager/functionbootstrap/keeper.h"

namespace taskweave::worker_manager::config {
struct FaasConfig;
}

namespace taskweave::worker_manager::functionbootstrap {

class Frontend;

// The admin account as configured: each value sealed under the configuration work key.
struct SealedAccount {
  std::string AccessName;
  std::string AccessKey;
  std::string Username;  // empty: no login
  std::string Password;
  std::string LoginKey;
};

struct Options {
  std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd;
  common::etcd3::EtcdConfig etcdConfig;  // the worker manager's, password sealed
  std::string adminHost;
  std::string caPath;  // the admin host's CA; empty: the system roots
  std::string frontendHost;
  common::tls::MutualTLSConfig frontendTLS;
  SealedAccount account;
  std::string configPath{kDefaultConfigPath};
  common::concurrency::StopSignal stop;  // the process's
  // Only the leader creates the controller's instance; empty: this process leads.
  std::function<bool()> leads;
  // The watch of the controller's instance records; an empty handle: the instance is created
  // once and not replaced.
  common::etcd3::EtcdClient watcher;
  std::chrono::milliseconds deployInterval{5000};
  std::chrono::milliseconds createInterval{2000};
  // The back-off between failed creations of a replacement, doubling up to the bound.
  std::chrono::milliseconds replaceBackoff{1000};
  std::chrono::milliseconds replaceMaxBackoff{30000};
  std::chrono::milliseconds etcdTimeout{10000};
  std::chrono::milliseconds frontendTimeout{1200000};
  // Waits between attempts; false: the bootstrap stops. Empty: a timed wait on the stop.
  std::function<bool(std::chrono::milliseconds)> wait;
  // Opens a sealed value; empty: the configuration work key of the process's key store.
  std::function<Result<common::utils::SecretBuffer>(std::string_view sealed)> open;
};

// The options from the worker manager's configuration.
Options OptionsFromConfig(const config::FaasConfig& cfg,
                          std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd,
                          common::concurrency::StopSignal stop);

class FunctionBootstrap {
 public:
  // Checks the settings (the admin host and account, the frontend's host and TLS) and opens
  // each sealed value once to prove it can be; starts nothing.
  static Result<std::unique_ptr<FunctionBootstrap>> Create(Options options);
  ~FunctionBootstrap();  // Stop
  FunctionBootstrap(const FunctionBootstrap&) = delete;
  FunctionBootstrap& operator=(const FunctionBootstrap&) = delete;

  // Loads the system-function configuration (once; a failure stays) and starts the tasks. A
  // configuration that cannot be read or decoded is logged and returned: the start fails
  // rather than deploy nothing. A second call does nothing.
  Status Hander();
  // Ends the tasks and the keeper and waits for them.
  void Stop();
  // Waits until every task has ended (tests); the keeper goes on until Stop.
  void Wait();

  // The ids every create request of this bootstrap carries.
  const std::string& RequestID() const { return requestID_; }
  const std::string& TraceID() const { return traceID_; }

 private:
  explicit FunctionBootstrap(Options options);

  Result<Config> GetConfig();
  void DeploySystemFunction(const std::string& name, const FunctionConfig& config);
  Status DeployOnce(const std::string& name, const FunctionConfig& config);
  void CreateFaasController(const std::string& customConfig);
  Status createFaasControllerInstance(const std::string& customConfig);
  // One creation request for a replacement; `stop` cancels it.
  Status CreateOnce(const std::string& customConfig, std::stop_token stop);
  // Starts the keeper of the controller's instance, unless the bootstrap has stopped.
  void KeepFaasController(const std::string& customConfig, bool present);
  // The number of keys under the prefix.
  Result<std::int64_t> Count(const std::string& prefix) const;
  bool Pause(std::chrono::milliseconds d) const;
  Result<common::utils::SecretBuffer> Open(std::string_view sealed) const;

  Options options_;
  std::unique_ptr<Frontend> frontend_;
  const std::string requestID_;
  const std::string traceID_;
  common::concurrency::StopSignal own_;
  common::etcd3::Context calls_;  // the etcd calls' parent, cancelled at Stop
  std::optional<std::stop_callback<std::function<void()>>> onProcessStop_;
  std::once_flag configOnce_;
  std::optional<Result<Config>> config_;
  std::mutex mu_;
  bool started_ = false;
  std::vector<std::jthread> tasks_;
  std::unique_ptr<InstanceKeeper> keeper_;  // under mu_
};

// The process-wide bootstrap: a view of the running worker manager's, null when none.
FunctionBootstrap* ProcessFunctionBootstrap();
void SetProcessFunctionBootstrap(FunctionBootstrap* bootstrap);
void ClearProcessFunctionBootstrap(const FunctionBootstrap* bootstrap);

}  // namespace taskweave::worker_manager::functionbootstrap
