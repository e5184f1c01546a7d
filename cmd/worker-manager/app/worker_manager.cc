/*
 * Runs the worker manager from start-up to shutdown. Start builds the caches and managers first,
 * then joins the leader election, and last serves the API over HTTP on a thread of its own. When
 * the discovery calls back, Lead loads the caches and runs the event reactor for that term.
 * Components made before the discovery learn the current role through the shared role_ object. The
 * parts refer to each other by raw pointer, so Stop must take them down users first, and it clears
 * each process-wide pointer before freeing what it points to.
 */
#include "cmd/worker-manager/app/worker_manager.h"

#include <optional>
#include <utility>

#include "pkg/common/cluster/single_node_cluster.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/utils/utils.h"
#include "pkg/scheduler/globalscheduler/server.h"
#include "pkg/worker-manager/cache/functionservicecache/functionservicecache.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/functionbootstrap/functionbootstrap.h"
#include "pkg/worker-manager/functionservicemanager/functionservicemanager.h"
#include "pkg/worker-manager/instancemanager/legacyinsmgr/legacyinsmgr.h"
#include "pkg/worker-manager/instancemanager/process.h"
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/sharedpodinsmgr.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/reactor/eventdrive.h"
#include "pkg/worker-manager/utils/agency.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/workeradaptor/k8sadaptor.h"

