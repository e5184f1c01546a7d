// The POSIX routes on both servers against a fake bus and a stand-in domain scheduler, and the
// job keep-alive registry driven through requests whose stream end the test controls.
#include "pkg/frontend-invoke/frontend/posix.h"

#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core_service.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/metadata/metadata.h"
#include "pkg/frontend-invoke/schedule/schedule.h"
#include "test/standins/scheduler/domainscheduler.h"
#include "test/support/fakebus/fake_bus.h"
#include "test/support/frontendbus/frontend_bus.h"
#include "test/support/http/client.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::frontend_invoke::frontend {
namespace posix_test {

namespace httpserver = common::httpserver;
using namespace std::chrono_literals;
using runtime_rpc::StreamingMessage;
using test::support::Eventually;
using test::support::fakebus::FakeBus;

// FailureRowsOnBothServers compares this text exactly for the body "\xff\xff" on create, invoke
// and kill, so any other wording from the handlers fails those rows on both servers.
constexpr std::string_view kDecodeError = "proto: cannot parse invalid wire-format data";

// The tenant is fixed to t1, so MetaKey("fn", "1") ends in "/tenant/t1/function/fn/version/1", and
// the create requests address the same function as "t1/fn/1".
std::string MetaKey(std::string_view name, std::string_view version) {
  return "/zd/functions/business/vqk/tenant/t1/function/" + std::string(name) + "/version/" +
         std::string(version);
}

// libcurl may call this several times for one body, hence the append. It must return the full size
// * n, because libcurl aborts the transfer with a write error on any other count. `out` has to be
// the string set as CURLOPT_WRITEDATA.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A status of 0 means that no HTTP response came back, so a failed transfer shows up as a status
// mismatch in the caller's checks.
struct Reply {
  int status = 0;
  std::string body;
};

// One HTTP/2 request by prior knowledge on a connection of its own.
Reply H2(uint16_t port, const std::string& method, std::string_view path, const std::string& body) {
  Reply out;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Prior knowledge starts with HTTP/2 frames at once, without an upgrade from HTTP/1.1, so the
  // port must belong to a server created with h2c on.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  // This replaces only the method word. CURLOPT_POSTFIELDS below still makes libcurl send the
  // body, so even a "GET" carries one here.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl keeps this pointer and does not copy the bytes, so `body` must live until
  // curl_easy_perform returns. The size is given separately because encoded protobuf may contain
  // zero bytes, where a length taken by strlen would stop.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Together with CURLOPT_FRESH_CONNECT this gives the request a new connection that closes when
  // it ends, so no connection lingers between calls.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  CURLcode rc = curl_easy_perform(c);
  // An EXPECT is used because an ASSERT cannot return from a function with a result, and the
  // handle must still reach curl_easy_cleanup after a failure.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  curl_easy_cleanup(c);
  return out;
}

template <class Message>
std::string Encode(const Message& m) {
  std::string s;
  EXPECT_TRUE(m.SerializeToString(&s));
  return s;
}

// Code and message of a protobuf reply.
template <class Message>
std::pair<int, std::string> Decode(const std::string& body) {
  // Works for any message type with code() and message(). An empty body parses as a message of
  // defaults and gives {0, ""}, which is what the "kill empty body" row expects.
  Message m;
  EXPECT_TRUE(m.ParseFromString(body)) << body;
  return {static_cast<int>(m.code()), m.message()};
}

class PosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::support::fakebus::Options bo;
    bo.script = [](const StreamingMessage& m) {
      test::support::fakebus::Answer a;
      // The two failing instances differ in the stage that fails. "ins-fail" is accepted and its
      // notification carries code 1234, which the route answers with status 200. "ins-refuse"
      // fails at acceptance with code 7, gets no notification, and is answered with status 500.
      if (m.invokereq().instanceid() == "ins-fail") {
        a.notifyCode = 1234;
        a.notifyMessage = "boom";
      } else if (m.invokereq().instanceid() == "ins-refuse") {
        a.acceptCode = 7;
        a.acceptMessage = "nope";
        a.notify = false;
      } else if (m.invokereq().instanceid().starts_with("ins-hold")) {
        a.notify = false;  // notified by the test
      }
      return a;
    };
    // Kills are scripted by instance id as well: "odd" gets a reply of another message type,
    // "busy" a reply with an error code, and ids starting with "hold" none until the test sends
    // one itself.
    bo.killScript = [](const StreamingMessage& m) {
      test::support::fakebus::KillAnswer a;
      if (m.killreq().instanceid() == "odd") a.wrongType = true;
      if (m.killreq().instanceid() == "busy") {
        a.code = 9;
        a.message = "still busy";
      }
      if (m.killreq().instanceid().starts_with("hold")) a.answer = false;  // answered by the test
      return a;
    };
    auto fb = test::support::frontendbus::FrontendBus::Start(std::move(bo));
    ASSERT_TRUE(fb) << fb.error().Text();
    frontendBus_ = std::move(*fb);
    // Both pointers borrow from frontendBus_ and are valid only until TearDown resets it.
    fs_ = &frontendBus_->Server();
    bus_ = &frontendBus_->Bus();

