#include "test/support/busharness/bus_harness.h"

#include <grpcpp/grpcpp.h>

#include <thread>
#include <utility>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/functionbus/bus/grpc/client/connection.h"
#include "pkg/functionbus/bus/grpc/client/internal_client.h"
#include "pkg/functionbus/bus/grpc/server.h"
#include "pkg/functionbus/common/peer_address.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/utils/futurestore/futurestore.h"
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/memstore/mem_store.h"

namespace taskweave::test::support::busharness {

namespace client = functionbus::bus::grpc::client;
namespace busgrpc = functionbus::bus::grpc;
namespace concurrency = taskweave::common::concurrency;
namespace fbcommon = functionbus::common;
namespace im = functionbus::proxy::instancemanager;
namespace ism = taskweave::scheduler::localscheduler::instancestatusmanager;
using namespace std::chrono_literals;

client::StreamSettings BusOptions::QuietStreams() {
  client::StreamSettings s;
  s.heartbeatWait = 60s;
  s.dialTimeout = 10s;
  return s;
}

// ---- stand-in runtime ----

Result<std::unique_ptr<TestRuntime>> TestRuntime::Start(standins::runtime::Behaviour behaviour) {
  std::unique_ptr<TestRuntime> rt(new TestRuntime());
  rt->service_ = std::make_unique<standins::runtime::StreamService>(std::move(behaviour), nullptr);
  ::grpc::ServerBuilder builder;
  taskweave::common::grpcutil::ApplyStreamServerOptions(builder);
  // Port 0 asks for any free port. gRPC fills in port_ during BuildAndStart, so it is of no use
  // before that.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &rt->port_);
  builder.RegisterService(rt->service_.get());
  rt->server_ = builder.BuildAndStart();
  if (!rt->server_ || rt->port_ == 0) return Fail("test runtime: cannot listen on 127.0.0.1");
  return rt;
}

TestRuntime::~TestRuntime() {
  // server_ is null when Start failed. The deadline matters for open streams: calls still running
  // after two seconds are cancelled, so the shutdown does not wait for them without end.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
}

// ---- one bus ----

struct TestBus::Parts {
  // Members are destroyed in reverse order. The timers and the executor come first so that they
  // outlive the parts below that use them.
  concurrency::TimerService timers;
  concurrency::ElasticExecutor executor;
  std::unique_ptr<ism::InstancesStatusMGR> status;
  std::unique_ptr<im::routemanager::RouteStorage> routes;
  std::unique_ptr<im::dispatcher::DispatcherTable> dispatchers;
  std::unique_ptr<functionbus::utils::futurestore::FutureStore> futures;
  std::shared_ptr<client::RPCConnection> connections;
  std::unique_ptr<client::InternalClients> peers;
  std::unique_ptr<taskweave::common::ratelimit::InvokeManager> limiter;
  std::shared_ptr<busgrpc::Server> server;
  std::jthread serving;
};

// This only stores the options; most accessors work on parts that exist once Start has run.
TestBus::TestBus(BusCluster& cluster, BusOptions options)
    : cluster_(cluster), options_(std::move(options)), parts_(std::make_unique<Parts>()) {}

// Each step uses objects made by earlier ones: the context points at the timers and executor, the
// parts take the context, and the manager takes the parts. On failure the bus stays partly built,
// which the destructor allows for.
Status TestBus::Start() {
  auto& p = *parts_;
  p.timers.Start();
  fbcommon::BusContextOptions o;
  o.timers = &p.timers;
  o.executor = &p.executor;
  o.env = fbcommon::Environment{options_.hostIP, options_.hostIP, options_.nodeID, options_.nodeID};
  o.settings.etcdRetryPause = 10ms;
  o.settings.dispatchRetryPause = options_.retryPause;
  o.settings.statusWaitTimeout = options_.callTimeout;
  ctx_ = std::make_unique<fbcommon::BusContext>(std::move(o));
  taskweave::common::etcd3::EtcdConfig etcd;
  // Without an endpoint of its own, the bus uses the etcd server shared by the test process.
  etcd.Servers = {options_.etcdEndpoint.empty() ? etcd::SharedEtcd().Endpoint()
                                                : options_.etcdEndpoint};
  ctx_->MainConfig().EtcdConfig = etcd;
  ctx_->MainConfig().RuntimeHeartbeatInterval = options_.heartbeatMs;
  ctx_->MainConfig().RecoverEnable = options_.recoverEnable;
  taskweave::common::ratelimit::InvokeLimitConfig limit;
  limit.Enable = options_.limit;
  limit.TokenBucketSize = static_cast<int>(options_.bucketSize);
  limit.Frequency = options_.frequency;
  ctx_->MainConfig().InvokeLimit = limit;
  // Policy 0 means not set, and the context's own schedule configuration is left alone.
  if (options_.schedulePolicy != 0) {
    taskweave::common::types::ScheduleConfig schedule;
    schedule.Policy = options_.schedulePolicy;
    ctx_->MainConfig().Schedule = schedule;
  }

  p.status = std::make_unique<ism::InstancesStatusMGR>(p.timers, 60s);
  p.routes = std::make_unique<im::routemanager::RouteStorage>(*ctx_, *p.status);
  p.dispatchers = std::make_unique<im::dispatcher::DispatcherTable>(*ctx_);
  p.futures = std::make_unique<functionbus::utils::futurestore::FutureStore>(*ctx_);
  streams_ = std::make_unique<client::RuntimeStreamRPC>(*ctx_, options_.stream);
  p.connections = std::make_shared<client::RPCConnection>(5s);
  client::PeerDirectory dir;
  BusCluster* cluster = &cluster_;
  // Bus IDs and node IDs are the same here, so the ID is looked up as a node and returned
  // unchanged next to the host IP. The lookup runs at call time, so buses added later are found
  // too.
  dir.deployedAddress = [cluster](const std::string& busID) {
    return std::pair<std::string, std::string>(cluster->NodeIPOf(busID), busID);
  };
  dir.grpcPort = [cluster](const std::string& node) { return cluster->PortOf(node); };
  p.peers = std::make_unique<client::InternalClients>(p.connections, *ctx_, dir);
  const auto bucket = options_.bucketSize;
  const auto frequency = options_.frequency;
  p.limiter = std::make_unique<taskweave::common::ratelimit::InvokeManager>(
      options_.limit, ctx_->GetClock(), p.timers, [bucket, frequency] {
        return taskweave::common::ratelimit::LimitSettings{true, bucket, frequency};
      });
  scheduler_ = std::make_shared<fakescheduler::FakeScheduler>();

  im::Components c;
  c.ctx = ctx_.get();
  c.internalRPC = p.peers.get();
  c.runtimeRPC = streams_.get();
  c.route = p.routes.get();
  c.dispatchers = p.dispatchers.get();
  c.futures = p.futures.get();
  c.statusManager = p.status.get();
  auto* scheduler = scheduler_.get();
  // The callback hands out a raw pointer; scheduler_ keeps the object alive.
  c.scheduler = [scheduler] { return scheduler; };
  c.limiter = p.limiter.get();
  store_ = options_.store;
  // A store passed in the options wins, which lets several buses share one. Otherwise the bus gets
  // its own memory store, unless noStore asks for none, and then the manager receives null.
  if (!store_ && !options_.noStore) store_ = std::make_shared<memstore::MemStore>();
  c.stateStore = store_;
  manager_ = InstanceManager::NewInstanceService(std::move(c));
  manager_->RegisterFuncToScheduler();

  busgrpc::ServerOptions so;
  auto* routes = p.routes.get();
  // An unknown instance yields an empty IP.
  so.callers.instanceIP = [routes](const std::string& id) -> std::string {
    if (auto r = routes->GetRoute(id)) return (*r)->RuntimeIP;
    return {};
  };
  so.callers.busNodeIP = [cluster](const std::string& node) { return cluster->NodeIPOf(node); };
  so.callers.isBusHost = [cluster](const std::string& host) { return cluster->IsBusHost(host); };
  so.scheduler = [scheduler] { return scheduler; };
  p.server = std::make_shared<busgrpc::Server>(*manager_, std::move(so));
  // Listening happens here and not on the serving thread, so a bind error is returned to the
  // caller and the port is known once Start succeeds.
  Status st = p.server->Listen("127.0.0.1", "0");
  if (!st) return st;
  auto server = p.server;
  // The thread holds its own reference to the server, which therefore lives at least as long as
  // Serve runs.
  p.serving = std::jthread([server] { server->Serve(); });
  return Ok();
}

TestBus::~TestBus() {
  auto& p = *parts_;
  // The stop makes Serve return, and only then can the join finish. Both checks cover a bus whose
  // Start failed before these existed.
  if (p.server) p.server->GracefulStop(2s);
  if (p.serving.joinable()) p.serving.join();
  // The streams close while the executor still takes their releases; then the manager's tasks
  // (background signals, exits), which use the streams, end before the streams go.
  if (streams_) streams_->Stop();
  p.executor.Stop();
  streams_.reset();
  p.timers.Stop();
  // The server was built with a reference to the manager, so it is released first.
  p.server.reset();
  manager_.reset();
}

std::string TestBus::Port() const { return std::to_string(parts_->server->Port()); }

im::routemanager::RouteManager& TestBus::Routes() { return *parts_->routes; }

functionbus::proxy::instancemanager::dispatcher::Dispatchers& TestBus::Dispatchers() {
  return *parts_->dispatchers;
}

std::size_t TestBus::Futures() const { return parts_->futures->Size(); }

Status TestBus::AddInstance(const std::string& instanceID, const TestRuntime& runtime,
                            const std::string& funcKey, std::int32_t status,
                            const std::string& jobID) {
  return AddInstanceAt(instanceID, runtime.IP(), runtime.Port(), funcKey, status, jobID, true);
}

// With connect false the route exists without a stream to the runtime. A failure in either step
// returns before the route is shared, so the other buses do not learn of the instance.
Status TestBus::AddInstanceAt(const std::string& instanceID, const std::string& ip,
                              const std::string& port, const std::string& funcKey,
                              std::int32_t status, const std::string& jobID, bool connect) {
  RouteInfo r;
  r.DeployedIP = options_.hostIP;
  r.DeployedNode = options_.nodeID;
  // The runtime ID is derived from the instance ID: "i1" gives "rt-i1".
  r.RuntimeID = "rt-" + instanceID;
  r.RuntimeIP = ip;
  r.RuntimePort = port;
  r.FuncKey = funcKey;
  r.Status = status;
  r.JobID = jobID;
  Status st = parts_->routes->UpdateRoute(instanceID, r);
  if (!st) return st;
  if (connect) {
    st = streams_->Connect(r.RuntimeID, instanceID, im::getTenant(funcKey),
                           client::Address{r.RuntimeIP, r.RuntimePort});
    if (!st) return st;
  }
  cluster_.ShareRoute(options_.nodeID, instanceID, r);
  return Ok();
}

std::shared_ptr<::grpc::Channel> TestBus::Channel() const {
  ::grpc::ChannelArguments args;
  taskweave::common::grpcutil::ApplyMessageSizeLimits(args);
  return ::grpc::CreateCustomChannel("127.0.0.1:" + Port(), ::grpc::InsecureChannelCredentials(),
                                     args);
}

// ---- the cluster ----

BusCluster::BusCluster() = default;

BusCluster::~BusCluster() {
  std::vector<std::unique_ptr<TestBus>> buses;
  {
    // The buses are taken out under the lock but destroyed outside it. A bus that is shutting down
    // may still call PortOf or NodeIPOf, which lock mu_ and would deadlock. During teardown those
    // lookups find no bus and return empty strings.
    std::lock_guard lock(mu_);
    buses.swap(buses_);
  }
  while (!buses.empty()) buses.pop_back();  // reverse order of their start
}

Result<TestBus*> BusCluster::AddBus(BusOptions options) {
  std::unique_ptr<TestBus> bus(new TestBus(*this, std::move(options)));
  TestBus* raw = bus.get();
  {
    // The bus is listed before it starts, and the lock is released because its callbacks take it.
    // The cluster keeps ownership, even if the start fails. The returned pointer survives growth
    // of the vector, since only the unique_ptrs move.
    std::lock_guard lock(mu_);
    buses_.push_back(std::move(bus));
  }
  Status st = raw->Start();
  if (!st) return Fail(st.error());
  return raw;
}

// The pointer is used after the lock is released. That works because buses leave the list only in
// the cluster's destructor.
TestBus* BusCluster::Bus(const std::string& nodeID) const {
  std::lock_guard lock(mu_);
  for (const auto& b : buses_) {
    if (b->NodeID() == nodeID) return b.get();
  }
  return nullptr;
}

std::string BusCluster::PortOf(const std::string& nodeID) const {
  TestBus* b = Bus(nodeID);
  // A bus that is listed but has no server yet counts as having no port, and the result is empty.
  return b && b->parts_->server ? b->Port() : std::string();
}

std::string BusCluster::NodeIPOf(const std::string& nodeID) const {
  TestBus* b = Bus(nodeID);
  return b ? b->HostIP() : std::string();
}

bool BusCluster::IsBusHost(const std::string& host) const {
  std::lock_guard lock(mu_);
  for (const auto& b : buses_) {
    if (fbcommon::SameHost(b->HostIP(), host)) return true;
  }
  return false;
}

void BusCluster::ShareRoute(const std::string& owner, const std::string& instanceID,
                            const RouteInfo& route) {
  std::lock_guard lock(mu_);
  for (const auto& b : buses_) {
    // The owner is skipped because AddInstanceAt has already stored the route there. Each other
    // listed bus must have built its route storage, and a bus added later does not receive routes
    // shared earlier.
    if (b->NodeID() != owner) b->Routes().UpdateRouteInMemory(instanceID, route, true);
  }
}

}  // namespace taskweave::test::support::busharness
