// The REST API over the legacy instance manager: a pool that hands out the fake worker as its
// pod, real "/load" and "/del" requests to it, the caches over in-memory etcd, and the routes
// served by the module's HTTP front on loopback.
#include "pkg/worker-manager/api/v1/v1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/cluster/single_node_cluster.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/cache/workercache/fake_etcd_test_util.h"
#include "pkg/worker-manager/instancemanager/insmgrutils/insmgrutils.h"
#include "pkg/worker-manager/instancemanager/legacyinsmgr/legacyinsmgr.h"
#include "pkg/worker-manager/server/server.h"
#include "pkg/worker-manager/workeradaptor/workeradaptor.h"
#include "test/support/fakeworker/fakeworker.h"
#include "test/support/http/client.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::api::v1 {
namespace {

using namespace std::chrono_literals;
namespace http = test::support::http;
namespace workercache = cache::workercache;
using cache::FunctionInstancePtr;
using cache::FunctionKey;
using cache::WorkerInstancePtr;
using instancemanager::InstanceManager;
using Json = nlohmann::json;
using apis::faasfunction::FunctionService;
using apis::faasfunction::ScaleDownRequest;
using apis::faasfunction::ScaleUpRequest;

// The pool hands out the fake worker under a fresh pod name each time.
class PoolAdaptor : public workeradaptor::BasicWorkerAdaptor {
 public:
  // The base class is built before the members, so its options come from a static function that
  // needs only the cache pointer. The cache is not owned and must outlive the adaptor.
  PoolAdaptor(workercache::GenericWorkerCache* workers, std::uint16_t port)
      : BasicWorkerAdaptor(WithCache(workers)), workers_(workers), port_(port) {}
  static Options WithCache(workercache::GenericWorkerCache* workers) {
    Options o;
    o.workerCache = workers;
    o.specializeTimeout = 5s;
    return o;
  }
  // Ignores the request and numbers the pods from 1, so a test with a fresh adaptor can expect
  // "pod-1". The worker enters the cache before it is returned, with its free CPU and memory equal
  // to the totals.
  Result<WorkerInstancePtr> GeneralizeWorker(ScaleUpRequest&) override {
    auto w = std::make_shared<cache::WorkerInstance>();
    w->WorkerID = "pod-" + std::to_string(++pods_);
    w->IP = "127.0.0.1";
    w->Port = std::to_string(port_);
    w->NodeIP = "10.1.2.3";
    w->DeployNode = "node-a";
    w->TotalCPU = w->FreeCPU = 4000;
    w->TotalMem = w->FreeMem = 8192;
    workers_->AddWorker(w);
    return w;
  }
  // Runs on the server's side while the test thread may read the list, hence the lock. The id is
  // both recorded for Deleted() and dropped from the worker cache.
  Status DeleteWorker(const std::string& id) override {
    std::lock_guard lock(mu_);
    deleted_.push_back(id);
    workers_->DelWorker(id);
    return Ok();
  }
  // Succeeds without contacting the worker, so "/load" remains the step at which a test can make a
  // placement fail.
  Status ConfigWorker(const common::etcd3::Context&, const std::string&,
                      const workeradaptor::Meta&) override {
    return Ok();
  }
  std::vector<std::string> Deleted() {
    // Returns a copy made under the lock, so the caller can compare it while further deletions
    // arrive.
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  workercache::GenericWorkerCache* workers_;
  std::uint16_t port_;
  std::atomic<int> pods_{0};
  std::mutex mu_;
  std::vector<std::string> deleted_;
};

// Records the requests it passes on to the legacy manager.
class Recording final : public InstanceManager {
 public:
  // The inner manager is not owned. In Api it is declared before this wrapper and so is destroyed
  // after it.
  explicit Recording(InstanceManager* inner) : inner_(inner) {}
  Status CreateResourceGroup(const cache::ResGrpMeta& m, cache::ResourceGroupObjectPtr g) override {
    return inner_->CreateResourceGroup(m, std::move(g));
  }
  Status DeleteResourceGroup(const cache::ResGrpMeta& m) override {
    return inner_->DeleteResourceGroup(m);
  }
  std::vector<FunctionInstancePtr> GetAllInstances(const FunctionKey& k) override {
    return inner_->GetAllInstances(k);
  }
  FunctionInstancePtr GetInstanceByID(const std::string& id) override {
    return inner_->GetInstanceByID(id);
  }
  std::vector<FunctionInstancePtr> GetInstanceByServiceID(const std::string& s,
                                                          const std::string& f) override {
    return inner_->GetInstanceByServiceID(s, f);
  }
  int GetInstanceNum(const FunctionKey& k) override { return inner_->GetInstanceNum(k); }
  cache::ResourceGroupObjectPtr GetResourceGroup(const cache::ResGrpMeta& m) override {
    return inner_->GetResourceGroup(m);
  }
  void HandleFunctionDelete(const FunctionKey& k) override { inner_->HandleFunctionDelete(k); }
  Result<FunctionInstancePtr> ScheduleInstance(ScaleUpRequest& req,
                                               const FunctionService& fs) override {
    {
      // The namespace is noted before the call goes on, so it is there even when placement fails.
      // The block ends the lock first, so that mu is not held during a placement. Tests read
      // lastNamespace under the same mutex.
      std::lock_guard lock(mu);
      lastNamespace = req.Namespace;
    }
    return inner_->ScheduleInstance(req, fs);
  }
  Status SyncInstanceCache(std::optional<common::concurrency::StopSignal> s) override {
    return inner_->SyncInstanceCache(s);
  }
  std::pair<bool, Status> TerminateInstance(const ScaleDownRequest& req) override {
    return inner_->TerminateInstance(req);
  }
  std::mutex mu;
  std::string lastNamespace;