    auto ds = test::standins::scheduler::DomainSchedulerStandin::Start();
    ASSERT_TRUE(ds);
    scheduler_ = std::move(*ds);
    scheduler_->SetAnswer({0, "created", ""});
    tree_ = std::make_unique<schedule::Scheduler>();
    tree_->AddScheduler(std::string(schedule::kSchedulerPrefix) + "domain-1/top",
                        R"({"name":"top","address":")" + scheduler_->Address() + "\"}");
    ASSERT_TRUE(metadata_.ProcessUpdate(MetaKey("fn", "1"),
                                        R"({"resourceMetaData":{"cpu":500,"memory":256}})"));

    executor_ = std::make_unique<common::concurrency::ElasticExecutor>();
    // The hook is process-wide and looks up executor_ at each call, so a test that replaces
    // executor_ also redirects the work of the road without setting the hook again.
    ProcessInvokeDeps().run = [this](std::function<void()> fn) {
      (void)executor_->Submit(std::move(fn));
    };
    // NoBusAndInvokeLimit counts on these settings refusing from the first call on. In the other
    // tests limitOn_ stays false, so the limiter does not get in their way.
    limiter_ = std::make_unique<common::ratelimit::InvokeManager>(
        true, common::concurrency::SystemClock(), common::concurrency::TimerService::Default(), [] {
          return common::ratelimit::LimitSettings{true, 0, 0.001};
        });
    h1_ = std::make_unique<PosixHandler>(Deps(*fs_));
    h2_ = std::make_unique<PosixHttp2Handler>(Deps(*fs_));

    auto r1 = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kFrontend);
    h1_->Register(*r1);
    httpserver::ServerOptions o;
    o.address = "127.0.0.1";
    http1_ = std::move(*httpserver::Server::Create(o, r1));
    ASSERT_TRUE(http1_->Start());
    auto r2 = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kPlain);
    h2_->Register(*r2);
    // Set between the two Create calls, so http1_ is created without cleartext HTTP/2 and http2_
    // with it.
    o.h2c = true;
    http2_ = std::move(*httpserver::Server::Create(o, r2));
    ASSERT_TRUE(http2_->Start());
  }
  void TearDown() override {
    // The null checks matter because TearDown also runs after a failed ASSERT in SetUp, when later
    // members are still empty. The servers stop first so that no new request arrives while the
    // executor and then the bus go away.
    if (http1_) http1_->Stop(1s);
    if (http2_) http2_->Stop(1s);
    if (executor_) executor_->Stop();
    frontendBus_.reset();
  }
  PosixDeps Deps(grpc::Stream& stream) {
    PosixDeps d;
    d.stream = &stream;
    d.tree = tree_.get();
    d.metadata = &metadata_;
    d.invokeLimiter = limiter_.get();
    // The flag is read at each call and not when the handler is built, so a test can switch the
    // limit on and off for handlers that already exist.
    d.invokeLimitOn = [this] { return limitOn_.load(); };
    d.loopbackOnly = [] { return true; };
    d.podIP = "10.1.2.3";
    // Shrinks the keep-alive time scale: a "timeout" of 4 gives a grace period of 4 * 50 ms = 200
    // ms instead of 4 s.
    d.timeoutUnit = 50ms;
    return d;
  }
  // The same request on both servers: POST on HTTP/1.1, the given method on HTTP/2.
  std::pair<Reply, Reply> Both(std::string_view path, const std::string& body,
                               const std::string& h2Method = "POST") {
    // The HTTP/1.1 request completes before the HTTP/2 one starts, so a row that reaches the
    // scheduler or the bus leaves two records there, with the HTTP/1.1 one first.
    auto r = test::support::http::Fetch(http1_->Port(), "POST", path, body);
    EXPECT_TRUE(r);
    Reply one{r ? r->status : 0, r ? r->body : ""};
    return {one, H2(http2_->Port(), h2Method, path, body)};
  }

  std::unique_ptr<test::support::frontendbus::FrontendBus> frontendBus_;
  grpc::FrontendServer* fs_ = nullptr;
  FakeBus* bus_ = nullptr;
  std::unique_ptr<test::standins::scheduler::DomainSchedulerStandin> scheduler_;
  std::unique_ptr<schedule::Scheduler> tree_;
  metadata::Cache metadata_;
  std::unique_ptr<common::concurrency::ElasticExecutor> executor_;
  std::unique_ptr<common::ratelimit::InvokeManager> limiter_;
  // Atomic because the handlers may read it on server threads while the test thread changes it.
  std::atomic<bool> limitOn_{false};
  std::unique_ptr<PosixHandler> h1_;
  std::unique_ptr<PosixHttp2Handler> h2_;
  std::unique_ptr<httpserver::Server> http1_;
  std::unique_ptr<httpserver::Server> http2_;
};

