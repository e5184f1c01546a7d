// The worker manager's own command and its start options (GNU-style flags).
#pragma once

#include <memory>
#include <string>

#include "pkg/common/flags/command.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::cmd::worker_manager::process {

// The start options of the worker manager's API server.
struct APIServerOptions {
  std::string ListenAddress;
  bool EnableAPIV1 = false;
  bool EnableTenant = false;
  std::string StorageType;  // no flag; stays empty
  std::string ProtocolType;
  std::string ConfigFile;
  bool IsClusterMode = false;
  std::string ClusterType;
  std::string LogPath;
  std::string LogConfigFile;
  std::string Module;  // accepted, never read
};

inline constexpr char kCommandName[] = "worker-manager";
inline constexpr char kCommandLong[] =
    "The worker-manager API Server validates and configures data for serverless functions and "
    "actives\n               functions with RESTFul operations";

// Defines the options on fs; the listen address defaults to $POD_IP ":" $FUNCTION_ACTIVE_PORT.
void DefineFlags(common::flags::GnuFlagSet& fs, APIServerOptions* opts,
                 const common::utils::EnvLookup& getenv = common::utils::GetEnv);

// The command "worker-manager" with the options defined; *opts must outlive it.
std::unique_ptr<common::flags::Command> NewCommand(
    APIServerOptions* opts, const common::utils::EnvLookup& getenv = common::utils::GetEnv);

}  // namespace taskweave::cmd::worker_manager::process
