#include "pkg/frontend-invoke/server/server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/cores.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/healthcheck/healthcheck.h"
#include "pkg/common/logger/async_sink.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/frontend-invoke/api/api.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/grace.h"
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

bool IsIPv4(const std::string& ip) {
  unsigned char buf[4];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1;
}

bool IsIP(const std::string& ip) {
  unsigned char buf[16];
  return IsIPv4(ip) || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

uint16_t PortNumber(const std::string& port) {
  if (port.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(port.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || v < 0 || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

// The gRPC server and its services live as long as the process.
struct GrpcState {
  std::vector<std::unique_ptr<::grpc::Service>> services;
  std::unique_ptr<::grpc::Server> server;
};

// Tasks of the servers that run until the process ends (the process ends without joining them).
std::vector<std::jthread>& ServerTasks() {
  static auto* tasks = new std::vector<std::jthread>();
  return *tasks;
}

GrpcState& Grpc() {
  static GrpcState* state = new GrpcState();
  return *state;
}

// The HTTP servers that the graceful exit drains, and the exit's deadline once it has begun.
struct Draining {
  std::mutex mu;
  std::vector<std::shared_ptr<httpserver::Server>> servers;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

Draining& Drain() {
  static auto* drain = new Draining();
  return *drain;
}

std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

// Files a started server for the drain; one that starts after the exit began is drained at once.
void FileForDrain(std::shared_ptr<httpserver::Server> server) {
  std::chrono::steady_clock::time_point deadline;
  {
    auto& d = Drain();
    std::lock_guard lock(d.mu);
    if (!d.deadline) {
      d.servers.push_back(std::move(server));
      return;
    }
    deadline = *d.deadline;
  }
  (void)server->Stop(Remaining(deadline));
}

// Stops every filed server at once: no new connection is taken, and each request they accepted
// is answered by its handler or, at the deadline, with the cut status.
void DrainServers(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<httpserver::Server>> servers;
  {
    auto& d = Drain();
    std::lock_guard lock(d.mu);
    d.deadline = deadline;
    servers = d.servers;
  }
  std::vector<std::jthread> stops;
  for (auto& s : servers) {
    stops.emplace_back([s, deadline] { (void)s->Stop(Remaining(deadline)); });
  }
}

// Closed when the graceful exit has ended (the process ends with it).
common::concurrency::StopSignal& ExitDone() {
  static auto* done = new common::concurrency::StopSignal();
  return *done;
}

// A server that ended because the exit drained it waits for the exit to end the process.
bool EndedByExit() {
  if (!frontend::GraceExitFlag()) return false;
  ExitDone().Wait();
  return true;
}

void StartHealthCheck(const std::string& ip, const tls::MutualTLSConfig& mtls) {
  common::healthcheck::Options opts;
  opts.port = ProcessOptions().healthPort;
  if (auto st = common::healthcheck::StartServeTLS(ip, mtls.ModuleCertFile, mtls.ModuleKeyFile,
                                                   nullptr, opts);
      !st) {
    GetLogger().Errorf("health check server return err %s", st.error().Text());
  }
}

bool IsLoopback(const std::string& ip) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return buf[0] == 127;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, ip.c_str(), buf) == 1 && std::memcmp(buf, kV6Loopback, 16) == 0;
}

// The POSIX listener: mutual TLS (HTTP/2 by ALPN, HTTP/1.1 beside it) when "tlsEnable" is on;
// otherwise HTTP/2 cleartext, on the loopback address unless the pod IP is loopback already,
// since its callers are then not authenticated.
void StartHttp2Server(const std::string& podIP, const std::string& port) {
  const auto& cfg = constant::GetConfig();
  httpserver::ServerOptions o;
  o.address = cfg.TLSEnable() || IsLoopback(podIP) ? podIP : std::string("127.0.0.1");
  o.port = PortNumber(port);
  o.readTimeout = kHTTPTimeout;
  o.writeTimeout = kHTTPTimeout;
  o.maxBodyBytes = kMaxBodyBytes;
  o.contentType = httpserver::DefaultContentType::kPlainText;
  o.drainCutStatus = kDrainCutStatus;
  const std::string addr = JoinHostPort(o.address, port);
  tls::SslCtxPtr ctx;
  if (cfg.TLSEnable()) {
    auto c = tls::NewServerContext(tls::NewTLSConfig(tls::BuildServerTLSConfOpts(*cfg.MutualTLS)));
    if (!c) {
      GetLogger().Errorf("failed to start http2 server at addr %s, err: %s", addr,
                         c.error().Text());
      return;
    }
    ctx = std::move(*c);
    o.tls = ctx.get();
    o.h2 = true;
  } else {
    o.h2c = true;
  }
  auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kPlain);
  frontend::ProcessPosixHttp2Handler().Register(*router);
  auto server = httpserver::Server::Create(o, router);
  Status st = server ? (*server)->Start() : Status(Fail(server.error()));
  if (st) {
    std::shared_ptr<httpserver::Server> running = std::move(*server);
    FileForDrain(running);
    st = running->Wait();
    if (EndedByExit()) return;
  }
  if (!st)
    GetLogger().Errorf("failed to start http2 server at addr %s, err: %s", addr, st.error().Text());
}

// The parts that read etcd: the scheduler tree's first record, then the watches. They run in
// the background, so that the listeners serve while etcd is unreachable (invocations answer
// as for a function not known yet); the client maker retries until etcd answers, and a failed
// read of the tree is logged and tried again after the same delay.
void StartEtcdParts(common::concurrency::StopSignal stop) {
  const std::chrono::milliseconds retryDelay = util::EtcdClientFactory{}.retryDelay;
  while (true) {
    Status st = schedule::InitScheduler(stop);
    if (st) break;
    if (stop.Stopped()) return;
    GetLogger().Errorf("error when init scheduler: %s", st.error().Text());
    if (stop.WaitFor(retryDelay)) return;
  }
  frontend::StartWatch(stop);
}

}  // namespace

Options& ProcessOptions() {
  static Options* options = new Options();
  return *options;
}

std::string JoinHostPort(const std::string& ip, const std::string& port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

void Healthz(httpserver::Request&, httpserver::Response& response) { response.status = 200; }

std::shared_ptr<httpserver::Router> NewHTTPRouter() {
  auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kFrontend);
  api::InitHTTPTriggerRouter(*router);
  router->Handle("GET", "/healthz", Healthz);
  frontend::RegisterInvokeRoutes(*router);
  frontend::ProcessPosixHandler().Register(*router);
  return router;
}

httpserver::ServerOptions InitHTTPServer(const std::string& ip, const std::string& port) {
  httpserver::ServerOptions o;
  o.address = ip;
  o.port = PortNumber(port);
  o.ipv4Only = true;
  o.ioThreads = static_cast<int>(std::max(2u, common::concurrency::AllowedCores()));
  o.maxHeaderBytes = kHeaderBytes;
  o.maxBodyBytes = kMaxBodyBytes;
  o.readTimeout = kHTTPTimeout;
  o.writeTimeout = kHTTPTimeout;
  o.contentType = httpserver::DefaultContentType::kPlainText;
  o.drainCutStatus = kDrainCutStatus;
  return o;
}

Status StartGRPC() {
  auto& log = GetLogger();
  const auto& cfg = constant::GetConfig();
  const auto& envs = constant::ProcessEnvs();
  const std::string& grpcPort = cfg.Runtime->GrpcPort;
  log.Debugf("grpc start on addr %s:%s", envs.PodIP, grpcPort);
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
  notifybus::Settings settings;
  settings.nodeID = envs.NodeID;
  settings.frontendIP = envs.PodIP;
  settings.frontendPort = grpcPort;
  settings.tls = cfg.MutualTLS.value_or(tls::MutualTLSConfig{});
  notifybus::Init(settings);

  auto& fs = grpc::GetFrontendServer();
  fs.SetNotifyTimeout(std::chrono::seconds(cfg.HTTP->RespTimeout));
  fs.RegisterReconnectionFunc([] {
    if (auto* n = notifybus::Get()) n->ReconnectionFrontend();
  });

  auto& state = Grpc();
  ::grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(addr, creds, &bound);
  common::grpcutil::ApplyStreamServerOptions(builder);
  // Only a registered bus (or, with mutual TLS, a peer with a certificate of the CA) may open
  // the invocation stream.
  state.services = grpc::NewServices(fs, [tlsEnable = cfg.TLSEnable()](std::string_view peer,
                                                                       bool authenticated) {
    return frontend::AcceptBusPeer(peer, authenticated, tlsEnable);
  });
  for (auto& s : state.services) builder.RegisterService(s.get());
  state.server = builder.BuildAndStart();
  if (!state.server || bound == 0) {
    std::string err = "listen tcp " + addr + ": bind: address not available";
    log.Errorf("failed to listen on addr:%s, err:%s", addr, err);
    return Fail(std::move(err));
  }
  log.Infof("grpc server listens on %s, port %d", envs.PodIP, bound);
  return Ok();
}

void Start(common::concurrency::StopSignal stop) {
  auto& log = GetLogger();
  const auto& cfg = constant::GetConfig();
  const std::string ip = constant::ProcessEnvs().PodIP;
  ServerTasks().emplace_back([stop] { StartEtcdParts(stop); });
  if (!IsIP(ip)) {
    log.Errorf("failed to get pod ip");
    return;
  }
  ServerTasks().emplace_back([ip, port = cfg.Runtime->HTTP2Port] { StartHttp2Server(ip, port); });

  auto router = NewHTTPRouter();
  auto options = InitHTTPServer(ip, cfg.Runtime->Port);
  const std::string addr = JoinHostPort(ip, cfg.Runtime->Port);
  tls::SslCtxPtr ctx;
  if (cfg.TLSEnable()) {
    ServerTasks().emplace_back([ip, mtls = *cfg.MutualTLS] { StartHealthCheck(ip, mtls); });
    auto c = tls::NewServerContext(tls::NewTLSConfig(tls::BuildServerTLSConfOpts(*cfg.MutualTLS)));
    if (!c) {
      log.Errorf("tls server return err %s", c.error().Text());
      return;
    }
    ctx = std::move(*c);
  } else if (cfg.HTTPSEnable()) {
    const tls::TLSConfig* shared = tls::SharedTLSConfig();
    auto c = shared ? tls::NewServerContext(*shared)
                    : Result<tls::SslCtxPtr>(Fail("failed to load HTTPS config"));
    if (!c) {
      log.Errorf("%s", c.error().Text());
      return;
    }
    ctx = std::move(*c);
  }
  options.tls = ctx.get();
  auto server = httpserver::Server::Create(options, router);
  if (!server) {
    log.Errorf("error when http ListenAndServe: %s", server.error().Text());
    return;
  }
  if (auto st = (*server)->Start(); !st) {
    if (cfg.TLSEnable()) {
      log.Errorf("listen %s return err %s", addr, st.error().Text());
    } else {
      log.Errorf("error when http ListenAndServe: %s", st.error().Text());
    }
    return;
  }
  std::shared_ptr<httpserver::Server> running = std::move(*server);
  log.Infof("http server listens on %s", JoinHostPort(ip, std::to_string(running->Port())));
  FileForDrain(running);
  Status st = running->Wait();
  if (EndedByExit()) return;
  if (!st) log.Errorf("error when http ListenAndServe: %s", st.error().Text());
}

void GracefulShutdown(common::concurrency::StopSignal stop) {
  stop.Wait();
  auto& log = GetLogger();
  log.Infof("received termination signal");
  // The drain is bounded: every call in progress ends by its time-outs (the acceptance and the
  // notification) at the latest.
  const auto& http = constant::GetConfig().HTTP;
  const std::chrono::milliseconds bound =
      2 * std::chrono::seconds(http ? http->RespTimeout : 0) + std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Replies carry "Connection: close" from here. The listeners take no new connection, and
  // every request they accepted is answered before the process ends: by its handler, or at
  // the bound with the cut status. Then the handlers still at work (none reply any more) get
  // what is left of the bound.
  frontend::BeginGraceExit();
  DrainServers(deadline);
  (void)frontend::EndGraceExit(Remaining(deadline));
  log.Infof("shutdown after processing graceful exit");
  (void)log.Sync();
  common::logger::FlushAsyncSinks();
  std::fflush(nullptr);
  ExitDone().Stop();
  std::_Exit(0);
}

}  // namespace taskweave::frontend_invoke::server
