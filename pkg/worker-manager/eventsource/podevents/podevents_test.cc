/*
 * Tests the pod and node sources together against a fake API server, and the two helpers that read
 * an event's object on their own. A Cluster holds the server, one informer for pods, one for nodes
 * and the sink both sources share; the tests change objects on the server and wait for the
 * resulting lines in the sink. Since delivery happens on the informers' threads, a test that wants
 * to show that nothing was queued sends a later change that must arrive and then compares the
 * whole list.
 */
#include "pkg/worker-manager/eventsource/podevents/podevents.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/worker-manager/eventsource/nodeevents/nodeevents.h"
#include "test/support/kube/fake_apiserver.h"

namespace taskweave::worker_manager::eventsource {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace k8s = common::k8sclient;
namespace informer = common::k8sclient::informer;

// Keeps what the sources deliver as "Type Kind key" lines, and the last event per line.
class RecordingSink : public EventSink {
 public:
  void Add(Event e) override {
    std::lock_guard lock(mu_);
    lines_.push_back(e.EventType + " " + e.Kind + " " + e.KeyRef);
    // A later event with the same line replaces the kept one, so Last gives the newest state. The
    // event is moved away only after its text has been taken.
    last_[lines_.back()] = std::move(e);
    cv_.notify_all();
  }
  // Looks at everything received so far, so a line that came before the call succeeds at once, and
  // a second arrival of the same line can't be awaited this way. False after 10 s.
  bool WaitFor(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return last_.contains(line); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Throws std::out_of_range for a line that never came, so it belongs after a successful WaitFor.
  Event Last(const std::string& line) {
    std::lock_guard lock(mu_);
    return last_.at(line);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::map<std::string, Event> last_;
};

// nullopt leaves the label out, which is not the same as "false": the pod filter asks for the
// presence of the label, not for its value.
json Pod(const std::string& ns, const std::string& name, std::optional<std::string> poolLabel) {
  json pod = {{"metadata", {{"name", name}, {"namespace", ns}, {"labels", json::object()}}}};
  if (poolLabel) pod["metadata"]["labels"]["isPoolPod"] = *poolLabel;
  return pod;
}

// The fake's watches end after 100 ms, so every test also crosses re-watches.
struct Cluster {
  std::unique_ptr<test::support::kube::FakeApiServer> fake;
  std::shared_ptr<k8s::Client> client;
  RecordingSink sink;  // outlives the informers below
  std::shared_ptr<informer::SharedInformer> pods;
  std::shared_ptr<informer::SharedInformer> nodes;

  Cluster() {
    test::support::kube::FakeOptions o;
    o.simulateKubelet = false;
    o.watchHold = 100ms;
    auto f = test::support::kube::FakeApiServer::Start(o);
    EXPECT_TRUE(f) << f.error().Text();
    fake = std::move(*f);
    k8s::RestConfig config;
    config.Host = fake->URL();
    config.QPS = 0;
    client = *k8s::Client::New(config);
    informer::InformerOptions io;
    io.backoff = 10ms;
    pods = std::make_shared<informer::SharedInformer>(client, k8s::kPods, io);
    nodes = std::make_shared<informer::SharedInformer>(client, k8s::kNodes, io);
  }
  ~Cluster() {
    pods->Stop();
    nodes->Stop();
  }
  // Starts the informers and waits for their caches, then starts the sources: a handler added
  // to a filled cache.
  void Start() {
    pods->Run();
    nodes->Run();
    ASSERT_TRUE(pods->WaitForCacheSync(10s));
    ASSERT_TRUE(nodes->WaitForCacheSync(10s));
    // Both sources are locals and are gone when Start returns. Events keep coming because the
    // attached handlers refer to the cluster's sink directly and not to the source; the informers
    // are stopped by ~Cluster.
    podevents::Provisioner podSource("ns", sink, pods);
    nodeevents::Provisioner nodeSource(sink, nodes);
    common::concurrency::StopSignal stop;
    ASSERT_TRUE(podSource.Start(stop));
    ASSERT_TRUE(nodeSource.Start(stop));
  }
};

TEST(KubeEventSources, KnownObjectsArriveAsAddedOnceTheSourcesStart) {
  Cluster c;
  c.fake->Put("pods", Pod("a", "pool", "true"));
  c.fake->Put("pods", Pod("b", "worker", "false"));
  c.fake->Put("pods", Pod("a", "plain", std::nullopt));
  c.fake->AddNode("n1", "10.0.0.1");
  c.Start();
  EXPECT_TRUE(c.sink.WaitFor("Added k8sPod a/pool"));
  EXPECT_TRUE(c.sink.WaitFor("Added k8sPod b/worker"));
  EXPECT_TRUE(c.sink.WaitFor("Added K8sNode n1"));
  Event e = c.sink.Last("Added K8sNode n1");
  EXPECT_EQ(e.SourceType, "kubernetes");
  ASSERT_TRUE(std::holds_alternative<KubeObject>(e.Object));
  EXPECT_EQ(k8s::Name(*std::get<KubeObject>(e.Object)), "n1");
  EXPECT_EQ(c.sink.Count("Added k8sPod a/plain"), 0);

  // A node update carries the new state.
  c.fake->Modify("nodes", "", "n1", [](json& n) { n["metadata"]["labels"]["tenant_id"] = "t1"; });
  ASSERT_TRUE(c.sink.WaitFor("Updated K8sNode n1"));
  e = c.sink.Last("Updated K8sNode n1");
  EXPECT_EQ(k8s::Label(*std::get<KubeObject>(e.Object), "tenant_id"), "t1");
}

// The label "isPoolPod" decides: gaining it is an add, losing it a delete, keeping it an update.
TEST(KubeEventSources, PoolLabelTurnsUpdatesIntoAddsAndDeletes) {
  Cluster c;
  c.fake->Put("pods", Pod("a", "p", std::nullopt));
  c.Start();
  auto relabel = [&](std::optional<std::string> v) {
    c.fake->Modify("pods", "a", "p", [&](json& p) {
      if (v) {
        p["metadata"]["labels"]["isPoolPod"] = *v;
      } else {
        p["metadata"]["labels"].erase("isPoolPod");
      }
    });
  };
  // Each change is awaited before the next is made, since a relist shows only the latest state and
  // could fold two changes into one.
  relabel("true");
  ASSERT_TRUE(c.sink.WaitFor("Added k8sPod a/p"));
  relabel("false");
  ASSERT_TRUE(c.sink.WaitFor("Updated k8sPod a/p"));
  relabel(std::nullopt);
  ASSERT_TRUE(c.sink.WaitFor("Deleted k8sPod a/p"));
  EXPECT_EQ(
      k8s::Label(*std::get<KubeObject>(c.sink.Last("Deleted k8sPod a/p").Object), "isPoolPod"),
      "false");  // the last state that passed
  // Neither the update nor the removal of the now unlabelled pod may queue anything. The marker
  // pod is put last, and its arrival shows that the informer has got past both, so the complete
  // list can be compared without a fixed wait.
  c.fake->Modify("pods", "a", "p", [](json& p) { p["spec"]["x"] = 1; });
  c.fake->Remove("pods", "a", "p");
  c.fake->Put("pods", Pod("a", "marker", "true"));
  ASSERT_TRUE(c.sink.WaitFor("Added k8sPod a/marker"));
  EXPECT_EQ(c.sink.Lines(),
            (std::vector<std::string>{"Added k8sPod a/p", "Updated k8sPod a/p",
                                      "Deleted k8sPod a/p", "Added k8sPod a/marker"}));
}

// A pod and a node deleted while the watch was down, found gone on the relist, still arrive as
// deletions with their last known state.
TEST(KubeEventSources, DeletionsNoticedOnARelistArriveAsDeleted) {
  Cluster c;
  c.fake->Put("pods", Pod("a", "gone", "true"));
  c.fake->AddNode("n-gone", "10.0.0.9");
  c.Start();
  ASSERT_TRUE(c.sink.WaitFor("Added k8sPod a/gone"));
  ASSERT_TRUE(c.sink.WaitFor("Added K8sNode n-gone"));

  // Taken before the watches are closed, so that a higher count later proves a new watch request.
  const int podWatches = c.fake->CountRequests("watch", "pods");
  const int nodeWatches = c.fake->CountRequests("watch", "nodes");
  c.fake->InjectFault({"watch", "pods", 1, 0, true});
  c.fake->InjectFault({"watch", "nodes", 1, 0, true});
  c.fake->CloseWatches();
  auto until = std::chrono::steady_clock::now() + 10s;
  // Waits until both informers have asked for a new watch, so that the removals below fall into a
  // time when no working watch can report them. The limit of 10 s keeps a failure from looping
  // forever.
  while ((c.fake->CountRequests("watch", "pods") <= podWatches ||
          c.fake->CountRequests("watch", "nodes") <= nodeWatches) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  c.fake->Remove("pods", "a", "gone");
  c.fake->Remove("nodes", "", "n-gone");
  // With the history compacted, the informers can't resume from their old revision and be sent the
  // deletions one by one; they have to list again and find the objects missing.
  c.fake->Compact();
  c.fake->ReleaseHung();

  ASSERT_TRUE(c.sink.WaitFor("Deleted k8sPod a/gone"));
  ASSERT_TRUE(c.sink.WaitFor("Deleted K8sNode n-gone"));
  Event e = c.sink.Last("Deleted k8sPod a/gone");
  EXPECT_EQ(k8s::Label(*std::get<KubeObject>(e.Object), "isPoolPod"), "true");
}

TEST(KubeEventSources, ObjectTypesOfEvents) {
  Event none;
  Event etcd;
  etcd.Object = common::etcd3::Event{};
  Event pod;
  pod.Object = std::make_shared<const json>(json{{"kind", "Pod"}, {"metadata", json::object()}});
  Event bare;
  bare.Object = std::make_shared<const json>(json{{"metadata", json::object()}});
  Event text;
  text.Object = std::make_shared<const json>(json("x"));
  struct Case {
    const Event* event;
    std::string type;
    bool pod;
    bool node;
  };
  // A default Event holds no object and gives "<nil>". The object without a "kind" counts as a pod
  // and as a node, while the JSON string is neither, though it too is held as a KubeObject.
  const Case cases[] = {{&none, "<nil>", false, false},
                        {&etcd, "etcd watch event", false, false},
                        {&pod, "Pod", true, false},
                        {&bare, "object", true, true},
                        {&text, "json string", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(nodeevents::ObjectTypeName(*c.event), c.type);
    EXPECT_EQ(nodeevents::KubeObjectOf(*c.event, "Pod") != nullptr, c.pod) << c.type;
    EXPECT_EQ(nodeevents::KubeObjectOf(*c.event, "Node") != nullptr, c.node) << c.type;
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::eventsource
