// Start-up of the function-repo module: the options, the initialisation of the run log,
// configuration, etcd client and stores, then serving the REST API until a stop signal.
#include "cmd/function-repo/process/process.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "cmd/function-repo/process/flags.h"
#include "pkg/common/flags/flagset.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/initialize/initialize.h"
#include "pkg/function-repository/router/router.h"
#include "pkg/function-repository/service/cron.h"

namespace taskweave::cmd::function_repo::process {

namespace repo = taskweave::function_repository;

namespace {

// Serves until the stop signal; returns 1 when the router could not serve.
int Run(const std::string& logConfigPath) {
  auto stop = common::signals::WaitForSignal();
  // The daily clean-up beside the server; it ends with the stop signal.
  std::thread cron([stop] { repo::service::CRON(stop); });
  const char* pod = std::getenv("POD_IP");
  const std::string address = std::string(pod != nullptr ? pod : "") + ":" +
                              std::to_string(repo::config::GetConfig().Server.Port);
  std::printf("starting router at %s ...\n", address.c_str());
  std::fflush(stdout);
  repo::router::RouterOptions options;
  options.engine = repo::router::EngineOptionsFromConfig(repo::config::GetConfig());
  options.logConfigPath = logConfigPath;
  int status = 0;
  if (auto st = repo::router::Run(address, stop, options); !st) {
    common::logger::GetLogger().Errorf("failed to listen on %s: %s", address, st.error().Text());
    status = 1;
  }
  stop.Stop();
  cron.join();
  return status;
}

}  // namespace

int StartRepoProcess() {
  std::printf("starting...\n");
  std::fflush(stdout);
  Flags flags;
  DefineFlags(common::flags::CommandLine(), &flags);
  common::flags::Parse();
  if (!repo::initialize::Initialize(flags.configPath, flags.logConfigPath)) return 1;
  return Run(flags.logConfigPath);
}

}  // namespace taskweave::cmd::function_repo::process
