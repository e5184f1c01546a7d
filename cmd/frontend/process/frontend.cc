// The frontend module's start, top to bottom, and its stop in reverse.
#include "cmd/frontend/process/frontend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/logger/log.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/grace.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/frontend/posix.h"
#include "pkg/frontend-invoke/functionlb/nodes.h"
#include "pkg/frontend-invoke/functionlb/workers.h"
#include "pkg/frontend-invoke/future/future.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/httptrigger/httptrigger.h"
#include "pkg/frontend-invoke/instancepool/faas_scheduler.h"
#include "pkg/frontend-invoke/instancepool/instance_cache.h"
#include "pkg/frontend-invoke/metadata/metadata.h"
#include "pkg/frontend-invoke/metrics/metrics.h"
#include "pkg/frontend-invoke/trafficlimit/trafficlimit.h"
#include "pkg/frontend-invoke/util/util.h"

namespace taskweave::cmd::frontend::process {

namespace fi = frontend_invoke;
namespace constant = frontend_invoke::constant;
namespace server = frontend_invoke::server;
using common::logger::GetLogger;

namespace {

// The health endpoint's port: 8090 unless the environment names another (local set-ups and
// tests that run beside other modules).
uint16_t HealthPort() {
  if (const char* p = std::getenv("FRONTEND_HEALTH_PORT"); p != nullptr && *p != '\0') {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end != nullptr && *end == '\0' && v > 0 && v <= 65535) return static_cast<uint16_t>(v);
  }
  return 8090;
}

// The run log is the process's (every logger handed out stays valid, and an asynchronous one
// keeps its writer thread): a later start in the same process with the same log configuration
// keeps the one an earlier start installed.
Status InstallRunLog(const std::string& configPath) {
  static std::mutex mu;
  static std::string* installed = nullptr;
  std::lock_guard lock(mu);
  if (installed != nullptr && *installed == configPath) return Ok();
  common::logger::RunLogOptions logOptions;
  logOptions.async = true;
  if (auto st = common::logger::InitRunLogByParam(configPath, "frontend", logOptions); !st)
    return st;
  if (installed == nullptr) installed = new std::string();
  *installed = configPath;
  return Ok();
}

std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

}  // namespace

Frontend::Frontend(FrontendOptions options) : options_(std::move(options)) {}

Frontend::~Frontend() { Stop(std::chrono::milliseconds(0)); }

