// The worker registry: filing, listings, and routing requests to loopback worker peers.
#include "pkg/frontend-invoke/functionlb/workers.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/functionlb/nodes.h"
#include "pkg/frontend-invoke/future/future.h"

namespace taskweave::frontend_invoke::functionlb {
namespace {

namespace httpserver = common::httpserver;
using namespace std::chrono_literals;

constexpr std::string_view kURN = "zd:cn:biz:tenant1:function:hello:latest";
constexpr std::string_view kProxyURN = "zd:cn:biz:0:function:function-task:$latest";
constexpr std::string_view kZone = "az1";
// Function workers are found by URN, CPU and memory.
const Resource kRes{"500", "256"};

// A loopback worker: every POST /invoke is recorded and answered from a script (the last
// answer repeats).
struct Answer {
  // Zero sends no X-Inner-Code header at all, so a default Answer is a plain reply with body "ok".
  int innerCode = 0;
  std::string body = "ok";
  std::string duration;
};

class Peer {
 public:
  struct Seen {
    std::string target, backPressure, source, body, trace;
  };

  // The script needs at least one answer, because the handler reads its front on every request.
  explicit Peer(std::string ip, std::deque<Answer> script = {Answer{}})
      : script_(std::move(script)) {
    auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kPlain);
    router->Handle("POST", "/invoke", [this](httpserver::Request& req, httpserver::Response& rsp) {
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(req.target),
                       std::string(req.Header("X-Backpressure").value_or("")),
                       std::string(req.Header("X-Event-Source-Id").value_or("")),
                       std::string(req.body), std::string(req.Header("X-Trace-Id").value_or(""))});
      Answer a = script_.front();
      // The last answer is never popped: a script of A and B replies A, B, B and so on.
      if (script_.size() > 1) script_.pop_front();
      if (a.innerCode != 0) rsp.SetHeader("X-Inner-Code", std::to_string(a.innerCode));
      if (!a.duration.empty()) rsp.SetHeader("X-Executed-Duration", a.duration);
      rsp.body = a.body;
    });
    httpserver::ServerOptions o;
    o.address = ip;
    auto s = httpserver::Server::Create(o, router);
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    EXPECT_TRUE(server_->Start());
    // Built only after Start, from the port the running server reports, so a peer needs no fixed
    // port of its own.
    key_ = ip + ":" + std::to_string(server_->Port());
  }
  // Stops the server while the members still exist, because its handler reaches mu_, script_ and
  // seen_ through this.
  ~Peer() { server_->Stop(1s); }
  // "ip:port@id"
  std::string Key(std::string_view id) const { return key_ + "@" + std::string(id); }
  std::vector<Seen> Requests() {
    // The handler appends to seen_ while it serves, so the list is copied out under the same lock.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Seen> seen_;
  std::unique_ptr<httpserver::Server> server_;
  std::string key_;
};

// Pauses of 1 ms keep the retry cases quick. The callback keeps the raw pointer, so a vector
// passed in must outlive the Workers; with null the reports are dropped.
Workers::Options TestOptions(std::vector<std::pair<std::string, bool>>* reports = nullptr) {
  Workers::Options o;
  o.retryPause = 1ms;
  o.pickPause = 1ms;
  o.zone = std::string(kZone);
  o.report = [reports](std::string urn, bool failed) {
    if (reports) reports->emplace_back(std::move(urn), failed);
  };
  return o;
}

// The fixed third field comes back as "GrpcPort" in WorkerJSON and as the second half of
// GetProxyHost.
BasicInstance Ins(std::string key, std::string node = "") {
  return BasicInstance{std::move(key), std::move(node), "31000"};
}

using Fields = std::vector<httpserver::HeaderField>;

// A request to route: headers and body as the frontend got them.
struct Call {
  httpserver::Request req;
  httpserver::Response rsp;
  std::vector<httpserver::HeaderField> headers;
  std::shared_ptr<future::RequestStatus> status = std::make_shared<future::RequestStatus>();

