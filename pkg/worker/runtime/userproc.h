// User code that the worker starts itself (the executable and bootstrap kinds): the exact
// command, the credentials it runs with, the task that waits for its end and the stop of every
// started process group at the worker's exit.
//
// User code never runs as root: a root worker drops to the function's mount user (uid 0 counts
// as none) or to the runtime user 1003:1003, with the supplementary groups 1002 and 1003 and
// no new privileges. Every started process leads a group of its own, so the stop reaches what
// it started too. All calls are safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/childproc/childproc.h"
#include "pkg/common/result/result.h"
#include "pkg/worker/config/config.h"

namespace taskweave::worker::runtime {

inline constexpr std::uint32_t kRuntimeUserID = 1003;
inline constexpr std::uint32_t kRuntimeGroupID = 1003;

// The program is args[0]; the environment is exactly env, except that an entry longer than 4
// bytes beginning "func-" loses those five bytes. Output goes to the worker's standard output.
common::childproc::SpawnOptions BuildRunCmd(const std::vector<std::string>& args,
                                            const std::vector<std::string>& env);

// What user code of conf runs as when the worker's effective user is euid: nothing for a
// non-root worker (it runs as the worker), else the mount user or the runtime user.
std::optional<common::childproc::Credential> UserCredential(const config::Configuration& conf,
                                                            uid_t euid);

// Sets the credential (uid, gid, groups 1002 and 1003), a process group of its own and no new
// privileges on the command.
void RunAs(common::childproc::SpawnOptions& cmd, std::uint32_t uid, std::uint32_t gid);

// Starts the command in a process group of its own and keeps it for StopUserProcesses; the
// caller may take the pipes out of the child.
Result<std::shared_ptr<common::childproc::Child>> StartUserProcess(
    const common::childproc::SpawnOptions& cmd);

// Runs onEnd with the exit status on a task of its own once the process has ended.
// StopUserProcesses waits for onEnd of every ended process, so onEnd must not call it.
void WatchExit(std::shared_ptr<const common::childproc::ExitRecord> exit,
               std::function<void(const common::childproc::ExitStatus&)> onEnd);

// SIGTERM to every started process group still running, SIGKILL to those still running after
// grace; returns when all have ended or after the kill, and once the WatchExit callbacks of the
// ended processes have returned (waiting for those at most `watchers`).
void StopUserProcesses(std::chrono::milliseconds grace = std::chrono::seconds(5),
                       std::chrono::milliseconds watchers = std::chrono::seconds(1));

// Reads both pipes until both end, handing each chunk to sink, on a task of its own.
void PumpOutput(common::childproc::UniqueFd out, common::childproc::UniqueFd err,
                std::function<void(std::string_view)> sink);

}  // namespace taskweave::worker::runtime
