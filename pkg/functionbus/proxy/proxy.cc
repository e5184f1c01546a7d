/*
 * Builds one function bus out of its parts and takes it down again. Init leads through
 * InitBusProxy, which checks environment and configuration, to startProxy, which wires streams,
 * peer client, instance manager, scheduler and two gRPC servers together; the etcd watches follow
 * and the bus registers last. One stop signal, given at start-up, ends it: one task removes the
 * registration, another stops the bus server, and WaitStopped waits for both. The function
 * identity is shared by the process, so RegFuncInfo has to come before Init.
 */
#include "pkg/functionbus/proxy/proxy.h"

// The bus headers name the bus's "utils" namespace unqualified: they come before the deploy
// builder, whose own "utils" namespace would shadow it.
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metrics/function_info.h"
#include "pkg/common/metrics/server.h"
#include "pkg/functionbus/bus/grpc/client/connection.h"
#include "pkg/functionbus/bus/grpc/client/internal_client.h"
#include "pkg/functionbus/bus/grpc/server.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/common/init_config.h"
#include "pkg/functionbus/common/peer_address.h"
#include "pkg/functionbus/config/config.h"
#include "pkg/functionbus/metrics/metrics.h"
#include "pkg/functionbus/monitor/monitor.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"
#include "pkg/functionbus/proxy/internal/envs.h"
#include "pkg/functionbus/proxy/proxyview/proxyview.h"
#include "pkg/functionbus/proxy/scheduler_seams.h"
#include "pkg/functionbus/proxy/workeragentview/workeragentview.h"
#include "pkg/functionbus/servicediscovery/notifier.h"
#include "pkg/functionbus/servicediscovery/registry.h"
#include "pkg/functionbus/utils/futurestore/futurestore.h"
#include "pkg/scheduler/localscheduler/etcdmanager/etcdmanager.h"
#include "pkg/scheduler/localscheduler/grpc/server.h"
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"
#include "pkg/scheduler/localscheduler/scheduler_manager.h"

namespace taskweave::functionbus::proxy {

namespace concurrency = taskweave::common::concurrency;
namespace hs = taskweave::common::httpserver;
namespace logger = taskweave::common::logger;
namespace client = bus::grpc::client;
namespace busgrpc = bus::grpc;
namespace sd = servicediscovery;
namespace ls = taskweave::scheduler::localscheduler;
namespace lsgrpc = taskweave::scheduler::localscheduler::grpc;
namespace im = instancemanager;
using concurrency::StopSignal;

namespace {

// The key under which the peer directory in startProxy asks the registry for another bus's
// address.
constexpr std::string_view kBusFunctionKey = "0/function-task/$latest";

// ---- the bus identity ----

// A function name: a lower-case letter alone, or 2 to 32 of [a-z0-9-] starting with a letter and
// not ending with '-'.
bool PlainName(std::string_view s) {
  // The empty test comes first because front() on an empty view is undefined. "a" passes this
  // line, "9a" fails on its first character and a name of 33 characters on its size.
  if (s.empty() || s.size() > 32 || s.front() < 'a' || s.front() > 'z') return false;
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  };
  for (char c : s) {
    if (!nameChar(c)) return false;
  }
  // Refuses "fn-", whose characters all passed the loop; the name is known not to be empty here,
  // so back() is valid.
  return s.back() != '-';
}

// A name, ':' and a qualifier of 1 to 16 of [a-z0-9-$].
bool QualifiedName(std::string_view s) {
  // The first ':' splits the text, and a second one lands in the qualifier, where the loop refuses
  // it: "fn:$latest" gives "fn" and "$latest" and passes, "fn:a:b" leaves "a:b" and fails.
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || !PlainName(s.substr(0, colon))) return false;
  const std::string_view qualifier = s.substr(colon + 1);
  if (qualifier.empty() || qualifier.size() > 16) return false;
  for (char c : qualifier) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '$')) return false;
  }
  return true;
}

// Guards the identity below. RegFuncInfo writes and GetRegisterInfo copies under it, so a reader
// never gets fields mixed from two registrations.
std::mutex identityMu;
// The caller must hold identityMu. The object is never deleted, so it stays valid for code that
// still runs while the process destroys its static objects.
RegisterInfo& Identity() {
  static auto* info = new RegisterInfo();
  return *info;
}

// ---- the metrics listener over the process's route table ----