  explicit Call(Fields h = {}) : headers(std::move(h)) {
    headers.push_back({"X-Trace-Id", "trace-1"});
    headers.push_back({"Content-Length", "5"});
    req.method = "POST";
    req.body = "hello";
    // Assigned after both pushes, so the request carries the trace id and length as well as the
    // caller's headers. The length 5 matches the body "hello".
    req.headers = headers;
  }
  // A refusal to route comes back as the Result's error, while an instance's reply lands in rsp.
  // By default the lookup uses kRes, so a function's own worker is found only if it was filed with
  // the same CPU and memory.
  Result<Cost> Do(Workers& w, std::string_view urn = kURN, const Resource& res = kRes) {
    RequestContext ctx{req, rsp, status, "trace-1"};
    return w.DoRequest(ctx, urn, res);
  }
};

TEST(Workers, FilingAndListing) {
  struct KeyCase {
    std::string urn;
    Resource res;
    std::string wantKey;
    std::string_view wantType;
  } keys[] = {
      {std::string(kURN), {}, std::string(kURN), kNormalIns},
      {std::string(kURN), {"500", "256"}, std::string(kURN) + ":500-256", kNormalIns},
      {std::string(kURN), {"500", ""}, std::string(kURN), kNormalIns},
      {std::string(kProxyURN), {}, "function-task:$latest", kProxyIns},
  };
  // The resource suffix needs both values: "500" and "256" append ":500-256", while "500" with no
  // memory leaves the plain URN. The proxy's URN is cut to its last two parts, function-task and
  // $latest.
  for (const KeyCase& c : keys) {
    auto k = WorkerKey(c.urn, c.res);
    ASSERT_TRUE(k) << c.urn;
    EXPECT_EQ(k->first, c.wantKey);
    EXPECT_EQ(k->second, c.wantType);
  }
  // This URN has no version after the function name, which is enough to refuse it.
  EXPECT_EQ(WorkerKey("zd:cn:biz:t:function:hello", {}).error().Text(), kIncorrectServiceName);

  Workers w(TestOptions());
  EXPECT_EQ(w.String(), "");
  struct Bad {
    std::string zone, urn;
    BasicInstance ins;
    std::string want;
  } bad[] = {
      {"", std::string(kURN), Ins("127.0.0.1:1@a"), std::string(kEmptyInstanceName)},
      {std::string(kZone), std::string(kURN), Ins(""), std::string(kEmptyInstanceName)},
      {std::string(kZone), "zd:cn", Ins("127.0.0.1:1@a"), std::string(kIncorrectServiceName)},
      {std::string(kZone), std::string(kURN), Ins("127.0.0.1@a"), "wrong ip port : 127.0.0.1"},
      {std::string(kZone), std::string(kURN), BasicInstance{"127.0.0.1:1@a", "", ""},
       "failed to connect a new worker instance"},
  };
  // Each row breaks one input. An empty zone and an empty instance key share one error text, and
  // the bad address is quoted without its "@a" part.
  for (const Bad& c : bad) {
    Status st = w.AddWorkerInstance(c.zone, c.urn, c.ins, {});
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // A refused instance must leave no empty worker behind in the registry.
  EXPECT_EQ(w.String(), "");

  ASSERT_TRUE(w.AddWorkerInstance(kZone, kURN, Ins("127.0.0.1:1@a"), {}));
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kURN, Ins("127.0.0.1:2@b"), {}));
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kURN, Ins("127.0.0.1:2@b"), {}));  // again: no change
  // Ids are joined by "|", and the repeated add of b does not list it twice.
  EXPECT_EQ(w.String(), std::string(kURN) + ":a|b");
  // This zone differs from the one in the options, so the instance is kept apart from a and b. The
  // second add checks that this list drops duplicates too.
  ASSERT_TRUE(w.AddWorkerInstance("az2", kURN, Ins("10.9.9.9:1@z"), {}));
  ASSERT_TRUE(w.AddWorkerInstance("az2", kURN, Ins("10.9.9.9:1@z"), {}));
  auto json = w.WorkerJSON(kURN);
  ASSERT_TRUE(json);
  // The az2 instance appears only under WorkerNonNative, with its zone, and just once. The native
  // ones appear by id under WorkerInstances.
  EXPECT_EQ(*json,
            R"({"WorkerInstancesConn":{},"WorkerNonNative":[{"Instances":[{"Host":"10.9.9.9",)"
            R"("Port":"1","GrpcPort":"31000","InstanceID":"z","Node":""}],"Priority":0,)"
            R"("AvailableZone":"az2"}],"WorkerInstances":{"a":[],"b":[]}})");
  EXPECT_FALSE(w.WorkerJSON("zd:cn:biz:tenant1:function:other:latest"));

  // Removing every instance: the worker that had a non-native one stays filed.
  ASSERT_TRUE(w.DeleteWorkerInstance(kZone, kURN, "127.0.0.1:1@a", "", {}));
  ASSERT_TRUE(w.DeleteWorkerInstance(kZone, kURN, "127.0.0.1:2@b", "", {}));
  ASSERT_TRUE(w.DeleteWorkerInstance("az2", kURN, "10.9.9.9:1@z", "", {}));
  // The trailing colon with nothing after it is a worker still filed without any native instance.
  EXPECT_EQ(w.String(), std::string(kURN) + ":");
  // A native-only worker goes with its last instance; unknown ones are no error.
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kProxyURN, Ins("127.0.0.1:3@p"), {}));
  ASSERT_TRUE(w.DeleteWorkerInstance(kZone, kProxyURN, "127.0.0.1:3@p", "", {}));
  // The proxy is looked up by its short key here, not by the URN it was added with.
  EXPECT_FALSE(w.WorkerJSON(kProxyWorkerKey));
  EXPECT_TRUE(w.DeleteWorkerInstance(kZone, "zd:cn:biz:t:function:x:1", "127.0.0.1:3@p", "", {}));
  // An empty zone gives the service name error on delete, but the instance name error on add.
  EXPECT_EQ(w.DeleteWorkerInstance("", kURN, "127.0.0.1:3@p", "", {}).error().Text(),
            kEmptyServiceName);
}

