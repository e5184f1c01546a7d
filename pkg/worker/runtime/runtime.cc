/*
 * Finds the creator registered for a runtime kind and hands loads and prestarts to it; also holds
 * the process-wide registry, exit signal and memory figures. These are created on first use and
 * not destroyed, so threads still running at exit can use them.
 */
#include "pkg/worker/runtime/runtime.h"

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/worker/functionlog/functionlog.h"

namespace taskweave::worker::runtime {

void Registry::Register(const std::string& kind, std::shared_ptr<Creator> creator) {
  std::unique_lock lock(mu_);
  creators_[kind] = std::move(creator);
}

std::shared_ptr<Creator> Registry::GetCreator(const std::string& kind) const {
  std::shared_lock lock(mu_);
  auto it = creators_.find(kind);
  return it == creators_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Runtime>> Registry::NewRuntime(config::Configuration& conf) const {
  // GetCreator returns its own reference and releases the lock, so a slow creator does not block
  // the registry.
  auto c = GetCreator(conf.Runtime.Type);
  if (!c) return Fail("unregister runtime type");
  return c->NewRuntime(conf);
}

Status Registry::Prestart(const config::RuntimeConfig& settings) const {
  auto c = GetCreator(settings.Type);
  if (!c) return Fail(common::gofmt::Sprintf("unregister runtime type: %s", settings.Type));
  return c->Prestart(settings);
}

Registry& ProcessRegistry() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

Result<AbstractRuntime> NewAbstractRuntime(config::Configuration& conf) {
  auto logger = functionlog::GetFunctionLogger(conf);
  if (!logger) return Fail(logger.error());
  return AbstractRuntime{*logger, &conf};
}

common::concurrency::StopSignal ExitChannel() {
  static common::concurrency::StopSignal* s = new common::concurrency::StopSignal();
  return *s;
}

void CloseExitChannel() { (void)ExitChannel().Stop(); }

void Metrics::UpdateMemoryUsed(double x) {
  std::lock_guard lock(mu_);
  if (!memoryUsed_) {
    memoryUsed_ = x;
    return;
  }
  // After the first sample, the maximum rises only while the request count is not zero; idle
  // samples at most fill lastMemoryUsed_ once.
  if (requestCount_.load() == 0) {
    if (lastMemoryUsed_ == 0) lastMemoryUsed_ = x;
    return;
  }
  if (x > *memoryUsed_) memoryUsed_ = x;
}

double Metrics::GetMemoryUsed() const {
  std::lock_guard lock(mu_);
  // A maximum of 0 counts as no figure and falls back to the idle sample.
  if (memoryUsed_ && *memoryUsed_ != 0) return *memoryUsed_;
  return lastMemoryUsed_;
}

Metrics& ProcessMetrics() {
  static Metrics* m = new Metrics();
  return *m;
}

}  // namespace taskweave::worker::runtime
