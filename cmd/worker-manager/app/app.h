// The worker manager's command: the start options, their checks, and the run of one
// WorkerManager (worker_manager.h) until the HTTP server ends.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/worker-manager/app/worker_manager.h"
#include "cmd/worker-manager/process/flags.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/flags/command.h"
#include "pkg/common/result/result.h"

namespace taskweave::cmd::worker_manager::app {

// The command "worker-manager" and its options, or none (the reason printed) when POD_IP is
// not an IP address or the command line does not parse with the module's flags. args: the
// command line without the program name. The command's action runs Run with the options and
// leaves its result in *outcome.
std::pair<std::unique_ptr<common::flags::Command>, std::unique_ptr<APIServerOptions>>
NewAPIServerCommand(common::concurrency::StopSignal stop, const std::vector<std::string>& args,
                    Status* outcome, RunOptions run = {},
                    const common::utils::EnvLookup& getenv = common::utils::GetEnv);

// The command's action: returns on a start failure, or when the HTTP server has ended.
Status Run(const APIServerOptions& opts, common::concurrency::StopSignal stop,
           const RunOptions& run = {});

// The three length rules of the options.
Status ValidateOptions(const APIServerOptions& opts);

}  // namespace taskweave::cmd::worker_manager::app
