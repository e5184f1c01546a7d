// The command of one runtime start: the executable for the request's Version, the environment
// lists in their fixed order, and the spawn options (program, arguments, credentials, working
// directory, exact environment) that the start hands to the child-process facility. Pure:
// reads the request, the settings and this process's environment; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/result/result.h"
#include "pkg/runtime-manager/runtime/request.h"

namespace taskweave::runtime_manager::process {

// What buildCmd needs beyond the builders' settings.
struct CommandSettings {
  runtime::Settings runtime;
  bool setCmdCred = false;  // the flag: run as the runtime user in a group of its own
};

// The runtime user's supplementary groups when the credential is set.
inline const std::vector<uint32_t> kRuntimeGroups = {1002, 1003};

// The three environment lists of a start: the runtime entries, the device entry, the user
// entries.
struct EnvLists {
  std::vector<std::string> posix;
  std::vector<std::string> device;
  std::vector<std::string> user;
};

// Whether the node runs without containers (VQ_BARE_MENTAL set and not empty): runtimes are
// then killed alone rather than by process group, and their environment says so.
bool BareMetal();

// The executable for version (logged with "failed to get execution file path ..." on failure).
// Looked-up versions must be plain file names.
Result<std::string> GetExecFile(std::string_view version, const runtime::Settings& settings);

EnvLists GenerateEnvs(const runtime::StartRequest& request, int32_t grpcPort);

// The layer directories of the request (none for DeployType "local").
std::vector<std::string> GenerateLayerPath(const runtime::StartRequest& request);

// The command: executable, argv (executable first), credentials, working directory and the
// exact environment (one entry per name: the last value in the place of the first). All three
// standard streams are pipes.
Result<common::childproc::SpawnOptions> BuildCmd(const runtime::StartRequest& request, uint32_t uid,
                                                 uint32_t gid, const std::vector<std::string>& args,
                                                 const EnvLists& envs,
                                                 const CommandSettings& settings);

// One entry per name, the last value in the place of the first occurrence.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

}  // namespace taskweave::runtime_manager::process