// The bus proxy's host follows its instances; an id that moved to another IP is picked there.
TEST(Workers, ProxyHostAndMovedInstance) {
  Workers w(TestOptions());
  EXPECT_EQ(w.GetProxyHost().error().Text(), kNoWorkerOrProxy);
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kProxyURN, Ins("127.0.0.1:3@p"), {}));
  auto host = w.GetProxyHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->first, "127.0.0.1");
  EXPECT_EQ(host->second, "31000");
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kProxyURN, Ins("127.0.0.2:3@p"), {}));
  EXPECT_EQ(w.GetProxyHost()->first, "127.0.0.2");
}

TEST(Workers, RoutingErrors) {
  Workers w(TestOptions());
  Call none;
  // The empty name is reported even though no proxy is filed yet, so that check comes before the
  // proxy lookup.
  EXPECT_EQ(none.Do(w, "").error().Text(), kEmptyServiceName);
  EXPECT_EQ(none.Do(w).error().Text(), kNoWorkerOrProxy);  // no proxy filed
  Peer proxy("127.0.0.1");
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kProxyURN, Ins(proxy.Key("p")), {}));
  // With a proxy filed, a URN without a version still ends in kNoWorkerOrProxy, not in the
  // kIncorrectServiceName that WorkerKey gives for such a name.
  EXPECT_EQ(none.Do(w, "zd:cn:biz:t:function:hello").error().Text(), kNoWorkerOrProxy);
  Call badLabel(Fields{{"X-Node-Label", "{not json"}});
  EXPECT_FALSE(badLabel.Do(w));
  // Covers both calls made since the proxy was filed: the bad URN and the unreadable label are
  // refused before anything is sent.
  EXPECT_TRUE(proxy.Requests().empty());
}

