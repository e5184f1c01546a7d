// BusContext: everything one function bus shares among its Parts: the main and the task
// configuration, the environment values, the settings record, the timer service and the
// executor it runs on, and the process-wide objects of the bus packages (the etcd client, the
// instance status manager, the invocation metrics, the route table, the future store, the
// dispatcher table, the bus metrics and the memory guard).
//
// The process has one context, BusContext::Process(); the accessors of the packages
// (GetEtcdClient, GetManager, ...) reach the objects of that one by default. A test builds a
// context of its own (its own environment, fake-clock timers, settings) and passes it, so that
// two buses can run in one process. Each object is made once, on first use, by its package's
// accessor; the context only keeps it.
//
// The configuration, the environment and the settings are written during start-up only and
// read afterwards without a lock; the objects are made under a once-only guard and are safe for
// concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/once.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/functionbus/common/configs.h"
#include "pkg/functionbus/common/settings.h"
#include "pkg/functionbus/config/config.h"

namespace taskweave::common::concurrency {
class ElasticExecutor;
class TimerService;
}  // namespace taskweave::common::concurrency
namespace taskweave::scheduler::localscheduler::instancestatusmanager {
class InstancesStatusMGR;
}
namespace taskweave::scheduler::localscheduler::instancemetrics {
class InstanceInvocationMetricsMap;
}
namespace taskweave::functionbus::proxy::instancemanager::routemanager {
class RouteStorage;
}
namespace taskweave::functionbus::proxy::instancemanager::dispatcher {
class DispatcherTable;
}
namespace taskweave::functionbus::utils::futurestore {
class FutureStore;
}
namespace taskweave::functionbus::metrics {
class BusMetrics;
}
namespace taskweave::functionbus::monitor {
class MemMonitor;
}

namespace taskweave::functionbus::common {

// The environment values read when the process starts.
struct Environment {
  std::string HostIP;    // HOST_IP: the node's address
  std::string PodIP;     // POD_IP: the address this process listens on
  std::string NodeName;  // HOSTNAME
  std::string NodeID;    // NODE_ID

  using Lookup = std::function<std::string(const char* name)>;
  // Reads the four variables (unset reads as empty).
  static Environment Read(const Lookup& lookup);
  static Environment FromProcess();
};

// One process-wide object of a context: made by the first Get, kept for the context's life.
template <class T>
class ContextSlot {
 public:
  // make: returns std::shared_ptr<T>; runs once.
  template <class F>
  T& Get(F&& make) {
    std::call_once(once_, [&] { object_ = std::forward<F>(make)(); });
    return *object_;
  }

 private:
  std::once_flag once_;
  std::shared_ptr<T> object_;
};

struct BusContextOptions {
  std::optional<Environment> env;  // absent: the process environment
  // Absent: the steady clock, the process's timer service and executor. A test that passes a
  // fake clock passes a timer service on that clock too.
  taskweave::common::concurrency::Clock* clock = nullptr;
  taskweave::common::concurrency::TimerService* timers = nullptr;
  taskweave::common::concurrency::ElasticExecutor* executor = nullptr;
  Settings settings;
  taskweave::common::etcd3::EtcdOptions etcdOptions;
  // Writes one line to standard output (the line carries no newline); absent: stdout.
  std::function<void(std::string_view)> print;
};

class BusContext {
 public:
  explicit BusContext(BusContextOptions options = {});
  ~BusContext();
  BusContext(const BusContext&) = delete;
  BusContext& operator=(const BusContext&) = delete;

  // The process's context: made on first use over the process environment; never destroyed.
  static BusContext& Process();

  Configs& MainConfig() { return configs_; }
  const Configs& MainConfig() const { return configs_; }
  const Environment& Env() const { return env_; }
  Settings& GetSettings() { return settings_; }
  const Settings& GetSettings() const { return settings_; }
  taskweave::common::concurrency::Clock& GetClock() const { return *clock_; }
  taskweave::common::concurrency::TimerService& Timers() const { return *timers_; }
  taskweave::common::concurrency::ElasticExecutor& Executor() const { return *executor_; }
  const taskweave::common::etcd3::EtcdOptions& EtcdOptions() const { return etcdOptions_; }

  // The task configuration, once loaded (config::Init); keeping it also sets the two settings
  // it carries (future_ttl, call_timeout).
  const std::optional<config::TaskConfig>& TaskConfig() const { return taskConfig_; }
  void KeepTaskConfig(config::TaskConfig taskConfig);

  // Writes a line to standard output.
  void Print(std::string_view line) const;
  // Blocks the caller for d on the context's timer service (a fake clock in tests).
  void Pause(Settings::Duration d) const;

  // The process-wide objects; their packages' accessors make them.
  taskweave::common::concurrency::OnceOnly<taskweave::common::etcd3::EtcdClient> etcdClient;
  ContextSlot<scheduler::localscheduler::instancestatusmanager::InstancesStatusMGR> statusManager;
  ContextSlot<scheduler::localscheduler::instancemetrics::InstanceInvocationMetricsMap>
      invocationMetrics;
  ContextSlot<proxy::instancemanager::routemanager::RouteStorage> routeStorage;
  ContextSlot<proxy::instancemanager::dispatcher::DispatcherTable> dispatchers;
  ContextSlot<utils::futurestore::FutureStore> futureStore;
  ContextSlot<metrics::BusMetrics> busMetrics;
  ContextSlot<monitor::MemMonitor> memMonitor;

 private:
  Configs configs_;
  Environment env_;
  Settings settings_;
  taskweave::common::concurrency::Clock* clock_;
  taskweave::common::concurrency::TimerService* timers_;
  taskweave::common::concurrency::ElasticExecutor* executor_;
  taskweave::common::etcd3::EtcdOptions etcdOptions_;
  std::function<void(std::string_view)> print_;
  std::optional<config::TaskConfig> taskConfig_;
};

}  // namespace taskweave::functionbus::common