core_service::CreateRequest Create(const std::string& function,
                                   std::map<std::string, float> res = {}) {
  core_service::CreateRequest r;
  r.set_function(function);
  r.set_requestid("req-1");
  // With an empty `res` the loop never touches the scheduling options, so the request carries no
  // resources and the handler has to take them from the metadata.
  for (const auto& [k, v] : res) (*r.mutable_schedulingops()->mutable_resources())[k] = v;
  return r;
}

core_service::InvokeRequest Invoke(const std::string& instance) {
  core_service::InvokeRequest r;
  r.set_instanceid(instance);
  // The request id follows from the instance, so a test can build the matching notification
  // itself: instance "ins-hold-0" waits for "inv-ins-hold-0".
  r.set_requestid("inv-" + instance);
  return r;
}

TEST_F(PosixTest, RoutesOnBothServers) {
  // GET on HTTP/1.1 never reaches the handlers; any method on HTTP/2 does.
  auto get = test::support::http::Fetch(http1_->Port(), "GET", kPosixCreatePath);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto h2get = H2(http2_->Port(), "GET", kPosixCreatePath, "");
  // An empty body is a valid protobuf message whose function is empty. The 400 with code 1001
  // therefore comes from the create handler and proves that the GET got through the router.
  EXPECT_EQ(h2get.status, 400);
  EXPECT_EQ(Decode<core_service::CreateResponse>(h2get.body),
            std::make_pair(1001, std::string("invalid length of function")));
}

