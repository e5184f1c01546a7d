// Start function of the domain-scheduler module.
#pragma once

namespace taskweave::cmd::domain_scheduler::process {

// Builds the module's command (NewCommand), parses the command line with it and runs the
// domain scheduler until it fails or stops. Defined with the module's start-up.
void StartDomainSchedulerProcess();

}  // namespace taskweave::cmd::domain_scheduler::process
