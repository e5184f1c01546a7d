// The domain scheduler's own command and its start options (GNU-style flags).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/common/flags/command.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::cmd::domain_scheduler::process {

struct Options {
  std::string ListenAddress;
  std::string GlobalSchedulerAddress;
  std::string Name;
  std::int64_t Level = 0;
  std::string LogConfigPath;
  std::string Module;  // accepted, never read
};

inline constexpr char kCommandName[] = "domain-scheduler";
inline constexpr char kCommandLong[] =
    "The domain-scheduler manage local scheduler or subdomain scheduler and forward creating "
    "request";

// Defines the options on fs; the listen address defaults to $POD_IP ":" and the domain-scheduler
// port text of the global scheduler's configuration ("22771"), the global scheduler's address to
// "worker-manager:" and its port text ("22770").
void DefineFlags(common::flags::GnuFlagSet& fs, Options* opts,
                 const common::utils::EnvLookup& getenv = common::utils::GetEnv);

// The command "domain-scheduler" with the options defined; *opts must outlive it.
std::unique_ptr<common::flags::Command> NewCommand(
    Options* opts, const common::utils::EnvLookup& getenv = common::utils::GetEnv);

}  // namespace taskweave::cmd::domain_scheduler::process
