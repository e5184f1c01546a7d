// The frontend's listeners on the pod IP: HTTP/1.1 API (plain, server-only TLS or mutual TLS),
// HTTP/2 cleartext for the POSIX routes, gRPC for the bus stream and, with mutual TLS, the TLS
// health endpoint. Start-up calls StartGRPC, then Start, which stays in the HTTP/1.1 server
// (the parts that read etcd start in the background: the listeners serve while it is
// unreachable).
// GracefulShutdown waits for the stop signal, stops the HTTP listeners taking connections,
// answers every request they accepted (at the exit's bound, with kDrainCutStatus), lets the
// handlers in progress finish and ends the process with status 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/result/result.h"

namespace taskweave::frontend_invoke::server {

inline constexpr std::size_t kHeaderBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 104857600;  // 100 MiB
inline constexpr std::chrono::seconds kHTTPTimeout{1300};
// The answer of a request that the graceful exit's bound cuts off.
inline constexpr int kDrainCutStatus = 503;

struct Options {
  uint16_t healthPort = 8090;
};
// Settings of the listeners that are not in the configuration file.
Options& ProcessOptions();

// "ip:port", with brackets around an IPv6 address.
std::string JoinHostPort(const std::string& ip, const std::string& port);

// GET "/healthz": status 200, empty body.
void Healthz(common::httpserver::Request& request, common::httpserver::Response& response);

// The HTTP/1.1 API router with the routes of this frontend.
std::shared_ptr<common::httpserver::Router> NewHTTPRouter();
// The HTTP/1.1 server settings (IPv4 only, 8192-byte header block, 1300 s time-outs,
// 100 MiB bodies, kDrainCutStatus).
common::httpserver::ServerOptions InitHTTPServer(const std::string& ip, const std::string& port);

// Binds the gRPC listener and serves RuntimeRPC and RuntimeService on its own threads.
Status StartGRPC();
// The rest of the start-up; returns when the HTTP/1.1 server ends.
void Start(common::concurrency::StopSignal stop);
// Task body: waits for the stop, then GraceExit with the drain of the HTTP servers, then ends
// the process with status 0.
void GracefulShutdown(common::concurrency::StopSignal stop);

}  // namespace taskweave::frontend_invoke::server
