// Start function of the function-repo module.
#pragma once

namespace taskweave::cmd::function_repo::process {

// Parses the command line with CommandLine() and DefineFlags, runs the module (run log
// "function-repository") and returns. Defined with the module's start-up.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartRepoProcess();

}  // namespace taskweave::cmd::function_repo::process
