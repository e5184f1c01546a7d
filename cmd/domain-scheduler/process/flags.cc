/*
 * Binds the domain scheduler's start options to flags and wraps them in a command. Both functions
 * store into the caller's Options, and the environment lookup is a parameter so that tests can
 * supply their own.
 */
#include "cmd/domain-scheduler/process/flags.h"

#include "pkg/scheduler/config/config.h"

namespace taskweave::cmd::domain_scheduler::process {

void DefineFlags(common::flags::GnuFlagSet& fs, Options* opts,
                 const common::utils::EnvLookup& getenv) {
  // The default is put together when the flag is defined, so a later change of POD_IP has no
  // effect. An empty POD_IP gives ":22771".
  fs.StringVarP(&opts->ListenAddress, "listen-address", "l",
                getenv("POD_IP") + ":" + scheduler::config::DomainSchedulerPort(),
                "the domain scheduler api server listen address");
  fs.StringVarP(&opts->GlobalSchedulerAddress, "global-scheduler-address", "g",
                "worker-manager:" + scheduler::config::GlobalSchedulerPort(),
                "global scheduler address");
  fs.StringVarP(&opts->Name, "name", "n", "", "the domain scheduler name");
  fs.IntVar(&opts->Level, "level", 1,
            "the domain scheduler manage local scheduler(level=1) or subdomain scheduler(level>1)");
  fs.StringVar(&opts->LogConfigPath, "log_config_path", "/home/zd/config/log.json",
               "log configuration path");
  fs.StringVar(&opts->Module, "module", "domain-scheduler", "module name");
}

std::unique_ptr<common::flags::Command> NewCommand(Options* opts,
                                                   const common::utils::EnvLookup& getenv) {
  auto cmd = std::make_unique<common::flags::Command>(kCommandName, "", kCommandLong);
  // Parsing the command writes through opts, so values appear there only after Execute.
  DefineFlags(cmd->PersistentFlags(), opts, getenv);
  return cmd;
}

}  // namespace taskweave::cmd::domain_scheduler::process