// Create, invoke and kill hold no thread while the scheduler or the bus works on them: on a road
// executor of one thread, calls of each (more than the executor has threads) all reach the
// scheduler and the bus at once, the executor stays free for other work (the lease retains
// share it), and each caller gets its answer once the scheduler or the bus gives it.
TEST_F(PosixTest, CallsWaitingForTheSchedulerOrTheBusHoldNoExecutorThread) {
  executor_->Stop();
  common::concurrency::ElasticExecutor::Options one;
  one.maxThreads = 1;
  one.shards = 1;
  executor_ = std::make_unique<common::concurrency::ElasticExecutor>(one);
  test::standins::scheduler::ForwardAnswer slow{0, "created", ""};
  slow.delay = 60s;  // until the stand-in stops
  scheduler_->SetAnswer(slow);
  constexpr int kCalls = 4;
  // A future from std::async waits for its task in its destructor, so an ASSERT that leaves the
  // test early still blocks until the calls started so far have ended.
  std::vector<std::future<Reply>> creates, invokes, kills;
  for (int i = 0; i < kCalls; ++i) {
    const std::string n = std::to_string(i);
    const bool h2 = i % 2 == 1;  // both servers
    // The body is taken by value because the lambda runs on another thread, after the encoded
    // temporary of the loop is gone. The path can stay a view, since it refers to a constant.
    auto post = [this, h2](std::string_view path, std::string body) {
      if (h2) return H2(http2_->Port(), "POST", path, body);
      auto r = test::support::http::Fetch(http1_->Port(), "POST", path, body);
      return Reply{r ? r->status : 0, r ? r->body : r.error().Text()};
    };
    creates.push_back(
        std::async(std::launch::async, post, kPosixCreatePath, Encode(Create("t1/fn/1"))));
    invokes.push_back(
        std::async(std::launch::async, post, kPosixInvokePath, Encode(Invoke("ins-hold-" + n))));
    kills.push_back(std::async(std::launch::async, post, kPosixKillPath,
                               R"({"instanceID":"hold-)" + n + R"("})"));
  }
  // If a waiting call held the single executor thread, the counts could not all reach 4. The 5 s
  // limit lies below the 10 s timeout of H2 and the 60 s delay of the scheduler, so the calls are
  // still open when the counts are checked.
  ASSERT_TRUE(Eventually(
      [&] {
        return scheduler_->Requests().size() == kCalls &&
               bus_->ReceivedCount(StreamingMessage::kInvokeReq) == kCalls &&
               bus_->Kills().size() == kCalls;
      },
      5s))
      << scheduler_->Requests().size() << " creates reached the scheduler, "
      << bus_->ReceivedCount(StreamingMessage::kInvokeReq) << " invokes and "
      << bus_->Kills().size() << " kills the bus";
  std::promise<void> ran;
  // All 12 calls are still unanswered here: the bus holds 4 invokes and 4 kills, and the scheduler
  // delays 4 creates. The one thread must nevertheless pick up this task within 2 s.
  ASSERT_TRUE(executor_->Submit([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);

  for (int i = 0; i < kCalls; ++i) {
    StreamingMessage n;
    n.set_messageid("bus-notify-" + std::to_string(i));
    // The request id ties the notification to its waiting invoke; the message id is a fresh one
    // that no call has used. No code is set, so the caller sees 0.
    n.mutable_notifyreq()->set_requestid("inv-ins-hold-" + std::to_string(i));
    n.mutable_notifyreq()->set_message("held " + std::to_string(i));
    ASSERT_TRUE(bus_->SendRaw(n));
  }
  for (const StreamingMessage& kill : bus_->Kills()) {
    StreamingMessage r;
    // A kill reply is matched by the message id of the kill it answers, so that id has to be
    // copied. The kills may have arrived in any order, which is why the text is built from the
    // instance of each kill and not from a loop index.
    r.set_messageid(kill.messageid());
    r.mutable_killrsp()->set_message("killed " + kill.killreq().instanceid());
    ASSERT_TRUE(bus_->SendRaw(r));
  }
  // The scheduler ends its calls as it stops.
  scheduler_->Stop();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    Reply created = creates[i].get();
    EXPECT_EQ(created.status, 200);
    // The call failed: code 3002, the transport's text and the request id.
    auto [code, message] = Decode<core_service::CreateResponse>(created.body);
    EXPECT_EQ(code, 3002);
    // Only the end is compared, because the text before it comes from the transport and is not
    // fixed by the test.
    EXPECT_TRUE(message.ends_with(", requestID: req-1")) << message;
    Reply invoked = invokes[i].get();
    EXPECT_EQ(invoked.status, 200);
    EXPECT_EQ(Decode<core_service::InvokeResponse>(invoked.body),
              std::make_pair(0, "held " + std::to_string(i)));
    Reply killed = kills[i].get();
    EXPECT_EQ(killed.status, 200);
    EXPECT_NE(killed.body.find("killed hold-" + std::to_string(i)), std::string::npos)
        << killed.body;
  }
}

TEST_F(PosixTest, FailureRowsOnBothServers) {
  // For protobuf replies `code` and `message` must match exactly. For a kill sent as JSON,
  // `message` only has to occur somewhere in the body and `code` is not compared.
  struct Case {
    std::string name;
    std::string_view path;
    std::string body;
    int status;
    int code;
    std::string message;
  };
  core_service::KillRequest protoKill;
  protoKill.set_instanceid("busy");
  protoKill.set_signal(1);
  // Similar failures differ in status. A create without metadata gives 400, while CPU 250, below
  // the minimum of 300, gives 200 with code 1001 in the body. That row names "t1/x/1", which has
  // no metadata either, yet the range refusal is the expected answer because the request brings
  // its own resources.
  const std::vector<Case> cases = {
      {"create not protobuf", kPosixCreatePath, "\xff\xff", 400, 1001, std::string(kDecodeError)},
      {"create empty", kPosixCreatePath, "", 400, 1001, "invalid length of function"},
      {"create two parts", kPosixCreatePath, Encode(Create("t1/fn")), 400, 1001,
       "invalid length of function"},
      {"create no metadata", kPosixCreatePath, Encode(Create("t1/other/1")), 400, 1001,
       "request req-1 failed to load meta data with function :other"},
      {"create from metadata", kPosixCreatePath, Encode(Create("t1/fn/1")), 200, 0, "created"},
      {"create out of range", kPosixCreatePath, Encode(Create("t1/x/1", {{"CPU", 250}})), 200, 1001,
       "Required CPU resource size 250 is invalid. Valid value range is [300,16000]. "},
      {"invoke not protobuf", kPosixInvokePath, "\xff\xff", 400, 1001, std::string(kDecodeError)},
      {"invoke refused", kPosixInvokePath, Encode(Invoke("ins-refuse")), 500, 7, "nope"},
      {"invoke failed result", kPosixInvokePath, Encode(Invoke("ins-fail")), 200, 1234, "boom"},
      {"invoke ok", kPosixInvokePath, Encode(Invoke("ins-1")), 200, 0, "ok"},
      {"kill not decodable", kPosixKillPath, "\xff\xff", 400, 1001, std::string(kDecodeError)},
      {"kill protobuf", kPosixKillPath, Encode(protoKill), 200, 9, "still busy"},
      {"kill empty body", kPosixKillPath, "", 200, 0, ""},
      {"kill wrong reply", kPosixKillPath, R"({"instanceID":"odd"})", 500, 3003,
       "kill get wrong response type *api.StreamingMessage_InvokeRsp, instance:odd"},
  };
  for (const auto& c : cases) {
    // Kill rows use PUT on HTTP/2, which also checks that this router accepts methods other than
    // POST.
    auto [one, two] = Both(c.path, c.body, c.name.find("kill") == 0 ? "PUT" : "POST");
    for (const Reply* r : {&one, &two}) {
      SCOPED_TRACE(c.name + (r == &one ? " HTTP/1.1" : " HTTP/2"));
      EXPECT_EQ(r->status, c.status);
      // The kill route answers in the form of the request, so a body starting with '{' gets a JSON
      // reply that must not be parsed as protobuf. The undecodable and the empty body are answered
      // in protobuf and take the exact comparison below.
      const bool json = c.path == kPosixKillPath && c.body.size() > 0 && c.body[0] == '{';
      if (json) {
        EXPECT_NE(r->body.find(c.message), std::string::npos) << r->body;
        continue;
      }
      std::pair<int, std::string> got;
      if (c.path == kPosixCreatePath) got = Decode<core_service::CreateResponse>(r->body);
      if (c.path == kPosixInvokePath) got = Decode<core_service::InvokeResponse>(r->body);
      if (c.path == kPosixKillPath) got = Decode<core_service::KillResponse>(r->body);
      EXPECT_EQ(got, std::make_pair(c.code, c.message));
    }
  }
  // Creations from metadata carry its CPU and memory and name the frontend as caller.
  auto reqs = scheduler_->Requests();
  // Only the "create from metadata" row gets as far as the scheduler, once for each server. The
  // other create rows, the one out of range included, are answered before any call is sent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].createreq().schedulingops().resources().at("CPU"), 500);
  EXPECT_EQ(reqs[0].createreq().schedulingops().resources().at("Memory"), 256);
  EXPECT_EQ(scheduler_->Callers()[0], "FrontendCallFlag/10.1.2.3/8889");
}

TEST_F(PosixTest, KillForms) {
  struct Case {
    std::string body;
    std::string wantBody;  // empty: a protobuf reply
    std::string instance;
  };
  // The first row shows that key case does not matter ("InstanceId", "SIGNAL") and that the
  // payload is Base64: "aGk=" arrives as "hi". A JSON null counts as a kill with empty fields and
  // is still sent to the bus. On success code and message are left out, which gives "{}".
  const std::vector<Case> cases = {
      {R"({"InstanceId":"i-1","SIGNAL":3,"payload":"aGk="})", "{}", "i-1"},
      {R"({"instanceID":"busy","signal":1})", R"({"code":9,"message":"still busy"})", "busy"},
      {"null", "{}", ""},
  };
  for (const auto& c : cases) {
    // Kills accumulate over the rows, so each row checks for exactly one more than before and then
    // looks at the last one.
    const std::size_t before = bus_->Kills().size();
    auto r = test::support::http::Fetch(http1_->Port(), "POST", kPosixKillPath, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.body;
    EXPECT_EQ(r->body, c.wantBody) << c.body;
    auto kills = bus_->Kills();
    ASSERT_EQ(kills.size(), before + 1);
    EXPECT_EQ(kills.back().killreq().instanceid(), c.instance);
  }
  EXPECT_EQ(bus_->Kills()[0].killreq().payload(), "hi");
  EXPECT_EQ(bus_->Kills()[0].killreq().signal(), 3);
}

TEST_F(PosixTest, NoBusAndInvokeLimit) {
  // No bus ever connects to this server, so a call that passes all checks ends in "no bus
  // connected yet". The checks below use that failure as the sign that a call got through.
  grpc::FrontendServer idle(grpc::StreamOptions{1s});
  PosixHandler one(Deps(idle));
  PosixHttp2Handler two(Deps(idle));
  // Calls the blocking handlers directly, without router or server, so that the peer address can
  // be chosen freely. The default peer is loopback and passes the loopbackOnly rule.
  auto call = [](PosixHandler& h,
                 void (PosixHandler::*fn)(httpserver::Request&, httpserver::Response&),
                 const std::string& body, std::string_view peer = "127.0.0.1:4000") {
    httpserver::Request req;
    req.method = "POST";
    req.body = body;
    req.remoteAddress = peer;
    httpserver::Response rsp;
    (h.*fn)(req, rsp);
    return rsp;
  };
  auto inv = call(one, &PosixHandler::PosixInvoke, Encode(Invoke("x")));
  EXPECT_EQ(inv.status, 500);
  EXPECT_EQ(
      Decode<core_service::InvokeResponse>(inv.body),
      std::make_pair(3003, std::string("failed to invoke request(inv-x): no bus connected yet")));
  auto kill = call(one, &PosixHandler::PosixKill, R"({"instanceID":"x"})");
  EXPECT_EQ(kill.status, 500);
  EXPECT_EQ(kill.body, R"({"code":3002,"message":"no bus connected yet"})");

  // With the limit on, HTTP/1.1 refuses (protobuf, also on the kill route); HTTP/2 does not.
  limitOn_ = true;
  for (auto fn :
       {&PosixHandler::PosixCreate, &PosixHandler::PosixInvoke, &PosixHandler::PosixKill}) {
    // The JSON body is no valid create or invoke request, yet the expected answer is 403 and not
    // the 400 of a decode error: the limit is applied before the body is looked at.
    auto r = call(one, fn, R"({"instanceID":"x"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Decode<core_service::KillResponse>(r.body),
              std::make_pair(1005, std::string("failed to get any tokens from token bucket for the "
                                               "request")));
  }
  // The limit is on for this handler too; the 500 is the missing bus, so the call was not refused.
  EXPECT_EQ(call(two, &PosixHandler::PosixKill, R"({"instanceID":"x"})").status, 500);

  // Without mutual TLS the HTTP/1.1 routes answer loopback peers only; HTTP/2 has its own rule
  // (its listener binds loopback then).
  limitOn_ = false;
  auto far = call(one, &PosixHandler::PosixCreate, "", "10.0.0.5:4000");
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.Header("X-Inner-Code"), "200403");
  // The same empty body from the same remote peer gets as far as the check of the function here,
  // hence 400 where HTTP/1.1 gave 403.
  EXPECT_EQ(call(two, &PosixHandler::PosixCreate, "", "10.0.0.5:4000").status, 400);
}

TEST(LoopbackPeer, Table) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"127.0.0.1:80", true},  {"127.8.9.1:1", true},
      {"[::1]:80", true},      {"[::ffff:127.0.0.1]:5", true},
      {"10.0.0.1:80", false},  {"[::2]:80", false},
      {"[fe80::1]:80", false}, {"", false},
      {"localhost:80", false},
  };
  for (const auto& [peer, want] : table) EXPECT_EQ(IsLoopbackPeer(peer), want) << peer;
}

