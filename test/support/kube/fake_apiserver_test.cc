/*
 * The tests run a FakeApiServer in the same process and talk to it over its real port with the
 * k8sclient library, then compare what the client sees with the server's own state read through
 * List, Get and Requests. Effects that belong to the request itself are checked right after the
 * call returns, while those that depend on a timer or on another thread are polled through
 * Eventually. Each test starts its own server, so objects, faults, logs and version numbers do not
 * carry over from one test to the next.
 */
#include "test/support/kube/fake_apiserver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/k8sclient/client.h"

namespace taskweave::test::support::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace k8s = common::k8sclient;

// Polls every 5 ms and asks once more after the deadline, so a thread that was descheduled past
// the limit still gets a last look. The predicate can run many times, and any side effect it has
// is repeated.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Sets no bearer token, so it suits only servers started without FakeOptions::token.
std::shared_ptr<k8s::Client> ClientFor(const FakeApiServer& fake) {
  k8s::RestConfig config;
  config.Host = fake.URL();
  config.QPS = 0;
  return *k8s::Client::New(config);
}

// The namespace is left to the Create call. The name "web" and the template label app=web are what
// the tests later look for on the pods.
json Deployment(int replicas) {
  return {{"metadata", {{"name", "web"}}},
          {"spec",
           {{"replicas", replicas},
            {"template",
             {{"metadata", {{"labels", {{"app", "web"}}}}},
              {"spec", {{"containers", json::array({{{"name", "c"}, {"image", "x"}}})}}}}}}}};
}

// Goes by the phase alone, not by the Ready condition, and a pod without a phase does not count.
// The status key itself must exist, since operator[] on a const json may not be used with a
// missing key.
int ReadyPods(const FakeApiServer& fake) {
  int n = 0;
  for (const auto& p : fake.List("pods", "ns")) {
    if (p["status"].value("phase", "") == "Running") ++n;
  }
  return n;
}

TEST(FakeApiServer, DeploymentKeepsItsReplicasAndKubeletRunsThem) {
  FakeOptions o;
  o.kubeletDelay = 1s;  // long enough to see Pending first, even on a slow machine
  auto fake = *FakeApiServer::Start(o);
  fake->AddNode("n1", "10.0.0.1");
  fake->AddNode("n2", "10.0.0.2", /*ready=*/false);
  auto client = ClientFor(*fake);
  auto d = client->Create(k8s::kDeployments, "ns", Deployment(3));
  ASSERT_TRUE(d) << d.error().Text();
  // Read without waiting: the simulator must have made the pods by the time Create returns, and
  // the 1 s delay keeps them Pending while the loop below looks at them.
  auto pods = fake->List("pods", "ns");
  ASSERT_EQ(pods.size(), 3u);
  for (const auto& p : pods) {
    EXPECT_TRUE(k8s::Name(p).starts_with("web-"));
    EXPECT_EQ(p["metadata"]["labels"]["app"], "web");
    // Ownership is tied to the uid the server gave the Deployment, not to its name.
    EXPECT_EQ(p["metadata"]["ownerReferences"][0]["uid"], k8s::UID(*d));
    EXPECT_EQ(p["spec"]["nodeName"], "n1");  // the only Ready node
    EXPECT_EQ(p["status"]["hostIP"], "10.0.0.1");
    EXPECT_EQ(p["status"]["phase"], "Pending");
  }
  ASSERT_TRUE(Eventually([&] { return ReadyPods(*fake) == 3; }));
  for (const auto& p : fake->List("pods", "ns")) {
    EXPECT_TRUE(p["status"]["podIP"].get<std::string>().starts_with("127.0."));
    EXPECT_EQ(p["status"]["containerStatuses"][0]["ready"], true);
  }
  // The Deployment's own status is a separate object from the pods, so it gets its own wait.
  ASSERT_TRUE(Eventually([&] {
    return (*fake->Get("deployments", "ns", "web"))["status"].value("readyReplicas", 0) == 3;
  }));

  // Scale down, a deleted pod is replaced, and a deleted Deployment takes its pods along.
  ASSERT_TRUE(client->Patch(k8s::kDeployments, "ns", "web", k8s::PatchType::kMerge,
                            R"({"spec":{"replicas":2}})"));
  // Going from 3 to 2 replicas must be finished when Patch returns, as nothing polls here.
  EXPECT_EQ(fake->List("pods", "ns").size(), 2u);
  std::string victim = k8s::Name(fake->List("pods", "ns")[0]);
  ASSERT_TRUE(client->Delete(k8s::kPods, "ns", victim));
  // The count is back at 2 at once, and the loop makes sure that the second pod is a new one and
  // not the victim still listed.
  auto after = fake->List("pods", "ns");
  ASSERT_EQ(after.size(), 2u);
  for (const auto& p : after) EXPECT_NE(k8s::Name(p), victim);
  ASSERT_TRUE(client->Delete(k8s::kDeployments, "ns", "web", {"Foreground", ""}));
  EXPECT_TRUE(fake->List("pods", "ns").empty());
}