// The shared metrics layer, except that the metrics listener serves the given route table: the
// metrics path is added to it before the listener starts, so both listeners of the process
// answer both paths.
class RouteTableLayer final : public metrics::MetricsLayer {
 public:
  RouteTableLayer(std::shared_ptr<metrics::MetricsLayer> inner, std::shared_ptr<hs::Router> routes)
      : inner_(std::move(inner)), routes_(std::move(routes)) {}
  // Does nothing when BusProxy has already called StopServers, because that call leaves the list
  // empty.
  ~RouteTableLayer() override { StopServers(); }

  Status RegisterCounter(std::string_view name, std::string_view help,
                         const std::vector<std::string>& labelNames) override {
    return inner_->RegisterCounter(name, help, labelNames);
  }
  void DeleteSeries(std::string_view family, const std::vector<std::string>& values) override {
    inner_->DeleteSeries(family, values);
  }
  Result<metrics::FetchedFunctionInfo> FetchFunctionInfo(std::string_view functionKey) override {
    return inner_->FetchFunctionInfo(functionKey);
  }
  void RemoveFunctionInfo(std::string_view registryKey) override {
    inner_->RemoveFunctionInfo(registryKey);
  }
  metrics::FunctionInfo FunctionLabels(std::string_view functionName, std::string_view tenantID,
                                       std::string_view version) override {
    return inner_->FunctionLabels(functionName, tenantID, version);
  }
  void AddToCounter(std::string_view family, const std::vector<std::string>& values,
                    double value) override {
    inner_->AddToCounter(family, values, value);
  }
  std::shared_ptr<metrics::CounterSeries> FindCounter(std::string_view family,
                                                      std::vector<std::string> values) override {
    return inner_->FindCounter(family, std::move(values));
  }
  metrics::KeptLabels FunctionLabelsToKeep(std::string_view functionName, std::string_view tenantID,
                                           std::string_view version) override {
    return inner_->FunctionLabelsToKeep(functionName, tenantID, version);
  }
  std::uint64_t LabelsGeneration() override { return inner_->LabelsGeneration(); }

  // Returns no status: a bad port or a failed listen is only printed, and no server is kept. A
  // server that has started joins servers_, which keeps it alive until StopServers.
  void ServeMetrics(const std::string& host, const std::string& port,
                    const std::string& path) override {
    // The text has no newline at its end, so without the flush it could stay in the buffer of
    // stdout.
    auto fail = [](const std::string& text) {
      std::printf("metrics client initialization error: %s", text.c_str());
      std::fflush(stdout);
    };
    std::uint16_t number = 0;
    try {
      // stoi throws for text without a number and for one too large for int, and the range test
      // throws for the rest, so "abc", "0" and "70000" end in the same message.
      const int v = std::stoi(port);
      if (v <= 0 || v > 65535) throw std::out_of_range(port);
      number = static_cast<std::uint16_t>(v);
    } catch (const std::exception&) {
      fail("listen tcp " + host + ":" + port + ": invalid port");
      return;
    }
    taskweave::common::metrics::AddMetricsRoute(*routes_, path);
    hs::ServerOptions so;
    so.address = host;
    so.port = number;
    so.ioThreads = 1;
    auto server = hs::Server::Create(std::move(so), std::shared_ptr<const hs::Router>(routes_));
    if (!server) return fail(server.error().Text());
    if (auto st = (*server)->Start(); !st) return fail(st.error().Text());
    std::lock_guard lock(mu_);
    servers_.push_back(std::move(*server));
  }

  // Takes the list out under the lock and stops the servers after releasing it, so that a slow
  // stop does not block a ServeMetrics call waiting for mu_.
  void StopServers() {
    std::vector<std::unique_ptr<hs::Server>> servers;
    {
      std::lock_guard lock(mu_);
      servers.swap(servers_);
    }
    for (auto& s : servers) (void)s->Stop(std::chrono::seconds(1));
  }

 private:
  std::shared_ptr<metrics::MetricsLayer> inner_;
  std::shared_ptr<hs::Router> routes_;
  std::mutex mu_;
  std::vector<std::unique_ptr<hs::Server>> servers_;
};