// ---- keep-alive ----

// A keep-alive request whose stream end the test decides; its answer arrives in `answered`.
struct LiveCall : httpserver::detail::RequestSource {
  std::stop_source stream;
  std::string body;
  httpserver::Request req;
  std::promise<httpserver::Response> answered;
  // Must be declared after `answered`, since members are initialized in declaration order and this
  // one takes its future from it. After answer.get() the future is no longer valid, so Answered
  // must not be called again.
  std::future<httpserver::Response> answer = answered.get_future();

  std::stop_token ClientGoneToken() override { return stream.get_token(); }
  // The request is sent from the constructor, and both `req` and the responder keep pointing at
  // this object. It must therefore stay at one address and outlive its answer, which is why the
  // tests hold it in a unique_ptr. A second answer would throw from set_value.
  LiveCall(PosixHttp2Handler& h, std::string b) : body(std::move(b)) {
    req.method = "POST";
    req.body = body;
    req.SetSource(this);
    h.KeepLive(req, httpserver::Responder(
                        [this](httpserver::Response&& r) { answered.set_value(std::move(r)); }));
  }
  bool Answered(std::chrono::milliseconds wait = 0ms) {
    return answer.wait_for(wait) == std::future_status::ready;
  }
  // Stop callbacks registered on the token run on the calling thread before request_stop returns.
  // Closing twice has no further effect.
  void Close() { stream.request_stop(); }
};