TEST(FakeApiServer, KubeletThatNeverStartsPodsAndHooks) {
  FakeOptions o;
  // An empty delay means that pods stay Pending for ever, unlike a delay of 0, which runs them at
  // once.
  o.kubeletDelay.reset();
  auto fake = *FakeApiServer::Start(o);
  auto client = ClientFor(*fake);
  ASSERT_TRUE(client->Create(k8s::kDeployments, "ns", Deployment(1)));
  // That something does not happen cannot be polled for, so the test gives the kubelet a fixed
  // time in which it could have acted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ReadyPods(*fake), 0);
  std::string name = k8s::Name(fake->List("pods", "ns")[0]);
  // No node was added in this test, so the pod lands on the server's stand-by name.
  EXPECT_EQ((*fake->Get("pods", "ns", name))["spec"]["nodeName"], "fake-node");

  // A test moves the pod itself; the Deployment's status follows.
  ASSERT_TRUE(fake->Modify("pods", "ns", name, [](json& p) {
    p["status"]["phase"] = "Running";
    p["status"]["conditions"] = json::array({{{"type", "Ready"}, {"status", "True"}}});
  }));
  // No wait here either: Modify has to bring the Deployment's status up to date before it returns.
  EXPECT_EQ((*fake->Get("deployments", "ns", "web"))["status"]["readyReplicas"], 1);
  EXPECT_FALSE(fake->Modify("pods", "ns", "nobody", [](json&) {}));
}

TEST(FakeApiServer, FaultsTokensAndTheRequestLog) {
  FakeOptions o;
  o.token = "t0k";
  auto fake = *FakeApiServer::Start(o);
  k8s::RestConfig config;
  config.Host = fake->URL();
  config.QPS = 0;
  // Built before the token is put into config, so its requests carry none and meet the 401.
  auto anonymous = *k8s::Client::New(config);
  auto denied = anonymous->List(k8s::kPods, "");
  ASSERT_FALSE(denied);
  EXPECT_EQ(k8s::HTTPStatus(denied.error()), 401);
  config.BearerToken = "t0k";
  // Bounds the hanging case below, which would otherwise keep the client waiting for an answer
  // that is held back.
  config.Timeout = 300ms;
  auto client = *k8s::Client::New(config);

  // One row of the table: the fault is injected, call must fail fault.count times with status, and
  // the next call must succeed.
  struct Case {
    Fault fault;
    std::function<Status()> call;
    int status;  // 0: transport failure (a hang meets the time-out)
  };
  auto list = [&] {
    auto r = client->List(k8s::kPods, "ns");
    return r ? Ok() : Status(Fail(r.error()));
  };
  auto create = [&] {
    auto r = client->Create(k8s::kConfigMaps, "ns", {{"metadata", {{"generateName", "c-"}}}});
    return r ? Ok() : Status(Fail(r.error()));
  };
  // The second and third rows leave the resource or the verb empty, and both are met by the same
  // create of a ConfigMap, which shows that an empty field matches everything.
  const Case cases[] = {
      {{"list", "pods", 2, 503, false}, list, 503},
      {{"create", "", 1, 429, false}, create, 429},
      {{"", "configmaps", 1, 500, false}, create, 500},
      {{"list", "pods", 1, 0, true}, list, 0},
  };
  for (const auto& c : cases) {
    fake->InjectFault(c.fault);
    for (int i = 0; i < c.fault.count; ++i) {
      auto st = c.call();
      ASSERT_FALSE(st);
      EXPECT_EQ(k8s::HTTPStatus(st.error()), c.status) << st.error().Text();
    }
    EXPECT_TRUE(c.call());  // the fault is used up
  }
  // The client has already timed out, but the server still holds that request until it is
  // released.
  fake->ReleaseHung();
  // A fault on another verb or kind does not fire.
  fake->InjectFault({"delete", "pods", 1, 500, false});
  EXPECT_TRUE(list());
  fake->ClearFaults();

  auto log = fake->Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().verb, "list");
  EXPECT_EQ(log.back().path, "/api/v1/namespaces/ns/pods");
  // The two create rows make two calls each, one refused and one successful, so 2 x 2 = 4 is the
  // least the log can hold. Requests answered by a fault are therefore logged as well.
  EXPECT_GE(fake->CountRequests("create", "configmaps"), 4);
  for (const auto& r : log) EXPECT_EQ(r.body.find("t0k"), std::string::npos);
}

