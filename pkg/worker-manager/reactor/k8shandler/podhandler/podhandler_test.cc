/*
 * Feeds pod events to a PodHandler and checks what they change in the pool manager, the worker
 * cache, the node cache, the recorded pod status and the requests that reach a fake cluster. The
 * fixture wires the handler to state that it owns, so a test can set up that state, send an event
 * and read the result from the same objects. Pod builds the Kubernetes JSON and PodEvent wraps it
 * with the matching key. Checks on cluster requests come after Drain, once the handler's
 * outstanding work has ended.
 */
#include "pkg/worker-manager/reactor/k8shandler/podhandler/podhandler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/worker-manager/cache/nodecache/nodecache.h"
#include "pkg/worker-manager/poolmanager/fake_cluster_test_util.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/kube.h"
#include "pkg/worker-manager/workeradaptor/adaptor_test_util.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::reactor::k8shandler::podhandler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace k8s = common::k8sclient;
namespace es = eventsource;

// Has to agree with the pool entry made in SetUp (python3.8, 500, 512): Pod puts it in the
// "standard" label and PoolPods looks the pool up by it.
constexpr const char* kStandard = "500-512-python3.8";

// The basic adaptor, with the worker deletions recorded instead of made.
class RecordingAdaptor : public workeradaptor::BasicWorkerAdaptor {
 public:
  // The options come from a static function because the base is constructed before this class's
  // own members exist.
  explicit RecordingAdaptor(cache::workercache::GenericWorkerCache* cache)
      : BasicWorkerAdaptor(WithCache(cache)) {}
  static Options WithCache(cache::workercache::GenericWorkerCache* cache) {
    Options o;
    o.workerCache = cache;
    return o;
  }
  // Reports success and leaves the worker cache alone, so a worker handed over for deletion can
  // still be found in the cache afterwards.
  Status DeleteWorker(const std::string& workerID) override {
    std::lock_guard lock(mu);
    deleted.push_back(workerID);
    return Ok();
  }
  std::vector<std::string> Deleted() {
    std::lock_guard lock(mu);
    return deleted;
  }
  std::mutex mu;
  std::vector<std::string> deleted;
};

// The cases fill this by position, so {"w", "false", true, true} means not a pool pod, ready and
// being deleted. A new field belongs at the end, or the existing cases change meaning. The
// defaults describe a ready pod that is still in its pool.
struct PodSpec {
  std::string name;
  std::string isPoolPod = "true";
  bool ready = true;
  bool deleting = false;
  bool dynamic = false;
  std::string node = "n1";
};

// The one-element lists use json::array because nlohmann otherwise infers object or array from the
// shape of the braces.
json Pod(const PodSpec& s) {
  json pod = {
      {"kind", "Pod"},
      {"metadata",
       {{"name", s.name},
        {"namespace", "ns"},
        {"labels", {{"isPoolPod", s.isPoolPod}, {"standard", kStandard}}},
        {"annotations", {{"used", "false"}}}}},
      {"spec",
       {{"nodeName", s.node},
        {"containers",
         json::array({{{"name", "worker"},
                       {"resources", {{"limits", {{"cpu", "500m"}, {"memory", "512Mi"}}}}}}})}}},
      {"status",
       {{"podIP", "10.1.0.7"},
        {"hostIP", "10.0.0.5"},
        {"conditions",
         json::array({{{"type", "Ready"}, {"status", s.ready ? "True" : "False"}}})}}}};
  // Kubernetes sets this time stamp on an object that is on its way out but still present, so such
  // a pod arrives with an "Updated" event before its "Deleted" one.
  if (s.deleting) pod["metadata"]["deletionTimestamp"] = "2026-12-16T00:00:00Z";
  if (s.dynamic) pod["metadata"]["labels"]["type"] = "dynamic";
  return pod;
}

// The key uses the same "ns" namespace as the pod's metadata. The event holds its own copy of the
// JSON, so a test may go on changing its pod variable.
es::Event PodEvent(const std::string& type, const json& pod) {
  return {es::kSourceKubernetes, type, es::kKindK8sPod, "ns/" + k8s::Name(pod),
          std::make_shared<const json>(pod)};
}

// These nodes go straight into the node cache and not through HandleEvent, which is why they carry
// no "kind".
json Node(const std::string& name, bool ready) {
  return {
      {"metadata", {{"name", name}, {"labels", {{"zone", "z"}}}}},
      {"status",
       {{"addresses", json::array({{{"type", "InternalIP"}, {"address", "10.0.0.5"}}})},
        {"allocatable", {{"cpu", "8"}, {"memory", "32Gi"}, {"ephemeral-storage", "100Gi"}}},
        {"conditions", json::array({{{"type", "Ready"}, {"status", ready ? "True" : "False"}}})}}}};
}

class PodHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::support::kube::FakeOptions fo;
    fo.simulateDeployments = false;
    cluster_.Start(fo);
    poolmanager::TemplateSettings settings;
    poolmanager::FillTestTemplate(settings);
    auto& pm = settings.containers.poolMgr;
    pm.Dynamic.WorkerImage = "img/dynamic";
    pm.PoolList.Pool = {poolmanager::TestPoolEntry("p1", "python3.8", 500, 512)};
    settings.containers.functionCapability = 2;  // dynamic
    poolmanager::PoolMgr::Options po;
    // The pool manager's timers hang on clock_, which no test here moves forward.
    po.timers = &timers_;
    po.registry = &registry_;
    po.podWait = 50ms;
    po.dynamicRetryBase = 0ms;  // the cases' dynamic pods never get ready: no back-off here
    // Works on the same cache as the handler and the adaptor, so a worker removed by the pool
    // manager is gone for the tests' checks too.
    po.removeWorker = [this](const std::string& id) { workers_.cache.DelWorker(id); };
    pools_ = std::make_unique<poolmanager::PoolMgr>(cluster_.client, settings, po);
    // A fatal failure here makes gtest skip the test body, so no test runs with handler_ still
    // null.
    ASSERT_TRUE(pools_->Start(common::concurrency::StopSignal()));
    // The handler gets plain pointers to fixture members and owns none of them. Tests use this to
    // seed nodes_ and status_ before an event.
    Deps d;
    d.poolManager = pools_.get();
    d.workerAdaptor = &adaptor_;
    d.workerCache = &workers_.cache;
    d.nodeCache = &nodes_;
    d.status = &status_;
    handler_ = std::make_unique<PodHandler>(std::move(d));
  }

  std::int64_t PoolPods() { return pools_->GetPool(kStandard)->Pods->podNum; }
  // Requests of that verb on pods since the last clear, by pod name ("" for generated names).
  std::vector<std::string> PodRequests(const std::string& verb) {
    std::vector<std::string> out;
    for (const auto& r : cluster_.fake->Requests()) {
      if (r.resource == "pods" && r.verb == verb) out.push_back(r.name);
    }
    return out;
  }

  // The order of these members matters. timers_ is built on clock_ and adaptor_ on workers_, and
  // destruction runs backwards: the handler goes first, then the pool manager, then the caches,
  // timers and cluster they point to.
  poolmanager::FakeCluster cluster_;
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_{clock_};
  poolmanager::HostVolumeRegistry registry_;
  workeradaptor::CacheFixture workers_;
  RecordingAdaptor adaptor_{&workers_.cache};
  cache::nodecache::NodeCache nodes_;
  PodStatus status_;
  std::unique_ptr<poolmanager::PoolMgr> pools_;
  std::unique_ptr<PodHandler> handler_;
};

// The pool's count follows the "used" annotation: 1 after the add, 0 once the pod is marked used,
// 1 when it is marked unused again, 0 after the delete.
TEST_F(PodHandlerTest, PoolPodsReachThePoolManager) {
  const json pod = Pod({"pool-a"});
  ASSERT_TRUE(handler_->HandleEvent(PodEvent("Added", pod)));
  EXPECT_EQ(PoolPods(), 1);
  json taken = pod;
  taken["metadata"]["annotations"]["used"] = "true";
  ASSERT_TRUE(handler_->HandleEvent(PodEvent("Updated", taken)));
  EXPECT_EQ(PoolPods(), 0);
  // Sends the unchanged original, whose annotation is still "false", so the pod counts again and
  // the delete below has something to take away.
  ASSERT_TRUE(handler_->HandleEvent(PodEvent("Updated", pod)));
  EXPECT_EQ(PoolPods(), 1);
  ASSERT_TRUE(handler_->HandleEvent(PodEvent("Deleted", pod)));
  EXPECT_EQ(PoolPods(), 0);
  // Still in its pool: never a worker.
  EXPECT_TRUE(adaptor_.Deleted().empty());
  EXPECT_EQ(workers_.cache.GetWorker("pool-a"), nullptr);
}

