// Start-up of the frontend module: the options, then the module's parts (Frontend) serving
// until a stop signal.
#include "cmd/frontend/process/process.h"

#include <stop_token>

#include "cmd/frontend/process/flags.h"
#include "cmd/frontend/process/frontend.h"
#include "pkg/common/flags/flagset.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"
#include "pkg/frontend-invoke/server/server.h"

namespace taskweave::cmd::frontend::process {

int StartFrontendProcess() {
  Flags flags;
  DefineFlags(common::flags::CommandLine(), &flags);
  common::flags::Parse();

  Frontend frontend({flags.configPath, flags.logConfigPath});
  if (auto st = frontend.Start(); !st) return frontend.FailedStartStatus();

  auto stop = common::signals::WaitForSignal();
  // Serving ends on the signal, or when the HTTP/1.1 API stops on its own (then logged).
  auto ended = frontend.Ended();
  std::stop_callback onSignal(stop.Token(), [ended] { (void)ended.Stop(); });
  ended.Wait();
  if (!stop.Stopped()) return 0;
  common::logger::GetLogger().Infof("received termination signal");
  frontend.Stop(frontend_invoke::server::GraceExitBound());
  return 0;
}

}  // namespace taskweave::cmd::frontend::process