// With tlsEnable set, every dial and listen needs the four settings: one left empty fails the
// start-up here, naming it, instead of every dial later.
Status CheckMutualTLS(const common::Configs& configs) {
  // A missing mutualTLSConfig section counts as TLS switched off; empty settings do not matter
  // then.
  if (!configs.MutualTLSConfig || !configs.MutualTLSConfig->TLSEnable) return Ok();
  const auto& t = *configs.MutualTLSConfig;
  // The order decides which setting is named when several are empty: with moduleCertFile and
  // serverName both empty, the error names moduleCertFile.
  const std::pair<const char*, const std::string*> settings[] = {
      {"rootCAFile", &t.RootCAFile},
      {"moduleCertFile", &t.ModuleCertFile},
      {"moduleKeyFile", &t.ModuleKeyFile},
      {"serverName", &t.ServerName}};
  for (const auto& [name, value] : settings) {
    if (value->empty()) {
      return Fail(std::string("mutualTLSConfig: tlsEnable is true but ") + name + " is empty");
    }
  }
  return Ok();
}

}  // namespace

// The two forms exclude each other, since PlainName refuses ':' and QualifiedName needs one. "Fn"
// fails both because of its capital letter.
bool ValidFunctionName(std::string_view name) { return PlainName(name) || QualifiedName(name); }

// With a bad name the earlier identity stays as it was. Only the name is checked; the other values
// are stored as given, except that an empty version becomes "$latest". InitBusProxy hands a copy
// of the values to the registration object, so the call has to come before it.
Status RegFuncInfo(const std::string& funcName, const std::string& funcVersion,
                   const std::string& funcInstanceID, const std::string& tenant,
                   const std::string& ip) {
  auto& log = logger::GetLogger();
  if (!ValidFunctionName(funcName)) {
    log.Errorf("register function info error:funcName is invalid, funcName is %s", funcName);
    return Fail("funcName is invalid, funcName is " + funcName);
  }
  {
    // The lock ends with this block, so the log call below does not run under it.
    std::lock_guard lock(identityMu);
    auto& info = Identity();
    info.FunctionName = funcName;
    info.FunctionVersion = funcVersion.empty() ? "$latest" : funcVersion;
    info.FunctionInstanceID = funcInstanceID;
    info.Tenant = tenant;
    info.IP = ip;
  }
  log.Infof("receive RegFuncInfo funcName:%s, funcInstanceID:%s", funcName, funcInstanceID);
  return Ok();
}

RegisterInfo GetRegisterInfo() {
  std::lock_guard lock(identityMu);
  return Identity();
}

// Works on one copy, so the four values come from the same RegFuncInfo call. They are passed by
// position: tenant, name, version, instance ID.
serviceregister::FunctionProperty GetFunctionProperty() {
  const RegisterInfo info = GetRegisterInfo();
  return {info.Tenant, info.FunctionName, info.FunctionVersion, info.FunctionInstanceID};
}

// ---- the objects of one bus ----

struct BusProxy::Parts {
  // ctx is a reference, so the context must outlive this object. options is declared before ctx
  // and is therefore already set when the initializer of ctx reads it.
  explicit Parts(ProxyOptions o)
      : options(std::move(o)), ctx(options.ctx ? *options.ctx : common::BusContext::Process()) {}

  ProxyOptions options;
  common::BusContext& ctx;

  // A test's context gets objects of its own; the process's uses the process-wide ones.
  std::unique_ptr<proxyview::ProxyView> ownPeerView;
  std::unique_ptr<taskweave::common::aliasroute::Aliases> ownAliases;
  // Built on references to the peer view and the aliases, which are declared earlier and so are
  // destroyed after it.
  std::unique_ptr<sd::Registry> ownRegistry;
  std::unique_ptr<workeragentview::WorkerAgentView> ownWorkerView;
  std::unique_ptr<ls::etcdmanager::WorkerRecords> ownRecords;
  // These four pointers lead either to the objects above or to the process-wide ones, so later
  // code need not ask which. The constructor sets them and they do not change afterwards.
  proxyview::ProxyView* peerView = nullptr;
  sd::Registry* registry = nullptr;
  workeragentview::WorkerAgentView* workerView = nullptr;
  ls::etcdmanager::WorkerRecords* records = nullptr;
  // Set by the constructor, so the destructor uses it without the null test that parts of an
  // unfinished start-up need.
  std::shared_ptr<RouteTableLayer> metricsLayer;