std::string Live(const std::string& job, int timeout) {
  // The job id is inserted without escaping, so it must not contain quotes or backslashes.
  // Live("job-a", 4) gives {"jobID":"job-a","timeout":4}.
  return R"({"jobID":")" + job + R"(","timeout":)" + std::to_string(timeout) + "}";
}

TEST_F(PosixTest, KeepAliveHandOverAndKill) {
  test::support::logging::LogCapture logs;
  // A reconnection within the grace period keeps the job's instances.
  auto first = std::make_unique<LiveCall>(*h2_, Live("job-a", 4));  // 200 ms
  auto second = std::make_unique<LiveCall>(*h2_, Live("job-a", 0));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(first->Answered());
  EXPECT_FALSE(second->Answered());  // waits while the first stays open
  first->Close();
  ASSERT_TRUE(first->Answered(2s));  // the waiting request took over at once
  EXPECT_EQ(first->answer.get().status, 200);
  EXPECT_EQ(logs.Count("client connect successfully, job id: job-a"), 1);
  EXPECT_FALSE(second->Answered());
  // The hand-over keeps the job's one entry and changes only the request that holds it.
  EXPECT_EQ(h2_->Jobs(), 1u);

  // "timeout" 0: the kill follows the end of the stream at once.
  second->Close();
  ASSERT_TRUE(second->Answered(2s));
  // The kill travels over the bus stream, so it may show up a little after the answer and has to
  // be waited for.
  ASSERT_TRUE(Eventually([&] { return bus_->Kills().size() == 1; }));
  EXPECT_EQ(bus_->Kills()[0].killreq().instanceid(), "job-a");
  EXPECT_EQ(bus_->Kills()[0].killreq().signal(), 2);
  EXPECT_EQ(h2_->Jobs(), 0u);

  // A request arriving in the grace period takes over; the grace period never kills.
  auto third = std::make_unique<LiveCall>(*h2_, Live("job-b", 2));  // 100 ms
  third->Close();
  std::this_thread::sleep_for(20ms);
  auto fourth = std::make_unique<LiveCall>(*h2_, Live("job-b", 1));
  ASSERT_TRUE(third->Answered(2s));
  // Sleeps well past the 100 ms grace period of `third`. A timer that survived the take-over would
  // have sent its kill by now, and the count would no longer be the 1 left from job-a.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bus_->Kills().size(), 1u);
  EXPECT_FALSE(fourth->Answered());
  fourth->Close();
  ASSERT_TRUE(fourth->Answered(2s));
  ASSERT_TRUE(Eventually([&] { return bus_->Kills().size() == 2; }));
  EXPECT_EQ(bus_->Kills()[1].killreq().instanceid(), "job-b");
}

