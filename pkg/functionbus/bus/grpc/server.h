// The bus's gRPC front: CoreService, InnerService and BusService over the instance manager (the
// InstanceService) and the local scheduling service, for the runtimes of this node, frontends,
// drivers and the buses of other nodes. A synchronous server: every call runs on a thread of
// its own, so handlers may wait long.
//
// A caller's identity is bound to its connection: the "src_instance_id" it claims counts only
// when the peer address is that identity's (an instance's runtime IP, the IP inside a
// "frontend-" or "driver-" ID, the registered NodeIP of "function-task/<node>"; loopback
// addresses count as one), else the call has no caller. Terminate and the InnerService methods
// serve only peers at a registered bus's NodeIP. With TLS enabled a client certificate of the
// configured CA is required.
//
// Listen, Serve and Stop may run on different threads; Stop ends Serve.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"
#include "pkg/functionbus/bus/grpc/instance_service.h"

namespace grpc {
class Server;
}
namespace taskweave::scheduler::localscheduler::grpc {
class SchedulerService;
}
namespace taskweave::functionbus::servicediscovery {
class Registry;
}
namespace taskweave::functionbus::proxy::instancemanager::routemanager {
class RouteManager;
}

namespace taskweave::functionbus::bus::grpc {

// Where the server looks up the addresses that callers' identities stand for.
struct CallerDirectory {
  // The IP an instance calls from (its runtime IP), or empty when unknown.
  std::function<std::string(const std::string& instanceID)> instanceIP;
  // The registered NodeIP of the bus of a node, or empty.
  std::function<std::string(const std::string& nodeID)> busNodeIP;
  // Whether host is the NodeIP of a registered bus.
  std::function<bool(const std::string& host)> isBusHost;
};
// Instance IPs from the route table (a "defaultaz" instance: its provider's IP from the
// discovery registry), bus NodeIPs from the discovery registry.
CallerDirectory DefaultCallerDirectory(proxy::instancemanager::routemanager::RouteManager& route);
CallerDirectory DefaultCallerDirectory(proxy::instancemanager::routemanager::RouteManager& route,
                                       servicediscovery::Registry& registry);

struct ServerOptions {
  std::optional<taskweave::common::tls::MutualTLSConfig> tls;
  CallerDirectory callers;
  // The local scheduling service; empty: the process's local scheduling server's.
  std::function<taskweave::scheduler::localscheduler::grpc::SchedulerService*()> scheduler;
};

class Server {
 public:
  Server(InstanceService& service, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (one try) and starts serving; port "0" picks a free one.
  Status Listen(const std::string& host, const std::string& port);
  // Blocks until Stop.
  void Serve();
  // Listen, then Serve.
  Status Start(const std::string& host, const std::string& port);
  // Stops gracefully: no new calls, running calls finish (bounded by the deadline).
  void GracefulStop(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  int Port() const;

  struct Core;  // what the three services share (defined in the .cc file)

 private:
  std::shared_ptr<Core> core_;
  mutable std::mutex mu_;
  std::shared_ptr<::grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

// Makes the process's bus server, replacing any earlier one.
std::shared_ptr<Server> NewServer(InstanceService& service, ServerOptions options);
std::shared_ptr<Server> GetServer();

}  // namespace taskweave::functionbus::bus::grpc