  std::unique_ptr<serviceregister::ServiceRegister> registration;
  std::unique_ptr<client::RuntimeStreamRPC> streams;
  std::shared_ptr<client::RPCConnection> connections;
  std::unique_ptr<client::InternalClients> peers;
  std::shared_ptr<im::storage::StoreProvider> store;
  // The scheduler gets this adapter and the next two as raw pointers. They are declared before it
  // so that they are destroyed after it.
  std::unique_ptr<ls::RuntimeStreams> streamSeam;
  std::unique_ptr<ls::PeerBuses> peerSeam;
  std::unique_ptr<ls::StateStore> storeSeam;
  // requests is made from builder and builder from lookup; declared in this order, each outlives
  // the one built on it.
  std::unique_ptr<im::utils::FunctionLookup> lookup;
  std::unique_ptr<im::utils::RequestBuilder> builder;
  std::unique_ptr<ls::DeployRequests> requests;
  std::shared_ptr<im::InstanceManager> manager;
  std::shared_ptr<ls::SchedulerManager> scheduler;
  std::shared_ptr<lsgrpc::Server> schedulerServer;
  std::shared_ptr<busgrpc::Server> busServer;
  std::vector<std::shared_ptr<sd::Observer>> observers;
  std::shared_ptr<sd::EtcdNotifier> notifier;

  // Empty until InitBusProxy runs, so a proxy that was never started has no signal to close in the
  // destructor.
  std::optional<StopSignal> stop;
  // Closed once the registration step has run or start-up ended before it, so that a stop during
  // start-up removes a key that start-up writes afterwards.
  StopSignal registrationSettled;
  // Written by the start-up thread and read by the shutdown task, hence atomic.
  std::atomic<bool> registered{false};
  std::jthread shutdownTask;
  std::jthread schedulerTask;
  std::jthread busServeTask;
  std::jthread busStopTask;
  StopSignal shutdownDone;
  StopSignal busStopped;
  // The two flags tell WaitStopped which tasks exist. Without them, waiting on a bus whose
  // start-up failed at the environment check would run to the deadline, since nobody would close
  // shutdownDone or busStopped.
  std::atomic<bool> shutdownStarted{false};
  std::atomic<bool> busStopStarted{false};

  std::string podIP() const { return ctx.Env().PodIP; }
};

// Chooses the objects and prepares the metrics layer but starts no task of the proxy; that is left
// to Init.
BusProxy::BusProxy(ProxyOptions options) : p_(std::make_unique<Parts>(std::move(options))) {
  auto& p = *p_;
  if (p.options.ctx) {
    p.ownPeerView = std::make_unique<proxyview::ProxyView>();
    p.ownAliases = std::make_unique<taskweave::common::aliasroute::Aliases>();
    // The two hooks are empty: the first returns Ok and the second does nothing, so what this
    // registry reports through them goes no further.
    p.ownRegistry = std::make_unique<sd::Registry>(
        p.ctx, *p.ownPeerView, *p.ownAliases,
        sd::MetricsHooks{[](std::string_view, std::string_view) { return Ok(); },
                         [](std::string_view) {}});
    p.ownWorkerView = std::make_unique<workeragentview::WorkerAgentView>(p.ctx);
    p.ownRecords = std::make_unique<ls::etcdmanager::WorkerRecords>(*p.ownWorkerView);
    p.peerView = p.ownPeerView.get();
    p.registry = p.ownRegistry.get();
    p.workerView = p.ownWorkerView.get();
    p.records = p.ownRecords.get();
  } else {
    p.peerView = &proxyview::DefaultProxyView();
    p.registry = &sd::GetRegistry();
    p.workerView = &workeragentview::GetWorkerView();
    p.records = &ls::etcdmanager::GetWorkerRecords();
  }
  // Without a table from the caller a new router is made, so that ServeMetrics has one to add its
  // path to.
  auto routes =
      p.options.routes ? p.options.routes : std::make_shared<hs::Router>(hs::RouterProfile::kPlain);
  p.metricsLayer = std::make_shared<RouteTableLayer>(metrics::ProcessMetricsLayer(), routes);
  // The context's bus metrics serve through this layer (made here, before anything asks).
  auto layer = p.metricsLayer;
  (void)p.ctx.busMetrics.Get([layer] { return std::make_shared<metrics::BusMetrics>(layer); });
}