namespace taskweave::cmd::worker_manager::app {

namespace {

namespace cluster = common::cluster;
namespace fb = wm::functionbootstrap;
namespace fsm = wm::functionservicemanager;
namespace im = wm::instancemanager;
using common::concurrency::StopSignal;
using common::logger::GetLogger;

// Passed to the cluster only in cluster mode, as the name of the lock that decides the leader.
constexpr const char* kLockName = "worker-manager";
// Compared with FunctionCapability in startComponents: 2 picks the shared pod instance manager,
// and any other value, such as 1, picks the legacy one.
constexpr int kSharedPodCapability = 2;

}  // namespace

WorkerManager::WorkerManager(APIServerOptions options, wm::config::FaasConfig config,
                             RunOptions run)
    : options_(std::move(options)), config_(std::move(config)), run_(std::move(run)) {}

// Stop joins the HTTP thread, so the object must not be destroyed on that thread. After an earlier
// Stop this call finds the parts already gone and skips them.
WorkerManager::~WorkerManager() { Stop(); }

// Answers false while no discovery is set, which is the case before startDiscovery and again after
// Stop. The lock keeps the pointer from being swapped during the question.
bool WorkerManager::RoleView::Leads() {
  std::lock_guard lock(mu);
  return discovery != nullptr && discovery->Role() == "leader";
}

bool WorkerManager::Leads() const { return role_->Leads(); }

// On failure it returns at once and keeps what was already built; Stop or the destructor releases
// it.
Status WorkerManager::Start(StopSignal stop) {
  // Relays the process-wide stop to stop_, the signal the parts below receive. Stop can therefore
  // end them without triggering the caller's signal.
  processStop_.emplace(stop.Token(), std::function<void()>([s = stop_] { s.Stop(); }));
  auto etcd = wm::utils::GetEtcdSharedClient();
  if (!etcd) return Fail("failed to get etcd client");
  etcd_ = std::make_shared<common::etcd3::EtcdClient>(*etcd);
  // The delegated credentials the worker adaptor hands to workers; watched once the API runs.
  agencies_ = std::make_unique<wm::utils::UserAgencyCache>(*etcd_);
  wm::utils::SetProcessUserAgencyCache(agencies_.get());
  // Components come before the discovery because its callback, Lead, needs the adaptor, the caches
  // and both managers to exist.
  if (auto st = startComponents(); !st) return st;
  if (auto st = startDiscovery(); !st) return st;
  auto registry = std::make_shared<wm::server::APIRegistry>();
  if (auto st = startAPI(*registry); !st) {
    GetLogger().Errorf("failed to setup APIs of APIServer , error: %s", st.error().Text());
    return st;
  }
  handler_ = std::make_shared<wm::server::APIServerHandler>();
  // The registry is handed over only after startAPI has filled it with routes.
  handler_->Registry = std::move(registry);
  handler_->Discovery = discovery_;
  handler_->ForwardRequest = config_.EtcdCluster.ForwardRequest;
  handler_->RegisterLocalRoutes();
  wm::server::ServeOptions so;
  so.listenAddress = options_.ListenAddress;
  so.protocolType = options_.ProtocolType;
  so.https = wm::config::EnableHTTPS();
  so.shared = common::tls::SharedTLSConfig();
  so.mutualTLS = config_.MutualTLSConfig;
  so.listening = run_.listening;
  // Start returns Ok without waiting for the server, so a server error shows up in served_ and is
  // read through Wait. The thread uses this object, so it has to be joined before the members go
  // away.
  http_ = std::jthread(
      [this, so = std::move(so)] { served_ = wm::server::StartHTTPServer(so, handler_, stop_); });
  return Ok();
}

Status WorkerManager::startComponents() {
  const wm::config::FaasConfig& cfg = config_;
  // With any other resource management type poolManager_ stays null: the adaptor is then given a
  // null pool, and Lead skips running one.
  if (cfg.ResourceManagementType == wm::config::kKubernetesResourceManagement) {
    auto pools = wm::poolmanager::NewPoolMgr(cfg.PoolMgrConfig);
    if (!pools) return Fail("failed to init pool manager, error: " + pools.error().Text());
    poolManager_ = std::move(*pools);
    wm::poolmanager::SetProcessPoolMgr(poolManager_.get());
  }
  // Made before the adaptor, which keeps to the same cache through a raw pointer.
  workers_ = std::make_unique<wm::cache::workercache::GenericWorkerCache>(etcd_);
  wm::cache::workercache::SetProcessWorkerCache(workers_.get());
  auto adaptor = wm::workeradaptor::NewWorkerAdaptor(cfg.PodGeneralizeTimeout, poolManager_.get(),
                                                     workers_.get(), stop_);
  if (!adaptor) return Fail("failed to init worker adaptor, error: " + adaptor.error().Text());
  adaptor_ = std::move(*adaptor);
  wm::workeradaptor::SetProcessWorkerAdaptor(adaptor_.get());
  instances_ = std::make_unique<wm::cache::instancecache::GenericInstanceCache>(etcd_, cfg.Etcd);
  wm::cache::instancecache::SetProcessInstanceCache(instances_.get());
  // The handler holds a raw pointer to the instance cache, so Stop replaces it with null before
  // that cache is freed.
  workers_->RegisterDelInstanceHandler(
      [instances = instances_.get()](const wm::cache::FunctionKey& key, const std::string& id) {
        instances->DelInstance(key, id);
      });
  // Only constructed here. It starts when the instance manager calls the hook it is given below.
  globalScheduler_ = scheduler::globalscheduler::New(common::utils::GetEnv("POD_IP"),
                                                     cfg.GlobalScheduler, etcd_.get());
  if (cfg.FunctionCapability == kSharedPodCapability) {
    instanceManager_ = im::sharedpodinsmgr::CreateSharedPodInstanceManager(
        adaptor_.get(), instances_.get(), [this] { startGlobalScheduler(); }, stop_);
  } else {
    im::legacyinsmgr::LegacyInstanceManager::Options o;
    o.globalServer = [this] { startGlobalScheduler(); };
    instanceManager_ = std::make_unique<im::legacyinsmgr::LegacyInstanceManager>(
        adaptor_.get(), instances_.get(), o);
  }
  im::SetProcessInstanceManager(instanceManager_.get());
  wm::cache::functionservicecache::InitFunctionServiceCache();
  // The discovery is made after the components: the role is read when it is asked for.
  fsm::GenericFunctionServiceManager::Options fo;
  // Captures role_ and not discovery_, which is still null at this point; the answer changes by
  // itself once startDiscovery fills the role in.
  fo.isLeader = [role = role_] { return role->Leads(); };
  functionServices_ =
      std::make_unique<fsm::GenericFunctionServiceManager>(instanceManager_.get(), std::move(fo));
  fsm::SetProcessFunctionServiceManager(functionServices_.get());
  if (cfg.FunctionbootstrapEnable) {
    GetLogger().Warnf("init functionbootstrap");
    auto options = fb::OptionsFromConfig(cfg, etcd_, stop_);
    options.leads = [role = role_] { return role->Leads(); };
    options.watcher = *etcd_;
    auto made = fb::FunctionBootstrap::Create(std::move(options));
    if (!made) return Fail("failed to init function bootstrap, error: " + made.error().Text());
    bootstrap_ = std::move(*made);
    // Registered before Hander runs, so a failure there leaves it registered until Stop clears it.
    fb::SetProcessFunctionBootstrap(bootstrap_.get());
    if (auto st = bootstrap_->Hander(); !st) {
      return Fail("failed to init function bootstrap, error: " + st.error().Text());
    }
  }
  GetLogger().Infof("init components successfully");
  return Ok();
}

// Picks the election by mode: a lock shared through the cluster, or a single node. The order below
// matters, since the callback has to be in place before Discovery is called.
Status WorkerManager::startDiscovery() {
  if (options_.IsClusterMode) {
    std::optional<common::tls::TLSConfig> tls;
    // Without HTTPS or a shared TLS configuration, tls stays empty and the cluster is created
    // without one.
    if (wm::config::EnableHTTPS() && common::tls::SharedTLSConfig() != nullptr) {
      tls = wm::server::ForwardTLSConfig(*common::tls::SharedTLSConfig(), config_.MutualTLSConfig);
    }
    auto c = cluster::NewResourceLockCluster(options_.ListenAddress, stop_, kLockName,
                                             std::move(tls), run_.cluster);
    if (!c) return Fail(c.error());
    discovery_ = std::move(*c);
  } else {
    discovery_ = std::make_shared<cluster::SingleNodeCluster>(options_.ListenAddress, stop_,
                                                              GetLogger(), run_.cluster.sources);
  }
  {
    // Published before Discovery is called, so that code asking Leads() from within the callback
    // already sees this discovery and not the null default.
    std::lock_guard lock(role_->mu);
    role_->discovery = discovery_;
  }
  discovery_->SetCallback([this](StopSignal s) { return Lead(s); });
  if (auto st = discovery_->Discovery(); !st) {
    GetLogger().Errorf("failed to do api server clusterDiscovery, error: %s", st.error().Text());
    return Fail(st.error());
  }
  return Ok();
}

// With the v1 API disabled this returns Ok and leaves the registry as it was; Start still goes on
// to serve HTTP.
Status WorkerManager::startAPI(wm::server::APIRegistry& registry) {
  if (!options_.EnableAPIV1) return Ok();
  wm::api::v1::router::FunctionAPIHooks hooks;
  // The hooks hold raw pointers to the managers and the agency cache, so Stop resets api_ before
  // any of them.
  hooks.functionService = [manager = functionServices_.get()](const wm::cache::FunctionKey& key) {
    return manager->GetFunctionService(key);
  };
  hooks.instanceManager = instanceManager_.get();
  hooks.agencyWatcher = [agencies = agencies_.get()](StopSignal stop) {
    (void)agencies->WatcherUserAgency(std::move(stop));
  };
  auto v1 = wm::api::v1::NewAPIV1({options_.EnableTenant}, stop_, std::move(hooks));
  if (!v1) {
    GetLogger().Errorf("creating api v1 with error %s", v1.error().Text());
    return Fail(v1.error());
  }
  api_ = std::move(*v1);
  if (auto st = api_->RegisterAPI(*registry.Router); !st) {
    GetLogger().Errorf("registering api v1 with error %s", st.error().Text());
    return st;
  }
  return Ok();
}

// Hook for the instance manager, which may call it repeatedly: only the first call starts the
// server. After Stop has moved the server out, the pointer is null and a late call does nothing.
void WorkerManager::startGlobalScheduler() {
  std::lock_guard lock(globalMu_);
  if (globalStarted_ || globalScheduler_ == nullptr) return;
  // Set before Start is called, so a start that fails is logged and not tried again.
  globalStarted_ = true;
  if (auto st = globalScheduler_->Start(); !st) {
    GetLogger().Errorf("global scheduler server stopped: %s", st.error().Text());
  }
}

// Callback of the discovery. The stop signal it receives, not stop_, governs the instance sync,
// the pool and the reactor. Any failed step returns an error before the reactor is built, so
// events are handled only on top of loaded caches.
Status WorkerManager::Lead(StopSignal stop) {
  auto& log = GetLogger();
  if (adaptor_ == nullptr) {
    log.Errorf("failed to get worker adaptor");
    return Fail("failed to get worker adaptor");
  }
  if (functionServices_ == nullptr) {
    log.Errorf("failed to get function service manager");
    return Fail("failed to get function service manager");
  }
  if (auto st = functionServices_->SyncFunctionService(); !st) {
    log.Errorf("failed to synchronize Function Service");
    return Fail("failed to synchronize Function Service");
  }
  if (instanceManager_ == nullptr) {
    log.Errorf("failed to get instance manager");
    return Fail("failed to get instance manager");
  }
  // A leader with caches that failed to load would place over workers it does not know.
  if (auto st = instanceManager_->SyncInstanceCache(stop); !st) {
    log.Errorf("failed to sync instance cache: %s", st.error().Text());
    return Fail("failed to sync instance cache: " + st.error().Text());
  }
  wm::reactor::EventDriveOptions options;
  options.instanceManager = instanceManager_.get();
  options.functionServiceManager = functionServices_.get();
  options.workerCache = workers_.get();
  options.poolManager = poolManager_.get();
  options.instanceCache = instances_.get();
  std::shared_ptr<wm::reactor::types::Reactor> drive =
      wm::reactor::NewEventDrive(*etcd_, adaptor_.get(), stop, std::move(options));
  {
    // Stored before Run so that Stop can find the reactor while it is at work. Stop may take
    // reactor_ away at any moment, and the local drive keeps the object alive until this method
    // ends. A later term replaces the stored reactor.
    std::lock_guard lock(reactorMu_);
    reactor_ = drive;
  }
  if (poolManager_) wm::poolmanager::Run(*poolManager_, stop);
  drive->Run(stop);
  // Reached only when both syncs succeeded and Run has returned; the hook is optional.
  if (run_.leading) run_.leading();
  return Ok();
}

// Blocks until the HTTP thread ends. The join also makes it sound to read served_ here, because
// that thread writes it without a lock.
Status WorkerManager::Wait() {
  if (http_.joinable()) http_.join();
  return served_;
}

// Ends the signal first, then frees the parts from users to used. The deadline goes only to the
// global scheduler; the join of the HTTP thread has no time limit. Each step tests its part, so
// this also works after a Start that failed halfway.
void WorkerManager::Stop(std::chrono::milliseconds deadline) {
  stop_.Stop();
  // The HTTP server, the API, the discovery (its election and the leader's callback), the
  // leader's event reactor.
  if (http_.joinable()) http_.join();
  handler_.reset();
  api_.reset();
  {
    // The role holds its own reference to the discovery, as did the handler dropped above. Both
    // must let go, or the reset below would not release it. From here on Leads() is false.
    std::lock_guard lock(role_->mu);
    role_->discovery.reset();
  }
  discovery_.reset();
  std::shared_ptr<wm::reactor::types::Reactor> reactor;
  {
    // Taken out under the lock but stopped after it is released, so Stop on the reactor does not
    // run with the mutex held. It is empty if this process never led.
    std::lock_guard lock(reactorMu_);
    reactor = std::move(reactor_);
  }
  if (reactor) reactor->Stop();
  // Its handlers end with it, before the parts they use.
  reactor.reset();
  if (bootstrap_) {
    wm::functionbootstrap::ClearProcessFunctionBootstrap(bootstrap_.get());
    bootstrap_->Stop();
    bootstrap_.reset();
  }
  if (functionServices_) {
    fsm::ClearProcessFunctionServiceManager(functionServices_.get());
    functionServices_.reset();
  }
  // Goes before the global scheduler because it holds the hook that starts that server.
  if (instanceManager_) {
    im::ClearProcessInstanceManager(instanceManager_.get());
    instanceManager_.reset();
  }
  std::unique_ptr<scheduler::globalscheduler::Server> global;
  {
    // Moving the server out under the lock settles the race with startGlobalScheduler: a start
    // that gets the lock first is stopped below, and one that comes later sees null.
    std::lock_guard lock(globalMu_);
    global = std::move(globalScheduler_);
  }
  if (global) {
    global->Stop(deadline);
    (void)global->Wait();
  }
  if (instances_) {
    if (workers_ != nullptr) workers_->RegisterDelInstanceHandler(nullptr);
    wm::cache::instancecache::ClearProcessInstanceCache(instances_.get());
    instances_.reset();
  }
  // The adaptor was given raw pointers to the worker cache and the pool manager, so it goes before
  // both.
  if (adaptor_) {
    wm::workeradaptor::ClearProcessWorkerAdaptor(adaptor_.get());
    adaptor_.reset();
  }
  if (workers_) {
    wm::cache::workercache::ClearProcessWorkerCache(workers_.get());
    workers_.reset();
  }
  if (poolManager_) {
    wm::poolmanager::ClearProcessPoolMgr(poolManager_.get());
    poolManager_.reset();
  }
  // Comes after the adaptor, which hands out these credentials, and after the API, whose hook
  // watches them.
  if (agencies_) {
    wm::utils::ClearProcessUserAgencyCache(agencies_.get());
    agencies_->Stop();
    agencies_.reset();
  }
  // Dropped last, so the relay from the process-wide signal stays in place during the whole
  // teardown.
  processStop_.reset();
}

}  // namespace taskweave::cmd::worker_manager::app
