// Start function of the domain-scheduler module.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/domain-scheduler/process/flags.h"

namespace taskweave::cmd::domain_scheduler::process {

// Builds the module's command (NewCommand), parses the command line with it and runs the
// domain scheduler until it fails or stops. Defined with the module's start-up.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartDomainSchedulerProcess();

// The module's command once POD_IP reads as an IP address; else the failure is printed and there
// is no command.
std::unique_ptr<common::flags::Command> NewDomainSchedulerCommand(
    const common::utils::EnvLookup& getenv, Options* opts);

// The arguments without the launcher's flags (those `own` does not define), each with its value
// word when written apart; the module's flags, positional words and "--" stay.
std::vector<std::string> ModuleArgs(const std::vector<std::string>& args,
                                    const common::flags::GnuFlagSet& own);

}  // namespace taskweave::cmd::domain_scheduler::process