 private:
  InstanceManager* inner_;
};

// The create body's functionName "0-svc-hello", with business "biz", tenant "tenant01" and version
// "$latest", stands for this key.
const FunctionKey kHello{"biz", "tenant01", "svc", "hello", "$latest"};
const FunctionKey kCapped{"biz", "tenant01", "svc", "capped", "$latest"};
const FunctionKey kSystem{"biz", "tenant01", "system", "faas-scheduler", "$latest"};

// The maximum becomes the function's MaximumScale. The lookup hook passes 5 for kHello and
// kSystem, which leaves room for the tests' instances, and 0 for kCapped, so that its very first
// create is refused.
cache::FunctionServiceObjectPtr ServiceOf(const FunctionKey& key, long long maximum) {
  auto o = std::make_shared<cache::FunctionServiceObject>();
  o->FuncSvc.FuncMeta = key;
  o->FuncSvc.Spec.Configuration.FunctionName = key.FullName();
  o->FuncSvc.Spec.Configuration.AutoScalerConfig.MaximumScale = maximum;
  o->FuncSvc.Spec.Configuration.Runtime.Language = "python3.8";
  o->FunctionSignature = "sig";
  return o;
}

// Everything one running server needs, from the legacy manager up to the thread that serves HTTP.
// The constructor returns once the port is known, and the destructor returns once the serving
// thread has ended, so a test can call the routes for as long as the object lives.
struct Api {
  Api(bool tenant, PoolAdaptor* adaptor, cache::instancecache::GenericInstanceCache* instances,
      common::concurrency::TimerService* timers)
      : legacy(
            adaptor, instances,
            instancemanager::legacyinsmgr::LegacyInstanceManager::Options{nullptr, timers, 300s}),
        recording(&legacy) {
    router::FunctionAPIHooks hooks;
    // The API sees the recording wrapper, while tests can go past it through the legacy member to
    // place or look up instances without HTTP.
    hooks.instanceManager = &recording;
    hooks.agencyWatcher = [](common::concurrency::StopSignal) {};
    // Just three keys have a service. Any other key gets code 4024, which the create route passes
    // on as its inner code with status 500.
    hooks.functionService = [](const FunctionKey& key) -> Result<cache::FunctionServiceObjectPtr> {
      if (key == kHello || key == kSystem) return ServiceOf(key, 5);
      if (key == kCapped) return ServiceOf(key, 0);
      return Fail(4024, "function metadata not found");
    };
    auto made = NewAPIV1({tenant}, stop, std::move(hooks));
    EXPECT_TRUE(made);
    v1 = std::move(*made);
    registry = std::make_shared<server::APIRegistry>();
    EXPECT_TRUE(v1.RegisterAPI(*registry->Router));
    handler = std::make_shared<server::APIServerHandler>();
    handler->Registry = registry;
    handler->Discovery = std::make_shared<common::cluster::SingleNodeCluster>(
        "127.0.0.1:1", stop, common::logger::GetLogger());
    EXPECT_TRUE(handler->Discovery->Discovery());
    handler->RegisterLocalRoutes();
    server::ServeOptions so;
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The listening
    // callback hands the real number back through the promise.
    so.listenAddress = "127.0.0.1:0";
    std::promise<uint16_t> bound;
    so.listening = [&bound](uint16_t p) { bound.set_value(p); };
    serving = std::thread([this, so, &bound]() mutable {
      ended = server::StartHTTPServer(so, handler, stop);
      (void)bound;
    });
    // Blocks until the server reports its port. Without this wait a test could call port 0 or a
    // server that is not listening yet.
    port = bound.get_future().get();
  }
  ~Api() {
    // Stop has to come before join, because StartHTTPServer runs until the signal is raised. The
    // join has to come before the members go, as the serving thread uses handler and ended, and
    // destroying a joinable std::thread terminates the process.
    stop.Stop();
    serving.join();
  }