// Closes the signals first and joins afterwards, because the shutdown and bus-stop tasks sleep on
// them and a join before that would hang. The null and joinable tests let it run after a start-up
// that ended at any step, or that never began.
BusProxy::~BusProxy() {
  auto& p = *p_;
  // Everything below ends at the stop signal; a test's proxy closes it itself.
  if (p.stop) (void)p.stop->Stop();
  p.registrationSettled.Stop();
  // Joined before registration is reset below, because the task holds a raw pointer to that
  // object.
  if (p.shutdownTask.joinable()) p.shutdownTask.join();
  // Joined before the serving task, because this task makes the GracefulStop call that ends the
  // serving.
  if (p.busStopTask.joinable()) p.busStopTask.join();
  if (p.busServeTask.joinable()) p.busServeTask.join();
  if (p.notifier) p.notifier->Stop();
  // No task stops this server on the stop signal, so it is stopped here, before the join with the
  // thread that sits in its Run.
  if (p.schedulerServer) p.schedulerServer->Stop();
  if (p.schedulerTask.joinable()) p.schedulerTask.join();
  p.metricsLayer->StopServers();
  p.registration.reset();  // ends the lease renewals
  // The streams are closed while the executor and the timers still run, since the calls they wait
  // for may need both. The second streams.reset() further down then finds a null pointer and does
  // nothing.
  if (p.options.stopContextTasks) {
    p.streams.reset();  // closes the streams and waits for their calls
    p.ctx.Executor().Stop();
    p.ctx.Timers().Stop();
  }
  p.scheduler.reset();
  // The bus server was built on *manager, so it goes before the manager.
  p.busServer.reset();
  p.manager.reset();
  p.streams.reset();
  p.notifier.reset();
}

// Sets up the log before anything else, since the later steps report through it; for the same
// reason a failure to set it up goes to stdout. An error of InitBusProxy is logged and returned
// unchanged.
Status BusProxy::Init(StopSignal stop, const config::BusStorageConfig& storage,
                      const std::string& configPath, const std::string& logConfigPath) {
  if (auto st = logger::InitRunLogByParam(logConfigPath, "functionbus"); !st) {
    std::printf("init logger error: %s\n", st.error().c_str());
    std::fflush(stdout);
    return st;
  }
  auto& log = logger::GetLogger();
  const RegisterInfo info = GetRegisterInfo();
  log.Debugf("start to init bus proxy, functionName:%s, functionInstanceID:%s", info.FunctionName,
             info.FunctionInstanceID);
  if (auto st = InitBusProxy(std::move(stop), storage, configPath); !st) {
    log.Errorf("failed to init bus proxy, error: %s", st.error());
    return st;
  }
  log.Debugf("finished bus initiation");
  return Ok();
}

// Runs the numbered steps in order and returns at the first one that reports an error. Nothing is
// undone on such a return: tasks already started go on until the stop signal or the destructor
// ends them.
Status BusProxy::InitBusProxy(StopSignal stop, const config::BusStorageConfig& storage,
                              const std::string& configPath) {
  auto& p = *p_;
  auto& log = logger::GetLogger();
  // Kept so that the destructor can close the same signal the tasks wait on.
  p.stop = stop;
  // However start-up ends, a waiting shutdown task may go on.
  struct Settle {
    // Closing this copy closes p.registrationSettled as well. It happens when the function is
    // left, by an early return or after registered has been set, so gracefulShutdown then reads a
    // final value.
    StopSignal s;
    ~Settle() { s.Stop(); }
  } settle{p.registrationSettled};

  // 1-2: environment and main configuration.
  if (auto st = internal::GetEnvs(p.ctx); !st) return st;
  if (auto st = common::InitConfig(configPath, p.ctx); !st) return st;
  if (auto st = CheckMutualTLS(p.ctx.MainConfig()); !st) {
    log.Errorf("%s", st.error());
    return st;
  }

  // 3: the self-registration; the health route has no etcd-connection handler.
  serviceregister::ServiceOptions regOptions =
      p.options.registration ? *p.options.registration
                             : serviceregister::ServiceOptionsFromEnvironment(p.ctx);
  // Only made here and started at the end of this function, after startProxy has set up the
  // servers.
  p.registration =
      serviceregister::GetRegisterService(GetFunctionProperty(), nullptr, p.ctx, regOptions);

  // 4: the route table, fed by the registry's route watch.
  auto& routes = im::routemanager::GetRouteStorage(p.ctx);
  // Done before the notifier exists, so that the first route event finds its table in place.
  p.registry->RegisterInstanceRoute(&routes);

  // 5-6: memory guard, metrics.
  (void)monitor::InitMemMonitor(p.ctx);
  // A failure here ends the start-up, unlike one of the memory monitor, whose result is dropped
  // above.
  if (auto st = metrics::RegisterComponents(p.podIP(), configPath, p.options.metricsEnable, p.ctx);
      !st) {
    log.Errorf("failed to register a Prometheus client");
    return st;
  }

  // 7: the shutdown task.
  p.shutdownStarted = true;
  // The task borrows this pointer while p_ keeps the ownership. It starts before startProxy, so a
  // stop signal that comes during the steps below already has someone waiting for it.
  auto* registration = p.registration.get();
  p.shutdownTask =
      std::jthread([this, stop, registration] { gracefulShutdown(stop, registration); });

  // 8-10: the bus, the watches, discovery.
  if (auto st = startProxy(stop, storage); !st) return st;
  // Fills p.observers, which AddObservers passes to the notifier just below, so it has to run
  // first.
  addObservers();
  if (auto notifier = sd::NewEtcdNotifier(stop, p.ctx)) {
    p.notifier = std::move(*notifier);
    p.notifier->AddObservers(p.observers);
  } else {
    // Not an error for the caller: start-up goes on and registers the bus, but no watch of this
    // notifier feeds the registry.
    log.Errorf("failed to start service discovery: %s", notifier.error());
  }

  // 11-12: registration.
  if (auto st = p.registration->Start(); !st) {
    log.Errorf("failed to register proxy, error: %s", st.error());
    return st;
  }
  // Set only after Start has succeeded; a bus whose registration failed leaves gracefulShutdown
  // nothing to remove.
  p.registered = true;
  log.Infof("succeed to start a proxy");
  return Ok();
}

