// Entry of every module: parses the persistent flags and starts the module named by --module.
#include <absl/synchronization/mutex.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/taskweave/root_command.h"
#include "pkg/common/childproc/childproc.h"
#include "pkg/common/flags/flagset.h"
#include "pkg/common/logger/async_sink.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal-waiting thread receives them.
  taskweave::common::signals::BlockStopSignals();
  taskweave::common::childproc::BlockChildSignal();
  // gRPC's mutexes are absl's: their deadlock detection (a graph update on every lock) is a
  // debugging aid, not for the invocation road.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  namespace tw = taskweave::cmd::taskweave;
  namespace flags = taskweave::common::flags;
  int status = tw::Run(args, tw::ModuleTable(), flags::StdoutWriter(), flags::StderrWriter());
  (void)taskweave::common::logger::GetLogger().Sync();
  taskweave::common::logger::FlushAsyncSinks();  // access logs and other buffered loggers
  std::fflush(nullptr);
  // No static destructors under threads a module may have left running.
  std::_Exit(status);
}