TEST_F(PodHandlerTest, WorkerPodsAndTheWorkerCache) {
  struct Case {
    const char* name;
    PodSpec pod;
    const char* type;
    bool cached;        // in the worker cache afterwards (it was before each case)
    bool deleteWorker;  // handed to the adaptor's DeleteWorker
  };
  // Deletion outranks readiness: a pod being deleted only leaves the cache, ready or not. A pod
  // that is merely not ready goes to DeleteWorker and stays cached.
  const Case cases[] = {
      {"ready", {"w", "false", true}, "Added", true, false},
      {"ready, updated", {"w", "false", true}, "Updated", true, false},
      {"not ready", {"w", "false", false}, "Updated", true, true},
      {"being deleted", {"w", "false", true, true}, "Updated", false, false},
      {"being deleted, not ready", {"w", "false", false, true}, "Updated", false, false},
      {"deleted at once (no time stamp)", {"w", "false", true}, "Deleted", false, false},
      {"left its pool, label removed", {"w", "false", false}, "Deleted", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have removed "w", so it is put back to give each case the same start.
    workers_.cache.AddWorker(utils::GenerateWorkerInstanceFromPod(Pod({"w", "false"})));
    adaptor_.deleted.clear();
    ASSERT_TRUE(handler_->HandleEvent(PodEvent(c.type, Pod(c.pod))));
    EXPECT_EQ(workers_.cache.GetWorker("w") != nullptr, c.cached);
    EXPECT_EQ(adaptor_.Deleted(),
              c.deleteWorker ? std::vector<std::string>{"w"} : std::vector<std::string>{});
  }
  // A new ready worker is added with its pod's resources.
  workers_.cache.DelWorker("w");
  ASSERT_TRUE(handler_->HandleEvent(PodEvent("Added", Pod({"w", "false"}))));
  auto w = workers_.cache.GetWorker("w");
  ASSERT_NE(w, nullptr);
  // The pod's limit of "500m" CPU is counted in thousandths of a core.
  EXPECT_EQ(w->TotalCPU, 500);
  EXPECT_EQ(w->NodeIP, "10.0.0.5");
}

// Each row combines a recorded status, the pod's readiness and an event type. Every "Deleted" row
// reboots whatever was recorded. Among the rest only an "Added" event does, for a pod recorded as
// ready that is now not ready; the same change seen as "Updated" just records "unReady".
TEST_F(PodHandlerTest, DynamicPodRebootRule) {
  struct Case {
    const char* status;  // recorded before the event
    bool ready;
    const char* type;
    bool reboot;
    const char* after;  // the status afterwards
  };
  const Case cases[] = {
      {"", true, "Added", false, "ready"},
      {"", false, "Added", false, "unReady"},
      {"ready", false, "Updated", false, "unReady"},
      {"unReady", true, "Updated", false, "ready"},
      {"ready", false, "Added", true, ""},
      {"ready", true, "Deleted", true, ""},
      {"unReady", false, "Deleted", true, ""},
      {"unReady", true, "Deleted", true, ""},  // a deleted pod always leaves its node
      {"", true, "Deleted", true, ""},
  };
  nodes_.AddNode(Node("n1", true));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.ready ? " ready " : " not ready ") + c.type);
    nodes_.DeletePodInfo("n1");
    // A case without a recorded status leaves the entry out altogether.
    if (*c.status != '\0') status_.updateWorkerStatus("pool0-0-0-dynamic-a", c.status);
    cluster_.fake->ClearRequests();
    test::support::logging::LogCapture logs;
    json pod = Pod({"pool0-0-0-dynamic-a", "false", c.ready, false, true});
    ASSERT_TRUE(handler_->HandleEvent(PodEvent(c.type, pod)));
    handler_->Drain();
    EXPECT_EQ(status_.getWorkerStatus("pool0-0-0-dynamic-a"), c.after);
    EXPECT_EQ(logs.Count("begin to reboot dynamic, eventType"), c.reboot ? 1 : 0);
    const auto deletes = PodRequests("delete");
    // One delete or more will do, while the create below has to happen exactly once.
    EXPECT_EQ(std::count(deletes.begin(), deletes.end(), "pool0-0-0-dynamic-a") > 0, c.reboot);
    // A reboot makes a new dynamic pod on the (ready) node.
    EXPECT_EQ(PodRequests("create").size(), c.reboot ? 1u : 0u);
    // Reads as (reboot or not ready) ? empty : name. In the row "ready", not ready, "Updated"
    // nothing reboots, yet the node no longer lists the pod.
    EXPECT_EQ(nodes_.QueryPodInfo("n1"), c.reboot || !c.ready ? "" : "pool0-0-0-dynamic-a");
    status_.deleteWorkerStatus("pool0-0-0-dynamic-a");
  }

  // On a node that is not ready the replacement waits.
  nodes_.UpdateNode(Node("n1", false));
  status_.updateWorkerStatus("pool0-0-0-dynamic-a", "ready");
  cluster_.fake->ClearRequests();
  test::support::logging::LogCapture logs;
  ASSERT_TRUE(handler_->HandleEvent(
      PodEvent("Deleted", Pod({"pool0-0-0-dynamic-a", "false", true, false, true}))));
  handler_->Drain();
  EXPECT_EQ(logs.Count("invalid node status"), 1);
  EXPECT_TRUE(PodRequests("create").empty());
}

