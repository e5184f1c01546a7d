// Start function of the admin-service module.
#pragma once

namespace taskweave::cmd::admin::process {

// Parses the command line with CommandLine() and DefineFlags, runs the module (run log
// "admin") and returns. Defined with the module's start-up.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartAdminProcess();

}  // namespace taskweave::cmd::admin::process
