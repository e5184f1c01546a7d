// The frontend's listeners on the pod IP, as parts its start-up builds and owns: HTTP/1.1 API
// (plain, server-only TLS or mutual TLS), HTTP/2 cleartext for the POSIX routes, gRPC for the bus
// stream and, with mutual TLS, the TLS health endpoint; and the parts that read etcd, which run in
// the background so that the listeners serve while it is unreachable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/result/result.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/tls/tls.h"
#include "pkg/frontend-invoke/frontend/watch.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc
namespace taskweave::frontend_invoke::grpc {
class FrontendServer;
}
namespace taskweave::frontend_invoke::frontend {
class PosixHandler;
class PosixHttp2Handler;
}  // namespace taskweave::frontend_invoke::frontend

namespace taskweave::frontend_invoke::server {

inline constexpr std::size_t kHeaderBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 104857600;  // 100 MiB
inline constexpr std::chrono::seconds kHTTPTimeout{1300};
// The answer of a request that the graceful exit's bound cuts off.
inline constexpr int kDrainCutStatus = 503;

// True for an IPv4 or IPv6 address.
bool IsIP(const std::string& ip);
// "ip:port", with brackets around an IPv6 address.
std::string JoinHostPort(const std::string& ip, const std::string& port);

// GET "/healthz": status 200, empty body.
void Healthz(common::httpserver::Request& request, common::httpserver::Response& response);

// The HTTP/1.1 API router with the routes of this frontend.
std::shared_ptr<common::httpserver::Router> NewHTTPRouter(frontend::PosixHandler& posix);
// The HTTP/1.1 server settings (IPv4 only, 8192-byte header block, 1300 s time-outs,
// 100 MiB bodies, kDrainCutStatus).
common::httpserver::ServerOptions InitHTTPServer(const std::string& ip, const std::string& port);

// The gRPC server and the services it serves.
struct GrpcListener {
  GrpcListener();
  ~GrpcListener();
  GrpcListener(const GrpcListener&) = delete;
  GrpcListener& operator=(const GrpcListener&) = delete;
  // Ends the server: calls still in progress at the deadline are cancelled. Idempotent.
  void Stop(std::chrono::steady_clock::time_point deadline);

  std::vector<std::unique_ptr<::grpc::Service>> services;
  std::unique_ptr<::grpc::Server> server;
  grpc::FrontendServer* stream = nullptr;  // the invocation stream's server it serves
};

// An HTTP listener and the TLS context it serves with (kept while it serves).
struct HTTPListener {
  common::tls::SslCtxPtr ctx;
  std::shared_ptr<common::httpserver::Server> server;
  std::string addr;  // "ip:port" as configured, for its log lines
};

// Bus discovery's settings: this node, the pod IP and gRPC port, the TLS files.
notifybus::Settings BusNotifierSettings();
// Sets up the invocation stream's server `stream` (its lost stream asks `notifier` for a new
// one), binds the gRPC listener and serves RuntimeRPC and RuntimeService on its own threads; the
// stream is opened by the buses in `buses` (or, with mutual TLS, by a peer with a certificate of
// the CA). Failures are logged.
Status StartGRPC(GrpcListener& into, grpc::FrontendServer& stream, notifybus::Notifier& notifier,
                 const frontend::BusPeers& buses);
// The scheduler tree's first record, then the watches of `table` (started on `watches`). A
// failed read of the tree is logged and tried again after the etcd client's retry delay;
// returns early once stop closes. Task body.
void RunEtcdParts(common::concurrency::StopSignal stop, frontend::Watches& watches,
                  std::vector<frontend::WatchOption> table);
// The POSIX listener: mutual TLS (HTTP/2 by ALPN, HTTP/1.1 beside it) when "tlsEnable" is on;
// otherwise HTTP/2 cleartext. A failure is logged and yields nothing: the frontend serves on.
std::optional<HTTPListener> StartHttp2Server(const std::string& podIP, const std::string& port,
                                             frontend::PosixHttp2Handler& posix);
// The TLS health endpoint on `port` until stop closes; a failure is logged. Task body.
void ServeHealthCheck(const std::string& ip, const common::tls::MutualTLSConfig& mtls,
                      uint16_t port, common::concurrency::StopSignal stop);
// The HTTP/1.1 API listener on the pod IP and the configured port, serving when it returns.
// Failures are logged and returned.
Result<HTTPListener> StartHTTPServer(const std::string& ip, frontend::PosixHandler& posix);
// How long the graceful exit may take: every call in progress ends by its time-outs (the
// acceptance and the notification) at the latest.
std::chrono::milliseconds GraceExitBound();

}  // namespace taskweave::frontend_invoke::server
