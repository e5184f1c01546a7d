// Start function of the functiontask module (function bus and local scheduler in one process).
#pragma once

namespace taskweave::cmd::functiontask::process {

// Parses the command line with CommandLine() and DefineFlags, runs the module until the stop
// signal, and returns. Defined with the module's start-up.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartFunctiontaskProcess();

}  // namespace taskweave::cmd::functiontask::process