// The inner code of the instance's reply decides what happens next.
TEST(Workers, InnerCodeTable) {
  struct Case {
    std::string name;
    int code;
    std::size_t wantSends;
  } cases[] = {
      {"plain success", 0, 1},
      {"small code: done", 4021, 1},
      {"hash move: done", 110600, 1},
      {"worker io timeout: done", 4014, 1},
      {"runtime manager gone: done", 161906, 1},
      {"other system code: three tries", 150444, 3},
      {"back pressure on the proxy: its reply stands", 211429, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the Workers whose callback writes to it, so it is destroyed after them.
    std::vector<std::pair<std::string, bool>> reports;
    Workers w(TestOptions(&reports));
    Peer proxy("127.0.0.1", {{c.code, "reply " + std::to_string(c.code), ""}});
    // Only the proxy is filed, so each request for kURN has to go through it.
    ASSERT_TRUE(w.AddWorkerInstance(kZone, kProxyURN, Ins(proxy.Key("p")), {}));
    Call call;
    auto cost = call.Do(w);
    // A non-zero inner code is still a routed reply: Do returns a cost and the code's body reaches
    // the caller.
    ASSERT_TRUE(cost) << cost.error().Text();
    EXPECT_EQ(proxy.Requests().size(), c.wantSends);
    EXPECT_EQ(call.rsp.body, "reply " + std::to_string(c.code));
    // One report per call, not per send: 150444 is sent three times and still reported once, under
    // the function's URN rather than the proxy's.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(std::string(kURN), false));
  }
}

// What travels to the instance, and the cost taken from its reply.
TEST(Workers, ForwardedRequestAndCost) {
  Workers w(TestOptions());
  Peer proxy("127.0.0.1", {{0, "fn says hi", "15ms"}});
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kProxyURN, Ins(proxy.Key("p")), {}));
  Call call(Fields{{"X-Future-ID", "fut-1"}});
  auto cost = call.Do(w);
  ASSERT_TRUE(cost);
  // The header "15ms" is read as 15, and it is then removed from the reply that goes back to the
  // caller.
  EXPECT_EQ(cost->InvokeCost.InvokeCost(), 15);
  EXPECT_EQ(cost->ActiveCost.GetPod, -1);
  EXPECT_GE(cost->InvokeCost.record->CostValue(), 0);
  EXPECT_FALSE(call.rsp.Header("X-Executed-Duration"));
  EXPECT_EQ(call.rsp.body, "fn says hi");
  EXPECT_EQ(call.status->Dest(), proxy.Key("p").substr(0, proxy.Key("p").find('@')));
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/invoke");
  EXPECT_EQ(seen[0].backPressure, "false");  // always for the proxy
  // The call sets neither this header nor X-Backpressure, so both values were added on the way to
  // the instance.
  EXPECT_EQ(seen[0].source, "frontendinvoke");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[0].trace, "trace-1");

  // No duration: the placeholder cost.
  Peer plain("127.0.0.1");
  Workers w2(TestOptions());
  ASSERT_TRUE(w2.AddWorkerInstance(kZone, kProxyURN, Ins(plain.Key("p")), {}));
  Call again;
  EXPECT_EQ(again.Do(w2)->InvokeCost.Invoke, -2);
}

// A cancelled request is answered 4030 and never sent.
TEST(Workers, CanceledIsNotSent) {
  Workers w(TestOptions());
  Peer proxy("127.0.0.1");
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kProxyURN, Ins(proxy.Key("p")), {}));
  Call call;
  call.status->Cancel();
  // Cancellation is not an error of Do: the call succeeds, and the 500 reply with its inner code
  // is written into rsp.
  ASSERT_TRUE(call.Do(w));
  EXPECT_EQ(call.rsp.status, 500);
  EXPECT_EQ(call.rsp.Header("X-Inner-Code").value_or(""), "4030");
  EXPECT_EQ(call.rsp.body, R"({"code":4030,"message":"function invocation canceled"})");
  EXPECT_TRUE(proxy.Requests().empty());
}