// Builds the parts from the bottom up, each new one taking pointers or references to earlier ones,
// and stores them in Parts so that they outlive this call. It returns Ok on its only way out: a
// missing state store, a failed bus listen and an error from the scheduling server are logged, and
// the caller goes on to register.
Status BusProxy::startProxy(StopSignal stop, const config::BusStorageConfig& storage) {
  auto& p = *p_;
  auto& ctx = p.ctx;
  auto& log = logger::GetLogger();
  sd::Registry& registry = *p.registry;
  auto& routes = im::routemanager::GetRouteStorage(ctx);

  // 2-3: the runtime streams and the peer-bus client.
  p.streams = std::make_unique<client::RuntimeStreamRPC>(ctx, p.options.streams);
  p.connections = std::make_shared<client::RPCConnection>();
  client::PeerDirectory directory;
  proxyview::ProxyView* view = p.peerView;
  // The directory holds functions instead of values, so an address or port that a watch changes
  // later is found at the next lookup, without a new client.
  directory.deployedAddress = [&registry](const std::string& busID) {
    return registry.GetDeployedAddress(kBusFunctionKey, busID);
  };
  directory.grpcPort = [view](const std::string& node) {
    return view->GetProxyGRPCPortByNode(node);
  };
  p.peers = std::make_unique<client::InternalClients>(p.connections, ctx, std::move(directory));

  // 4-6: state store (possibly none), futures, dispatchers.
  p.store = im::storage::NewStoreClient(storage);
  // A missing store is allowed: the null pointer goes on to the manager and to StateStoreOf, and
  // HasStateStore returns false.
  if (!p.store) log.Warnf("the bus runs without a state store");
  auto& futures = utils::futurestore::GetFutureStore(ctx);
  auto& dispatchers = im::dispatcher::GetDispatchers(ctx);
  auto& status = ls::instancestatusmanager::GetManager(ctx);

  // 9 comes before 7 in one respect: the manager reaches the scheduling service through this
  // holder, which the local scheduling server fills below.
  auto scheduler = std::make_shared<std::atomic<lsgrpc::SchedulerService*>>(nullptr);

  // 7: the instance manager.
  im::Components c;
  c.ctx = &ctx;
  c.internalRPC = p.peers.get();
  c.runtimeRPC = p.streams.get();
  c.route = &routes;
  c.dispatchers = &dispatchers;
  c.futures = &futures;
  c.statusManager = &status;
  c.registry = &registry;
  c.stateStore = p.store;
  // Loads the pointer at each call, so the manager gets null until the service is stored below and
  // the service from then on; a plain pointer copied here would stay null. The captured shared_ptr
  // keeps the holder alive after startProxy returns.
  c.scheduler = [scheduler] { return scheduler->load(); };
  p.manager = im::InstanceManager::NewInstanceService(std::move(c));

  // 8: the scheduler manager and the local scheduler.
  p.streamSeam = RuntimeStreamsOf(*p.streams);
  p.peerSeam = PeerBusesOf(*p.peers);
  p.storeSeam = StateStoreOf(p.store);
  p.lookup = FunctionLookupOf(registry);
  p.builder = std::make_unique<im::utils::RequestBuilder>(
      *p.lookup, im::utils::DeployOptions::FromContext(ctx));
  p.requests = ls::DeployRequestsOf(*p.builder);
  auto& mainConfig = ctx.MainConfig();
  // An absent schedule section becomes a default one, because scheduleConfig below takes its
  // address. That address points into the context's own configuration, so the section must not be
  // reset while the scheduler uses it.
  if (!mainConfig.Schedule) mainConfig.Schedule.emplace();
  ls::SchedulerManagerOptions so;
  so.ctx = &ctx;
  so.route = &routes;
  so.dispatchers = &dispatchers;
  so.futures = &futures;
  so.statusManager = &status;
  so.view = p.workerView;
  so.runtimeRPC = p.streamSeam.get();
  so.internalRPC = p.peerSeam.get();
  so.stateStore = p.storeSeam.get();
  so.requests = p.requests.get();
  so.nodeIP = ctx.Env().HostIP;
  so.nodeID = ctx.Env().NodeID;
  so.scheduleConfig = &*mainConfig.Schedule;
  so.localSchedulerPort = mainConfig.LocalSchedulerPort;
  so.globalSchedulerPort = mainConfig.GlobalSchedulerPort;
  so.localOptions.records = p.records;
  so.localOptions.tickInterval = p.options.schedulerTick;
  so.localOptions.startRegistration = p.options.schedulerRegistration;
  p.scheduler = std::shared_ptr<ls::SchedulerManager>(ls::NewService(std::move(so)));

  // 9-11: the local scheduling server, the callbacks, its serving task.
  lsgrpc::ServerOptions lo;
  lo.tls = mainConfig.MutualTLSConfig;
  lo.nodeID = ctx.Env().NodeID;
  lo.executor = &ctx.Executor();
  lo.listenAttempts = p.options.schedulerListenAttempts;
  // The process's proxy makes the process's server; a test's proxy keeps its own to itself.
  const std::string lsAddress = p.podIP() + ":" + mainConfig.LocalSchedulerPort;
  p.schedulerServer = p.options.ctx ? std::make_shared<lsgrpc::Server>(p.scheduler, lsAddress, lo)
                                    : lsgrpc::NewServer(p.scheduler, lsAddress, lo);
  // Has to come before RegisterFuncToScheduler, so that a lookup through the holder finds the
  // service from that call on.
  scheduler->store(p.schedulerServer->Service());
  p.manager->RegisterFuncToScheduler();
  // The task holds its own shared_ptr, so the server lives at least as long as its Run. An error
  // can only be logged, as start-up does not wait for this thread.
  p.schedulerTask = std::jthread([server = p.schedulerServer] {
    if (auto st = server->Run(); !st) {
      logger::GetLogger().Errorf("local scheduler server ended: %s", st.error());
    }
  });

  // 12: the bus gRPC server, its serving task and its graceful stop on the stop signal.
  busgrpc::ServerOptions bo;
  bo.tls = mainConfig.MutualTLSConfig;
  bo.callers = busgrpc::DefaultCallerDirectory(routes, registry);
  // The same holder as the manager's, already filled at this point.
  bo.scheduler = [scheduler] { return scheduler->load(); };
  p.busServer = p.options.ctx ? std::make_shared<busgrpc::Server>(*p.manager, std::move(bo))
                              : busgrpc::NewServer(*p.manager, std::move(bo));
  // Listening happens here, so that a taken port fails start-up's log at once; the task serves.
  const std::string grpcPort = mainConfig.GRPCPort;
  if (auto st = p.busServer->Listen(p.podIP(), grpcPort); !st) {
    log.Errorf("failed to start grpc server: %s", st.error());
  } else {
    p.busServeTask = std::jthread([server = p.busServer] { server->Serve(); });
  }
  // Set, and the task started, even when Listen failed, so that WaitStopped and the destructor
  // need no separate case for a bus that does not serve.
  p.busStopStarted = true;
  // busStopped is closed last, so a waiter it releases knows that GracefulStop has returned. Using
  // this is valid because the destructor joins the task before p_ is destroyed.
  p.busStopTask = std::jthread([this, stop, server = p.busServer] {
    stop.Wait();
    server->GracefulStop(p_->options.grpcStopDeadline);
    p_->busStopped.Stop();
  });
  return Ok();
}

