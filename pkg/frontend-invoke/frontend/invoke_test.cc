// The synchronous invocation road in one process: the HTTP server with the invocation routes,
// the frontend's gRPC endpoint, a fake bus that opens the stream, and the faas scheduler
// stand-in behind the bus (other calls are echoed by the bus).
#include "pkg/frontend-invoke/frontend/invoke.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/frontend-invoke/api/api.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/grace.h"
#include "pkg/frontend-invoke/functionlb/nodes.h"
#include "pkg/frontend-invoke/future/future.h"
#include "pkg/frontend-invoke/grpc/services.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/httptrigger/httptrigger.h"
#include "pkg/frontend-invoke/instancepool/faas_scheduler.h"
#include "pkg/frontend-invoke/instancepool/instance_cache.h"
#include "pkg/frontend-invoke/metadata/metadata.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"
#include "pkg/frontend-invoke/trafficlimit/trafficlimit.h"
#include "test/standins/faasscheduler/faasscheduler.h"
#include "test/support/fakebus/fake_bus.h"
#include "test/support/http/client.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"
#include "test/support/wait/scale.h"

namespace taskweave::frontend_invoke::frontend {
namespace {

using namespace std::chrono_literals;
namespace httpserver = common::httpserver;
namespace standin = test::standins::faasscheduler;
using test::support::fakebus::Answer;
using test::support::fakebus::FakeBus;
using test::support::http::Headers;

// Has no version, so the tests append ":1" or rely on a qualifier. The function part needs the
// form 0-svc-fn: a bare "fn" fails to parse, as one of the table's cases shows.
constexpr std::string_view kURN = "zd:cn:b1:t1:function:0-svc-fn";

std::string Route(std::string_view urn) {
  return "/serverless/v1/functions/" + std::string(urn) + "/invocations";
}

// The metadata is stored per version, so a version without such a key, such as 7, is answered with
// "function metadata not found".
std::string MetaKey(std::string_view name, std::string_view version) {
  return "/zd/functions/business/b1/tenant/t1/function/" + std::string(name) + "/version/" +
         std::string(version);
}

using taskweave::test::support::Eventually;

// A request built in the test for the road's functions called directly.
struct LocalRequest {
  // Owns the text that the request's fields view. The members are declared so that the strings
  // exist before the views are made and outlive them. A copied LocalRequest would still view the
  // strings of the original, so the tests build each one in place.
  explicit LocalRequest(std::vector<std::pair<std::string, std::string>> hs, std::string urn = "",
                        std::string b = "payload")
      : headerText(std::move(hs)), body(std::move(b)), urnParam(std::move(urn)) {
    for (auto& [n, v] : headerText) fields.push_back({n, v});
    req.method = "POST";
    req.headers = fields;
    req.body = body;
    // DirectInvoke gets its URN as an argument, so those tests leave it out here and no route
    // parameter is added.
    if (!urnParam.empty()) req.MutableParams().push_back({"function-name", urnParam});
  }
  std::vector<std::pair<std::string, std::string>> headerText;
  std::vector<httpserver::HeaderField> fields;
  std::string body;
  std::string urnParam;
  httpserver::Request req;
  httpserver::Response rsp;
};

// Builds the whole road afresh for each test: configuration, gRPC endpoint, fake scheduler, fake
// bus, lease and instance cache, limits, metadata, executor and the HTTP server. The function name
// in the URN picks the instance id, and the instance id picks how the bus answers. The
// configuration and the InvokeDeps are shared by the process, so SetUp assigns the values the
// tests depend on each time.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& cfg = constant::MutableConfig();
    cfg.HTTP = constant::FrontendHTTP{};
    // In MiB: small enough for a test to send a body at the limit and one that is a byte longer.
    cfg.HTTP->MaxRequestBodySize = 1;
    cfg.FunctionCapability = 1;
    cfg.TrafficLimitDisable = false;
    // A test may have switched the tenant limit on; it has to be off unless a test asks for it.
    cfg.InvokeLimit.reset();
    cfg.SLAQuota = 1000;

    fs_ = std::make_unique<grpc::FrontendServer>(grpc::StreamOptions{30s});
    services_ = grpc::NewServices(*fs_);
    ::grpc::ServerBuilder b;
    // Port 0 lets the system choose; the chosen number lands in grpcPort_ and is announced to the
    // bus further down.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &grpcPort_);
    // gRPC does not own registered services, so services_ is declared before grpcServer_ and is
    // destroyed after it.
    for (auto& s : services_) b.RegisterService(s.get());
    grpcServer_ = b.BuildAndStart();
    ASSERT_TRUE(grpcServer_);