// A node keeps one dynamic pod, and the one already recorded wins. The newcomer is marked
// "deleting", and from then on its events are only logged until "Deleted" clears the mark.
TEST_F(PodHandlerTest, ASecondDynamicPodOnANodeIsDeleted) {
  nodes_.AddNode(Node("n1", true));
  nodes_.UpdatePodInfo("n1", "pool0-0-0-dynamic-a");
  const json second = Pod({"pool0-0-0-dynamic-b", "false", true, false, true});
  test::support::logging::LogCapture logs;
  ASSERT_TRUE(handler_->HandleEvent(PodEvent("Added", second)));
  handler_->Drain();
  EXPECT_EQ(status_.getWorkerStatus("pool0-0-0-dynamic-b"), "deleting");
  EXPECT_EQ(logs.Count("already exist pod: pool0-0-0-dynamic-a on node"), 1);
  EXPECT_EQ(PodRequests("delete"), std::vector<std::string>{"pool0-0-0-dynamic-b"});
  EXPECT_EQ(nodes_.QueryPodInfo("n1"), "pool0-0-0-dynamic-a");

  ASSERT_TRUE(handler_->HandleEvent(PodEvent("Updated", second)));
  EXPECT_EQ(logs.Count("pod pool0-0-0-dynamic-b is in deleting status "), 1);
  EXPECT_EQ(status_.getWorkerStatus("pool0-0-0-dynamic-b"), "deleting");
  // A "Deleted" event reboots in the rule above, but not for a surplus pod: a replacement would
  // again be one too many on the node.
  ASSERT_TRUE(handler_->HandleEvent(PodEvent("Deleted", second)));
  EXPECT_EQ(logs.Count("pod pool0-0-0-dynamic-b is in deleting status "), 2);
  EXPECT_EQ(status_.getWorkerStatus("pool0-0-0-dynamic-b"), "");
  handler_->Drain();
  // The requests are not cleared in this test, so this covers all three events: the "Updated" one
  // sent no second delete.
  EXPECT_EQ(PodRequests("delete").size(), 1u);
  EXPECT_EQ(logs.Count("begin to reboot dynamic"), 0);
  EXPECT_EQ(nodes_.QueryPodInfo("n1"), "pool0-0-0-dynamic-a");
}

// Some events are refused with an error, others are logged and answered with success. The
// difference matters to the reactor, which queues a failed event again but is done with a
// successful one.
TEST_F(PodHandlerTest, EventsThatAreNotPodEvents) {
  test::support::logging::LogCapture logs;
  es::Event e = PodEvent("Added", Pod({"p"}));
  e.Kind = es::kKindK8sNode;
  EXPECT_EQ(handler_->HandleEvent(e).error().Text(), "failed to match");
  // The event's kind says pod while the object inside says Node, so the handler has to look at the
  // object as well.
  es::Event node{es::kSourceKubernetes, "Added", es::kKindK8sPod, "n1",
                 std::make_shared<const json>(json{{"kind", "Node"}})};
  EXPECT_EQ(handler_->HandleEvent(node).error().Text(), "invalid resource type: Node");
  es::Event etcd{es::kSourceEtcd, "Added", es::kKindK8sPod, "ns/p", common::etcd3::Event{}};
  EXPECT_EQ(handler_->HandleEvent(etcd).error().Text(), "invalid resource type: etcd watch event");
  es::Event badKey = PodEvent("Added", Pod({"p"}));
  badKey.KeyRef = "a/b/c";
  EXPECT_TRUE(handler_->HandleEvent(badKey));
  EXPECT_EQ(logs.Count("invalid resource key: a/b/c"), 1);
  // The pod with the bad key was a ready pool pod and would have raised the count to 1 had it been
  // handled.
  EXPECT_EQ(PoolPods(), 0);
  EXPECT_TRUE(handler_->HandleEvent(PodEvent("Bookmark", Pod({"p"}))));
  EXPECT_EQ(logs.Count("unsupported event type Bookmark"), 1);
}

}  // namespace
}  // namespace taskweave::worker_manager::reactor::k8shandler::podhandler
