// Start function of the frontend module.
#pragma once

namespace taskweave::cmd::frontend::process {

// Parses the command line with CommandLine() and DefineFlags, runs the module (run log
// "frontend") and returns. Defined with the module's start-up.
void StartFrontendProcess();

}  // namespace taskweave::cmd::frontend::process
