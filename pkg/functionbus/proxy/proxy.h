// The bus assembly: turns the configured functiontask process into a running bus. RegFuncInfo
// records the bus's own identity; a BusProxy builds every long-lived object of the function bus
// and of the co-located local scheduler once, in a fixed order, wires their callbacks, starts the
// two gRPC servers, the etcd watches and the self-registration, and arranges the stop: at the
// close of the stop signal one task removes the bus's registration key and another stops the bus
// gRPC server gracefully.
//
// The process has one proxy (ProcessProxy(), over BusContext::Process() and the process-wide
// registry, peer view and worker-agent view); it is never destroyed, and what it started ends
// with the process. A test builds a proxy over a context of its own: that proxy then owns its
// registry, views and worker records, and its destructor stops everything it started, in the
// reverse order of the start. Init runs once per proxy, on the start-up task; the accessors may
// be called from any thread once it has returned.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/bus/grpc/client/options.h"
#include "pkg/functionbus/bus/grpc/client/runtime_stream.h"
#include "pkg/functionbus/proxy/serviceregister/serviceregister.h"

namespace taskweave::common::httpserver {
class Router;
}
namespace taskweave::functionbus::common {
class BusContext;
}
namespace taskweave::functionbus::config {
struct BusStorageConfig;
}
namespace taskweave::functionbus::proxy::instancemanager {
class InstanceManager;
}

namespace taskweave::functionbus::proxy {

// The bus's identity.
struct RegisterInfo {
  std::string FunctionName;
  std::string FunctionVersion;
  std::string FunctionInstanceID;
  std::string Tenant;
  std::string IP;
};

// True when the name is a plain function name or one with a ":" qualifier.
bool ValidFunctionName(std::string_view name);

// Checks the name and keeps the identity process-wide (an empty version is kept as "$latest").
taskweave::Status RegFuncInfo(const std::string& funcName, const std::string& funcVersion,
                              const std::string& funcInstanceID, const std::string& tenant,
                              const std::string& ip);
// The identity kept by the last successful RegFuncInfo.
RegisterInfo GetRegisterInfo();
// The identity as the self-registration names it.
serviceregister::FunctionProperty GetFunctionProperty();

struct ProxyOptions {
  // Null: the process's context, with the process-wide registry and views.
  common::BusContext* ctx = nullptr;
  // The process's route table, which the metrics listener serves (the health route is added by
  // the caller before Init); null: a table of the metrics listener's own.
  std::shared_ptr<taskweave::common::httpserver::Router> routes;
  bool metricsEnable = true;
  // The registration's settings; absent: leaseTTL and renewTTL from the environment.
  std::optional<serviceregister::ServiceOptions> registration;
  bus::grpc::client::StreamSettings streams;
  std::chrono::milliseconds grpcStopDeadline{5000};
  // Local scheduler: its poll period and whether it registers with the global scheduler.
  std::chrono::nanoseconds schedulerTick = std::chrono::seconds(1);
  bool schedulerRegistration = true;
  int schedulerListenAttempts = 60;
  // For a test's context: stop its executor and timers in the destructor, after the servers and
  // before the objects their tasks use.
  bool stopContextTasks = false;
};

class BusProxy {
 public:
  explicit BusProxy(ProxyOptions options = {});
  ~BusProxy();
  BusProxy(const BusProxy&) = delete;
  BusProxy& operator=(const BusProxy&) = delete;

  // Opens the run log "functionbus" from the log configuration, then InitBusProxy.
  taskweave::Status Init(taskweave::common::concurrency::StopSignal stop,
                         const config::BusStorageConfig& storage, const std::string& configPath,
                         const std::string& logConfigPath);
  // Builds and starts the bus; every failure returns at once (what was started keeps running).
  taskweave::Status InitBusProxy(taskweave::common::concurrency::StopSignal stop,
                                 const config::BusStorageConfig& storage,
                                 const std::string& configPath);

  // Waits until the shutdown task and the bus server's graceful stop have ended after the stop
  // signal (true), or the deadline passed (false). True at once when neither was started.
  bool WaitStopped(std::chrono::milliseconds deadline);

  // For tests, once Init has returned: the bus and local scheduling gRPC ports (0 before they
  // listen), the instance manager (null before it is built), whether a state store was made.
  int BusPort() const;
  int SchedulerPort() const;
  instancemanager::InstanceManager* Manager() const;
  bool HasStateStore() const;

  struct Parts;

 private:
  taskweave::Status startProxy(taskweave::common::concurrency::StopSignal stop,
                               const config::BusStorageConfig& storage);
  void addObservers();
  void gracefulShutdown(taskweave::common::concurrency::StopSignal stop,
                        serviceregister::ServiceRegister* registration);

  std::unique_ptr<Parts> p_;
};

// The process's proxy: made over ProxyOptions{} with the given route table and metrics switch on
// the first call (later calls return it unchanged); never destroyed.
BusProxy& ProcessProxy(std::shared_ptr<taskweave::common::httpserver::Router> routes = nullptr,
                       bool metricsEnable = true);

// Init of the process's proxy.
taskweave::Status Init(taskweave::common::concurrency::StopSignal stop,
                       const config::BusStorageConfig& storage, const std::string& configPath,
                       const std::string& logConfigPath);

}  // namespace taskweave::functionbus::proxy
