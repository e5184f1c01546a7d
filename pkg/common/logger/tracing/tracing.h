// InitJaeger: the process-wide tracer from the "tracing" switch of the log configuration.
// Every trace is sampled; finished spans go to the tracing agent over UDP. An unreadable or
// invalid configuration gives a no-op tracer (not installed, silently); "tracing": false gives a
// no-op tracer that is installed; a tracer that cannot be built prints
// "new tracer error:<error>" on standard output and gives a no-op tracer (not installed).
#pragma once

#include <opentracing/tracer.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/common/logger/tracing/reporter.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::logger::tracing {

inline constexpr uint16_t kAgentPort = 6831;

struct TracingSettings {
  // The agent's host; by default the environment variable TRACING_AGENT_HOST, else "localhost".
  std::string agentHost;
  uint16_t agentPort = kAgentPort;
  ReporterOptions reporter;
};

std::shared_ptr<opentracing::Tracer> InitJaeger(const std::string& configPath,
                                                const std::string& serviceName);
std::shared_ptr<opentracing::Tracer> InitJaeger(const std::string& configPath,
                                                const std::string& serviceName,
                                                const TracingSettings& settings);

// The reporting tracer itself (no configuration file): what InitJaeger builds when enabled.
Result<std::shared_ptr<opentracing::Tracer>> NewAgentTracer(const std::string& serviceName,
                                                            const TracingSettings& settings);

}  // namespace taskweave::common::logger::tracing
