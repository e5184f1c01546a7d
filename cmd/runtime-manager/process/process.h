// Start function of the runtime manager module.
#pragma once

namespace taskweave::cmd::runtime_manager::process {

// Parses the command line with CommandLine() and DefineFlags, serves the worker until the stop
// signal and ends in its graceful shutdown. Defined with the module's start-up.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartRuntimeManagerProcess();

}  // namespace taskweave::cmd::runtime_manager::process
