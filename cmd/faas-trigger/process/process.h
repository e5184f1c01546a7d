// Start function of the fass-trigger module: fires one event at one function and returns.
#pragma once

#include <chrono>
#include <functional>

namespace taskweave::cmd::faas_trigger::process {

// Reads its inputs from the environment, sends one invocation request to the frontend and
// returns; parses no flags and opens no log file. Defined with the module's start-up.
// Returns the exit status: 0 after a clean end, 1 after a failed start.
int StartFaasTriggerProcess();

// The same with its seams: where the variables come from and the time allowed for the
// exchange (15 s in the module).
struct TriggerOptions {
  std::function<const char*(const char*)> getenv;
  std::chrono::milliseconds timeout{15000};
};
// Returns 1 when an input is missing; the invocation's own outcome is only logged (status 0).
int RunFaasTrigger(const TriggerOptions& options);

}  // namespace taskweave::cmd::faas_trigger::process
