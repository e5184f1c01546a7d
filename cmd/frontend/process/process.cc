#include "cmd/frontend/process/process.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/frontend/process/flags.h"
#include "pkg/common/flags/flagset.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/future/future.h"
#include "pkg/frontend-invoke/metrics/metrics.h"
#include "pkg/frontend-invoke/server/server.h"
#include "pkg/frontend-invoke/util/util.h"

namespace taskweave::cmd::frontend::process {

namespace constant = frontend_invoke::constant;
namespace server = frontend_invoke::server;
using common::logger::GetLogger;

namespace {

// The health endpoint's port: 8090 unless the environment names another (local set-ups and
// tests that run beside other modules).
void ApplyPortOverrides() {
  if (const char* p = std::getenv("FRONTEND_HEALTH_PORT"); p != nullptr && *p != '\0') {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end != nullptr && *end == '\0' && v > 0 && v <= 65535) {
      server::ProcessOptions().healthPort = static_cast<uint16_t>(v);
    }
  }
}

}  // namespace

int StartFrontendProcess() {
  Flags flags;
  DefineFlags(common::flags::CommandLine(), &flags);
  common::flags::Parse();

  if (auto st = frontend_invoke::util::InitEnvs(); !st) return 1;

  // Lines go to the file from the logger's writer thread: the invocation handler logs on every
  // call, and its threads must not wait for write(2) or a rotation.
  common::logger::RunLogOptions logOptions;
  logOptions.async = true;
  if (auto st = common::logger::InitRunLogByParam(flags.logConfigPath, "frontend", logOptions);
      !st) {
    std::printf("init logger fail, logConfigPath:%s, error: %s\n", flags.logConfigPath.c_str(),
                st.error().Text().c_str());
    return 1;
  }
  auto& log = GetLogger();
  if (auto st = constant::InitConstant(flags.configPath); !st) {
    log.Errorf("init constant error: %s", st.error().Text());
    return 1;
  }
  const auto& cfg = constant::GetConfig();
  if (!cfg.FunctionNameSeparator.empty()) {
    common::urnutils::SetSeparator(cfg.FunctionNameSeparator);
  }
  if (cfg.MetricsEnable) frontend_invoke::metrics::RegisterComponents();
  if (cfg.HTTPSEnable()) {
    if (auto st = common::tls::InitTLSConfig(cfg.HTTPS->TLSProtocol, cfg.HTTPS->TLSCiphers); !st) {
      log.Errorf("failed to init the HTTPS config: %s", st.error().Text());
      return 1;
    }
  }
  ApplyPortOverrides();
  if (auto st = server::StartGRPC(); !st) return 1;

  auto stop = common::signals::WaitForSignal();
  // Owned for the rest of the process, which it ends itself.
  static auto* shutdown = new std::jthread([stop] { server::GracefulShutdown(stop); });
  (void)shutdown;
  frontend_invoke::future::Init(&stop);
  server::Start(stop);
  return 0;
}

}  // namespace taskweave::cmd::frontend::process