  // Members are destroyed in reverse order, so the API and the handler go before the recording
  // manager, and that goes before the legacy manager it points to.
  common::concurrency::StopSignal stop;
  instancemanager::legacyinsmgr::LegacyInstanceManager legacy;
  Recording recording;
  APIV1 v1;
  std::shared_ptr<server::APIRegistry> registry;
  std::shared_ptr<server::APIServerHandler> handler;
  std::thread serving;
  Status ended;
  uint16_t port = 0;
};

// Owns what has to outlive a server: the timers, the in-memory etcd, both caches, the fake worker
// and the adaptor. The server itself is made by Start(), so each test chooses its own tenant mode.
class RestApiTest : public ::testing::Test {
 protected:
  RestApiTest() {
    auto w = test::support::fakeworker::FakeWorker::Start();
    EXPECT_TRUE(w);
    worker_ = std::move(*w);
    adaptor_ = std::make_unique<PoolAdaptor>(&workers_, worker_->Port());
    cache::instancecache::GenericInstanceCache::Options o;
    o.timers = &timers_;
    // The metric and status hooks do nothing here, which keeps the cache free of outside effects.
    o.metric = [](const auto&, std::string_view) {};
    o.statusSignal = [](const FunctionKey&) {};
    instances_ = std::make_unique<cache::instancecache::GenericInstanceCache>(
        etcd_, common::etcd3::EtcdConfig{}, o);
  }
  ~RestApiTest() override {
    // The server goes first because its manager holds raw pointers to the adaptor, the instance
    // cache and the timers. The scale counts are kept by function key outside the fixture, so they
    // are removed here; otherwise the count of one test would carry over into the next one in the
    // same process.
    api_.reset();
    for (const auto& k : {kHello, kCapped, kSystem}) {
      instancemanager::insmgrutils::DeleteScaleCheck(k);
    }
  }
  void Start(bool tenant = false) {
    // The new Api is built before the old one is released by the assignment. A test that starts
    // several servers in turn therefore resets api_ itself between them.
    api_ = std::make_unique<Api>(tenant, adaptor_.get(), instances_.get(), &timers_);
  }
  http::Reply Call(const std::string& method, const std::string& path, const std::string& body,
                   const http::Headers& headers = {}) {
    // A failed transfer is recorded as a test failure and gives an empty reply, so the caller goes
    // on to its own checks instead of reading a missing result.
    auto r = http::Fetch(api_->port, method, path, body, headers);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : http::Reply{};
  }
  static std::string CreateBody(const std::string& name, const std::string& tenant = "tenant01") {
    // The cpu of 500 is what the query later reports, there as the string "500".
    return Json{{"functionName", name},
                {"business", "biz"},
                {"tenantID", tenant},
                {"version", "$latest"},
                {"ownerIP", "10.9.9.9"},
                {"applier", "node-x"},
                {"logicInstanceID", "l1"},
                {"cpu", 500},
                {"memory", 256}}
        .dump();
  }
  static http::Headers Active() {
    // The headers a create needs to pass the parser: a force-deploy value that parses as a boolean
    // and the call type "active". The trace id comes back in the success message as "traceID t1".
    return {{"X-Force-Deploy", "false"}, {"X-Call-Type", "active"}, {"X-Trace-ID", "t1"}};
  }
  // A placed instance of the function, straight through the manager.
  FunctionInstancePtr Place(const FunctionKey& key, bool reserved) {
    ScaleUpRequest req;
    req.FuncKey = key;
    req.FuncSvc.FuncMeta = key;
    req.Reserved = reserved;
    req.Applier = "node-x";
    // Goes to the legacy manager directly, so neither the parser's checks nor lastNamespace are
    // involved. The request's own FuncSvc also serves as the service argument, and it carries no
    // more than the function key.
    auto r = api_->legacy.ScheduleInstance(req, req.FuncSvc);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }

