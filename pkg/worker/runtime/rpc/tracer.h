// The tracer of the RPC runtime adapters, "RPC[abstract]": made once, on first use, from the
// worker's log configuration file (the start argument's path, else kDefaultLogConfigPath).
// RPCTracer does the work and can be built by tests on their own; ProcessRPCTracer() is the
// process's. Get may be called from any thread; the first call builds, later calls share it.
#pragma once

#include <opentracing/version.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace opentracing {
BEGIN_OPENTRACING_ABI_NAMESPACE
class Tracer;
class SpanContext;
END_OPENTRACING_ABI_NAMESPACE
}  // namespace opentracing

namespace taskweave::worker::config {
struct StartArgs;
}  // namespace taskweave::worker::config

namespace taskweave::worker::runtime::rpc {

inline constexpr const char* kTracerName = "RPC[abstract]";
inline constexpr const char* kDefaultLogConfigPath = "/home/zd/config/log.json";

class RPCTracer {
 public:
  // Builds a tracer named serviceName from the log configuration at configPath.
  using Factory = std::function<std::shared_ptr<opentracing::Tracer>(
      const std::string& configPath, const std::string& serviceName)>;
  // startArgs: the process's start arguments or null; make: null for the tracing package's
  // InitJaeger.
  RPCTracer(std::function<const config::StartArgs*()> startArgs, Factory make = nullptr);

  const std::shared_ptr<opentracing::Tracer>& Get();
  // The log configuration file the tracer is made from.
  std::string ConfigPath() const;

 private:
  std::function<const config::StartArgs*()> startArgs_;
  Factory make_;
  std::once_flag once_;
  std::shared_ptr<opentracing::Tracer> tracer_;
};

// Over the process's start arguments (config::ProcessLoader()).
RPCTracer& ProcessRPCTracer();

}  // namespace taskweave::worker::runtime::rpc