Status Frontend::Start() {
  // 1: the process values (HOST_IP, POD_IP, NODE_ID).
  if (auto st = frontend_invoke::util::InitEnvs(); !st) return st;

  // 2: the run log. Lines go to the file from the logger's writer thread: the invocation
  // handler logs on every call, and its threads must not wait for write(2) or a rotation.
  if (auto st = InstallRunLog(options_.logConfigPath); !st) {
    std::printf("init logger fail, logConfigPath:%s, error: %s\n", options_.logConfigPath.c_str(),
                st.error().Text().c_str());
    return st;
  }
  auto& log = GetLogger();

  // 3: the configuration and what it sets up process-wide.
  if (auto st = constant::InitConstant(options_.configPath); !st) {
    log.Errorf("init constant error: %s", st.error().Text());
    return st;
  }
  config_ = constant::GetConfig();
  const auto& cfg = config_;
  if (!cfg.FunctionNameSeparator.empty()) {
    common::urnutils::SetSeparator(cfg.FunctionNameSeparator);
  }
  if (cfg.MetricsEnable) frontend_invoke::metrics::RegisterComponents();
  if (cfg.HTTPSEnable()) {
    if (auto st = common::tls::InitTLSConfig(cfg.HTTPS->TLSProtocol, cfg.HTTPS->TLSCiphers); !st) {
      log.Errorf("failed to init the HTTPS config: %s", st.error().Text());
      return st;
    }
  }
  const uint16_t healthPort = HealthPort();
  // The invocation road's parts; the limits are made from the configuration just read.
  futures_.emplace(fi::future::ConfiguredLifetime(cfg.HTTP->RespTimeout));
  fi::future::UseManager(&*futures_);
  fi::frontend::UseGrace(&grace_);
  limits_ = std::make_unique<fi::trafficlimit::Limits>(
      fi::trafficlimit::MakeTrafficVariables(cfg.TrafficLimit), common::concurrency::SystemClock(),
      common::concurrency::TimerService::Default());
  triggers_ = std::make_unique<fi::httptrigger::TriggerInfoMgr>();
  metadata_ = std::make_unique<fi::metadata::Cache>();
  nodes_ = std::make_unique<fi::functionlb::Nodes>();
  instanceClient_ = fi::util::NewHTTPClient();
  groupClient_ = fi::util::NewHTTPClient();
  fi::functionlb::Workers::Options workers;
  workers.client = [client = instanceClient_] { return client; };
  workers.config = &config_;
  workers.nodes = nodes_.get();
  workers.zone = constant::Zone();
  workers_ = std::make_unique<fi::functionlb::Workers>(std::move(workers));
  notifier_.emplace(server::BusNotifierSettings());
  fi::notifybus::Use(&*notifier_);
  stream_ = std::make_unique<fi::grpc::FrontendServer>();
  leases_ = std::make_shared<fi::instancepool::InstanceFromFaaSScheduler>(*stream_);
  fi::instancepool::CacheOptions cache;
  cache.slaQuotaMs = cfg.SLAQuota;
  provider_ = std::make_unique<fi::instancepool::InstanceCache>(leases_, cache);
  auto& road = fi::frontend::ProcessInvokeDeps();
  road.config = &config_;
  road.futures = &*futures_;
  road.limits = limits_.get();
  road.stream = stream_.get();
  road.provider = provider_.get();
  road.metadata = metadata_.get();
  road.workers = workers_.get();
  road.nodes = nodes_.get();
  road.triggers = triggers_.get();
  road.instanceClient = instanceClient_;
  road.groupClient = groupClient_;
  road.busChannel = [notifier = &*notifier_] { return notifier->KeptChannel(); };
  fi::frontend::UseProcessParts(road);
  fi::frontend::PosixDeps posix;
  posix.stream = stream_.get();
  posix.metadata = metadata_.get();
  posix.invokeLimiter = road.invokeLimiter;
  posix.invokeLimitOn = [c = &config_] { return c->InvokeLimit && c->InvokeLimit->Enable; };
  posix.loopbackOnly = [c = &config_] { return !c->TLSEnable(); };
  posix_ = std::make_unique<fi::frontend::PosixHandler>(posix);
  posix2_ = std::make_unique<fi::frontend::PosixHttp2Handler>(std::move(posix));

  // 4: the gRPC listener of the bus stream.
  grpc_.emplace();
  if (auto st = server::StartGRPC(*grpc_, *stream_, *notifier_, buses_); !st) return st;

  // 5: the futures' cleaner, then the parts that read etcd, in the background.
  cleaner_.emplace(*futures_, common::concurrency::TimerService::Default());
  cleaner_->Start();
  fi::frontend::WatchParts parts;
  parts.triggers = triggers_.get();
  parts.buses = &buses_;
  parts.notifier = &*notifier_;
  parts.metadata = metadata_.get();
  parts.nodes = nodes_.get();
  parts.leases = leases_.get();
  parts.provider = provider_.get();
  etcdParts_ = std::jthread([this, table = fi::frontend::WatchTable(parts)]() mutable {
    server::RunEtcdParts(stop_, watches_, std::move(table));
  });

  // 6-8: the listeners on the pod IP. A failure from here on ends the frontend with status 0.
  listening_ = true;
  const std::string ip = constant::ProcessEnvs().PodIP;
  if (!server::IsIP(ip)) {
    log.Errorf("failed to get pod ip");
    return Fail("failed to get pod ip");
  }
  http2_ = server::StartHttp2Server(ip, cfg.Runtime->HTTP2Port, *posix2_);
  if (http2_) {
    http2Serving_ = std::jthread([this, s = http2_->server, addr = http2_->addr] {
      Status st = s->Wait();
      if (!st && !stopping_) {
        GetLogger().Errorf("failed to start http2 server at addr %s, err: %s", addr,
                           st.error().Text());
      }
    });
  }
  if (cfg.TLSEnable()) {
    health_ = std::jthread([ip, mtls = *cfg.MutualTLS, healthPort, stop = healthStop_] {
      server::ServeHealthCheck(ip, mtls, healthPort, stop);
    });
  }
  auto http = server::StartHTTPServer(ip, *posix_);
  if (!http) return Fail(std::move(http.error()));
  http_ = std::move(*http);
  httpServing_ = std::jthread([this, s = http_->server] {
    Status st = s->Wait();
    if (stopping_) return;
    if (!st) GetLogger().Errorf("error when http ListenAndServe: %s", st.error().Text());
    (void)ended_.Stop();
  });
  return Ok();
}

void Frontend::Stop(std::chrono::milliseconds deadline) {
  if (stopping_.exchange(true)) return;
  const auto until = std::chrono::steady_clock::now() + deadline;
  (void)stop_.Stop();
  if (cleaner_) cleaner_->Stop();
  if (http_) {
    // The graceful exit: both HTTP listeners drain at once.
    frontend_invoke::frontend::BeginGraceExit();
    std::vector<std::jthread> drains;
    for (auto* l : {&http_, &http2_}) {
      if (*l) drains.emplace_back([s = (*l)->server, until] { (void)s->Stop(Remaining(until)); });
    }
    drains.clear();
    (void)frontend_invoke::frontend::EndGraceExit(Remaining(until));
    GetLogger().Infof("shutdown after processing graceful exit");
  }
  if (httpServing_.joinable()) httpServing_.join();
  http_.reset();
  (void)healthStop_.Stop();
  if (health_.joinable()) health_.join();
  if (http2_) (void)http2_->server->Stop(Remaining(until));
  if (http2Serving_.joinable()) http2Serving_.join();
  http2_.reset();
  if (etcdParts_.joinable()) etcdParts_.join();
  watches_.Stop();
  // The notifier first: a bus stream that ended retries its reconnection on the stream's own
  // handler thread until the notifier stops, and the gRPC server's stop waits for that thread.
  if (notifier_) notifier_->Stop();
  if (grpc_) {
    // The bus streams last as long as their peers: they are cancelled at once, as the end of
    // the process cut them.
    grpc_->Stop(std::chrono::steady_clock::now());
    grpc_.reset();
  }
  if (notifier_) frontend_invoke::notifybus::Clear(&*notifier_);
  // The road's parts were this object's: its record is emptied for the next start.
  auto& road = frontend_invoke::frontend::ProcessInvokeDeps();
  if (road.config == &config_) road = frontend_invoke::frontend::InvokeDeps{};
  if (futures_) frontend_invoke::future::ClearManager(&*futures_);
  frontend_invoke::frontend::ClearGrace(&grace_);
}

}  // namespace taskweave::cmd::frontend::process