    standin::Options so;
    // Chooses the id of each new instance from the function key. The bus script below recognises
    // these ids, so the two have to be changed together.
    so.creator = [this](std::string_view funcKey) -> Result<std::string> {
      // A failing creator makes the scheduler refuse the lease, which the tests see as "failed to
      // get an instance ... no resource".
      if (funcKey.find("0-svc-bad") != std::string_view::npos)
        return Fail(std::string("no resource"));
      // Functions whose instances die: a new instance id each time.
      for (std::string_view dying : {"0-svc-gone", "0-svc-lost", "0-svc-cut", "0-svc-dead"}) {
        // A counter per kind gives each new instance its own id. The first 6 characters, "0-svc-",
        // are cut off, so 0-svc-gone yields ins-gone-1 and then ins-gone-2.
        if (funcKey.find(dying) == std::string_view::npos) continue;
        std::lock_guard lock(mu_);
        const std::string kind(dying.substr(6));
        return "ins-" + kind + "-" + std::to_string(++created_[kind]);
      }
      if (funcKey.find("0-svc-hold") != std::string_view::npos) return std::string("ins-hold");
      if (funcKey.find("0-svc-err") != std::string_view::npos) return std::string("ins-err");
      if (funcKey.find("0-svc-refuse") != std::string_view::npos) return std::string("ins-refuse");
      // Other functions get one fixed id per function key.
      return "ins-" + std::string(funcKey);
    };
    // Instances the script has declared gone no longer exist for the scheduler either, so both
    // tell the same story.
    so.exists = [this](std::string_view id) {
      std::lock_guard lock(mu_);
      return !gone_.count(std::string(id));
    };
    standin_ = std::make_unique<standin::FaasSchedulerStandin>(so);
    test::support::fakebus::Options bo;
    // The answers the tests need come first; whatever is left goes to the scheduler's route, which
    // also has ordinary calls echoed.
    bo.script = [this, route = standin::RouteScript(*standin_, "sched-1")](
                    const runtime_rpc::StreamingMessage& m) {
      const std::string& id = m.invokereq().instanceid();
      Answer a;
      // The call is accepted and the function then reports a failure. The frontend answers this
      // with 200 and the code and message as text.
      if (id == "ins-err") {
        a.notifyCode = 1234;
        a.notifyMessage = "boom";
        return a;
      }
      // Refused at acceptance. With notify off no result follows, so the answer must come from the
      // refusal itself.
      if (id == "ins-refuse") {
        a.acceptCode = 7;
        a.acceptMessage = "nope";
        a.notify = false;
        return a;
      }
      // The id is recorded and nothing is sent. The test ends such a call by sending a
      // notification with this request id, which lets it decide when a call finishes.
      if (id == "ins-hold") {  // answered by the test
        std::lock_guard lock(mu_);
        held_.push_back(m.invokereq().requestid());
        a.notify = false;
        return a;
      }
      // The first instance of a dying function is gone: the bus does not know it (1003), or
      // its runtime went away during the call (3001); every instance of "dead" is gone.
      const bool first = id.ends_with("-1") || id.starts_with("ins-dead-");
      // The instance is marked as gone before the answer is returned, so that the scheduler agrees
      // by the time the frontend reacts.
      if (first && (id.starts_with("ins-gone-") || id.starts_with("ins-dead-"))) {
        {
          std::lock_guard lock(mu_);
          gone_.insert(id);
        }
        a.acceptCode = 1003;
        a.acceptMessage = "the instance " + id + " was not created or had been killed.";
        a.notify = false;
        return a;
      }
      // Its runtime died before it took the call: the bus answers the acceptance with 3001.
      if (first && id.starts_with("ins-cut-")) {
        {
          std::lock_guard lock(mu_);
          gone_.insert(id);
        }
        // The same 3001 as for "lost", but in the acceptance: the call never reached the runtime.
        // Both forms must lead to a retry.
        a.acceptCode = 3001;
        a.acceptMessage = "ERR_REQUEST_BETWEEN_RUNTIME_BUS";
        a.notify = false;
        return a;
      }
      if (first && id.starts_with("ins-lost-")) {
        {
          std::lock_guard lock(mu_);
          gone_.insert(id);
        }
        // Here the call was accepted and the loss shows in the result, so the frontend has to
        // recognise it in the notification.
        a.notifyCode = 3001;
        a.notifyMessage = "ERR_REQUEST_BETWEEN_RUNTIME_BUS";
        return a;
      }
      return route(m);
    };
    // The instance id selects the answer of the query route: not found, a bus error, a failed
    // request, or a running instance for other ids.
    bo.queryInstance = [](const std::string& id) {
      test::support::fakebus::InstanceAnswer a;
      if (id == "nf") {
        a.code = 1003;
        a.message = "instance not found";
      } else if (id == "bad") {
        a.code = 3002;
        a.message = "bus could not ask the runtime";
      } else if (id == "down") {
        a.fail = true;
      } else {
        a.status = "running";
      }
      return a;
    };
    // The bus starts before the notifier, which needs its address to announce the frontend.
    auto bus = FakeBus::Start(std::move(bo));
    ASSERT_TRUE(bus) << bus.error().Text();
    bus_ = std::move(*bus);
    notifybus::Settings ns;
    ns.nodeID = "node-1";
    ns.frontendIP = "127.0.0.1";
    ns.frontendPort = std::to_string(grpcPort_);
    notifier_ = std::make_unique<notifybus::Notifier>(ns);
    notifier_->DiscoverFrontend("node-1", bus_->Address());
    // Both ends are awaited: the bus may see the stream a moment before the frontend has made it
    // current, and a call sent in between would find none.
    ASSERT_TRUE(bus_->WaitStreams(1));
    ASSERT_TRUE(Eventually([&] { return fs_->Current() != nullptr; }));

    // The scheduler is made known through a hand-made put event, so no etcd is needed.
    leases_ = std::make_unique<instancepool::InstanceFromFaaSScheduler>(*fs_);
    common::etcd3::Event put;
    put.Key = standin::InstanceKey("t0", "v1", "sched-1");
    ASSERT_TRUE(leases_->ProcessFaaSSchedulerEvent(put));
    instancepool::CacheOptions co;
    co.slaQuotaMs = 1000;
    // The cache takes a shared_ptr, but the fixture owns the provider. The empty deleter makes it
    // a loan, which holds because cache_ is gone before leases_.
    cache_ = std::make_unique<instancepool::InstanceCache>(
        std::shared_ptr<instancepool::InstanceProvider>(leases_.get(), [](auto*) {}), co);
    MakeLimits(trafficlimit::TrafficVariables{});
    // One call per tenant passes and the next is refused. The limiter is consulted just when a
    // test fills the InvokeLimit setting.
    invokeLimiter_ = std::make_unique<common::ratelimit::InvokeManager>(
        true, common::concurrency::SystemClock(), common::concurrency::TimerService::Default(), [] {
          return common::ratelimit::LimitSettings{true, 1, 1};
        });
    // The alias test expects these numbers again in the X-Instance-CPU and X-Instance-Memory
    // headers.
    const std::string meta = R"({"resourceMetaData":{"cpu":500,"memory":256}})";
    for (std::string_view name :
         {"0-svc-fn", "0-svc-bad", "0-svc-err", "0-svc-refuse", "0-svc-gone", "0-svc-lost",
          "0-svc-cut", "0-svc-dead", "0-svc-hold"})
      for (std::string_view v : {"1", "2", "$latest", "prod"})
        ASSERT_TRUE(metadata_.ProcessUpdate(MetaKey(name, v), meta));
    executor_ = std::make_unique<common::concurrency::ElasticExecutor>();

    // Set before UseProcessParts, which fills just the empty places. The values are assigned for
    // each test, because the struct outlives the fixture and would still point at the parts of the
    // test before.
    InvokeDeps& d = ProcessInvokeDeps();
    d.stream = fs_.get();
    d.provider = cache_.get();
    d.limits = limits_.get();
    d.invokeLimiter = invokeLimiter_.get();
    d.aliases = &aliases_;
    d.metadata = &metadata_;
    // Reads executor_ at each call, so a test can put another executor in its place without
    // touching the deps.
    d.run = [this](std::function<void()> fn) { (void)executor_->Submit(std::move(fn)); };
    d.busChannel = [this] { return notifier_->KeptChannel(); };
    UseProcessParts(d);

    auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kFrontend);
    RegisterInvokeRoutes(*router);
    httpserver::ServerOptions o;
    o.address = "127.0.0.1";
    // Far above the 1 MiB of the configuration, so that a body that is too large still reaches the
    // handler and gets its JSON answer.
    o.maxBodyBytes = 100u << 20;
    auto server = httpserver::Server::Create(o, router);
    ASSERT_TRUE(server);
    http_ = std::move(*server);
    ASSERT_TRUE(http_->Start());
  }
  // Takes the road down from the caller's side: no new requests, then no road tasks, then the bus
  // and the stream, and the cache at the end. The null checks matter because a failed assertion in
  // SetUp leaves the later members empty.
  void TearDown() override {
    if (http_) http_->Stop(1s);
    if (executor_) executor_->Stop();
    if (notifier_) notifier_->Stop();
    bus_.reset();
    if (fs_) (void)fs_->Close();
    if (grpcServer_) grpcServer_->Shutdown(std::chrono::system_clock::now() + 2s);
    cache_.reset();
  }
  // Replaces the limits, also in the middle of a test. The old object is destroyed by the
  // assignment, so no request may be running at that moment.
  void MakeLimits(trafficlimit::TrafficVariables v) {
    limits_ = std::make_unique<trafficlimit::Limits>(v, common::concurrency::SystemClock(),
                                                     common::concurrency::TimerService::Default());
    ProcessInvokeDeps().limits = limits_.get();
  }
  // One request on a kept-alive connection of its own.
  test::support::http::Reply Post(std::string_view target, std::string body = "hello",
                                  Headers headers = {}) {
    // A connection per call lets several threads post at once without sharing a client.
    auto c = test::support::http::Client::Dial(http_->Port());
    EXPECT_TRUE(c);
    // EXPECT_TRUE does not end the function, so a failed dial has to return before the client is
    // used.
    if (!c) return {};
    auto r = (*c)->Do("POST", target, body, headers, /*keepAlive=*/true);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    // A failed request gives an empty reply; the checks that follow then fail without
    // dereferencing an error.
    return r ? *r : test::support::http::Reply{};
  }

  // The order of the members matters: they are destroyed from the last to the first, so parts that
  // borrow others come after them.
  std::unique_ptr<grpc::FrontendServer> fs_;
  std::vector<std::unique_ptr<::grpc::Service>> services_;
  std::unique_ptr<::grpc::Server> grpcServer_;
  int grpcPort_ = 0;
  std::unique_ptr<standin::FaasSchedulerStandin> standin_;
  std::unique_ptr<FakeBus> bus_;
  std::unique_ptr<notifybus::Notifier> notifier_;
  std::unique_ptr<instancepool::InstanceFromFaaSScheduler> leases_;
  std::unique_ptr<instancepool::InstanceCache> cache_;
  std::unique_ptr<trafficlimit::Limits> limits_;
  std::unique_ptr<common::ratelimit::InvokeManager> invokeLimiter_;
  common::aliasroute::Aliases aliases_;
  metadata::Cache metadata_;
  std::unique_ptr<common::concurrency::ElasticExecutor> executor_;
  std::unique_ptr<httpserver::Server> http_;
  // Guards the three containers below. The bus script and the scheduler callbacks run on other
  // threads than the test.
  std::mutex mu_;
  std::set<std::string> gone_;          // instances that no longer exist
  std::vector<std::string> held_;       // request ids of calls the bus holds
  std::map<std::string, int> created_;  // instances made per dying function
};

// One request per row through the real HTTP server, so the table fixes status and body as a client
// sees them, down to the exact JSON.
TEST_F(RoadTest, RepliesTable) {
  const std::string mib(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string urn;
    std::string body;
    Headers headers;
    // Changes the configuration for this row alone; null leaves it as SetUp made it.
    std::function<void(constant::Config&)> config;
    int status;
    std::string wantBody;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"success", std::string(kURN) + ":1", "hello", {}, nullptr, 200, "hello"},
      {"body at the limit", std::string(kURN) + ":1", mib, {}, nullptr, 200, mib},
      {"body one byte over",
       std::string(kURN) + ":1",
       mib + "y",
       {},
       nullptr,
       500,
       R"({"code":4040,"message":"the size of request body is beyond maximum:1048576, body size:1048577"})"},
      {"short URN",
       "zd:cn:b1:t1:function",
       "",
       {},
       nullptr,
       400,
       R"({"code":200400,"message":"parsing an URN error"})"},
      {"not a composite name",
       "zd:cn:b1:t1:function:fn:1",
       "",
       {},
       nullptr,
       400,
       R"({"code":200400,"message":"parsing a function name error"})"},
      {"name pattern",
       "zd:cn:b1:t1:function:0-9svc-9fn:1",
       "",
       {},
       nullptr,
       400,
       R"({"code":200400,"message":"failed to match reg^[a-zA-Z]([a-zA-Z0-9_-]*[a-zA-Z0-9])?$"})"},
      {"empty business id",
       "zd:cn::t1:function:0-svc-fn:1",
       "",
       {},
       nullptr,
       400,
       R"({"code":200400,"message":"wrong function name zd:cn::t1:function:0-svc-fn:1"})"},
      {"no metadata",
       std::string(kURN) + ":7",
       "",
       {},
       nullptr,
       500,
       R"({"code":4024,"message":"function metadata not found"})"},
      {"resource headers not allowed",
       std::string(kURN) + ":1",
       "",
       {{"X-Instance-CPU", "300"}},
       [](constant::Config& c) { c.FunctionCapability = 0; },
       500,
       R"({"code":4026,"message":"unable to specify resource"})"},
      {"unknown alias",
       std::string(kURN) + ":nosuch",
       "",
       {},
       nullptr,
       500,
       R"({"code":200500,"message":"parsing an URN error"})"},
      {"lease refused",
       "zd:cn:b1:t1:function:0-svc-bad:1",
       "",
       {},
       nullptr,
       500,
       R"({"code":200500,"message":"failed to get an instance for t1/0-svc-bad/1 directly: no resource"})"},
      {"acceptance refused",
       "zd:cn:b1:t1:function:0-svc-refuse:1",
       "",
       {},
       nullptr,
       500,
       "{\"code\":200500,\"message\":\"msg *"},
      {"non-zero notification",
       "zd:cn:b1:t1:function:0-svc-err:1",
       "",
       {},
       nullptr,
       200,
       "notify result code 1234 message boom"},
      {"X-ASYNC true answers a future id",
       std::string(kURN) + ":1",
       "",
       {{"X-ASYNC", "true"}},
       nullptr,
       200,
       "{\"futureID\" : \"*"},
      {"X-ASYNC TRUE is synchronous",
       std::string(kURN) + ":1",
       "sync",
       {{"X-ASYNC", "TRUE"}},
       nullptr,
       200,
       "sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is global to the process, so the whole of it is saved and put back right
    // after the request.
    const constant::Config saved = constant::GetConfig();
    if (c.config) c.config(constant::MutableConfig());
    auto r = Post(Route(c.urn), c.body, c.headers);
    constant::MutableConfig() = saved;
    EXPECT_EQ(r.status, c.status);
    // A trailing "*" is dropped and the rest compared as a prefix, for texts that contain a
    // generated id.
    if (!c.wantBody.empty() && c.wantBody.back() == '*') {
      EXPECT_EQ(r.body.substr(0, c.wantBody.size() - 1),
                c.wantBody.substr(0, c.wantBody.size() - 1))
          << r.body;
    } else {
      // A plain comparison instead of EXPECT_EQ, because one body is 1 MiB long and a mismatch
      // would print it in full.
      EXPECT_TRUE(r.body == c.wantBody) << r.body.substr(0, 200);
    }
    // The invocation route carries its code in the JSON body. The header belongs to other routes,
    // such as the diagnostic ones.
    EXPECT_FALSE(r.Header("X-Inner-Code").has_value());
    if (c.status != 200 || c.name == "non-zero notification") {
      // The version header is set when a call has succeeded, so an error reply must not name an
      // executed version.
      EXPECT_FALSE(r.Header("X-Executed-Version").has_value() && c.status != 200);
    }
  }
  // One lease per function key; the refused one left nothing behind.
  EXPECT_EQ(cache_->Size("t1/0-svc-fn/1"), 1u);
  EXPECT_EQ(cache_->Size("t1/0-svc-bad/1"), 0u);
}

