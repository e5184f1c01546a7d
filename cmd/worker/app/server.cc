/*
 * Runs the worker's HTTP server, which answers health checks, and loads the configured function at
 * start when the configuration says it is a reload. NewServer validates the settings and builds
 * everything without serving; Start then begins to listen, starts one thread that waits for the
 * server to end and one that waits for the stop signal, and runs the reload on the caller's
 * thread. The process-wide status ties these together: it must be waiting for Start to go ahead,
 * and the reload moves it through initializing to ready. Work that reaches outside goes through
 * replaceable hooks.
 */
#include "cmd/worker/app/server.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "pkg/common/flags/strconv.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/async_sink.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/utils/file.h"
#include "pkg/common/utils/gopath.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/worker/config/loader.h"
#include "pkg/worker/errors.h"
#include "pkg/worker/status/status.h"

namespace taskweave::cmd::worker::app {
namespace {

namespace logger = common::logger;
namespace httpserver = common::httpserver;
namespace status = ::taskweave::worker::status;
namespace rtmgr = ::taskweave::worker::rtmgr;

constexpr const char* kLoadedMarker = "__loaded__";

// Accepts IPv4 and IPv6 text but no host names. The buffer holds 16 bytes, the size of an IPv6
// address; an empty string fails both tries.
bool IsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

ServerHooks DefaultServerHooks() {
  ServerHooks h;
  // std::_Exit runs no destructors or atexit handlers, so the log and stdio buffers are flushed by
  // hand first, or the last lines could be lost.
  h.exit = [](int code) {
    (void)logger::GetLogger().Sync();
    logger::FlushAsyncSinks();
    std::fflush(nullptr);
    std::_Exit(code);
  };
  h.restartConfigOfLoad = [] { return config::GetRestartConfigOfLoad(); };
  return h;
}

// No error gives a bare 200. An error gives 500 with a JSON body, or 500 without a body if the
// JSON cannot be made.
void WriteResponse(httpserver::Response& rsp, const std::optional<Error>& err) {
  if (!err) {
    rsp.status = 200;
    return;
  }
  common::zderror::BadResponse body{::taskweave::worker::kWorkerInternalError, err->Text()};
  // An error that carries its own code replaces both the general code and the message set above.
  if (auto coded = common::zderror::FromError(*err)) {
    body.code = coded->Code();
    body.message = coded->Error();
  }
  auto text = common::jsoncodec::TryMarshal(body);
  if (!text) {
    logger::GetLogger().Errorf("failed to marshal badResponse, error: %s", text.error().Text());
    rsp.status = 500;
    return;
  }
  rsp.status = 500;
  rsp.SetHeader("Content-Type", "application/json");
  rsp.body = std::move(*text);
}

// Only getenv and exit get defaults here. Other hooks may stay empty, and the code that uses them
// tests for that: without restartConfigOfLoad, for instance, the health check skips the restart
// question.
Server::Server(config::Configuration* conf, ServerHooks hooks)
    : conf_(conf), hooks_(std::move(hooks)) {
  if (!hooks_.getenv) hooks_.getenv = common::utils::GetEnv;
  if (!hooks_.exit) hooks_.exit = DefaultServerHooks().exit;
}

Result<std::unique_ptr<Server>> Server::NewServer(config::Configuration* conf, ServerHooks hooks) {
  auto& log = logger::GetLogger();
  log.Infof("starting to create the app server");
  std::unique_ptr<Server> s(new Server(conf, std::move(hooks)));
  const std::string podIP = s->hooks_.getenv("POD_IP");
  if (!IsIPAddress(podIP)) {
    log.Errorf("failed to get pod ip, env POD_IP=%s", podIP);
    return Fail("failed to get pod ip");
  }
  const auto& sc = conf->Server;
  httpserver::ServerOptions o;
  o.address = podIP;
  // Must come before the cast below, which would turn 70000 into port 4464 without complaint.
  if (sc.Port < 0 || sc.Port > 65535)
    return Fail(common::gofmt::Sprintf("invalid port %d", sc.Port));
  o.port = static_cast<std::uint16_t>(sc.Port);
  o.readTimeout = std::chrono::seconds(sc.ReadTimeout);
  o.writeTimeout = std::chrono::seconds(sc.WriteTimeout);
  o.maxHeaderBytes = sc.MaxHeaderBytes > 0 ? static_cast<std::size_t>(sc.MaxHeaderBytes) : 0;
  // Declared outside the block so that the raw pointer in o.tls is still valid when the HTTP
  // server is created.
  common::tls::SslCtxPtr ctx;
  if (sc.HTTPSConfig.HTTPSEnable) {
    log.Infof("https enabled");
    auto st = common::tls::InitTLSConfig(sc.HTTPSConfig.TLSProtocol, sc.HTTPSConfig.TLSCiphers);
    if (!st) {
      log.Errorf("failed to init tls config, error: %s", st.error().Text());
      return Fail(st.error());
    }
    auto made = common::tls::NewServerContext(*common::tls::SharedTLSConfig());
    if (!made) {
      log.Errorf("failed to init tls config, error: %s", made.error().Text());
      return Fail(made.error());
    }
    ctx = std::move(*made);
    o.tls = ctx.get();
    s->tls_ = true;
  }
  if (s->hooks_.newDeployerMap) {
    auto deployers = s->hooks_.newDeployerMap();
    if (!deployers) {
      log.Errorf("failed to new deployer map: %s", deployers.error().Text());
      return Fail(deployers.error());
    }
    // Replaces any deployers that came with the hooks; ReloadFunction looks its deploy type up in
    // this map.
    s->hooks_.deployers = std::move(*deployers);
  }
  s->isMultiRt_ = conf->MultiRtMode;
  if (s->isMultiRt_) {
    s->runtimeManager_ =
        s->hooks_.runtimeManager ? s->hooks_.runtimeManager : &rtmgr::NewRuntimeManager();
  }
  log.Infof("starting to init the router");
  auto router = std::make_shared<httpserver::Router>();
  // The handler can keep this raw pointer because the object stays at its heap address when the
  // unique_ptr is returned, and the destructor stops the HTTP server first.
  Server* self = s.get();
  router->Handle("GET", "/healthz", [self](httpserver::Request& req, httpserver::Response& rsp) {
    self->CheckHealth(req, rsp);
  });
  auto http = httpserver::Server::Create(std::move(o), std::move(router));
  if (!http) return Fail(http.error());
  s->http_ = std::move(*http);
  return s;
}

// The stop signal has to come before the join, because graceful_ sleeps until it arrives. The
// immediate stop also covers a server whose Start never ran, and it lets the Wait in serving_
// return before that thread is joined.
Server::~Server() {
  stopChan_.Stop();
  if (graceful_.joinable()) graceful_.join();
  if (http_) http_->Stop(std::chrono::milliseconds(0));
  if (serving_.joinable()) serving_.join();
}

bool Server::IsLoaded() {
  const auto& r = loaded_.Do([this]() -> Result<bool> {
    // With an error code, exists does not throw. A missing marker leaves ec clear and gives false,
    // while a refused directory access sets it and gives true.
    std::error_code ec;
    bool exists = std::filesystem::exists(
        std::filesystem::path(conf_->Deployment.DeployDir) / kLoadedMarker, ec);
    return exists || ec;  // a failed look-up counts as loaded
  });
  return r && *r;
}

void Server::CheckHealth(httpserver::Request&, httpserver::Response& rsp) {
  auto& log = logger::GetLogger();
  // The marker matters only before a load: once ReloadFunction has moved the status on, this test
  // no longer applies.
  if (status::Get() == status::kWaiting && IsLoaded()) {
    log.Errorf("unhealthy: already loaded");
    rsp.status = 500;
    return;
  }
  if (hooks_.restartConfigOfLoad && hooks_.restartConfigOfLoad()) {
    log.Errorf("unhealthy: restart worker");
    rsp.status = 500;
    return;
  }
  if (isMultiRt_ && (runtimeManager_ == nullptr || !runtimeManager_->CheckHealth())) {
    log.Errorf("unhealthy: failed to check runtime-manager");
    rsp.status = 500;
    return;
  }
  WriteResponse(rsp, std::nullopt);
}

Status Server::Start() {
  auto& log = logger::GetLogger();
  if (!http_) return Fail("http server is nil");
  if (status::Get() != status::kWaiting) return Fail("status isn't WAITING");
  log.Infof("warm starting the server");
  // Listening begins before the reload below, so /healthz can answer while a slow deploy is still
  // running.
  if (auto st = http_->Start(); !st) return st;
  serving_ = std::jthread([this] {
    // Wait returns after an orderly stop as well as after a failure, and the exit hook is called
    // with 2 either way. A hook that returns lets the thread finish.
    auto st = http_->Wait();
    const std::string text = st ? std::string("http: Server closed") : st.error().Text();
    logger::GetLogger().Errorf(tls_ ? "failed to start the https server, error: %s"
                                    : "failed to start the http server, error: %s",
                               text);
    hooks_.exit(2);
  });
  graceful_ = std::jthread([this] { WaitForGracefulStop(); });
  if (conf_->CommandLine.IsLoaded) {
    log.Infof("reloaded the function after warmly started the server");
    // Runs on the calling thread. If the exit hook returns after a failed load, Start still
    // returns Ok.
    ReloadFunction();
  }
  return Ok();
}

void Server::WaitForGracefulStop() {
  stopChan_.Wait();
  auto& log = logger::GetLogger();
  log.Warnf("stop channel is closed");
  // Gives open requests up to five seconds to finish.
  if (http_->Stop(std::chrono::seconds(5))) {
    log.Infof("successfully shutdown http server");
  } else {
    log.Errorf("failed to shutdown http server %s", "connections were cut off");
  }
}

void Server::ReloadFunction() {
  auto& log = logger::GetLogger();
  // The atomic change lets one caller through; a second one finds another status and leaves
  // without deploying again.
  if (!status::CompareAndSet(status::kWaiting, status::kInitializing)) {
    log.Warnf("status is not WAITING, repeated load function");
    return;
  }
  log.Infof("starting to reload the function.");
  const std::string& type = conf_->Deployment.DeployType;
  if (type.empty()) {
    log.Errorf("deploy type is nil");
    return hooks_.exit(2);
  }
  auto it = hooks_.deployers.find(type);
  // An unknown deploy type becomes an ordinary error, so it takes the same exit path as a failed
  // deploy.
  Status deployed = it == hooks_.deployers.end()
                        ? Status(Fail(common::gofmt::Sprintf("no deployer of type %s", type)))
                        : it->second(*conf_);
  if (!deployed) {
    log.Errorf("failed to deploy the function, error: %s", deployed.error().Text());
    return hooks_.exit(2);
  }
  Status loaded = hooks_.loadFunction ? hooks_.loadFunction(*conf_)
                                      : Status(Fail("no invoke server to load the function"));
  if (!loaded) {
    log.Errorf("failed to load the function, error: %s", loaded.error().Text());
    return hooks_.exit(2);
  }
  log.Infof("succeed to created the invoke server and load function");
  status::Set(status::kReady);
}

std::uint16_t Server::Port() const { return http_ ? http_->Port() : 0; }

// Reads the limit from the cgroup file, or from MEMORY_LIMIT_BYTES if the file cannot be read. A
// file holding "536870912" and a newline gives 536870912.
std::optional<std::int64_t> GetResourceLimitsMemory(const std::string& cgroupFile,
                                                    const common::utils::EnvLookup& getenv) {
  auto& log = logger::GetLogger();
  std::string text;
  if (auto content = common::utils::ReadFile(cgroupFile); content) {
    text = std::move(*content);
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl, 1);
  } else {
    log.Warnf("failed to read memory limit file");
    text = getenv("MEMORY_LIMIT_BYTES");
    if (text.empty()) {
      log.Warnf("failed to get env MEMORY_LIMIT_BYTES");
      return std::nullopt;
    }
  }
  auto parsed = common::flags::ParseInt(text, 10, 64);
  // Also reached when the file was read but holds no number, such as "max"; the variable is not
  // tried then and the result is empty.
  if (parsed.err != common::flags::NumError::kNone) {
    log.Warnf("invalid MEMORY_LIMIT_BYTES");
    return std::nullopt;
  }
  log.Infof("succeed to set the ResourceLimitsMemory: %s", text);
  return parsed.value;
}

}  // namespace taskweave::cmd::worker::app
