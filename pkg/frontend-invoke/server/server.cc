/*
 * Starts and stops the listeners for the frontend's HTTP/1.1, HTTP/2 and gRPC traffic, and runs
 * the parts that read etcd beside them. The three start functions read the process configuration,
 * choose TLS or cleartext from it and fill a listener struct that the caller keeps, because the
 * struct owns the TLS context or the gRPC services its server uses. Failures are logged where they
 * occur and then handed back, so a caller need not log them again. GrpcListener is filled by
 * StartGRPC and emptied by Stop, which closes the bus stream before it shuts the server down.
 */
#include "pkg/frontend-invoke/server/server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "pkg/common/concurrency/cores.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/healthcheck/healthcheck.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/frontend-invoke/api/api.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/frontend/posix.h"
#include "pkg/frontend-invoke/frontend/watch.h"
#include "pkg/frontend-invoke/grpc/services.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"
#include "pkg/frontend-invoke/schedule/schedule.h"
#include "pkg/frontend-invoke/util/util.h"

namespace taskweave::frontend_invoke::server {

namespace httpserver = common::httpserver;
namespace tls = common::tls;
using common::logger::GetLogger;

namespace {

// inet_pton returns 1 only for a well-formed literal, so a host name gives false and nothing is
// resolved. The parsed bytes are not needed, but the call must have somewhere to write them.
bool IsIPv4(const std::string& ip) {
  unsigned char buf[4];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1;
}

// Text that is empty, has trailing characters or lies outside 0 to 65535 gives 0: "8080" becomes
// 8080, while "80a" and "70000" become 0. A number too large for long is clamped by strtol and
// then fails the range check.
uint16_t PortNumber(const std::string& port) {
  if (port.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(port.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || v < 0 || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

// Any IPv4 address whose first byte is 127 counts, and for IPv6 only ::1 does. The 16-byte buffer
// fits both families; text that is no address gives false.
bool IsLoopback(const std::string& ip) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return buf[0] == 127;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, ip.c_str(), buf) == 1 && std::memcmp(buf, kV6Loopback, 16) == 0;
}

}  // namespace

bool IsIP(const std::string& ip) {
  unsigned char buf[16];
  return IsIPv4(ip) || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

void RunEtcdParts(common::concurrency::StopSignal stop, frontend::Watches& watches,
                  std::vector<frontend::WatchOption> table) {
  // The delay is the default of a freshly made client factory, so the retries here keep the same
  // pace as that default.
  const std::chrono::milliseconds retryDelay = util::EtcdClientFactory{}.retryDelay;
  while (true) {
    Status st = schedule::InitScheduler(stop);
    if (st) break;
    // A failure seen after stop has closed ends the task without an error line, since it no longer
    // matters.
    if (stop.Stopped()) return;
    GetLogger().Errorf("error when init scheduler: %s", st.error().Text());
    if (stop.WaitFor(retryDelay)) return;
  }
  // Reached only after the scheduler's first read has succeeded, so no watch of the table starts
  // before that. The table is moved out, which is fine because this runs once.
  watches.Start(std::move(table), stop);
}

std::optional<HTTPListener> StartHttp2Server(const std::string& podIP, const std::string& port,
                                             frontend::PosixHttp2Handler& posix) {
  const auto& cfg = constant::GetConfig();
  httpserver::ServerOptions o;
  // Cleartext is served on loopback only: without mutual TLS, a pod IP outside loopback is
  // replaced by the IPv4 loopback address. With TLS the pod IP is used as given.
  o.address = cfg.TLSEnable() || IsLoopback(podIP) ? podIP : std::string("127.0.0.1");
  o.port = PortNumber(port);
  o.readTimeout = kHTTPTimeout;
  o.writeTimeout = kHTTPTimeout;
  o.maxBodyBytes = kMaxBodyBytes;
  o.contentType = httpserver::DefaultContentType::kPlainText;
  o.drainCutStatus = kDrainCutStatus;
  HTTPListener listener;
  listener.addr = JoinHostPort(o.address, port);
  if (cfg.TLSEnable()) {
    auto c = tls::NewServerContext(tls::NewTLSConfig(tls::BuildServerTLSConfOpts(*cfg.MutualTLS)));
    if (!c) {
      GetLogger().Errorf("failed to start http2 server at addr %s, err: %s", listener.addr,
                         c.error().Text());
      return std::nullopt;
    }
    listener.ctx = std::move(*c);
    // The options hold a bare pointer while listener.ctx keeps ownership, so the context must stay
    // in the listener that is returned. Moving the listener moves the owner and leaves the pointer
    // valid.
    o.tls = listener.ctx.get();
    o.h2 = true;
  } else {
    o.h2c = true;
  }
  auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kPlain);
  posix.Register(*router);
  auto server = httpserver::Server::Create(o, router);
  // Start runs only if Create succeeded; either error ends up in the one status, so the branch
  // below handles both.
  Status st = server ? (*server)->Start() : Status(Fail(server.error()));
  if (!st) {
    GetLogger().Errorf("failed to start http2 server at addr %s, err: %s", listener.addr,
                       st.error().Text());
    return std::nullopt;
  }
  listener.server = std::move(*server);
  return listener;
}

// The endpoint uses the module certificate and key named in the mutual TLS settings. The caller
// gets no result, so the log line is the only trace of a failure.
void ServeHealthCheck(const std::string& ip, const tls::MutualTLSConfig& mtls, uint16_t port,
                      common::concurrency::StopSignal stop) {
  common::healthcheck::Options opts;
  opts.port = port;
  opts.stop = std::move(stop);
  if (auto st = common::healthcheck::StartServeTLS(ip, mtls.ModuleCertFile, mtls.ModuleKeyFile,
                                                   nullptr, opts);
      !st) {
    GetLogger().Errorf("health check server return err %s", st.error().Text());
  }
}

// A colon in the address marks it as IPv6: "::1" with port "8080" gives "[::1]:8080". Without
// brackets the port could not be told from the address.
std::string JoinHostPort(const std::string& ip, const std::string& port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

// Looks at no other part of the process, so it answers 200 even while RunEtcdParts is still
// retrying.
void Healthz(httpserver::Request&, httpserver::Response& response) { response.status = 200; }

std::shared_ptr<httpserver::Router> NewHTTPRouter(frontend::PosixHandler& posix) {
  auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kFrontend);
  api::InitHTTPTriggerRouter(*router);
  router->Handle("GET", "/healthz", Healthz);
  frontend::RegisterInvokeRoutes(*router);
  posix.Register(*router);
  return router;
}

httpserver::ServerOptions InitHTTPServer(const std::string& ip, const std::string& port) {
  httpserver::ServerOptions o;
  o.address = ip;
  o.port = PortNumber(port);
  o.ipv4Only = true;
  // At least two I/O threads, even on one core: 1 allowed core gives 2, 8 give 8.
  o.ioThreads = static_cast<int>(std::max(2u, common::concurrency::AllowedCores()));
  o.maxHeaderBytes = kHeaderBytes;
  o.maxBodyBytes = kMaxBodyBytes;
  o.readTimeout = kHTTPTimeout;
  o.writeTimeout = kHTTPTimeout;
  o.contentType = httpserver::DefaultContentType::kPlainText;
  o.drainCutStatus = kDrainCutStatus;
  return o;
}

GrpcListener::GrpcListener() = default;

// The deadline is the present moment, so an owner that wants calls to finish must call Stop with a
// later one first.
GrpcListener::~GrpcListener() { Stop(std::chrono::steady_clock::now()); }

void GrpcListener::Stop(std::chrono::steady_clock::time_point deadline) {
  if (server) {
    // The bus stream's handler waits until its stream is closed or replaced: it is closed
    // here, and asks for no reconnection.
    stream->RegisterReconnectionFunc(nullptr);
    (void)stream->Close();
    // Time left is clamped at zero and then added to the system clock, which is what Shutdown is
    // given here. With 3 s left the server gets until now plus 3 s; a deadline already past means
    // now. It is measured after the stream is closed, so time spent closing counts against the
    // deadline.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    server->Shutdown(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    server->Wait();
    server.reset();
  }
  // Services go last because the server holds plain pointers to them from RegisterService. This
  // also runs without a server, to clear what a failed StartGRPC left behind.
  services.clear();
}

notifybus::Settings BusNotifierSettings() {
  const auto& cfg = constant::GetConfig();
  const auto& envs = constant::ProcessEnvs();
  notifybus::Settings settings;
  settings.nodeID = envs.NodeID;
  settings.frontendIP = envs.PodIP;
  settings.frontendPort = cfg.Runtime->GrpcPort;
  // Without mutual TLS settings the notifier gets a default-constructed TLS config.
  settings.tls = cfg.MutualTLS.value_or(tls::MutualTLSConfig{});
  return settings;
}

Status StartGRPC(GrpcListener& state, grpc::FrontendServer& fs, notifybus::Notifier& notifier,
                 const frontend::BusPeers& buses) {
  auto& log = GetLogger();
  const auto& cfg = constant::GetConfig();
  const auto& envs = constant::ProcessEnvs();
  const std::string& grpcPort = cfg.Runtime->GrpcPort;
  log.Debugf("grpc start on addr %s:%s", envs.PodIP, grpcPort);
  // With no port configured, 0 lets the system choose a free one; the number chosen arrives in
  // bound.
  const std::string addr = JoinHostPort(envs.PodIP, grpcPort.empty() ? "0" : grpcPort);

  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (cfg.TLSEnable()) {
    auto config = tls::NewTLSConfig(tls::BuildServerTLSConfOpts(*cfg.MutualTLS));
    auto c = tls::GrpcServerCredentials(config);
    if (!c) {
      log.Errorf("failed to listen on addr:%s, err:%s", addr, c.error().Text());
      return Fail(c.error());
    }
    creds = *c;
  }
  // Set before the server exists, because Stop uses stream without a check whenever server is set.
  state.stream = &fs;
  fs.SetNotifyTimeout(std::chrono::seconds(cfg.HTTP->RespTimeout));
  // The notifier is captured by reference and must outlive this callback, which Stop removes.
  fs.RegisterReconnectionFunc([&notifier] { notifier.ReconnectionFrontend(); });

  ::grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(addr, creds, &bound);
  common::grpcutil::ApplyStreamServerOptions(builder);
  // Only a registered bus (or, with mutual TLS, a peer with a certificate of the CA) may open
  // the invocation stream.
  state.services = grpc::NewServices(
      fs, [&buses, tlsEnable = cfg.TLSEnable()](std::string_view peer, bool authenticated) {
        return frontend::AcceptBusPeer(buses, peer, authenticated, tlsEnable);
      });
  for (auto& s : state.services) builder.RegisterService(s.get());
  state.server = builder.BuildAndStart();
  // gRPC reports a failed bind by leaving the port at 0, so a non-null server alone does not prove
  // that it listens.
  if (!state.server || bound == 0) {
    std::string err = "listen tcp " + addr + ": bind: address not available";
    log.Errorf("failed to listen on addr:%s, err:%s", addr, err);
    return Fail(std::move(err));
  }
  log.Infof("grpc server listens on %s, port %d", envs.PodIP, bound);
  return Ok();
}

Result<HTTPListener> StartHTTPServer(const std::string& ip, frontend::PosixHandler& posix) {
  auto& log = GetLogger();
  const auto& cfg = constant::GetConfig();
  auto router = NewHTTPRouter(posix);
  auto options = InitHTTPServer(ip, cfg.Runtime->Port);
  HTTPListener listener;
  listener.addr = JoinHostPort(ip, cfg.Runtime->Port);
  // Mutual TLS takes precedence over server-only HTTPS. With neither, ctx stays null and the
  // options carry a null TLS pointer, which means plain HTTP.
  if (cfg.TLSEnable()) {
    auto c = tls::NewServerContext(tls::NewTLSConfig(tls::BuildServerTLSConfOpts(*cfg.MutualTLS)));
    if (!c) {
      log.Errorf("tls server return err %s", c.error().Text());
      return Fail(std::move(c.error()));
    }
    listener.ctx = std::move(*c);
  } else if (cfg.HTTPSEnable()) {
    const tls::TLSConfig* shared = tls::SharedTLSConfig();
    // A missing shared config is turned into an error, so a listener meant for HTTPS does not come
    // up in plain HTTP.
    auto c = shared ? tls::NewServerContext(*shared)
                    : Result<tls::SslCtxPtr>(Fail("failed to load HTTPS config"));
    if (!c) {
      log.Errorf("%s", c.error().Text());
      return Fail(std::move(c.error()));
    }
    listener.ctx = std::move(*c);
  }
  options.tls = listener.ctx.get();
  auto server = httpserver::Server::Create(options, router);
  if (!server) {
    log.Errorf("error when http ListenAndServe: %s", server.error().Text());
    return Fail(std::move(server.error()));
  }
  if (auto st = (*server)->Start(); !st) {
    if (cfg.TLSEnable()) {
      log.Errorf("listen %s return err %s", listener.addr, st.error().Text());
    } else {
      log.Errorf("error when http ListenAndServe: %s", st.error().Text());
    }
    return Fail(std::move(st.error()));
  }
  listener.server = std::move(*server);
  // Logs the port the server reports, which differs from listener.addr when the configured port is
  // 0.
  log.Infof("http server listens on %s", JoinHostPort(ip, std::to_string(listener.server->Port())));
  return listener;
}

// Twice the response time-out plus one second of slack: a time-out of 30 s gives 61 s, and no HTTP
// settings give 1 s.
std::chrono::milliseconds GraceExitBound() {
  const auto& http = constant::GetConfig().HTTP;
  return 2 * std::chrono::seconds(http ? http->RespTimeout : 0) + std::chrono::seconds(1);
}

}  // namespace taskweave::frontend_invoke::server