TEST_F(RoadTest, TraceIDIsCutMadeAndEchoed) {
  auto given = Post(Route(std::string(kURN) + ":1"), "a", {{"X-Trace-ID", "trace-abc"}});
  EXPECT_EQ(given.Header("X-Trace-ID"), "trace-abc");
  EXPECT_EQ(given.Header("X-Executed-Version"), "1");
  auto made = Post(Route(std::string(kURN) + ":1"), "a");
  ASSERT_TRUE(made.Header("X-Trace-ID"));
  // The length of a UUID in its text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(made.Header("X-Trace-ID")->size(), 36u);
  const std::string longID(200, 't');
  auto cut = Post(Route(std::string(kURN) + ":1"), "a", {{"X-Trace-ID", longID}});
  // The reply shows the id as it was cut, so a client can find its call under the name the
  // frontend uses.
  EXPECT_EQ(cut.Header("X-Trace-ID"), longID.substr(0, 128));
}

TEST_F(RoadTest, QualifierAndDefaultVersion) {
  // With neither a version in the URN nor a qualifier the call runs as "$latest".
  auto latest = Post(Route(kURN), "a");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.Header("X-Executed-Version"), "$latest");
  // "?qualifier=" is present but empty and must behave as if it were missing; taken literally it
  // would produce a URN ending in a colon.
  auto empty = Post(Route(kURN) + "?qualifier=", "a");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("X-Executed-Version"), "$latest");
  auto q = Post(Route(kURN) + "?qualifier=2", "a");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.Header("X-Executed-Version"), "2");
  // The cache key carries the version too, so the qualifier has really chosen another function and
  // not just the header.
  EXPECT_EQ(cache_->Size("t1/0-svc-fn/2"), 1u);
  // The record parsed directly: "qualifier" prod is the version, the alias stays empty.
  LocalRequest lr({}, std::string(kURN));
  lr.req.query = "qualifier=prod";
  auto info = ProcessRequest(lr.req);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->URN, std::string(kURN) + ":prod");
  EXPECT_EQ(info->Version, "prod");
  EXPECT_EQ(info->Alias, "");
}

TEST_F(RoadTest, AliasRoutesToItsVersionsAndTagsTheRequest) {
  common::aliasroute::Alias a;
  a.AliasURN = std::string(kURN) + ":prod";
  // Two versions with equal weight, so both have to turn up.
  a.RoutingConfigs = std::vector<common::aliasroute::routingConfig>{{std::string(kURN) + ":1", 50},
                                                                    {std::string(kURN) + ":2", 50}};
  aliases_.AddAlias(a);
  std::set<std::string> seen;
  // If each pick is an even draw, 20 calls miss one of the versions with a chance of 2 in 2^20,
  // about two in a million.
  for (int i = 0; i < 20; ++i) {
    auto r = Post(Route(a.AliasURN), "x");
    ASSERT_EQ(r.status, 200) << r.body;
    seen.insert(r.Header("X-Executed-Version").value_or(""));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"1", "2"}));
  // Called directly: the request headers the road set.
  LocalRequest lr({}, a.AliasURN);
  // The headers set on the request are not visible to an HTTP client, so the handler runs on a
  // local request that can be read afterwards.
  InvokeHandler(lr.req, lr.rsp);
  EXPECT_EQ(lr.rsp.status, 200);
  EXPECT_EQ(lr.req.Header("X-Tag-AliasUrn"), a.AliasURN);
  const std::string executed(lr.rsp.Header("X-Executed-Version").value_or(""));
  // The version is picked anew for each call, so the expected tag is built from the version this
  // very call reports.
  EXPECT_EQ(lr.req.Header("X-Tag-VersionUrn"), std::string(kURN) + ":" + executed);
  EXPECT_EQ(lr.req.Header("X-Instance-CPU"), "500");
  EXPECT_EQ(lr.req.Header("X-Instance-Memory"), "256");
  EXPECT_EQ(lr.req.Header("X-Log-Type"), "None");
  // With a state key the alias is not resolved and the function key ends in the alias.
  LocalRequest sk({{"X-State-Key", R"({"cmd":"getServiceState"})"}}, a.AliasURN);
  InvokeHandler(sk.req, sk.rsp);
  EXPECT_EQ(sk.rsp.status, 200);
  EXPECT_FALSE(sk.req.Header("X-Tag-AliasUrn"));
  // Present but empty, unlike the alias tag above, which must be absent.
  EXPECT_EQ(sk.req.Header("X-Instance-CPU"), "");
  // The alias itself took the place of the version, which is why SetUp stores metadata for "prod".
  EXPECT_EQ(cache_->Size("t1/0-svc-fn/prod"), 1u);
}

TEST_F(RoadTest, TrafficLimitDisableSkipsTheBucketsButDirectInvokeTakesTokens) {
  // With these values the bucket lets one call through and refuses the next.
  MakeLimits(trafficlimit::TrafficVariables{20000, 40000, 0.001, 1});
  constant::MutableConfig().TrafficLimitDisable = true;
  // Two calls pass although the bucket holds a single token, so they cannot have drawn on it. The
  // first direct call below needs that token.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Post(Route(std::string(kURN) + ":1")).status, 200);
  LocalRequest first({});
  DirectInvoke(first.req, first.rsp, std::string(kURN) + ":1");
  EXPECT_EQ(first.rsp.status, 200);
  EXPECT_EQ(first.rsp.body, "payload");
  // The switch is still set here, and the direct call is refused all the same.
  LocalRequest second({});
  DirectInvoke(second.req, second.rsp, std::string(kURN) + ":1");
  EXPECT_EQ(second.rsp.status, 500);
  EXPECT_EQ(
      second.rsp.body,
      R"({"code":4021,"message":"trigger request of this function is limited at this frontend instance"})");
  // With the switch off the route meets the bucket the direct call has emptied, so both ways draw
  // on the same tokens and give the same answer.
  constant::MutableConfig().TrafficLimitDisable = false;
  auto refused = Post(Route(std::string(kURN) + ":1"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, second.rsp.body);
}

TEST_F(RoadTest, TenantLimitRefusesWith4023WhenEnabled) {
  // Switches the check on; the limiter that SetUp built then admits one call per tenant.
  constant::MutableConfig().InvokeLimit = common::ratelimit::InvokeLimitConfig{true, 1, 1};
  EXPECT_EQ(Post(Route(std::string(kURN) + ":1")).status, 200);
  auto r = Post(Route(std::string(kURN) + ":1"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"({"code":4023,"message":"failed to get any tokens from token bucket for the request"})");
  // The diagnostic routes draw on the tenant "0".
  EXPECT_EQ(test::support::http::Fetch(http_->Port(), "GET", "/aliases")->status, 200);
  auto aliases = test::support::http::Fetch(http_->Port(), "GET", "/aliases");
  ASSERT_TRUE(aliases);
  EXPECT_EQ(aliases->status, 500);
  // The diagnostic refusal shows its code in a header as well, which the invocation route does not
  // do.
  EXPECT_EQ(aliases->Header("X-Inner-Code"), "4023");
}

TEST_F(RoadTest, DiagnosticRoutes) {
  auto aliases = test::support::http::Fetch(http_->Port(), "GET", "/aliases");
  ASSERT_TRUE(aliases);
  EXPECT_EQ(aliases->status, 200);
  EXPECT_EQ(aliases->body, "{}");
  auto all = test::support::http::Fetch(http_->Port(), "GET", "/workers");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 200);
  // No workers give an empty text, not an empty JSON object as for the aliases.
  EXPECT_EQ(all->body, "");
  auto one = test::support::http::Fetch(http_->Port(), "GET", "/workers?functionName=f");
  ASSERT_TRUE(one);
  // A named function without workers is an error, while the list without a name is simply empty.
  EXPECT_EQ(one->status, 404);
  EXPECT_EQ(one->body, R"({"code":200404,"message":"Not Found"})");
}

// Covers a missing header, a value ended by ", ", a value that ends with the header, a header
// without the key and an empty value. It needs no running road, hence no fixture.
TEST(ExtractAKTest, Table) {
  struct Case {
    std::optional<std::string> header;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"HMAC appid=abc, signature=x", "abc"},
      {"HMAC appid=abc", "abc"},
      {"HMAC key=abc", ""},
      {"appid=", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> hs;
    // A row without a value adds no header at all, which is a different case from an empty one.
    if (c.header) hs.emplace_back("authorization", *c.header);
    LocalRequest lr(hs);
    EXPECT_EQ(ExtractAK(lr.req), c.want) << c.header.value_or("<none>");
  }
}

TEST_F(RoadTest, ConnectionCloseAfterGraceExit) {
  // The counterpart of the check below: before the exit begins the header is absent.
  EXPECT_FALSE(Post(Route(std::string(kURN) + ":1")).Header("Connection").has_value());
  GraceExit();  // nothing in flight: returns at once
  auto r = Post(Route(std::string(kURN) + ":1"), "still served");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "still served");
  EXPECT_EQ(r.Header("Connection"), "close");
}

