// The fixed values of the functiontask start-up, as settings: the health port (8888), the hold
// of a failed start-up step (180 s) and the limit of the shutdown (60 s). The defaults are the
// system's; the environment variables FUNCTIONTASK_HEALTH_PORT, FUNCTIONTASK_DELAY_EXIT_MS and
// FUNCTIONTASK_SHUTDOWN_TIMEOUT_MS replace them (local set-ups and tests running beside other
// processes). A value that is not a positive number in range is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace taskweave::cmd::functiontask::process {

struct Settings {
  std::uint16_t healthPort = 8888;
  std::chrono::milliseconds delayExit{180000};
  std::chrono::milliseconds shutdownTimeout{60000};
};

// lookup: the environment (unset reads as none); absent: the process's.
Settings ReadSettings(
    const std::function<std::optional<std::string>(const char* name)>& lookup = nullptr);

}  // namespace taskweave::cmd::functiontask::process