TEST_F(PosixTest, KeepAliveWaiterWhoseClientLeft) {
  // The waiter's client leaves while it waits: it still takes the job over when the holder's
  // grace starts, and its own grace (timeout 0) ends in the kill at once.
  auto holder = std::make_unique<LiveCall>(*h2_, Live("", 20));
  auto waiter = std::make_unique<LiveCall>(*h2_, Live("", 0));
  waiter->Close();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter->Answered());
  holder->Close();
  ASSERT_TRUE(holder->Answered(2s));
  ASSERT_TRUE(waiter->Answered(2s));
  ASSERT_TRUE(Eventually([&] { return bus_->Kills().size() == 1; }));
  EXPECT_EQ(bus_->Kills()[0].killreq().instanceid(), "");  // an empty job id is a job too
  EXPECT_EQ(h2_->Jobs(), 0u);

  // After the kill a request registers the job afresh.
  auto again = std::make_unique<LiveCall>(*h2_, Live("", 0));
  // "timeout" 0 does not end the job early: the entry stays as long as the stream is open, and the
  // grace period counts only from its end.
  EXPECT_EQ(h2_->Jobs(), 1u);
  again->Close();
  ASSERT_TRUE(again->Answered(2s));
}

TEST_F(PosixTest, KeepAliveBadBodiesAndThreads) {
  core_service::KillRequest k;
  k.set_instanceid("x");
  // A protobuf kill is not the JSON this route expects, so it is refused at once and must leave no
  // job behind.
  auto r = H2(http2_->Port(), "POST", kPosixLivePath, Encode(k));
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(h2_->Jobs(), 0u);

  // Open keep-alive streams hold no thread of the process.
  auto threads = [] {
    // The count includes the entries "." and "..", so it is 2 too high, but equally so before and
    // after, and only the difference is used.
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (readdir(d) != nullptr) ++n;
      closedir(d);
    }
    return n;
  };
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(http2_->Port()) + std::string(kPosixLivePath);
  // libcurl keeps the pointers from c_str(), so the vector is filled completely before the first
  // one is taken and must outlive the transfers.
  std::vector<std::string> bodies;
  bodies.reserve(200);
  for (int i = 0; i < 200; ++i) bodies.push_back(Live("job-" + std::to_string(i), 0));
  // Warm up the executor and the server's threads first.
  (void)H2(http2_->Port(), "POST", kPosixKillPath, R"({"instanceID":"warm"})");
  const int before = threads();
  for (int i = 0; i < 200; ++i) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, bodies[i].c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    // Forces 200 separate connections; otherwise the requests could share one connection as HTTP/2
    // streams.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_multi_add_handle(multi, c);
    easies.push_back(c);
  }
  int running = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The multi handle makes progress only inside these calls, so this thread drives all transfers
  // itself until every job is registered or 10 s have passed.
  while (h2_->Jobs() < 200 && std::chrono::steady_clock::now() < until) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  EXPECT_EQ(h2_->Jobs(), 200u);
  // A thread for each stream would add about 200; the margin of 4 leaves room for small changes in
  // the pools.
  EXPECT_LE(threads(), before + 4);
  // An easy handle has to leave the multi handle before it is cleaned up, and the multi handle
  // goes last. This closes the connections and so ends the streams on the server.
  for (CURL* c : easies) {
    curl_multi_remove_handle(multi, c);
    curl_easy_cleanup(c);
  }
  curl_multi_cleanup(multi);
  // The streams' end kills every job.
  EXPECT_TRUE(Eventually([&] { return h2_->Jobs() == 0 && bus_->Kills().size() >= 200; }));
}