// A call whose instance turns out to be gone ends that lease and goes once more to another
// instance; a second gone instance is the caller's answer.
TEST_F(RoadTest, ACallWhoseInstanceIsGoneGoesToAnotherInstanceOnce) {
  struct Case {
    std::string function;
    int status;
    std::string body;  // a prefix when it ends in "*"
    int instances;     // instances leased for the function
  };
  const std::vector<Case> cases = {
      {"0-svc-gone", 200, "hello", 2},
      {"0-svc-lost", 200, "hello", 2},
      {"0-svc-cut", 200, "hello", 2},
      {"0-svc-dead", 500, "{\"code\":200500,\"message\":\"msg *", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.function);
    // The scheduler's counters run on over the rows, so each row is measured as a difference.
    const auto before = standin_->Count();
    auto r = Post(Route("zd:cn:b1:t1:function:" + tc.function + ":1"));
    EXPECT_EQ(r.status, tc.status);
    if (tc.body.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(tc.body.substr(0, tc.body.size() - 1))) << r.body;
      // The error the caller gets is that of the second instance, 1003, and not a text about the
      // retry.
      EXPECT_NE(r.body.find("returned with error: 1003"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, tc.body);
    }
    // Two leases prove that there was exactly one retry: without it there would be one, and "dead"
    // would go on asking if the retries had no bound.
    EXPECT_EQ(standin_->Count().acquires - before.acquires, tc.instances);
    // The leases of gone instances were given back: none is renewed or used again.
    EXPECT_TRUE(Eventually([&] {
      // A row that succeeds keeps the lease of its live instance: 2 leased, 1 given back. For
      // "dead" both are given back. The release may come after the reply, so the check waits for
      // it.
      return standin_->Count().releases - before.releases == tc.instances - (tc.status == 200);
    }));
  }
  // Calls after the fault go to the live instance at once.
  auto again = Post(Route("zd:cn:b1:t1:function:0-svc-gone:1"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "hello");
}

// A graceful exit waits for the calls in progress when it began, not for calls that come
// later (they are served, with "Connection: close"), and its wait is bounded.
TEST_F(RoadTest, GraceExitWaitsForCallsInProgressOnly) {
  // On a thread of its own, because the post does not return until the notification is sent below.
  auto held = std::async(std::launch::async,
                         [&] { return Post(Route("zd:cn:b1:t1:function:0-svc-hold:1"), "held"); });
  std::string requestID;
  // Once the bus holds the request, the call has surely been counted, so the exit that starts next
  // has to wait for it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    if (held_.empty()) return false;
    requestID = held_.front();
    return true;
  }));
  auto exit = std::async(std::launch::async, [] { return GraceExit(10s); });
  // The late call must come after the flag; sent earlier, it would be one of the calls the exit
  // waits for.
  ASSERT_TRUE(Eventually([] { return GraceExitFlag(); }));
  // A new call is served while the exit waits, and does not hold the exit up.
  auto late = Post(Route(std::string(kURN) + ":1"), "late");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.Header("Connection"), "close");
  // The late call has ended by now, so it is the held one that still keeps the exit waiting.
  EXPECT_EQ(exit.wait_for(100ms), std::future_status::timeout);
  // The call in progress ends: so does the exit.
  runtime_rpc::StreamingMessage n;
  // Sent by hand in place of the bus script, with the request id noted when the call was held.
  n.set_messageid("bus-notify-held");
  n.mutable_notifyreq()->set_requestid(requestID);
  n.mutable_notifyreq()->set_message("held");
  ASSERT_TRUE(bus_->SendRaw(n));
  ASSERT_EQ(exit.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(exit.get());
  auto r = held.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "held");
  // A call that is never answered holds the exit only up to its bound.
  auto never = std::async(std::launch::async, [&] {
    auto c = test::support::http::Client::Dial(http_->Port());
    if (c) (void)(*c)->Do("POST", Route("zd:cn:b1:t1:function:0-svc-hold:1"), "never", {}, true);
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    // The id of the finished call stays in held_, so the second entry is the new call.
    return held_.size() == 2;
  }));
  // Joined after the flag: not waited for at all.
  const auto start = std::chrono::steady_clock::now();
  // The bound is 200 ms, and a return within 150 ms shows that the exit did not wait for this call
  // at all.
  EXPECT_TRUE(GraceExit(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  // Cuts the client that still waits for its answer. The future comes from std::async and blocks
  // in its destructor until the thread ends, so without this the test could hang.
  http_->Stop(100ms);
  (void)never.wait_for(5s);
}

// Callers that go away while their calls wait hold no thread: every road thread is idle, and
// the calls end (with their answer, which nobody reads) without leaving a waiter behind.
TEST_F(RoadTest, NoRoadThreadIsHeldByCallersThatWentAway) {
  constexpr int kCallers = 8;
  // Written as raw text, because the client's Do would wait for the reply. Content-Length 4
  // matches the body "gone".
  const std::string request = "POST " + Route("zd:cn:b1:t1:function:0-svc-hold:1") +
                              " HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\ngone";
  for (int i = 0; i < kCallers; ++i) {
    auto c = test::support::http::Client::Dial(http_->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write(request));
    // The client goes away without reading the answer.
  }
  // All requests have to be at the bus first; idle threads before that moment would prove nothing.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return held_.size() == kCallers;
      },
      10s));
  EXPECT_TRUE(Eventually([&] { return executor_->Threads() == executor_->IdleThreads(); }));
  // The callers are gone but their calls are still counted, since each one ends with its answer
  // and not with its connection.
  EXPECT_EQ(HandlerWaitGroup().Count(), kCallers);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // Copied so that the lock is not held while sending.
    ids = held_;
  }
  for (const auto& id : ids) {
    runtime_rpc::StreamingMessage n;
    n.set_messageid("bus-notify-" + id);
    n.mutable_notifyreq()->set_requestid(id);
    ASSERT_TRUE(bus_->SendRaw(n));
  }
  // Each notification completes its road although nobody reads the reply, and so the count returns
  // to zero.
  EXPECT_TRUE(Eventually([] { return HandlerWaitGroup().Count() == 0; }));
  // No entry waiting for a result may remain on the stream's side either.
  EXPECT_EQ(fs_->Futures()->Size(), 0u);
}

