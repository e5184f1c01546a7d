// Active/standby operation of a module's replicas. DiscoveryInterface is what the module sees:
// Discovery starts the election (or, stand-alone, becomes active at once), Role is "leader"
// or "node" ("" before the first outcome), Leader names the active node, and ForwardRequest
// passes a request that only the active node may serve on to it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::cluster {

inline constexpr const char* kRoleLeader = "leader";
inline constexpr const char* kRoleNode = "node";

struct LeaderInfo {
  std::string Host;  // the active node's identity
};

// Run when this process becomes the active node, with the module's stop queue.
using DiscoverCallback = std::function<Status(concurrency::StopSignal stopCh)>;

// How the process ends when it must (lost lease, failing leader callback): by default the
// logs are flushed and the process exits at once; tests put a recorder in.
using ExitHook = std::function<void(int status)>;
ExitHook DefaultExitHook();

class DiscoveryInterface {
 public:
  virtual ~DiscoveryInterface() = default;
  virtual Status Discovery() = 0;
  virtual void ForwardRequest(httpserver::Request& request, httpserver::Responder responder) = 0;
  virtual std::optional<LeaderInfo> Leader() = 0;
  virtual std::string Role() = 0;
  // To be called before Discovery.
  virtual void SetCallback(DiscoverCallback callback) = 0;
};

}  // namespace taskweave::common::cluster
