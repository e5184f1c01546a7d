// The worker manager's HTTP front: the handler that answers "/role", "/leader" and "/healthz"
// locally and serves the REST routes here or relays them to the active replica, and the server
// that runs it until the stop signal.
//
// Callers are authenticated by the transport: with HTTPS on, the server demands a client
// certificate of the configured CA (mutualTLSConfig.rootCAFile) and refuses to start without a
// readable CA; with HTTPS off it listens on 127.0.0.1 only, whatever the listen address, so the
// routes that take a caller's tenant serve local callers only. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/common/cluster/cluster.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/tls.h"

namespace taskweave::worker_manager::server {

// The routes of the module: one router with path variables and method matching.
struct APIRegistry {
  std::shared_ptr<common::httpserver::Router> Router =
      std::make_shared<common::httpserver::Router>(common::httpserver::RouterProfile::kWorker);
};

class APIServerHandler {
 public:
  std::shared_ptr<APIRegistry> Registry;
  std::string Name = "apiserver";
  bool ForwardRequest = false;
  std::shared_ptr<common::cluster::DiscoveryInterface> Discovery;

  // "/role", "/leader" and "/healthz", GET only.
  void RegisterLocalRoutes();
  void ServeHTTP(common::httpserver::Request& request, common::httpserver::Responder responder);
  void getRole(common::httpserver::Request& request, common::httpserver::Response& response);
  void getLeader(common::httpserver::Request& request, common::httpserver::Response& response);
};

// The client side of the relay to the active replica: the shared HTTPS configuration with the
// module certificate (mutualTLSConfig.moduleCertFile and moduleKeyFile) as client certificate.
common::tls::TLSConfig ForwardTLSConfig(const common::tls::TLSConfig& shared,
                                        const common::tls::MutualTLSConfig& mutualTLS);

struct ServeOptions {
  std::string listenAddress;  // "host:port"
  std::string protocolType;   // logged only
  // HTTPS on: the shared configuration's certificates, client certificates of mutualTLS's CA.
  bool https = false;
  const common::tls::TLSConfig* shared = nullptr;
  common::tls::MutualTLSConfig mutualTLS;
  int ioThreads = 4;
  std::size_t maxHeaderBytes = 1u << 20;
  std::size_t maxBodyBytes = 10u << 20;
  std::chrono::milliseconds readTimeout{60000};
  std::chrono::milliseconds idleTimeout{90000};
  // Told the bound port once the server listens (tests).
  std::function<void(uint16_t port)> listening;
};

// The address the server binds: with HTTPS the listen address's host (all interfaces when
// empty), else "127.0.0.1"; the port is the listen address's.
Result<std::pair<std::string, uint16_t>> BindAddress(const std::string& listenAddress, bool https);

// Serves until stop closes, then shuts down gracefully (waiting for requests in flight) and
// returns the end of serving ("http: Server closed"), or the error that kept it from serving.
// Prints "https server has exited: %s" or "http server has exited: %s" on standard output.
Status StartHTTPServer(const ServeOptions& options, std::shared_ptr<APIServerHandler> handler,
                       common::concurrency::StopSignal stop);

}  // namespace taskweave::worker_manager::server