// ---- asynchronous invocations ----

class AsyncTest : public RoadTest {
 protected:
  test::support::http::Reply Call(std::string_view method, std::string_view target,
                                  Headers headers = {}) {
    auto r = test::support::http::Fetch(http_->Port(), method, target, "", headers);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : test::support::http::Reply{};
  }
  // Submits and returns the future id.
  std::string Submit(std::string_view urn, std::string body = "hello") {
    auto r = Post(Route(urn), std::move(body), {{"X-ASYNC", "true"}});
    EXPECT_EQ(r.status, 200);
    const std::string prefix = R"({"futureID" : ")";
    EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
    // 36 characters for the id and 2 for the closing quote and brace, so nothing else may follow.
    EXPECT_EQ(r.body.size(), prefix.size() + 36 + 2) << r.body;
    return r.body.size() > prefix.size() + 2 ? r.body.substr(prefix.size(), 36) : "";
  }
  static std::string Invocation(std::string_view id) {
    return "/serverless/v1/invocation/" + std::string(id);
  }
  // The request id of the n-th call the bus holds.
  std::string Held(std::size_t n) {
    // n counts from 1, as held_ keeps the ids in the order in which the calls arrived. The wait is
    // needed because a submit returns before its call reaches the bus.
    std::string id;
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu_);
      if (held_.size() < n) return false;
      id = held_[n - 1];
      return true;
    }));
    return id;
  }
  // Ends a held call with the given body, the way the bus reports a result.
  void Notify(const std::string& requestID, std::string body) {
    runtime_rpc::StreamingMessage n;
    n.set_messageid("bus-notify-" + requestID);
    n.mutable_notifyreq()->set_requestid(requestID);
    n.mutable_notifyreq()->set_message(std::move(body));
    ASSERT_TRUE(bus_->SendRaw(n));
  }
};

// The submit always answers a future id; the outcome shows only in the one query.
TEST_F(AsyncTest, OutcomesAreKeptForOneQuery) {
  struct Case {
    std::string name;
    std::string urn;
    int status;
    std::string body;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"success", std::string(kURN) + ":1", 200, "hello"},
      {"failing function", "zd:cn:b1:t1:function:0-svc-err:1", 200,
       "notify result code 1234 message boom"},
      {"acceptance refused", "zd:cn:b1:t1:function:0-svc-refuse:1", 500,
       "{\"code\":200500,\"message\":\"msg *"},
      {"lease refused", "zd:cn:b1:t1:function:0-svc-bad:1", 500,
       R"({"code":200500,"message":"failed to get an instance for t1/0-svc-bad/1 directly: no resource"})"},
      {"no metadata (stored as the road answered it)", std::string(kURN) + ":7", 500,
       R"({"code":4024,"message":"function metadata not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Submit itself expects 200 in each row, including those whose call fails: the failure belongs
    // to the query.
    const std::string id = Submit(c.urn);
    // Asks without waiting first; if the call is still running, the query is answered at its end.
    auto r = Call("GET", Invocation(id));
    EXPECT_EQ(r.status, c.status);
    if (c.body.back() == '*') {
      EXPECT_EQ(r.body.substr(0, c.body.size() - 1), c.body.substr(0, c.body.size() - 1)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.name == "success") {
      EXPECT_EQ(r.Header("X-Executed-Version"), "1");
    }
    // The first query took the future out, so a second one is told the same as for an id that
    // never existed.
    auto again = Call("GET", Invocation(id));
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.body, "futureID not exists or canceled");
  }
  EXPECT_EQ(Call("GET", Invocation("no-such-id")).body, "futureID not exists or canceled");
}

// A query before the end waits without a thread, and is answered from the call's completion.
TEST_F(AsyncTest, AnEarlyQueryIsAnsweredWhenTheCallEnds) {
  const std::string id = Submit("zd:cn:b1:t1:function:0-svc-hold:1");
  const std::string requestID = Held(1);
  auto query = std::async(std::launch::async, [&] { return Call("GET", Invocation(id)); });
  // The query takes the future out of the manager as it starts to wait, so a missing future shows
  // that it has arrived.
  ASSERT_TRUE(Eventually([&] { return !future::GetManager().HasFuture(id); }));
  EXPECT_EQ(query.wait_for(100ms), std::future_status::timeout);
  // Both the call and the query are pending now, and no executor thread is blocked for either.
  EXPECT_TRUE(Eventually([&] { return executor_->Threads() == executor_->IdleThreads(); }));
  EXPECT_EQ(HandlerWaitGroup().Count(), 0);  // neither the submit nor the query holds an exit
  Notify(requestID, "late result");
  auto r = query.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late result");
}

