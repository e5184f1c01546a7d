/*
 * Makes the adapters' tracer lazily: the first Get works out the log configuration path and runs
 * the factory under a once-flag, and later calls return the same pointer. Start arguments are
 * therefore read at first use, not at construction.
 */
#include "pkg/worker/runtime/rpc/tracer.h"

#include <opentracing/noop.h>
#include <opentracing/tracer.h>

#include <utility>

#include "pkg/common/logger/tracing/tracing.h"
#include "pkg/worker/config/loader.h"

namespace taskweave::worker::runtime::rpc {

RPCTracer::RPCTracer(std::function<const config::StartArgs*()> startArgs, Factory make)
    : startArgs_(std::move(startArgs)), make_(std::move(make)) {
  if (!make_) {
    make_ = [](const std::string& path, const std::string& name) {
      return common::logger::tracing::InitJaeger(path, name);
    };
  }
}

std::string RPCTracer::ConfigPath() const {
  const config::StartArgs* args = startArgs_ ? startArgs_() : nullptr;
  if (args != nullptr && !args->LogConfigFile.empty()) return args->LogConfigFile;
  return kDefaultLogConfigPath;
}

const std::shared_ptr<opentracing::Tracer>& RPCTracer::Get() {
  std::call_once(once_, [this] {
    tracer_ = make_(ConfigPath(), kTracerName);
    // A null from the factory is replaced by a no-op tracer, so callers can start spans without a
    // null check.
    if (!tracer_) tracer_ = opentracing::MakeNoopTracer();
  });
  return tracer_;
}

RPCTracer& ProcessRPCTracer() {
  static RPCTracer* t =  // lives as long as the process
      new RPCTracer([] { return config::ProcessLoader().GetStartArgs(); });
  return *t;
}

}  // namespace taskweave::worker::runtime::rpc
