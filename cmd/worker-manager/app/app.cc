#include "cmd/worker-manager/app/app.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/common/cluster/single_node_cluster.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/scheduler/globalscheduler/server.h"
#include "pkg/worker-manager/api/v1/v1.h"
#include "pkg/worker-manager/cache/functionservicecache/functionservicecache.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/log/log.h"
#include "pkg/worker-manager/metrics/metrics.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/workeradaptor/k8sadaptor.h"

namespace taskweave::cmd::worker_manager::app {

namespace {

namespace cluster = common::cluster;
namespace http = common::httpserver;

// The process's discovery, kept for the whole run once made.
std::atomic<cluster::DiscoveryInterface*> processDiscovery{nullptr};
using common::concurrency::StopSignal;
using common::logger::GetLogger;

constexpr std::size_t kMaxOptionLength = 64;
constexpr const char* kLockName = "worker-manager";

void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool IsIP(const std::string& text) {
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Characters of a UTF-8 text.
std::size_t CharCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The process-wide global scheduler server: made on every replica, run on the leader only.
struct GlobalScheduler {
  std::mutex mu;
  std::shared_ptr<const common::etcd3::EtcdClientInterface> etcd;
  std::unique_ptr<scheduler::globalscheduler::Server> server;
  bool started = false;
};
GlobalScheduler& Global() {
  static auto* g = new GlobalScheduler();
  return *g;
}

void StartGlobalScheduler() {
  auto& g = Global();
  std::lock_guard lock(g.mu);
  if (g.started || g.server == nullptr) return;
  g.started = true;
  if (auto st = g.server->Start(); !st) {
    GetLogger().Errorf("global scheduler server stopped: %s", st.error().Text());
  }
}

Status StartWatch(StopSignal stop, const Slots& slots) {
  auto& log = GetLogger();
  auto etcd = wm::utils::GetEtcdSharedClient();
  if (!etcd) return Fail("failed to get etcd client");
  auto* adaptor = wm::workeradaptor::ProcessWorkerAdaptor();
  if (adaptor == nullptr) {
    log.Errorf("failed to get worker adaptor");
    return Fail("failed to get worker adaptor");
  }
  if (slots.functionServiceManagerExists && !slots.functionServiceManagerExists()) {
    log.Errorf("failed to get function service manager");
    return Fail("failed to get function service manager");
  }
  if (slots.syncFunctionService) {
    if (auto st = slots.syncFunctionService(); !st) {
      log.Errorf("failed to synchronize Function Service");
      return Fail("failed to synchronize Function Service");
    }
  }
  auto* manager = wm::instancemanager::ProcessInstanceManager();
  if (manager == nullptr) {
    log.Errorf("failed to get instance manager");
    return Fail("failed to get instance manager");
  }
  // A leader with caches that failed to load would place over workers it does not know.
  if (auto st = manager->SyncInstanceCache(stop); !st) {
    log.Errorf("failed to sync instance cache: %s", st.error().Text());
    return Fail("failed to sync instance cache: " + st.error().Text());
  }
  std::function<void()> reactor;
  if (slots.newEventDrive) {
    auto drive = slots.newEventDrive(*etcd, adaptor, stop);
    if (!drive) {
      log.Errorf("failed to create event drive: %s", drive.error().Text());
      return Fail(drive.error());
    }
    reactor = std::move(*drive);
  }
  wm::poolmanager::Run(stop);
  if (reactor) reactor();
  return Ok();
}

Status InitComponents(const wm::config::FaasConfig& cfg, const common::etcd3::EtcdClient& etcd,
                      StopSignal stop, const Slots& slots) {
  auto& log = GetLogger();
  if (cfg.ResourceManagementType == wm::config::kKubernetesResourceManagement) {
    if (auto st = wm::poolmanager::InitPoolMgr(cfg.PoolMgrConfig, stop); !st) {
      return Fail("failed to init pool manager, error: " + st.error().Text());
    }
  }
  auto shared = std::make_shared<common::etcd3::EtcdClient>(etcd);
  wm::cache::workercache::InitWorkerCache(shared);
  if (auto st = wm::workeradaptor::InitWorkerAdaptor(cfg.PodGeneralizeTimeout, stop); !st) {
    return Fail("failed to init worker adaptor, error: " + st.error().Text());
  }
  wm::cache::instancecache::InitInstanceCache(shared, cfg.Etcd,
                                              wm::cache::workercache::ProcessWorkerCache());
  {
    auto& g = Global();
    std::lock_guard lock(g.mu);
    if (g.server == nullptr) {
      g.etcd = shared;
      g.server = scheduler::globalscheduler::New(common::utils::GetEnv("POD_IP"),
                                                 cfg.GlobalScheduler, g.etcd.get());
    }
  }
  if (auto st = wm::instancemanager::InitInstanceManager(stop, &StartGlobalScheduler,
                                                         slots.sharedPodInstanceManager);
      !st) {
    return Fail("failed to init instance manager, error: " + st.error().Text());
  }
  wm::cache::functionservicecache::InitFunctionServiceCache();
  if (slots.initFunctionServiceManager) {
    if (auto st = slots.initFunctionServiceManager(wm::instancemanager::ProcessInstanceManager(),
                                                   stop);
        !st) {
      return Fail(st.error());
    }
  }
  if (cfg.FunctionbootstrapEnable) {
    log.Warnf("init functionbootstrap");
    if (!slots.initFunctionBootstrap) {
      return Fail("failed to init function bootstrap, error: function bootstrap is not available");
    }
    if (auto st = slots.initFunctionBootstrap(etcd, cfg, stop); !st) {
      return Fail("failed to init function bootstrap, error: " + st.error().Text());
    }
  }
  log.Infof("init components successfully");
  return Ok();
}

Result<std::shared_ptr<cluster::DiscoveryInterface>> CreateClusterDiscovery(
    const APIServerOptions* opts, StopSignal stop, const wm::config::FaasConfig& cfg,
    const RunOptions& run) {
  if (opts == nullptr) return Fail("conf is nil when create clusterDiscovery");
  if (opts->IsClusterMode) {
    std::optional<common::tls::TLSConfig> tls;
    if (wm::config::EnableHTTPS() && common::tls::SharedTLSConfig() != nullptr) {
      tls = wm::server::ForwardTLSConfig(*common::tls::SharedTLSConfig(), cfg.MutualTLSConfig);
    }
    auto c = cluster::NewResourceLockCluster(opts->ListenAddress, stop, kLockName, std::move(tls),
                                             run.cluster);
    if (!c) return Fail(c.error());
    return std::shared_ptr<cluster::DiscoveryInterface>(std::move(*c));
  }
  return std::shared_ptr<cluster::DiscoveryInterface>(std::make_shared<cluster::SingleNodeCluster>(
      opts->ListenAddress, stop, GetLogger(), run.cluster.sources));
}

Result<wm::api::v1::router::worker::FunctionServiceLookup> Lookup(const Slots& slots) {
  if (slots.functionService) return slots.functionService;
  return wm::api::v1::router::worker::FunctionServiceLookup(
      [](const wm::cache::FunctionKey& key) -> Result<wm::cache::FunctionServiceObjectPtr> {
        namespace fsc = wm::cache::functionservicecache;
        if (auto cached = fsc::GetFunctionServiceFromCache(key); cached && *cached != nullptr) {
          return *cached;
        }
        auto fs = fsc::GetFunctionServiceFromEtcd(key);
        if (!fs) return Fail(fs.error());
        auto object = std::make_shared<wm::cache::FunctionServiceObject>();
        object->FuncSvc = std::move(*fs);
        object->FunctionSignature = wm::apis::faasfunction::GetFunctionSignature(object->FuncSvc);
        object->FunctionStatusCh.reset();
        return object;
      });
}

Status SetupAPIs(const APIServerOptions& opts, wm::server::APIRegistry& registry, StopSignal stop,
                 const Slots& slots) {
  if (!opts.EnableAPIV1) return Ok();
  wm::api::v1::router::FunctionAPIHooks hooks;
  hooks.functionService = *Lookup(slots);
  auto v1 = wm::api::v1::NewAPIV1({opts.EnableTenant}, stop, std::move(hooks));
  if (!v1) {
    GetLogger().Errorf("creating api v1 with error %s", v1.error().Text());
    return Fail(v1.error());
  }
  if (auto st = v1->RegisterAPI(*registry.Router); !st) {
    GetLogger().Errorf("registering api v1 with error %s", st.error().Text());
    return st;
  }
  // The API lives as long as the process: its routes hold its executor.
  static auto* keep = new std::vector<wm::api::v1::APIV1>();
  keep->push_back(std::move(*v1));
  return Ok();
}

Result<std::shared_ptr<wm::server::APIServerHandler>> GetHandler(
    const APIServerOptions& opts, StopSignal stop, const wm::config::FaasConfig& cfg,
    const RunOptions& run) {
  auto etcd = wm::utils::GetEtcdSharedClient();
  if (!etcd) return Fail("failed to get etcd client");
  if (auto st = InitComponents(cfg, *etcd, stop, run.slots); !st) return Fail(st.error());
  auto discovery = CreateClusterDiscovery(&opts, stop, cfg, run);
  if (!discovery) return Fail(discovery.error());
  const Slots slots = run.slots;
  processDiscovery.store(discovery->get());
  (*discovery)->SetCallback([slots](StopSignal s) { return StartWatch(s, slots); });
  if (auto st = (*discovery)->Discovery(); !st) {
    GetLogger().Errorf("failed to do api server clusterDiscovery, error: %s", st.error().Text());
    return Fail(st.error());
  }
  auto registry = std::make_shared<wm::server::APIRegistry>();
  if (auto st = SetupAPIs(opts, *registry, stop, run.slots); !st) {
    GetLogger().Errorf("failed to setup APIs of APIServer , error: %s", st.error().Text());
    return Fail(st.error());
  }
  auto handler = std::make_shared<wm::server::APIServerHandler>();
  handler->Registry = std::move(registry);
  handler->Discovery = std::move(*discovery);
  handler->ForwardRequest = cfg.EtcdCluster.ForwardRequest;
  handler->RegisterLocalRoutes();
  return handler;
}

}  // namespace

bool Leads() {
  auto* discovery = processDiscovery.load();
  return discovery != nullptr && discovery->Role() == "leader";
}

Status ValidateOptions(const APIServerOptions& opts) {
  const std::pair<const char*, const std::string*> checked[] = {
      {"StorageType", &opts.StorageType},
      {"ProtocolType", &opts.ProtocolType},
      {"ClusterType", &opts.ClusterType},
  };
  for (const auto& [name, value] : checked) {
    if (!value->empty() && CharCount(*value) > kMaxOptionLength) {
      return Fail(std::string(name) + " must be 1 to 64 characters long, got " +
                  std::to_string(CharCount(*value)));
    }
  }
  return Ok();
}

std::pair<std::unique_ptr<common::flags::Command>, std::unique_ptr<APIServerOptions>>
NewAPIServerCommand(StopSignal stop, const std::vector<std::string>& args, Status* outcome,
                    RunOptions run, const common::utils::EnvLookup& getenv) {
  auto opts = std::make_unique<APIServerOptions>();
  if (!IsIP(getenv("POD_IP"))) {
    PrintLine("failed to get pod ip of worker-manager from environment");
    return {};
  }
  common::flags::GnuFlagSet probe;
  APIServerOptions parsed;
  DefineFlags(probe, &parsed, getenv);
  if (auto st = probe.Parse(args); !st) {
    PrintLine("parsed args of os with error " + st.error().Text());
    return {};
  }
  auto cmd = process::NewCommand(opts.get(), getenv);
  APIServerOptions* o = opts.get();
  cmd->SetRun([o, stop, outcome, run = std::move(run)](const std::vector<std::string>&) {
    PrintLine("starting worker-manager api server!");
    *outcome = Run(*o, stop, run);
  });
  *opts = parsed;
  return {std::move(cmd), std::move(opts)};
}

Status Run(const APIServerOptions& opts, StopSignal stop, const RunOptions& run) {
  if (auto st = ValidateOptions(opts); !st) {
    PrintLine("failed to validate option: " + st.error().Text());
    return st;
  }
  if (auto st = wm::log::CreateInterLogger(opts.LogPath); !st) {
    PrintLine("failed to create inter logger: " + st.error().Text());
    return st;
  }
  GetLogger().Infof("run api server with listen address %s", opts.ListenAddress);
  wm::config::InitConfigPath(opts.ConfigFile);
  auto cfg = wm::config::GetConfig();
  if (!cfg) {
    PrintLine("failed to get config: " + cfg.error().Text());
    return Fail(cfg.error());
  }
  if (!cfg->FunctionNameSeparator.empty()) {
    common::urnutils::SetSeparator(cfg->FunctionNameSeparator);
  }
  if (cfg->MetricsConfig) {
    const std::string ip = opts.ListenAddress.substr(0, opts.ListenAddress.find(':'));
    if (auto st = wm::metrics::RegisterComponents(ip, cfg->MetricsConfig); !st) {
      PrintLine("failed to register metrics: " + st.error().Text());
      return st;
    }
  }
  GetLogger().Debugf("run api server with config: %+v", cfg->String());
  auto handler = GetHandler(opts, stop, *cfg, run);
  if (!handler) {
    PrintLine("run api server with get handler error: " + handler.error().Text());
    return Fail(handler.error());
  }
  wm::server::ServeOptions so;
  so.listenAddress = opts.ListenAddress;
  so.protocolType = opts.ProtocolType;
  so.https = wm::config::EnableHTTPS();
  so.shared = common::tls::SharedTLSConfig();
  so.mutualTLS = cfg->MutualTLSConfig;
  so.listening = run.listening;
  if (auto st = wm::server::StartHTTPServer(so, *handler, stop); !st) {
    PrintLine("failed to run server: " + st.error().Text());
    return st;
  }
  return Ok();
}

}  // namespace taskweave::cmd::worker_manager::app
