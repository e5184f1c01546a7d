// The admin's HTTP listener: built from the configuration in one of three transport modes
// (mutual TLS with a TLS health endpoint beside it, HTTPS, plain HTTP), served until the stop
// signal closes, then shut down with the write time-out as grace period.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/admin/config/config.h"
#include "pkg/common/concurrency/stop_signal.h"

namespace taskweave::cmd::admin::process {

struct ServeHooks {
  // The environment (POD_IP).
  std::function<std::string(const char* name)> getenv;
  // Ends the process when the listener cannot start.
  std::function<void(int status)> exit;
};
ServeHooks DefaultServeHooks();

// Returns once the server has shut down (or at once without a stop signal).
void gracefulServe(const taskweave::admin::config::Config& cfg,
                   std::optional<common::concurrency::StopSignal> stop,
                   const ServeHooks& hooks = DefaultServeHooks());

}  // namespace taskweave::cmd::admin::process