TEST(FakeApiServer, UnknownPathsAndStartStopStress) {
  auto fake = *FakeApiServer::Start();
  auto client = ClientFor(*fake);
  k8s::Resource unknown{"/api/v1", "widgets", "Widget", true};
  auto r = client->List(unknown, "ns");
  ASSERT_FALSE(r);
  EXPECT_TRUE(k8s::IsNotFound(r.error()));
  // Destroys the server without a call of Stop, the other way to shut it down.
  fake.reset();
  // Servers started and stopped with watches open.
  for (int i = 0; i < 10; ++i) {
    FakeOptions o;
    // With no hold limit and no time-out in the watch request, the watch stays open until Stop
    // ends it.
    o.watchHold = 0ms;
    auto f = *FakeApiServer::Start(o);
    auto c = ClientFor(*f);
    // Declared after the server and the client, so it is destroyed and joined before them. The
    // join returns only once Next has come back, so a Stop that left the watch open would hang the
    // test here.
    std::jthread watcher([&] {
      auto w = c->Watch(k8s::kPods, "", {"", "", "1"});
      if (w) (void)(*w)->Next();
    });
    while (f->OpenWatches() == 0) std::this_thread::sleep_for(1ms);
    f->Stop();
  }
}

// A watch stays open and streams each event as it happens, ends at its timeoutSeconds, and a
// version older than the kept history gets the 410 "Expired" error event.
TEST(FakeApiServer, WatchesStreamEventsUntilTheirTimeout) {
  FakeOptions o;
  o.historyLimit = 3;
  auto fake = *FakeApiServer::Start(o);
  auto client = ClientFor(*fake);
  auto cm = [](const std::string& name) {
    return json{{"metadata", {{"name", name}}}, {"data", {{"k", "v"}}}};
  };
  ASSERT_TRUE(client->Create(k8s::kConfigMaps, "ns", cm("before")));
  // Taken after "before" was created, so the watch starts behind that event and "one" is the first
  // it delivers.
  std::string from = std::to_string(fake->ResourceVersion());
  auto w = client->Watch(k8s::kConfigMaps, "ns", {"", "", from, 1});
  ASSERT_TRUE(w) << w.error().Text();
  auto start = std::chrono::steady_clock::now();
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(client->Create(k8s::kConfigMaps, "ns", cm(name)));
    auto ev = (*w)->Next();
    ASSERT_TRUE(ev) << ev.error().Text();
    ASSERT_TRUE(ev->has_value());
    EXPECT_EQ((**ev).type, k8s::EventType::kAdded);
    EXPECT_EQ((*(**ev).object)["metadata"]["name"], name);
  }
  EXPECT_EQ(fake->OpenWatches(), 1);
  // The end at timeoutSeconds.
  auto end = (*w)->Next();
  ASSERT_TRUE(end) << end.error().Text();
  // A normal end is a successful result holding no event, which keeps it apart from a failure such
  // as the expired version below.
  EXPECT_FALSE(end->has_value());
  auto took = std::chrono::steady_clock::now() - start;
  // The clock starts just after the watch was opened, so slightly less than the full second may be
  // measured; 100 ms are allowed for that.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(Eventually([&] { return fake->OpenWatches() == 0; }));

  // Since from there have been six events (one, two, a, b, c, d) and the history keeps three, so
  // those right after from are gone.
  for (const char* name : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(client->Create(k8s::kConfigMaps, "ns", cm(name)));
  }
  auto old = client->Watch(k8s::kConfigMaps, "ns", {"", "", from});
  ASSERT_TRUE(old) << old.error().Text();
  auto gone = (*old)->Next();
  // Opening the old watch succeeds; the 410 arrives as its first event and comes out of Next as an
  // error.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(k8s::IsGone(gone.error())) << gone.error().Text();
  // A client that leaves ends its watch.
  auto left =
      client->Watch(k8s::kConfigMaps, "ns", {"", "", std::to_string(fake->ResourceVersion())});
  ASSERT_TRUE(left);
  // The expired watch is still in scope, so a count of 1 also requires the server to have ended
  // that one.
  EXPECT_TRUE(Eventually([&] { return fake->OpenWatches() == 1; }));
  left->reset();
  ASSERT_TRUE(client->Create(k8s::kConfigMaps, "ns", cm("after")));
  // Every round creates another object, giving the server a new event to send to the client that
  // left. The version in the name grows with each create, so the names do not collide.
  EXPECT_TRUE(Eventually([&] {
    (void)client->Create(k8s::kConfigMaps, "ns",
                         cm("more-" + std::to_string(fake->ResourceVersion())));
    return fake->OpenWatches() == 0;
  }));
}

}  // namespace
}  // namespace taskweave::test::support::kube
