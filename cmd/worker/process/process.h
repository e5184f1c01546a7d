// Start function of the worker module.
#pragma once

namespace taskweave::cmd::worker::process {

// Parses the command line with CommandLine() and DefineFlags into a fresh StartArgs, runs the
// worker and ends in its graceful shutdown. Defined with the module's start-up.
void StartWorkerProcess();

}  // namespace taskweave::cmd::worker::process