// Makes an observer each for workers, functions, aliases and instance routes, joining a path and a
// key filter to the registry methods that handle its events. The handlers hold the registry by
// reference, so it must outlive the observers. Update and delete handlers take the same argument,
// so swapping them would still compile.
void BusProxy::addObservers() {
  auto& p = *p_;
  sd::Registry& r = *p.registry;
  using E = const taskweave::common::etcd3::Event&;
  p.observers.push_back(std::make_shared<sd::EtcdObserver>(
      [&r](E ev) { r.UpdateProviderOnObserve(ev); }, [&r](E ev) { r.DeleteProviderOnObserve(ev); },
      [&r](E ev) { r.SyncedProviderOnObserve(ev); }, &sd::Registry::WorkerPathFilter,
      std::string(sd::kWorkersPath)));
  // The null third handler means that this observer, like the two after it, does not act on a sync
  // event; only the worker observer above does.
  p.observers.push_back(std::make_shared<sd::EtcdObserver>(
      [&r](E ev) { r.UpdateFuncOnObserver(ev); }, [&r](E ev) { r.DeleteFuncOnObserver(ev); },
      nullptr, &sd::Registry::FuncPathFilter, std::string(sd::kFunctionsPath)));
  p.observers.push_back(std::make_shared<sd::EtcdObserver>(
      [&r](E ev) { r.CreateAliasOnObserve(ev); }, [&r](E ev) { r.DeleteAliasOnObserve(ev); },
      nullptr, [](std::string_view key) { return taskweave::common::aliasroute::IsAlias(key); },
      std::string(sd::kAliasesPath)));
  // These handlers serve the route table that InitBusProxy gave to RegisterInstanceRoute earlier.
  p.observers.push_back(std::make_shared<sd::EtcdObserver>(
      [&r](E ev) { r.UpdateRouteOnObserve(ev); }, [&r](E ev) { r.DeleteRouteOnObserve(ev); },
      nullptr, &sd::Registry::InstanceRoutePathFilter, std::string(sd::kInstancePath)));
}

