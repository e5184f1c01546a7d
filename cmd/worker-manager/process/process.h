// Start function of the worker-manager module.
#pragma once

namespace taskweave::cmd::worker_manager::process {

// Builds the module's command (NewCommand), parses the command line with it and runs the
// worker manager until it fails or stops. Defined with the module's start-up.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartWorkermanagerProcess();

}  // namespace taskweave::cmd::worker_manager::process
