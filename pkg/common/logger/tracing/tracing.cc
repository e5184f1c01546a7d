/*
 * Builds the tracer a process uses and installs it as the global one. InitJaeger reads the switch
 * from the log configuration, then takes either a no-op tracer or one from NewAgentTracer, which
 * describes the process and connects a UdpReporter to the agent. The early returns skip
 * InitGlobal, so the global tracer is replaced only when the configuration was read and the chosen
 * tracer exists.
 */
#include "pkg/common/logger/tracing/tracing.h"

#include <opentracing/noop.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/common/logger/config/config.h"
#include "pkg/common/logger/tracing/tracer.h"

namespace taskweave::common::logger::tracing {
namespace {

std::string AgentHost(const TracingSettings& settings) {
  if (!settings.agentHost.empty()) return settings.agentHost;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TRACING_AGENT_HOST"); env != nullptr && *env != '\0') {
    return env;
  }
  return "localhost";
}

}  // namespace

Result<std::shared_ptr<opentracing::Tracer>> NewAgentTracer(const std::string& serviceName,
                                                            const TracingSettings& settings) {
  ProcessRecord process;
  process.serviceName = serviceName;
  // The buffer is zeroed and its last byte withheld from gethostname, so the name stays terminated
  // even if it is cut short. If the call fails, the process is reported without the hostname tag.
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) == 0) {
    TagRecord t;
    t.key = "hostname";
    t.str = host;
    process.tags.push_back(std::move(t));
  }
  auto reporter = UdpReporter::Create(AgentHost(settings), settings.agentPort, std::move(process),
                                      settings.reporter);
  if (!reporter) return Fail(reporter.error());
  return std::shared_ptr<opentracing::Tracer>(AgentTracer::Make(std::move(*reporter)));
}

std::shared_ptr<opentracing::Tracer> InitJaeger(const std::string& configPath,
                                                const std::string& serviceName) {
  return InitJaeger(configPath, serviceName, TracingSettings{});
}

std::shared_ptr<opentracing::Tracer> InitJaeger(const std::string& configPath,
                                                const std::string& serviceName,
                                                const TracingSettings& settings) {
  auto info = config::GetCoreInfo(configPath);
  if (!info) return opentracing::MakeNoopTracer();
  std::shared_ptr<opentracing::Tracer> tracer;
  if (!info->Tracing) {
    tracer = opentracing::MakeNoopTracer();
  } else {
    auto built = NewAgentTracer(serviceName, settings);
    if (!built) {
      std::printf("new tracer error:%s\n", built.error().Text().c_str());
      std::fflush(stdout);
      return opentracing::MakeNoopTracer();
    }
    tracer = std::move(*built);
  }
  opentracing::Tracer::InitGlobal(tracer);
  return tracer;
}

}  // namespace taskweave::common::logger::tracing