  test::support::logging::LogCapture log_;
  // The timers are declared before the caches that hold a pointer to them, and the worker cache
  // before the adaptor that points to it, so that each is destroyed after its users.
  common::concurrency::TimerService timers_;
  std::shared_ptr<workercache::MemEtcd> etcd_ = std::make_shared<workercache::MemEtcd>();
  workercache::GenericWorkerCache workers_{
      etcd_, workercache::GenericWorkerCache::Options{&timers_, 3600s, 1000ms, nullptr}};
  std::unique_ptr<test::support::fakeworker::FakeWorker> worker_;
  std::unique_ptr<PoolAdaptor> adaptor_;
  std::unique_ptr<cache::instancecache::GenericInstanceCache> instances_;
  std::unique_ptr<Api> api_;
};

constexpr const char* kCreate = "/worker-manager/v1/functions/worker/create";
constexpr const char* kDelete = "/worker-manager/v1/functions/worker/delete";
constexpr const char* kQuery = "/worker-manager/v1/functions/instance/query";

// Each case spoils one part of a request that is otherwise valid, and expects a code in both the
// "X-Inner-Code" header and the body. Afterwards the worker must have seen no load and the capped
// function must still count no instance.
TEST_F(RestApiTest, CreateChecksItsRequestBeforeAnyPlacement) {
  Start();
  struct Case {
    const char* name;
    std::string body;
    http::Headers headers;
    int status;
    int code;
    std::string message;
  };
  // The HTTP status and the inner code are separate. Bad headers and names give 400 with 150400,
  // and missing metadata gives 500 with 4024, but a function at its maximum answers 200 and shows
  // the refusal only through 150429.
  const std::vector<Case> cases = {
      {"no force-deploy header",
       CreateBody("0-svc-hello"),
       {{"X-Call-Type", "active"}},
       400,
       150400,
       "strconv.ParseBool: parsing \"\": invalid syntax"},
      {"force-deploy yes",
       CreateBody("0-svc-hello"),
       {{"X-Force-Deploy", "yes"}, {"X-Call-Type", "active"}},
       400,
       150400,
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"no call type",
       CreateBody("0-svc-hello"),
       {{"X-Force-Deploy", "true"}},
       400,
       150400,
       "callType is not active"},
      {"name without 0", CreateBody("1-svc-hello"), Active(), 400, 150400,
       "parsing a function name error"},
      {"name of two parts", CreateBody("0-svc"), Active(), 400, 150400,
       "parsing a function name error"},
      {"no metadata", CreateBody("0-svc-missing"), Active(), 500, 4024,
       "function metadata not found"},
      {"at its maximum", CreateBody("0-svc-capped"), Active(), 200, 150429,
       "function ten****t01-biz-svc-capped-$latest reach max instance num 0"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", kCreate, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("X-Inner-Code").value_or(""), std::to_string(c.code)) << c.name;
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("code", 0), c.code) << c.name;
    EXPECT_EQ(j.value("message", ""), c.message) << c.name;
    if (c.code == 150429) {
      EXPECT_TRUE(j["worker"].is_null() && j["instance"].is_null()) << r.body;
    }
  }
  EXPECT_EQ(worker_->Count("/load"), 0);
  // Starts at -1, so that a 0 afterwards must have been written by the call.
  std::int64_t n = -1;
  ASSERT_TRUE(instancemanager::insmgrutils::OrdinaryInstanceNum(kCapped, n));
  EXPECT_EQ(n, 0);  // the refused admission left the count alone
  // The path exists but has no GET, which gives 405 rather than 404.
  EXPECT_EQ(Call("GET", kCreate, "").status, 405);
  // Bodies beyond 10 MiB are refused before any handler runs.
  EXPECT_EQ(Call("POST", kCreate, std::string((10u << 20) + 1, ' '), Active()).status, 413);
}

// Follows one instance through create, query, delete and a second create. The load count stays at
// 1 throughout, which shows that the delete released the instance without unloading it.
TEST_F(RestApiTest, ColdStartThenDeleteThenWarmReuse) {
  Start();
  auto r = Call("POST", kCreate, CreateBody("0-svc-hello"), Active());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("X-Inner-Code").value_or(""), "150200");
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["message"], "get worker 0-svc-hello successfully, traceID t1");
  // On success only the "instance" part is filled; the "worker" part is still sent, with a null
  // list and empty strings.
  EXPECT_EQ(j["worker"], Json::parse(R"({"instances":null,"functionname":"","functionversion":"",
                                         "tenant":"","business":""})"));
  const std::string id = j["instance"]["instanceID"];
  EXPECT_EQ(j["instance"]["ip"], "127.0.0.1");
  EXPECT_EQ(j["instance"]["port"], "22668");
  EXPECT_EQ(j["instance"]["grpcPort"], "31001");
  EXPECT_EQ(j["instance"]["deployed_ip"], "10.1.2.3");
  EXPECT_EQ(worker_->Count("/load"), 1);
  {
    std::lock_guard lock(api_->recording.mu);
    // Without a tenant in the path the namespace falls back to "default".
    EXPECT_EQ(api_->recording.lastNamespace, "default");
  }

