/*
 * Answers or relays the worker manager's HTTP requests and runs the server around that handler.
 * ServeHTTP either dispatches to the local router or passes the request to the leader through
 * Discovery. StartHTTPServer turns the options into a bind address and, with HTTPS, a TLS context,
 * then blocks its caller until serving ends, while a helper thread turns the stop signal into a
 * graceful stop. ForwardTLSConfig prepares the client side of the relay separately.
 */
#include "pkg/worker-manager/server/server.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "pkg/common/httpserver/server.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/openssl_context.h"

namespace taskweave::worker_manager::server {

namespace {

namespace http = common::httpserver;
using common::logger::GetLogger;

constexpr std::string_view kRolePath = "/role";
constexpr std::string_view kLeaderPath = "/leader";
constexpr std::string_view kHealthPath = "/healthz";

void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  // Flushed at once, as standard output may be fully buffered when it is not a terminal.
  std::fflush(stdout);
}

}  // namespace

void APIServerHandler::RegisterLocalRoutes() {
  auto& router = *Registry->Router;
  // The routes capture this, so the handler must outlive their use by the router.
  router.Handle("GET", kRolePath, [this](http::Request& q, http::Response& r) { getRole(q, r); });
  router.Handle("GET", kLeaderPath,
                [this](http::Request& q, http::Response& r) { getLeader(q, r); });
  router.Handle("GET", kHealthPath, [](http::Request&, http::Response&) {});
}

void APIServerHandler::ServeHTTP(http::Request& request, http::Responder responder) {
  const std::string_view path = request.path;
  // The three local paths come first so that a replica speaks for itself even when it is not the
  // leader; this holds for any method. Discovery is asked for the role only when ForwardRequest is
  // set, so without relaying the other routes do not touch it.
  if (path == kRolePath || path == kLeaderPath || path == kHealthPath || !ForwardRequest ||
      Discovery->Role() == common::cluster::kRoleLeader) {
    Registry->Router->Dispatch(request, std::move(responder));
    return;
  }
  Discovery->ForwardRequest(request, std::move(responder));
}

void APIServerHandler::getRole(http::Request&, http::Response& response) {
  response.status = 200;
  response.body = Discovery->Role() + "\n";
}

void APIServerHandler::getLeader(http::Request&, http::Response& response) {
  response.status = 200;
  auto leader = Discovery->Leader();
  // Having no leader is not an error status: callers get 200 either way and must tell the cases
  // apart by the body.
  response.body = leader ? leader->Host + "\n" : std::string("Not found leader\n");
}

common::tls::TLSConfig ForwardTLSConfig(const common::tls::TLSConfig& shared,
                                        const common::tls::MutualTLSConfig& mutualTLS) {
  common::tls::TLSConfig c = shared;
  // The copy starts without the shared certificates, so the module's is the only one offered. It
  // also makes the emptiness check below meaningful: leftovers would hide a failed load.
  c.Certificates.clear();
  common::tls::WithCertsByEncryptedKey(mutualTLS.ModuleCertFile, mutualTLS.ModuleKeyFile)->apply(c);
  if (c.Certificates.empty()) {
    GetLogger().Errorf("failed to load the module certificate %s: the leader will refuse relays",
                       mutualTLS.ModuleCertFile);
  }
  return c;
}

Result<std::pair<std::string, uint16_t>> BindAddress(const std::string& listenAddress, bool https) {
  // The last colon is the separator, which keeps IPv6 hosts whole: "[::1]:8443" gives host
  // "[::1]", later stripped to "::1", and port 8443.
  const std::size_t colon = listenAddress.rfind(':');
  if (colon == std::string::npos) return Fail("missing port in address " + listenAddress);
  std::string host = listenAddress.substr(0, colon);
  const std::string portText = listenAddress.substr(colon + 1);
  char* end = nullptr;
  const unsigned long port = std::strtoul(portText.c_str(), &end, 10);
  // Empty text needs its own test, since strtoul then stops at the terminator just as after a full
  // number. "80a" fails on the leftover, 65536 on the range, and an overflowing number comes back
  // as the largest value and fails there too. Port 0 passes.
  if (portText.empty() || *end != '\0' || port > 65535) {
    return Fail("invalid port in address " + listenAddress);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!https) return std::pair<std::string, uint16_t>{"127.0.0.1", static_cast<uint16_t>(port)};
  return std::pair<std::string, uint16_t>{host.empty() ? "0.0.0.0" : host,
                                          static_cast<uint16_t>(port)};
}

