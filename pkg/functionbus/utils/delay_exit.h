// DelayExit: what a start-up step of the functiontask process does when it cannot go on. It logs
// the failure and holds the calling task for a while (180 s by default) before that task
// returns, so that a supervisor restarting the process does not restart it in a tight loop. It
// never ends the process itself. The delay is a process-wide setting, written during start-up
// only (tests shorten it).
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::functionbus::utils {

inline constexpr std::chrono::seconds kDefaultDelayExit{180};

// Logs "panic, module: %s, err: %s" (error level) and blocks the caller for the delay.
void DelayExit(std::string_view module, const taskweave::Error& err);

// The delay of DelayExit.
void SetDelayExitDuration(std::chrono::milliseconds delay);
std::chrono::milliseconds DelayExitDuration();

}  // namespace taskweave::functionbus::utils