  // The query lists the instance for its tenant only.
  const std::string q = R"({"ServiceName":"svc","FunctionName":"hello"})";
  auto listed = Json::parse(Call("GET", kQuery, q, {{"X-Tenant-ID", "tenant01"}}).body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["InstanceID"], id);
  EXPECT_EQ(listed[0]["CPU"], "500");
  EXPECT_EQ(listed[0]["Name"], "0-svc-hello");
  // Without the tenant header the answer is an empty list, neither null nor the instances of all
  // tenants.
  EXPECT_EQ(Call("GET", kQuery, q).body, "[]");

  // The admin's capitalised keys; the applier and the function come from the record.
  auto d = Call("DELETE", kDelete,
                Json{{"InstanceID", id}, {"TenantID", "tenant01"}, {"BusinessID", "biz"}}.dump());
  EXPECT_EQ(d.status, 200);
  // A delete that gets through to the manager carries its code in the body only, whereas the
  // refusals tested below also set the header.
  EXPECT_FALSE(d.Header("X-Inner-Code"));
  EXPECT_EQ(Json::parse(d.body), Json::parse(R"({"code":150200,"message":"","reserved":false})"));

  // The idle instance is reused without a load.
  auto again = Call("POST", kCreate, CreateBody("0-svc-hello"), Active());
  EXPECT_EQ(Json::parse(again.body)["instance"]["instanceID"], id);
  EXPECT_EQ(worker_->Count("/load"), 1);
}

