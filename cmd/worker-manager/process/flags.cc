/*
 * Binds the worker manager's start options to GNU-style flags and wraps them in a command.
 * NewCommand hands the command's persistent flag set to DefineFlags, which registers pointers into
 * the caller's struct, so parsing in Execute writes straight to its fields. Environment values
 * enter through getenv while the flags are being defined, not while they are parsed.
 */
#include "cmd/worker-manager/process/flags.h"

namespace taskweave::cmd::worker_manager::process {

void DefineFlags(common::flags::GnuFlagSet& fs, APIServerOptions* opts,
                 const common::utils::EnvLookup& getenv) {
  fs.StringVarP(&opts->ListenAddress, "listen-address", "l",
                getenv("POD_IP") + ":" + getenv("FUNCTION_ACTIVE_PORT"),
                "the worker-manager api server listen address");
  fs.BoolVar(&opts->EnableAPIV1, "enable-apiv1", true, "enable api v1");
  fs.BoolVar(&opts->EnableTenant, "enable-tenant", false, "enable tenant support");
  fs.StringVarP(&opts->ProtocolType, "protocol-type", "p", "http",
                "the worker-manager api server protocol type");
  fs.StringVar(&opts->ConfigFile, "config_path", "/home/zd/config/worker-manager.conf",
               "configuration path");
  fs.BoolVar(&opts->IsClusterMode, "is-cluster-mode", false,
             "is enable cluster mode, default use etcd standby cluster mode");
  fs.StringVar(&opts->ClusterType, "cluster-type", "etcd", "the cluster type of worker-manager");
  fs.StringVar(&opts->LogPath, "log-path", "/home/zd/log", "the worker-manager log path");
  fs.StringVar(&opts->LogConfigFile, "log_config_path", "/home/zd/config/log.json",
               "log configuration path");
  fs.StringVar(&opts->Module, "module", "worker-manager", "module name");
}

std::unique_ptr<common::flags::Command> NewCommand(APIServerOptions* opts,
                                                   const common::utils::EnvLookup& getenv) {
  // Only flags are attached here; the function to run is left for the caller to set.
  auto cmd = std::make_unique<common::flags::Command>(kCommandName, "", kCommandLong);
  DefineFlags(cmd->PersistentFlags(), opts, getenv);
  return cmd;
}

}  // namespace taskweave::cmd::worker_manager::process
