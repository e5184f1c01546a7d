// Start function of the frontend module.
#pragma once

namespace taskweave::cmd::frontend::process {

// Parses the command line with CommandLine() and DefineFlags, runs the module (run log
// "frontend") and returns. Defined with the module's start-up.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartFrontendProcess();

}  // namespace taskweave::cmd::frontend::process