// Five requests that name an instance the caller may not delete, or that does not exist. They all
// get the same status, code and message, so the answer does not tell a caller whether the instance
// exists for somebody else.
TEST_F(RestApiTest, DeleteRefusesOtherTenantsSystemFunctionsAndUnknownInstances) {
  Start();
  auto ins = Place(kHello, false);
  auto sys = Place(kSystem, false);
  ASSERT_TRUE(ins && sys);
  struct Case {
    const char* name;
    Json body;
  };
  // The system function's case matches tenant and business and even sets force, so the only thing
  // left to refuse it is the check on system functions.
  const std::vector<Case> cases = {
      {"unknown instance",
       {{"instanceID", "nobody"}, {"tenantID", "tenant01"}, {"businessID", "biz"}}},
      {"another tenant",
       {{"instanceID", ins->InstanceID}, {"tenantID", "tenant02"}, {"businessID", "biz"}}},
      {"no tenant", {{"instanceID", ins->InstanceID}, {"businessID", "biz"}}},
      {"another business",
       {{"instanceID", ins->InstanceID}, {"tenantID", "tenant01"}, {"businessID", "b2"}}},
      {"system function",
       {{"instanceID", sys->InstanceID},
        {"tenantID", "tenant01"},
        {"businessID", "biz"},
        {"force", true}}},
  };
  for (const auto& c : cases) {
    auto r = Call("DELETE", kDelete, c.body.dump());
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.Header("X-Inner-Code").value_or(""), "150500") << c.name;
    EXPECT_EQ(Json::parse(r.body)["message"], "can not find this instance") << c.name;
  }
  // The refusals must also leave no trace: both instances are still known to the manager.
  EXPECT_NE(api_->legacy.GetInstanceByID(ins->InstanceID), nullptr);
  EXPECT_NE(api_->legacy.GetInstanceByID(sys->InstanceID), nullptr);
  // A body that cannot be parsed gives status 500 instead of 400, with the same inner code 150500.
  auto bad = Call("DELETE", kDelete, "{not json");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.Header("X-Inner-Code").value_or(""), "150500");
}

// The same delete is sent twice, first without force and then with it. The first must leave the
// instance in place, or the second could not succeed.
TEST_F(RestApiTest, ReservedInstanceNeedsForce) {
  Start();
  auto ins = Place(kHello, true);
  ASSERT_TRUE(ins);
  Json body{{"instanceID", ins->InstanceID}, {"tenantID", "tenant01"}, {"businessID", "biz"}};
  auto kept = Json::parse(Call("DELETE", kDelete, body.dump()).body);
  EXPECT_EQ(
      kept,
      Json::parse(R"({"code":150500,"message":"reach min instance num error","reserved":true})"));
  body["force"] = true;
  auto gone = Json::parse(Call("DELETE", kDelete, body.dump()).body);
  EXPECT_EQ(gone, Json::parse(R"({"code":150200,"message":"","reserved":false})"));
  // Unlike the delete of an idle ordinary instance, the forced one removes the instance from the
  // manager and deletes its pod, exactly once.
  EXPECT_EQ(api_->legacy.GetInstanceByID(ins->InstanceID), nullptr);
  EXPECT_EQ(adaptor_->Deleted(), std::vector<std::string>{ins->WorkerID});
}

TEST_F(RestApiTest, FailedLoadGivesTheAdmissionBackAndDeletesThePod) {
  Start();
  // Queues the answer to the next "/load". The worker's own code and message, 161001 and "load
  // failed", must reach the client unchanged.
  worker_->QueueLoad({500, {}, R"({"code":161001,"message":"load failed"})"});
  auto r = Call("POST", kCreate, CreateBody("0-svc-hello"), Active());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("X-Inner-Code").value_or(""), "161001");
  EXPECT_EQ(Json::parse(r.body)["message"], "load failed");
  std::int64_t n = -1;
  ASSERT_TRUE(instancemanager::insmgrutils::OrdinaryInstanceNum(kHello, n));
  // Admission counts the instance before it is placed, so the failure has to take that count back.
  // If it did not, failed loads would use up the function's maximum of 5.
  EXPECT_EQ(n, 0);
  // The adaptor is new in each test, so the first and only pod taken is "pod-1".
  EXPECT_EQ(adaptor_->Deleted(), std::vector<std::string>{"pod-1"});
}

