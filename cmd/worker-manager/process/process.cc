/*
 * Runs the worker manager as a process: it ties the stop signal to the command, sets up the run
 * log, executes the command and turns the outcome into an exit status. Failures reach it by two
 * ways, through the outcome the command was given and through the status of Execute.
 */
#include "cmd/worker-manager/process/process.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/worker-manager/app/app.h"
#include "pkg/common/logger/async_sink.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"
#include "pkg/common/utils/osargs.h"

namespace taskweave::cmd::worker_manager::process {

int StartWorkermanagerProcess() {
  namespace logger = common::logger;
  common::concurrency::StopSignal stop = common::signals::WaitForSignal();
  std::vector<std::string> args;
  // Drops the program name; the check for empty keeps begin() + 1 within the vector.
  if (const auto& os = common::utils::OsArgs(); !os.empty()) args.assign(os.begin() + 1, os.end());
  Status outcome;
  auto [cmd, opts] = app::NewAPIServerCommand(stop, args, &outcome);
  if (cmd == nullptr) {
    logger::GetLogger().Errorf("failed to create apiServer command");
    return 1;
  }
  // The log configuration path is needed before Execute, so it must already be in opts when the
  // command is returned.
  if (auto st = logger::InitRunLogByParam(opts->LogConfigFile, "worker-manager"); !st) {
    std::fputs(("init logger error: " + st.error().Text()).c_str(), stdout);
    std::fflush(stdout);
    return 1;
  }
  // A failure of Execute itself replaces whatever outcome holds.
  if (auto st = cmd->Execute(args); !st) outcome = std::move(st);
  // A stop by signal is a clean end of the module.
  if (!outcome && !stop.Stopped()) {
    std::fputs(("error: " + outcome.error().Text() + "\n").c_str(), stderr);
    std::fflush(stderr);
    (void)logger::GetLogger().Sync();
    // _Exit runs no destructors or exit handlers, so buffered log lines have to be written out
    // before it.
    logger::FlushAsyncSinks();
    std::_Exit(1);
  }
  return 0;
}

}  // namespace taskweave::cmd::worker_manager::process
