// Start-up of the function-repo module: the options, then the module's parts (Repository)
// serving until a stop signal.
#include "cmd/function-repo/process/process.h"

#include <cstdio>

#include "cmd/function-repo/process/flags.h"
#include "cmd/function-repo/process/repository.h"
#include "pkg/common/flags/flagset.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"
#include "pkg/function-repository/server/server.h"

namespace taskweave::cmd::function_repo::process {

int StartRepoProcess() {
  std::printf("starting...\n");
  std::fflush(stdout);
  Flags flags;
  DefineFlags(common::flags::CommandLine(), &flags);
  common::flags::Parse();
  Repository repository({flags.configPath, flags.logConfigPath});
  if (auto st = repository.Start(); !st) return 1;
  auto stop = common::signals::WaitForSignal();
  stop.Wait();
  common::logger::GetLogger().Warnf("received termination signal to shutdown");
  // Requests in flight get the API's grace time.
  repository.Stop(function_repository::server::EngineOptions{}.graceTimeout);
  return 0;
}

}  // namespace taskweave::cmd::function_repo::process