// Runs on shutdownTask and sleeps through the life of the bus. After the stop signal it removes
// the registration, if there is one, and then reports through shutdownDone.
void BusProxy::gracefulShutdown(StopSignal stop, serviceregister::ServiceRegister* registration) {
  auto& p = *p_;
  stop.Wait();
  auto& log = logger::GetLogger();
  log.Warnf("receive stop signals");
  // A stop during start-up waits for the registration step, so that its key does not outlive
  // the process; a bus that never registered has nothing to remove.
  p.registrationSettled.Wait();
  // Read only after the wait above, when start-up can no longer change it.
  if (p.registered.load() && registration != nullptr) {
    if (auto st = registration->Stop(); !st) {
      log.Warnf("failed to delete register info from etcd");
    }
  }
  // Closed even if there was no key or its removal failed, so WaitStopped is not held up by an
  // etcd error.
  p.shutdownDone.Stop();
}

// Does not close the stop signal; the caller has to. Both waits share one end time: with a
// deadline of 5 s and 3 s spent on the first, 2 s remain for the second. A task that was never
// started counts as stopped.
bool BusProxy::WaitStopped(std::chrono::milliseconds deadline) {
  auto& p = *p_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  if (p.shutdownStarted.load() && !p.shutdownDone.WaitUntil(until)) return false;
  if (p.busStopStarted.load() && !p.busStopped.WaitUntil(until)) return false;
  return true;
}

// 0 until startProxy has made the server.
int BusProxy::BusPort() const { return p_->busServer ? p_->busServer->Port() : 0; }

int BusProxy::SchedulerPort() const {
  return p_->schedulerServer ? p_->schedulerServer->Port() : 0;
}

// A borrowed pointer, null until startProxy has made the manager and not to be used after the
// proxy is gone.
im::InstanceManager* BusProxy::Manager() const { return p_->manager.get(); }

// False before start-up too, not only on a bus that runs without a store.
bool BusProxy::HasStateStore() const { return p_->store != nullptr; }

// Only the first call's arguments count: the static is initialized once, even with several threads
// calling, and later calls get the same proxy while their routes and flag are ignored. A process
// with a route table of its own must therefore call this before the free Init, which passes none.
BusProxy& ProcessProxy(std::shared_ptr<hs::Router> routes, bool metricsEnable) {
  static BusProxy* proxy = [&] {
    ProxyOptions o;
    o.routes = std::move(routes);
    o.metricsEnable = metricsEnable;
    // Never deleted, so the joins in the destructor do not run at process exit; an orderly end
    // needs the stop signal and WaitStopped.
    return new BusProxy(std::move(o));
  }();
  return *proxy;
}

Status Init(StopSignal stop, const config::BusStorageConfig& storage, const std::string& configPath,
            const std::string& logConfigPath) {
  return ProcessProxy().Init(std::move(stop), storage, configPath, logConfigPath);
}

}  // namespace taskweave::functionbus::proxy