// A poll whose client goes away leaves the future for the next one.
TEST_F(AsyncTest, ACutPollPutsTheFutureBack) {
  const std::string id = Submit("zd:cn:b1:t1:function:0-svc-hold:1");
  const std::string requestID = Held(1);
  {
    auto c = test::support::http::Client::Dial(http_->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write("GET " + Invocation(id) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Checked inside the block, since the client must stay connected until the query has taken the
    // future; leaving earlier would test nothing.
    ASSERT_TRUE(Eventually([&] { return !future::GetManager().HasFuture(id); }));
  }  // the client goes away
  // The server notices the lost connection some time later, hence the wait.
  ASSERT_TRUE(Eventually([&] { return future::GetManager().HasFuture(id); }));
  Notify(requestID, "kept");
  auto r = Call("GET", Invocation(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "kept");
}

// The bus stream ends while the call runs: the call ends at its wait limit and the future keeps
// the error.
TEST_F(AsyncTest, ABusStreamCutEndsTheCallWithAnError) {
  // A stream opened after the setting has the short limit. The call's instance request waits
  // under it too, and takes up to about 1 s under ThreadSanitizer on a busy machine: the limit
  // stretches by the square of the slow builds' factor.
  fs_->SetNotifyTimeout(test::support::Scaled(test::support::Scaled(300ms)));
  // Kept to recognise the new stream: a check for non-null alone could still see the old one,
  // which has the long limit.
  auto old = fs_->Current();
  bus_->CloseCurrent();
  ASSERT_TRUE(bus_->OpenStream());
  ASSERT_TRUE(Eventually([&] { return fs_->Current() != nullptr && fs_->Current() != old; }));
  const std::string id = Submit("zd:cn:b1:t1:function:0-svc-hold:1");
  (void)Held(1);
  // The call is at the bus by now, as Held has returned, so it loses its stream while it runs. Cut
  // any sooner, the call would fail at sending.
  bus_->CloseCurrent();
  auto r = Call("GET", Invocation(id));
  EXPECT_EQ(r.status, 500);
  // The code is fixed and the text after it is left open, since it depends on how the wait ended.
  EXPECT_TRUE(r.body.starts_with(R"({"code":200500,"message":")")) << r.body;
}

TEST_F(AsyncTest, CancelByTraceOrFutureID) {
  // A running synchronous call, by its trace id: cancelled, but it still runs to its end.
  auto sync = std::async(std::launch::async, [&] {
    return Post(Route("zd:cn:b1:t1:function:0-svc-hold:1"), "s", {{"X-Trace-ID", "trace-c"}});
  });
  const std::string requestID = Held(1);
  // The client's own trace id serves as the key, because a synchronous call is filed under it.
  auto c = Call("DELETE", Invocation("trace-c"));
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "success");
  // The first cancel removed the status, so the same id is unknown now although the call still
  // runs.
  EXPECT_EQ(Call("DELETE", Invocation("trace-c")).body, "futureID not exists or canceled");
  Notify(requestID, "ran");
  // The cancel did not stop the function: its caller still gets the regular result.
  EXPECT_EQ(sync.get().body, "ran");
  EXPECT_EQ(Call("DELETE", Invocation("trace-c")).status, 500);

  // An asynchronous call: the status goes, the future stays.
  const std::string id = Submit(std::string(kURN) + ":1", "still here");
  // Cancelling removes the status alone. The result remains available under the same id, as the
  // query below shows.
  EXPECT_EQ(Call("DELETE", Invocation(id)).body, "success");
  EXPECT_EQ(Call("GET", Invocation(id)).body, "still here");
}

// A status with a destination: the cancel goes to that worker.
TEST_F(AsyncTest, CancelIsForwardedToTheDestination) {
  // The worker's handler runs on a server thread, so the list it fills needs a lock.
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> seen;
  auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kPlain);
  router->Handle("DELETE", "/cancel", [&](httpserver::Request& req, httpserver::Response& rsp) {
    std::lock_guard lock(mu);
    // The request's fields are views that end with the handler, so they are copied into strings.
    seen.emplace_back(std::string(req.target),
                      std::string(req.Header("X-Event-Source-Id").value_or("")),
                      std::string(req.Header("X-Future-ID").value_or("")),
                      std::string(req.Header("X-Trace-ID").value_or("")));
    // An unusual status, so that a reply with 202 can only have come from the worker.
    rsp.status = 202;
    rsp.body = "worker says ok";
  });
  httpserver::ServerOptions o;
  o.address = "127.0.0.1";
  auto worker = httpserver::Server::Create(o, router);
  ASSERT_TRUE(worker);
  ASSERT_TRUE((*worker)->Start());
  const std::string dest = "127.0.0.1:" + std::to_string((*worker)->Port());

  // A flag value that is not a boolean spelling, or is empty, falls back to force=false and
  // recursive=true. A valid one is passed on just as it was written, so "T" stays "T".
  struct Case {
    std::string query;
    std::string wantTarget;
  } cases[] = {
      {"", "/cancel?force=false&recursive=true"},
      {"?force=yes&recursive=maybe", "/cancel?force=false&recursive=true"},
      {"?force=T&recursive=0", "/cancel?force=T&recursive=0"},
      {"?force=&recursive=False", "/cancel?force=false&recursive=False"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Filed anew for each row, since a cancel takes the entry out.
    future::GetManager().AddRequestStatus("fwd")->UpdateDest(dest);
    auto r = Call("DELETE", Invocation("fwd") + c.query);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "worker says ok");
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    auto [target, source, futureID, trace] = seen.back();
    EXPECT_EQ(target, c.wantTarget);
    EXPECT_EQ(source, "frontendinvoke");
    EXPECT_EQ(futureID, "fwd");
    // The client sent no trace id, so the forwarded one was made by the frontend.
    EXPECT_EQ(trace.size(), 36u);
  }
  (*worker)->Stop(1s);
  // The worker is gone: a transport failure.
  future::GetManager().AddRequestStatus("fwd")->UpdateDest(dest);
  auto failed = Call("DELETE", Invocation("fwd"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Header("X-Inner-Code"), "200500");
  // A transport failure puts the code in the header and leaves the body empty.
  EXPECT_EQ(failed.body, "");
}

TEST_F(RoadTest, InstanceQueryAsksTheBus) {
  // The bus's answer decides the status: "not found" becomes 400 and another bus error 500, both
  // with the bus's own message. When the bus cannot be asked at all, a fixed text is used.
  struct Case {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"ab12", 200, R"({"InstanceID":"ab12","Status":"running"})"},
      {"nf", 400, "instance not found"},
      {"bad", 500, "bus could not ask the runtime"},
      {"down", 500, "failed to query instance from bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = test::support::http::Fetch(http_->Port(), "GET",
                                        "/serverless/v1/instance/queryinstance/" + c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // No bus known yet.
  ProcessInvokeDeps().busChannel = [] { return std::shared_ptr<::grpc::Channel>(); };
  auto none = test::support::http::Fetch(http_->Port(), "GET",
                                         "/serverless/v1/instance/queryinstance/ab12");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 500);
  EXPECT_EQ(none->body, "failed to query instance from bus");
}

// The relay goes past nodes that do not answer to the first that does, as "/resourcegroup".
TEST_F(RoadTest, ResourceGroupsAreRelayedToTheFirstNodeThatAnswers) {
  // Strings and not views, because the entries are read after the node's request has ended.
  struct Seen {
    std::string method, target, group, source, custom, body;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kPlain);
  // The node's route has no group id in its path; the relay hands the id over in the X-Group-ID
  // header.
  for (std::string_view method : {"POST", "GET", "DELETE"}) {
    router->Handle(
        method, "/resourcegroup", [&](httpserver::Request& req, httpserver::Response& rsp) {
          std::lock_guard lock(mu);
          seen.push_back({std::string(req.method), std::string(req.target),
                          std::string(req.Header("X-Group-ID").value_or("")),
                          std::string(req.Header("X-Event-Source-Id").value_or("")),
                          std::string(req.Header("X-Custom").value_or("")), std::string(req.body)});
          // A status the frontend would not choose itself, so seeing it proves that the node's
          // answer was relayed.
          rsp.status = 418;
          rsp.body = "group answer";
        });
  }
  httpserver::ServerOptions o;
  o.address = "127.0.0.1";
  auto node = httpserver::Server::Create(o, router);
  ASSERT_TRUE(node);
  ASSERT_TRUE((*node)->Start());
  ProcessInvokeDeps().resourceGroupPort = std::to_string((*node)->Port());
  auto& nodes = functionlb::GetNodes();
  const std::string prefix = "/zd/node/business/vqk/tenant/0/node/ns/";
  auto node127 = [](std::string ip) {
    functionlb::Node n;
    n.NodeIP = std::move(ip);
    return n;
  };
  // Nothing listens on 127.0.0.2 and 127.0.0.3; the ids put them first.
  nodes.AddNode(node127("127.0.0.2"), prefix + "a");
  nodes.AddNode(node127("127.0.0.3"), prefix + "b");
  nodes.AddNode(node127("127.0.0.1"), prefix + "c");

  for (std::string_view method : {"POST", "GET", "DELETE"}) {
    SCOPED_TRACE(method);
    // The query string and the client's X-Event-Source-Id must not reach the node as they are,
    // whereas an unrelated header such as X-Custom must.
    auto r =
        test::support::http::Fetch(http_->Port(), method, "/resourcegroup/g1?drop=1", "group body",
                                   {{"X-Event-Source-Id", "client"}, {"X-Custom", "v"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 418);
    EXPECT_EQ(r->body, "group answer");
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    const Seen& s = seen.back();
    EXPECT_EQ(s.method, method);
    EXPECT_EQ(s.target, "/resourcegroup");
    EXPECT_EQ(s.group, "g1");
    EXPECT_EQ(s.source, "frontendinvoke");
    EXPECT_EQ(s.custom, "v");
    // What happens to a body sent with GET is left open here.
    if (method != "GET") {
      EXPECT_EQ(s.body, "group body");
    }
  }
  // One entry per method: each relayed request reached the answering node exactly once.
  EXPECT_EQ(seen.size(), 3u);
  (*node)->Stop(1s);
  // All three nodes are tried and none answers; the client gets the same code as when no node is
  // known, which is checked below.
  auto failed = test::support::http::Fetch(http_->Port(), "POST", "/resourcegroup/g1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->Header("X-Inner-Code"), "200500");
  // The node table belongs to the process, so this also cleans up for the tests that follow.
  for (std::string id : {"a", "b", "c"}) nodes.RemoveNode(functionlb::Node{}, prefix + id);
  auto none = test::support::http::Fetch(http_->Port(), "POST", "/resourcegroup/g1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 500);
  EXPECT_EQ(none->Header("X-Inner-Code"), "200500");
  // Puts a fixed port back, as the one used above belonged to a server that has stopped.
  ProcessInvokeDeps().resourceGroupPort = "22423";
}

TEST(CancelCallers, LoopbackOnlyWithoutMutualTLS) {
  struct Case {
    std::string peer;
    bool tls;
    bool trusted;
  } cases[] = {
      {"127.0.0.1:5000", false, true},
      {"127.8.9.1:5000", false, true},
      {"[::1]:5000", false, true},
      {"[::ffff:127.0.0.1]:1", false, true},
      {"10.0.0.7:5000", false, false},
      {"[fe80::1]:5000", false, false},
      {"", false, false},
      {"10.0.0.7:5000", true, true},
  };
  const constant::Config saved = constant::GetConfig();
  // There is no fixture here to fill the deps, so the configuration has to be set before
  // CallerTrusted reads it.
  ProcessInvokeDeps().config = &constant::GetConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer + (c.tls ? " tls" : ""));
    // Cleared for each row, so that a row with TLS does not influence the next one.
    constant::MutableConfig().MutualTLS.reset();
    if (c.tls) {
      constant::MutableConfig().MutualTLS.emplace();
      constant::MutableConfig().MutualTLS->TLSEnable = true;
    }
    EXPECT_EQ(CallerTrusted(c.peer), c.trusted);
  }
  constant::MutableConfig() = saved;
}

TEST(CancelArguments, IsBoolStr) {
  // The twelve accepted spellings are those of Go's strconv.ParseBool. The match is exact, so
  // mixed case such as "tRUE" or a trailing blank is refused.
  for (std::string_view yes :
       {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"})
    EXPECT_TRUE(IsBoolStr(yes)) << yes;
  for (std::string_view no : {"", "yes", "no", "tRUE", "2", "true ", "FaLse"})
    EXPECT_FALSE(IsBoolStr(no)) << no;
}

TEST_F(AsyncTest, RefusalsAndGraceExit) {
  constant::MutableConfig().InvokeLimit = common::ratelimit::InvokeLimitConfig{true, 1, 1};
  (void)Call("GET", Invocation("x"));  // takes the one token of the tenant "0"
  for (std::string_view method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = Call(method, Invocation("x"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("X-Inner-Code"), "4023");
    EXPECT_EQ(
        r.body,
        R"({"code":4023,"message":"failed to get any tokens from token bucket for the request"})");
  }
  // Lifted again: the submit and the query below would otherwise meet an empty bucket.
  constant::MutableConfig().InvokeLimit.reset();
  const std::string id = Submit(std::string(kURN) + ":1");
  GraceExit();
  auto r = Call("GET", Invocation(id));
  EXPECT_EQ(r.status, 200);
  // The query route announces the exit too, not just the invocation route.
  EXPECT_EQ(r.Header("Connection"), "close");
}

// The trigger endpoint's calls hold no thread while their function runs: on a road executor of
// one thread, more calls than it has threads all reach the bus at once, the executor stays free
// for other work, and each caller gets the reply its function gives.
TEST_F(RoadTest, TriggerCallsHoldNoExecutorThreadWhileTheFunctionRuns) {
  // Stopped before it is replaced, so no task is left on the old executor. Deps().run goes through
  // executor_ and uses the new one at once.
  executor_->Stop();
  common::concurrency::ElasticExecutor::Options one;
  // With a single thread, one call that blocked it would keep the others from reaching the bus,
  // and the test would fail at the wait below.
  one.maxThreads = 1;
  one.shards = 1;
  executor_ = std::make_unique<common::concurrency::ElasticExecutor>(one);
  common::etcd3::Event trigger;
  trigger.Key = std::string(httptrigger::kTriggerPrefix) +
                "b1/tenant/t1/function/0-svc-hold/version/1/t-hold";
  // Maps POST /service/app1/held to version 1 of the holding function; the path comes from the
  // triggerUrl.
  trigger.Value = R"({"httpMethod":"POST","funcId":"zd:cn:b1:t1:function:0-svc-hold:1",)"
                  R"("resourceId":"held","triggerUrl":"http://fe/service/app1/held"})";
  ASSERT_TRUE(httptrigger::ProcessTriggerEvent(trigger));
  auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kFrontend);
  // The fixture's server has just the invocation routes, so the trigger routes get a server of
  // their own on the same deps.
  api::InitHTTPTriggerRouter(*router);
  httpserver::ServerOptions o;
  o.address = "127.0.0.1";
  auto server = httpserver::Server::Create(o, router);
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Start());

  constexpr int kCalls = 4;
  std::vector<std::future<Result<test::support::http::Reply>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [port = (*server)->Port()] {
      return test::support::http::Fetch(port, "POST", "/service/app1/held", "in");
    }));
  }
  std::vector<std::string> ids;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    // Copied in the same step as the check, under the lock, so the list is complete when the wait
    // ends and the failure message can show its size.
    ids = held_;
    return held_.size() == kCalls;
  })) << ids.size()
      << " calls reached the bus";
  // A probe: with four calls outstanding the only thread must still be free to run it.
  std::promise<void> ran;
  ASSERT_TRUE(executor_->Submit([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
  for (const auto& id : ids) {
    runtime_rpc::StreamingMessage n;
    n.set_messageid("bus-notify-" + id);
    n.mutable_notifyreq()->set_requestid(id);
    // The trigger endpoint reads this JSON as the description of an HTTP reply, so the client sees
    // status 201 and the body "done" and not the JSON itself.
    n.mutable_notifyreq()->set_message(R"({"statusCode":201,"body":"done"})");
    ASSERT_TRUE(bus_->SendRaw(n));
  }
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "done");
  }
  (*server)->Stop(1s);
}

}  // namespace
}  // namespace taskweave::frontend_invoke::frontend
