// Runtime kinds: every kind is a Creator registered under its name in a registry; the Creator
// builds a Runtime adapter per load, which loads the function into a started runtime process.
// Also the pieces every kind shares: the abstract runtime, the process-wide runtime exit
// channel and the invocation figures.
//
// The registry is filled during start-up and only read afterwards (reads may run concurrently).
// ProcessRegistry(), ExitChannel() and ProcessMetrics() are the process's; tests build their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/result/result.h"
#include "pkg/worker/config/config.h"

namespace taskweave::worker::functionlog {
class FunctionLogger;
}  // namespace taskweave::worker::functionlog

namespace taskweave::worker::runtime {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Forgets the runtime of that ID.
  virtual void DeleteRuntimeInstance(const std::string& runtimeID) = 0;
  virtual bool Healthz() = 0;
  // Loads the function of conf (one runtime's configuration copy) into its started process.
  virtual Status HotLoad(config::Configuration& conf) = 0;
};

class Creator {
 public:
  virtual ~Creator() = default;
  virtual Result<std::shared_ptr<Runtime>> NewRuntime(config::Configuration& conf) = 0;
  virtual Status Prestart(const config::RuntimeConfig& settings) = 0;
};

class Registry {
 public:
  // A later registration of the same name replaces the earlier one.
  void Register(const std::string& kind, std::shared_ptr<Creator> creator);
  // By runtime.type; "unregister runtime type" when absent.
  Result<std::shared_ptr<Runtime>> NewRuntime(config::Configuration& conf) const;
  // By settings.type; "unregister runtime type: %s" when absent.
  Status Prestart(const config::RuntimeConfig& settings) const;
  // Null when absent.
  std::shared_ptr<Creator> GetCreator(const std::string& kind) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Creator>> creators_;
};

Registry& ProcessRegistry();

// The common part of the adapters: the process-wide function logger and the configuration.
struct AbstractRuntime {
  std::shared_ptr<functionlog::FunctionLogger> FuncLogger;
  config::Configuration* Configuration = nullptr;
};
// Fails with the function logger's creation error.
Result<AbstractRuntime> NewAbstractRuntime(config::Configuration& conf);

// Closed when the worker's runtime is gone; closed at most once.
common::concurrency::StopSignal ExitChannel();
void CloseExitChannel();

// Invocation figures of the runtime (what feeds the idle pause).
class Metrics {
 public:
  void UpdateMemoryUsed(double x);
  double GetMemoryUsed() const;
  std::int32_t GetRequestCount() const { return requestCount_.load(); }
  void SetRequestCount(std::int32_t n) { requestCount_.store(n); }

 private:
  mutable std::mutex mu_;
  double lastMemoryUsed_ = 0;
  std::optional<double> memoryUsed_;
  std::atomic<std::int32_t> requestCount_{0};
};

Metrics& ProcessMetrics();

}  // namespace taskweave::worker::runtime