// The function's own worker is used when it can; state keys, labels and failures go to the
// proxy.
TEST(Workers, FunctionWorkerProxyFallbackAndLabels) {
  // This configuration is shared beyond the test, so the Retry value set further down is reset
  // again before the last call.
  auto& cfg = constant::MutableConfig();
  Peer proxy("127.0.0.1", {{0, "from proxy", ""}});
  Peer fn("127.0.0.1", {{0, "from function", ""}});
  Workers w(TestOptions());
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kProxyURN, Ins(proxy.Key("p")), {}));
  // Filed with kRes, the resource that Do asks for, and placed on node-a, which gets the "ssd"
  // label below.
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kURN, Ins(fn.Key("f"), "node-a"), kRes));
  GetNodes().AddNode(Node{"127.0.0.1", 0, 0, 0, {{"disk", "ssd"}}},
                     "/zd/node/business/vqk/tenant/0/node/ns/node-a");
  GetNodes().AddNode(Node{"127.0.0.2", 0, 0, 0, {{"disk", "hdd"}}},
                     "/zd/node/business/vqk/tenant/0/node/ns/node-b");

  struct Case {
    std::string name;
    std::vector<httpserver::HeaderField> headers;
    std::string want;
  } cases[] = {
      {"own worker", {}, "from function"},
      {"state key: proxy", {{"X-State-Key", "k1"}}, "from proxy"},
      {"label on its node", {{"X-Node-Label", R"([{"disk":"ssd"}])"}}, "from function"},
      {"label elsewhere: proxy", {{"X-Node-Label", R"([{"disk":"hdd"}])"}}, "from proxy"},
  };
  // The "hdd" label belongs to node-b, where no instance is filed, yet the proxy still answers.
  // Only a label that no node has at all, "tape" below, is an error.
  for (const Case& c : cases) {
    Call call(c.headers);
    auto r = call.Do(w);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(call.rsp.body, c.want) << c.name;
  }
  // A label no node carries: the proxy's pick finds no labelled node.
  Call nowhere(Fields{{"X-Node-Label", R"([{"disk":"tape"}])"}});
  EXPECT_EQ(nowhere.Do(w).error().Text(), kNodeLabelUnavailable);

  // The function's instance is gone (closed port): with instance exception retry the failure
  // sends the request through the proxy; without it the 200500 reply stands after three tries.
  Workers dead(TestOptions());
  ASSERT_TRUE(dead.AddWorkerInstance(kZone, kProxyURN, Ins(proxy.Key("p")), {}));
  ASSERT_TRUE(dead.AddWorkerInstance(kZone, kURN, Ins("127.0.0.1:1@gone"), kRes));
  // With the retry on, the caller sees only the proxy's reply and nothing of the failed
  // connection.
  cfg.Retry = constant::RetryConfig{true};
  Call retried;
  ASSERT_TRUE(retried.Do(dead));
  EXPECT_EQ(retried.rsp.body, "from proxy");
  cfg.Retry.reset();
  Call plain;
  // Do succeeds here too: the connection failure is turned into a 500 reply in rsp instead of an
  // error.
  ASSERT_TRUE(plain.Do(dead));
  EXPECT_EQ(plain.rsp.status, 500);
  EXPECT_EQ(plain.rsp.Header("X-Inner-Code").value_or(""), "200500");
}

// 211429 moves the request node by node; back at its start node "X-Backpressure" is "false"
// and that node's reply stands.
TEST(Workers, BackPressureVisitsEachNodeOnce) {
  Peer a("127.0.0.1", {{211429, "a busy", ""}});
  Peer b("127.0.0.2", {{211429, "b busy", ""}});
  Peer proxy("127.0.0.1");
  Workers w(TestOptions());
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kProxyURN, Ins(proxy.Key("p")), {}));
  // The two instances have no node name and differ in IP and id. Both are always busy, so the
  // request cannot settle early.
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kURN, Ins(a.Key("a")), kRes));
  ASSERT_TRUE(w.AddWorkerInstance(kZone, kURN, Ins(b.Key("b")), kRes));
  Call call;
  ASSERT_TRUE(call.Do(w));
  auto seenA = a.Requests();
  auto seenB = b.Requests();
  // Three sends for two peers: if a is picked first, the order is a with "true", b with "true",
  // then a again with "false", and a's reply is returned.
  ASSERT_EQ(seenA.size() + seenB.size(), 3u);
  // Either peer may be picked first, so the start is recognised by its two requests. A split of 3
  // and 0 fails the size checks that follow.
  auto& first = seenA.size() == 2 ? seenA : seenB;
  auto& second = seenA.size() == 2 ? seenB : seenA;
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].backPressure, "true");
  EXPECT_EQ(second[0].backPressure, "true");
  EXPECT_EQ(first[1].backPressure, "false");
  EXPECT_EQ(call.rsp.body, &first == &seenA ? "a busy" : "b busy");
  // Even with both instances busy, the proxy is not used as a way out.
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
}  // namespace taskweave::frontend_invoke::functionlb