Status StartHTTPServer(const ServeOptions& options, std::shared_ptr<APIServerHandler> handler,
                       common::concurrency::StopSignal stop) {
  auto bind = BindAddress(options.listenAddress, options.https);
  if (!bind) return Fail(bind.error());
  http::ServerOptions so;
  so.address = bind->first;
  so.port = bind->second;
  so.ioThreads = options.ioThreads;
  so.maxHeaderBytes = options.maxHeaderBytes;
  so.maxBodyBytes = options.maxBodyBytes;
  so.readTimeout = options.readTimeout;
  so.idleTimeout = options.idleTimeout;
  // Owns the context that so.tls only points to. Declared out here, before srv, so that it lives
  // until the server is destroyed.
  common::tls::SslCtxPtr ctx;
  if (options.https) {
    if (options.shared == nullptr) return Fail("failed to get the HTTPS configuration");
    // Only certificates of the configured CA are let in; without one nothing is served.
    auto pool = common::tls::GetX509CACertPool(options.mutualTLS.RootCAFile);
    if (!pool) return Fail("failed to load the client CA: " + pool.error().Text());
    // Works on a copy, so the demand for client certificates does not reach other users of the
    // shared configuration.
    common::tls::TLSConfig c = *options.shared;
    c.ClientCAs = *pool;
    c.ClientAuth = common::tls::ClientAuthType::kRequireAndVerifyClientCert;
    auto made = common::tls::NewServerContext(c);
    if (!made) return Fail(made.error());
    ctx = std::move(*made);
    so.tls = ctx.get();
    so.h2 = false;
  } else {
    GetLogger().Warnf("HTTPS is off: serving on loopback only, address %s:%d", so.address,
                      static_cast<int>(so.port));
  }
  // Holds the handler by shared pointer, keeping it alive as long as the server can call it.
  auto root = [handler](http::Request& q, http::Responder r) {
    handler->ServeHTTP(q, std::move(r));
  };
  auto created = http::Server::Create(so, root);
  if (!created) return Fail(created.error());
  std::unique_ptr<http::Server> srv = std::move(*created);
  GetLogger().Infof("listen server with %s protocol", options.protocolType);
  const char* exited = options.https ? "https server has exited: " : "http server has exited: ";
  // A failed start returns before the helper thread exists, so there is nothing to join and
  // listening is not called.
  if (auto st = srv->Start(); !st) {
    PrintLine(exited + st.error().Text());
    return st;
  }
  if (options.listening) options.listening(srv->Port());
  // The shutdown task: a graceful stop, with no deadline, once the stop signal closes.
  std::thread shutdown([&srv, stop] {
    stop.Wait();
    GetLogger().Warnf("stopCh closed");
    if (!srv->Stop(std::chrono::hours(24 * 365))) {
      GetLogger().Errorf("http server shutdown error: %v", "requests cut off");
    }
  });
  Status ended = srv->Wait();
  // Joined before srv goes out of scope, because the thread uses it by reference; destroying a
  // joinable std::thread would also terminate the process.
  shutdown.join();
  PrintLine(exited + (ended ? std::string("http: Server closed") : ended.error().Text()));
  // An orderly end is reported as a failure too, so once this function returns the status is never
  // a success; callers recognise a normal shutdown by the text.
  return ended ? Status(Fail("http: Server closed")) : ended;
}

}  // namespace taskweave::worker_manager::server
