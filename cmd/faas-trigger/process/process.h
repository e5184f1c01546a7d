// Start function of the fass-trigger module: fires one event at one function and returns.
#pragma once

namespace taskweave::cmd::faas_trigger::process {

// Reads its inputs from the environment, sends one invocation request to the frontend and
// returns; parses no flags and opens no log file. Defined with the module's start-up.
void StartFaasTriggerProcess();

}  // namespace taskweave::cmd::faas_trigger::process