// With tenants enabled the path has one more segment. The first half checks where that segment
// ends up, and the second half checks the resource group routes, for which the legacy manager
// offers no support.
TEST_F(RestApiTest, TenantPathAndResourceGroupsUnderTheLegacyManager) {
  Start(true);
  auto r = Call("POST", "/worker-manager/v1/t1/functions/worker/create", CreateBody("0-svc-hello"),
                Active());
  EXPECT_EQ(r.status, 200) << r.body;
  {
    std::lock_guard lock(api_->recording.mu);
    // The namespace comes from the path segment "t1", not from the body's tenantID, which is
    // "tenant01".
    EXPECT_EQ(api_->recording.lastNamespace, "t1");
  }
  const std::string group = "/worker-manager/v1/t1/functions/resourcegroup/g1";
  const http::Headers who = {{"X-Business-ID", "biz"}, {"X-Tenant-ID", "tenant01"}};
  struct Case {
    const char* method;
    std::string body;
    http::Headers headers;
    int code;
    std::string message;
  };
  // This definition passes the check, so its case gets as far as the manager and fails there with
  // "unsupported function". The other two bodies are refused as invalid groups; one of them uses
  // the stack id "s" twice.
  const std::string stacks =
      R"({"deployOption":"spread","resourceStacks":[{"id":"s1","cpu":1,"mem":1}]})";
  const std::vector<Case> cases = {
      {"GET", "", who, 150404, "group not exist"},
      {"POST", stacks, who, 150500, "unsupported function"},
      {"POST", R"({"deployOption":"pack"})", who, 150500, "invalid group definition"},
      {"POST", R"({"deployOption":"gather","resourceStacks":[{"id":"s"},{"id":"s"}]})", who, 150500,
       "invalid group definition"},
      {"DELETE", "", who, 150500, "unsupported function"},
      {"GET", "", {{"X-Tenant-ID", "tenant01"}}, 150500, "group metadata not found"},
      {"DELETE", "", {{"X-Business-ID", "biz"}}, 150500, "group metadata not found"},
  };
  for (const auto& c : cases) {
    auto g = Call(c.method, group, c.body, c.headers);
    // Even a group that is not found answers with status 500. The difference between 150404 and
    // 150500 shows in the body alone, and no inner code header is sent.
    EXPECT_EQ(g.status, 500) << c.method << " " << c.message;
    EXPECT_FALSE(g.Header("X-Inner-Code"));
    EXPECT_EQ(Json::parse(g.body), (Json{{"code", c.code}, {"message", c.message}}));
  }
}

// Servers of the module started and stopped while clients keep calling.
TEST_F(RestApiTest, StartStopUnderLoad) {
  for (int round = 0; round < 8; ++round) {
    Start();
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
      // The port is copied into the thread, so the clients do not touch api_ while it is being
      // stopped. The flag is captured by reference, which is why the threads are joined before the
      // round ends.
      clients.emplace_back([&, port = api_->port] {
        while (!done.load()) {
          (void)http::Fetch(port, "GET", "/role", "");
          (void)http::Fetch(port, "GET", kQuery, R"({"ServiceName":"svc"})");
        }
      });
    }
    std::this_thread::sleep_for(50ms);
    // Stops the server while the clients are still sending, so that requests are under way during
    // shutdown. Their results are ignored, since calls made after this point may well fail. The
    // flag is set only afterwards.
    api_->stop.Stop();
    done.store(true);
    for (auto& t : clients) t.join();
    // Resetting calls Stop() a second time through the destructor, so the signal has to accept
    // being raised twice. It also ends the old server before the next round starts one.
    api_.reset();
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::api::v1