TEST_F(PosixTest, KeepAliveStress) {
  // Requests of a few jobs open and close from several threads at once; every one is
  // answered in the end and no job is left behind.
  std::mutex mu;
  // Owns every call until the end of the test, so the raw pointers in `mine` stay valid: growth of
  // the vector moves the unique_ptrs but not the calls they own.
  std::vector<std::unique_ptr<LiveCall>> calls;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<LiveCall*> mine;
      for (int i = 0; i < 60; ++i) {
        // Gives 4 * 60 = 240 requests over three jobs, with grace periods alternating between 0
        // and 50 ms, so kills, take-overs and new registrations of the same job overlap.
        auto call = std::make_unique<LiveCall>(*h2_, Live("job-" + std::to_string(i % 3), i % 2));
        mine.push_back(call.get());
        {
          std::lock_guard lock(mu);
          calls.push_back(std::move(call));
        }
        // Each thread pauses at different steps, thread 1 at i = 1, 5, 9 and so on, which varies
        // how the threads interleave.
        if (i % 4 == t % 4) std::this_thread::sleep_for(1ms);
        // Closes the oldest call as soon as three are open, so each thread keeps up to two streams
        // open between steps and requests of different jobs overlap.
        if (mine.size() > 2) {
          mine.front()->Close();
          mine.erase(mine.begin());
        }
      }
      // The last calls must be closed too, because a request whose stream stays open may hold its
      // job and would never be answered.
      for (auto* c : mine) c->Close();
    });
  }
  for (auto& t : threads) t.join();
  for (auto& c : calls) EXPECT_TRUE(c->Answered(5s));
  EXPECT_TRUE(Eventually([&] { return h2_->Jobs() == 0; }));
}

}  // namespace posix_test
}  // namespace taskweave::frontend_invoke::frontend
