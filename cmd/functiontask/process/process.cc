#include "cmd/functiontask/process/process.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/functiontask/process/flags.h"
#include "cmd/functiontask/process/settings.h"
#include "pkg/common/flags/flagset.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/signals/signals.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/config/config.h"
#include "pkg/functionbus/proxy/proxy.h"
#include "pkg/functionbus/utils/delay_exit.h"

namespace taskweave::cmd::functiontask::process {

namespace hs = taskweave::common::httpserver;
namespace fbcommon = taskweave::functionbus::common;
namespace config = taskweave::functionbus::config;
namespace proxy = taskweave::functionbus::proxy;
namespace fbutils = taskweave::functionbus::utils;
using taskweave::common::concurrency::StopSignal;
using taskweave::common::logger::GetLogger;

namespace {

Status writeHeaders(hs::Response& w, int statusCode, std::string_view body) {
  w.status = statusCode;
  w.body.assign(body);
  return Ok();
}

void handleHealthCheck(hs::Request&, hs::Response& w) {
  if (auto st = writeHeaders(w, 200, "ok"); !st) {
    fbutils::DelayExit("writeHeadersError", st.error());
  }
}

// The health listener: listens and serves the process's route table on its own task; Shutdown
// stops accepting and waits for the open requests within the limit.
class HealthListener {
 public:
  HealthListener(std::string host, std::uint16_t port, std::shared_ptr<hs::Router> routes)
      : host_(std::move(host)), port_(port), routes_(std::move(routes)) {}

  void Start() {
    task_ = std::jthread([this] { Run(); });
  }

  // True when every open request ended within the limit.
  Status Shutdown(std::chrono::milliseconds limit) {
    std::unique_ptr<hs::Server> server;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      server.swap(server_);
    }
    if (!server) return Ok();
    if (!server->Stop(limit)) return Fail("context deadline exceeded");
    return Ok();
  }

 private:
  void Run() {
    hs::ServerOptions so;
    so.address = host_;
    so.port = port_;
    auto server = hs::Server::Create(std::move(so), std::shared_ptr<const hs::Router>(routes_));
    if (!server) {
      fbutils::DelayExit("httpListen", server.error());
      return;
    }
    if (auto st = (*server)->Start(); !st) {
      fbutils::DelayExit("httpListen", st.error());
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      (void)(*server)->Stop(std::chrono::milliseconds(0));
      return;
    }
    server_ = std::move(*server);
  }

  const std::string host_;
  const std::uint16_t port_;
  std::shared_ptr<hs::Router> routes_;
  std::mutex mu_;
  std::unique_ptr<hs::Server> server_;
  bool stopping_ = false;
  std::jthread task_;
};

// "****" for a short tenant, else its first and last three characters around it.
std::string AnonymizeTenant(const std::string& tenant) {
  if (tenant.size() > 6) return tenant.substr(0, 3) + "****" + tenant.substr(tenant.size() - 3);
  return "****";
}

Status initFunctionBus(StopSignal stop, const config::BusStorageConfig& storage,
                       const std::string& configPath, const std::string& logConfigPath) {
  auto& log = GetLogger();
  const auto& env = fbcommon::BusContext::Process().Env();
  const proxy::RegisterInfo info{"function-task", "$latest", env.NodeID, "0", env.PodIP};
  if (auto st = proxy::RegFuncInfo(info.FunctionName, info.FunctionVersion, info.FunctionInstanceID,
                                   info.Tenant, info.IP);
      !st) {
    log.Errorf(
        "failed to regFuncInfo,info: funcName: %s, funcVersion: %s, funcInstanceID: %s, ip: %s, "
        "tenant: %s",
        info.FunctionName, info.FunctionVersion, info.FunctionInstanceID, info.IP,
        AnonymizeTenant(info.Tenant));
    return st;
  }
  if (auto st = proxy::Init(std::move(stop), storage, configPath, logConfigPath); !st) {
    log.Errorf("failed to init bus proxy, error: %s", st.error());
    return st;
  }
  return Ok();
}

}  // namespace

int StartFunctiontaskProcess() {
  // 1: the command line.
  Flags flags;
  DefineFlags(taskweave::common::flags::CommandLine(), &flags);
  taskweave::common::flags::Parse();
  const Settings settings = ReadSettings();
  fbutils::SetDelayExitDuration(settings.delayExit);

  auto& ctx = fbcommon::BusContext::Process();
  auto& configs = ctx.MainConfig();
  configs.DataSystemConfig.Enable = flags.enableDS;
  configs.DataSystemConfig.WorkerPort = flags.dsPort;
  configs.TCPPort = flags.tcpPort;
  configs.HTTPPort = flags.httpPort;
  configs.GRPCPort = flags.grpcPort;
  configs.LocalSchedulerPort = flags.localSchedulerPort;
  configs.GlobalSchedulerPort = flags.globalSchedulerPort;

  // 2: the task configuration.
  auto task = config::Init(flags.storageConfigPath, flags.logConfigPath);
  if (!task) {
    fbutils::DelayExit("taskConfig", task.error());
    return 1;
  }
  const std::string podIP = task->PodIP;
  const config::BusStorageConfig storage = task->Conf.BusStorageConfig;
  ctx.KeepTaskConfig(std::move(*task));

  // 3: the stop signal.
  StopSignal stop = taskweave::common::signals::WaitForSignal();

  // The process's route table, which the health and the metrics listener both serve: filled
  // before either of them serves.
  auto routes = std::make_shared<hs::Router>(hs::RouterProfile::kPlain);
  if (flags.healthEnable) routes->Handle("", "/healthz", handleHealthCheck);

  // 4: the bus.
  (void)proxy::ProcessProxy(routes, flags.metricsEnable);
  if (auto st = initFunctionBus(stop, storage, flags.configPath, flags.logConfigPath); !st) {
    fbutils::DelayExit("functionbus", st.error());
    return 1;
  }

  // 5: the health listener, on POD_IP. Owned for the rest of the process, which it ends itself.
  HealthListener* health = nullptr;
  if (flags.healthEnable) {
    health = new HealthListener(podIP, settings.healthPort, routes);
    health->Start();
  }

  // 6: the stop. The registration's removal and the bus server's graceful stop run on their own
  // tasks; the process waits for them too, within the same limit, so that the key is gone when
  // the process ends.
  stop.Wait();
  const auto until = std::chrono::steady_clock::now() + settings.shutdownTimeout;
  if (health != nullptr) {
    if (auto st = health->Shutdown(settings.shutdownTimeout); !st) {
      GetLogger().Errorf("failed to shutdown server, err: %s", st.error());
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (!proxy::ProcessProxy().WaitStopped(std::max(left, std::chrono::milliseconds(0)))) {
    GetLogger().Warnf("the bus did not finish stopping within the shutdown limit");
  }
  return 0;
}

}  // namespace taskweave::cmd::functiontask::process
