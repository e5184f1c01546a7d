/*
 * Tests the sizing functions on a fixed node, and the life of dynamic pods against a fake API
 * server. A DynamicPodsTest calls Start() first, which starts the cluster with a chosen kubelet
 * delay and builds the manager. Two clocks are at work: the wait for readiness lasts 400 ms of
 * real time, while the back-off follows clock_ and moves only when a test advances it and runs the
 * due timers. Readiness reaches the manager through a client that returns late or a thread that
 * plays the pod handler; otherwise the pod times out.
 */
#include "pkg/worker-manager/poolmanager/dynamic.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/worker-manager/poolmanager/fake_cluster_test_util.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/kube.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::poolmanager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace k8s = common::k8sclient;
using cache::nodecache::NodeInfo;

constexpr std::int64_t kGiB = 1LL << 30;

// In the units of DynamicSize this node has 8000 millicores, 32768 MiB of memory and 102400 MiB of
// storage; 70 % of these is 5600, 22937 and 71680.
NodeInfo EightCores() {
  NodeInfo n;
  n.NodeIP = "10.0.0.1";
  n.AllocatableCPU = 8;
  n.AllocatableMemory = 32 * kGiB;
  n.AllocatableStorage = 100 * kGiB;
  n.Status = true;
  return n;
}

ResourceList Used(const std::string& cpu, const std::string& mem) {
  return {{"cpu", *k8s::Quantity::Parse(cpu)}, {"memory", *k8s::Quantity::Parse(mem)}};
}

TEST(DynamicSizingTest, SharesCappedByWhatIsLeft) {
  struct Case {
    const char* name;
    std::int64_t percent;
    std::optional<ResourceList> used;
    DynamicSize want;
  };
  // With 3000m and 20Gi used, 8000 - 3000 - 400 = 4600 millicores and 95 % of 32768 MiB less 20480
  // = 10649 MiB are left, both below the share. With 7700m used the CPU left is -100, which is no
  // cap, and the 30105 MiB left exceed the share. Percent 100 is cut to 7600 and 31129, while the
  // storage stays at its full 102400.
  const Case cases[] = {
      {"share alone", 70, std::nullopt, {5600, 22937, 71680}},
      {"nothing used: share below what is left", 70, ResourceList{}, {5600, 22937, 71680}},
      {"used pods leave less than the share", 70, Used("3000m", "20Gi"), {4600, 10649, 71680}},
      {"beyond 95 % of the cpu: the share", 70, Used("7700m", "1Gi"), {5600, 22937, 71680}},
      {"percent 0 is 70", 0, ResourceList{}, {5600, 22937, 71680}},
      {"percent 100: capped at 95 %", 100, ResourceList{}, {7600, 31129, 102400}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SizeDynamicPod(c.percent, EightCores(), c.used ? &*c.used : nullptr), c.want)
        << c.name;
  }
  EXPECT_EQ(GetAvailableResource({}, EightCores()),
            (std::pair<std::int64_t, std::int64_t>{7600, 31129}));
}

// Container "a" also has a CPU limit of 4, which must not count, and "c" has no resources at all.
// The init container "i2" asks less than the result so far and must not lower the 2000m set by
// "i1".
TEST(DynamicSizingTest, PodRequests) {
  json pod = {
      {"spec",
       {{"containers",
         {{{"name", "a"},
           {"resources",
            {{"requests", {{"cpu", "500m"}, {"memory", "1Gi"}}}, {"limits", {{"cpu", "4"}}}}}},
          {{"name", "b"}, {"resources", {{"requests", {{"cpu", "0.25"}}}}}},
          {{"name", "c"}}}},
        {"initContainers",
         {{{"name", "i1"}, {"resources", {{"requests", {{"cpu", "2"}, {"memory", "1Mi"}}}}}},
          {{"name", "i2"}, {"resources", {{"requests", {{"cpu", "100m"}}}}}}}}}}};
  ResourceList r = CollectPodResourceList(pod);
  EXPECT_EQ(r.at("cpu").MilliValue(), 2000);  // the init container asks more than 750m
  EXPECT_EQ(r.at("memory").Value(), kGiB);    // below the sum, the sum stays
  EXPECT_TRUE(CollectPodResourceList(json{{"metadata", json::object()}}).empty());

  ResourceList total = Used("1", "1Gi");
  // The maximum is taken per resource: CPU keeps the total's 1 core and memory takes the list's 2
  // GiB. The addition below starts from that result, hence 1500m and 3 GiB.
  CollectResourceList(total, Used("500m", "2Gi"), true);
  EXPECT_EQ(total.at("cpu").MilliValue(), 1000);
  EXPECT_EQ(total.at("memory").Value(), 2 * kGiB);
  CollectResourceList(total, Used("500m", "1Gi"), false);
  EXPECT_EQ(total.at("cpu").MilliValue(), 1500);
  EXPECT_EQ(total.at("memory").Value(), 3 * kGiB);
}

// These pods live in namespace "other", not in the manager's "ns". They count toward a node's
// requests only if the listing spans namespaces, and DynamicPods() does not pick them up.
json NodePod(const std::string& name, const std::string& node, const std::string& cpu,
             const std::string& mem, const std::string& phase = "Running",
             const std::string& type = "") {
  json labels = json::object();
  if (!type.empty()) labels["type"] = type;
  return {{"metadata", {{"name", name}, {"namespace", "other"}, {"labels", labels}}},
          {"spec",
           {{"nodeName", node},
            {"containers",
             {{{"name", "c"},
               {"image", "i"},
               {"resources", {{"requests", {{"cpu", cpu}, {"memory", mem}}}}}}}}}},
          {"status", {{"phase", phase}}}};
}

// The cluster's client, whose pod creations return only once the created pod is Ready: the
// readiness is then always seen before the creation can wait for it.
class ReadyOnCreateClient : public k8s::Client {
 public:
  ReadyOnCreateClient(std::shared_ptr<k8s::Client> inner, test::support::kube::FakeApiServer* fake)
      : inner_(std::move(inner)), fake_(fake) {}
  Result<Object> Get(const k8s::Resource& r, const std::string& ns, const std::string& n) override {
    return inner_->Get(r, ns, n);
  }
  Result<Object> List(const k8s::Resource& r, const std::string& ns,
                      const k8s::ListOptions& o) override {
    return inner_->List(r, ns, o);
  }
  // The readiness is read from the fake itself. If it never comes, the expectation is reported and
  // the creation still returns; a failed creation is passed on without waiting.
  Result<Object> Create(const k8s::Resource& r, const std::string& ns, const Object& obj) override {
    auto created = inner_->Create(r, ns, obj);
    if (created) {
      EXPECT_TRUE(test::support::Eventually([&] {
        auto now = fake_->Get("pods", ns, k8s::Name(*created));
        return now && utils::IsPodReady(*now);
      }));
    }
    return created;
  }
  Result<Object> Update(const k8s::Resource& r, const std::string& ns, const Object& o) override {
    return inner_->Update(r, ns, o);
  }
  Result<Object> UpdateStatus(const k8s::Resource& r, const std::string& ns,
                              const Object& o) override {
    return inner_->UpdateStatus(r, ns, o);
  }
  Result<Object> Patch(const k8s::Resource& r, const std::string& ns, const std::string& n,
                       k8s::PatchType t, std::string_view p) override {
    return inner_->Patch(r, ns, n, t, p);
  }
  Status Delete(const k8s::Resource& r, const std::string& ns, const std::string& n,
                const k8s::DeleteOptions& o) override {
    return inner_->Delete(r, ns, n, o);
  }
  Result<std::unique_ptr<k8s::Watcher>> Watch(const k8s::Resource& r, const std::string& ns,
                                              const k8s::ListOptions& o,
                                              std::stop_token stop) override {
    return inner_->Watch(r, ns, o, stop);
  }
  const k8s::RestConfig& Config() const override { return inner_->Config(); }

 private:
  std::shared_ptr<k8s::Client> inner_;
  test::support::kube::FakeApiServer* fake_;
};

class DynamicPodsTest : public ::testing::Test {
 protected:
  // kubelet is the delay after which the fake makes a pod ready, and nullopt means never.
  // Capability 2 turns dynamic pods on, and 70 % gives the shares that the sizing cases work out.
  void Start(std::optional<std::chrono::milliseconds> kubelet, std::string image = "img/dyn",
             bool readyOnCreate = false) {
    test::support::kube::FakeOptions fo;
    fo.kubeletDelay = kubelet;
    fo.simulateDeployments = false;
    cluster_.Start(fo);
    fake_ = cluster_.fake.get();
    TemplateSettings settings;
    FillTestTemplate(settings);
    ContainerSettings& s = settings.containers;
    s.functionCapability = 2;
    s.poolMgr.Dynamic.WorkerImage = std::move(image);
    s.poolMgr.Dynamic.ResourcePercent = 70;
    PoolMgr::Options o{&timers_, nullptr, 60000ms, &registry_};
    // Real time, kept short so that time-outs end quickly. A kubelet delay meant to succeed, such
    // as 150 ms, has to stay well below it.
    o.podWait = 400ms;
    o.clock = &clock_;  // the dynamic pods' back-off
    o.removeWorker = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      removed_.push_back(id);
    };
    std::shared_ptr<k8s::Client> client = cluster_.client;
    if (readyOnCreate) client = std::make_shared<ReadyOnCreateClient>(client, fake_);
    manager_ = std::make_unique<PoolMgr>(client, settings, o);
  }

  std::vector<json> DynamicPods() {
    std::vector<json> out;
    for (const auto& p : fake_->List("pods", "ns")) {
      if (k8s::Name(p).find("dynamic") != std::string::npos) out.push_back(p);
    }
    return out;
  }

  FakeCluster cluster_;
  test::support::kube::FakeApiServer* fake_ = nullptr;
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_{clock_};
  HostVolumeRegistry registry_;
  // Declared after the cluster, clock, timers and registry it uses, so it is destroyed before
  // them.
  std::unique_ptr<PoolMgr> manager_;
  std::mutex mu_;
  std::vector<std::string> removed_;
};

// Of the five pods just "busy" may count: "done" and "failed" are finished, "old-dynamic" carries
// the dynamic label and "elsewhere" is on another node. One wrongly counted pod of 2 CPUs would
// turn the expected 4600m into 2600m.
TEST_F(DynamicPodsTest, ReadyAtCreationIsHandedOnWithTheSizedPod) {
  Start(0ms, "img/dyn", true);
  fake_->Put("pods", NodePod("busy", "node-1", "3000m", "20Gi"));
  fake_->Put("pods", NodePod("done", "node-1", "2", "1Gi", "Succeeded"));
  fake_->Put("pods", NodePod("failed", "node-1", "2", "1Gi", "Failed"));
  fake_->Put("pods", NodePod("old-dynamic", "node-1", "2", "1Gi", "Running", "dynamic"));
  fake_->Put("pods", NodePod("elsewhere", "node-2", "2", "1Gi"));
  // Finished pods: set once the fake's kubelet has run them.
  ASSERT_TRUE(test::support::Eventually([&] {
    for (const auto& p : fake_->List("pods", "other")) {
      if (!utils::IsPodReady(p)) return false;
    }
    return true;
  }));
  for (const char* name : {"done", "failed"}) {
    ASSERT_TRUE(fake_->Modify("pods", "other", name, [name](json& p) {
      p["status"]["phase"] = std::string(name) == "done" ? "Succeeded" : "Failed";
    }));
  }
  EXPECT_TRUE(manager_->DynamicEnable());
  // Nothing calls CheckDynamicPod in this test, so the readiness is found by the single Get after
  // the queue is stored. Without that look the pod would time out and be deleted.
  manager_->CreateDynamicWorkerOnNode("node-1", EightCores());
  // The labels are patched separately from the creation, so they may be compared only after the
  // pending patches are through.
  manager_->DrainPatches();

  auto pods = DynamicPods();
  ASSERT_EQ(pods.size(), 1u);
  const json& pod = pods[0];
  EXPECT_TRUE(k8s::Name(pod).starts_with("pool0-0-0-dynamic-ondemand-")) << k8s::Name(pod);
  EXPECT_EQ(pod["spec"]["nodeName"], "node-1");
  // Handed on: the dynamic patch made it a worker.
  EXPECT_EQ(pod["metadata"]["labels"]["specialize"], "poststart");
  EXPECT_EQ(pod["metadata"]["labels"]["isPoolPod"], "false");
  EXPECT_EQ(pod["metadata"]["labels"]["type"], "dynamic");
  EXPECT_FALSE(pod["metadata"]["labels"].contains("standard"));
  EXPECT_EQ(pod["metadata"]["annotations"]["used"], "true");
  EXPECT_EQ(pod["metadata"]["annotations"]["ondemand"], "true");
  EXPECT_EQ(pod["metadata"]["ownerReferences"][0]["name"], "worker-manager");

  const json& runtime = pod["spec"]["containers"][0];
  EXPECT_EQ(runtime["name"], "runtime");
  EXPECT_EQ(runtime["image"], "img/dyn");
  EXPECT_EQ(runtime["resources"]["limits"]["cpu"], "4600m");  // 3000m used on the node
  EXPECT_EQ(runtime["resources"]["requests"]["memory"], "10649Mi");
  EXPECT_EQ(runtime["resources"]["limits"]["ephemeral-storage"], "71680Mi");
  EXPECT_EQ(runtime["volumeMounts"].back(), (json{{"name", "varlog"}, {"mountPath", "/log"}}));
  const json& env = pod["spec"]["containers"][1]["env"];
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], (json{{"name", "MULTI_RUNTIME_MODE"}, {"value", "true"}}));
  EXPECT_EQ(env.back(), (json{{"name", "STORAGE_LIMIT"}, {"value", "71680"}}));
  EXPECT_EQ(pod["metadata"]["labels"].value("standard", "0-0-python3.8"), "0-0-python3.8");
}

TEST_F(DynamicPodsTest, ReadinessAfterTheQueueAndTimeOut) {
  test::support::logging::LogCapture logs;
  Start(150ms, "img/cpp-worker");
  // Offers the same ready pod again every 10 ms, as repeated events would. The notification must
  // still be logged once: the first notice ends the wait, and later ones are dropped or find no
  // queue.
  std::jthread events([this](std::stop_token stop) {
    // The pod handler's role: every dynamic pod event reaches CheckDynamicPod.
    while (!stop.stop_requested()) {
      for (const auto& p : DynamicPods()) {
        if (utils::IsPodReady(p)) (void)manager_->CheckDynamicPod(p);
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  manager_->CreateDynamicWorkerOnNode("node-1", EightCores());
  manager_->DrainPatches();
  events.request_stop();
  events.join();
  auto pods = DynamicPods();
  ASSERT_EQ(pods.size(), 1u);
  EXPECT_EQ(pods[0]["metadata"]["labels"]["specialize"], "poststart");
  EXPECT_EQ(logs.Count("receive notification for ondemand pod"), 1);
  EXPECT_EQ(pods[0]["spec"]["containers"][0]["image"], "img/cpp-worker");
  // A cpp image runs the cpp runtime.
  bool cpp = false;
  // The image name only has to contain "cpp": the language derived from it shows up as the
  // worker's RUNTIME_TYPE, while the default would give python.
  for (const auto& e : pods[0]["spec"]["containers"][1]["env"]) {
    cpp = cpp || (e["name"] == "RUNTIME_TYPE" && e["value"] == "cpp");
  }
  EXPECT_TRUE(cpp) << pods[0]["spec"]["containers"][1]["env"].dump();

  // A pod that never becomes ready is deleted in the background at the end of the wait.
  fake_->SetKubeletDelay(std::nullopt);
  // Forgets the requests of the first creation, so that the deletes counted below belong to the
  // second.
  fake_->ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  manager_->CreateDynamicWorkerOnNode("node-2", EightCores());
  // Measured on the steady clock, because the wait for readiness does not follow the fake one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(logs.Count("timed out"), 1);
  int deletes = 0;
  for (const auto& r : fake_->Requests()) {
    if (r.verb != "delete") continue;
    ++deletes;
    EXPECT_NE(r.body.find(R"("propagationPolicy":"Background")"), std::string::npos) << r.body;
  }
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(DynamicPods().size(), 1u);
}

// A node whose dynamic pods never become ready: each deletion would bring the next creation at
// once (the pod handler re-creates a deleted one), forever. The node's creations wait a
// back-off that doubles, the calls meanwhile create nothing, and the time-out is logged once.
TEST_F(DynamicPodsTest, NeverReadyPodsAreRetriedWithABackOff) {
  test::support::logging::LogCapture logs;
  Start(std::nullopt);
  auto creates = [&] { return fake_->CountRequests("create", "pods"); };
  manager_->CreateDynamicWorkerOnNode("node-1", EightCores());
  EXPECT_EQ(creates(), 1);
  // The first of these calls sets the deferred creation and the others find it pending. They
  // return without creating or waiting.
  for (int i = 0; i < 5; ++i) manager_->CreateDynamicWorkerOnNode("node-1", EightCores());
  EXPECT_EQ(creates(), 1);  // in its back-off; one creation deferred
  clock_.Advance(9s);
  timers_.RunDue();
  EXPECT_EQ(creates(), 1);
  clock_.Advance(1s);  // 10 s after the failure
  timers_.RunDue();
  // RunDue only hands the creation to the executor, so the request appears a little later on
  // another thread.
  ASSERT_TRUE(test::support::Eventually([&] { return creates() == 2; }));
  // The second failure is recorded before its pod is deleted, so this delete shows that the longer
  // back-off is in force. Without the wait, the next call could come too early and create a pod.
  ASSERT_TRUE(
      test::support::Eventually([&] { return fake_->CountRequests("delete", "pods") == 2; }));
  // The second failure doubles the wait.
  manager_->CreateDynamicWorkerOnNode("node-1", EightCores());
  // The call just made set the deferred creation; a failure by itself schedules nothing. 19 s
  // falls short of the doubled wait of 20 s, and the next second completes it.
  clock_.Advance(19s);
  timers_.RunDue();
  EXPECT_EQ(creates(), 2);
  clock_.Advance(1s);
  timers_.RunDue();
  ASSERT_TRUE(test::support::Eventually([&] { return creates() == 3; }));
  ASSERT_TRUE(
      test::support::Eventually([&] { return fake_->CountRequests("delete", "pods") == 3; }));
  // Counted before node-2 is tried, since that node's own first failure would log both lines
  // again.
  EXPECT_EQ(logs.Count("timed out"), 1);
  EXPECT_EQ(logs.Count("was not ready in time"), 1);
  // Another node is not held back.
  manager_->CreateDynamicWorkerOnNode("node-2", EightCores());
  EXPECT_EQ(creates(), 4);
}

TEST_F(DynamicPodsTest, CheckDeleteAndFailures) {
  test::support::logging::LogCapture logs;
  Start(std::nullopt);
  // The name alone decides: the second pod has no status and is not ready, yet the answer is true.
  EXPECT_FALSE(manager_->CheckDynamicPod(json{{"metadata", {{"name", "pool-a-1"}}}}));
  EXPECT_TRUE(manager_->CheckDynamicPod(json{{"metadata", {{"name", "x-dynamic-y"}}}}));

  json existing = NodePod("pool0-0-0-dynamic-ondemand-abc", "node-1", "1", "1Gi");
  // Deletions go to the manager's own namespace, so the pod is moved there for the delete to find
  // it.
  existing["metadata"]["namespace"] = "ns";
  fake_->Put("pods", existing);
  ASSERT_EQ(DynamicPods().size(), 1u);
  manager_->DeleteDynamicWorkerOnNode("pool0-0-0-dynamic-ondemand-abc");
  EXPECT_EQ(removed_, std::vector<std::string>{"pool0-0-0-dynamic-ondemand-abc"});
  EXPECT_TRUE(DynamicPods().empty());
  // The pod is already gone, so this delete fails. The worker is still reported to removeWorker a
  // second time, because that step comes before the delete; hence the two entries in removed_.
  manager_->DeleteDynamicWorkerOnNode("pool0-0-0-dynamic-ondemand-abc");
  EXPECT_EQ(logs.Count("failed to delete pod: pool0-0-0-dynamic-ondemand-abc"), 1);
  EXPECT_EQ(removed_.size(), 2u);

  // A failed listing sizes by the share alone; a failed create ends the creation.
  fake_->InjectFault({"list", "pods", 1, 500, false});
  EXPECT_EQ(manager_->GetAllocatableResource("node-1", EightCores()),
            (DynamicSize{5600, 22937, 71680}));
  EXPECT_EQ(logs.Count("get TotalUsedResource failed! node(node-1)"), 1);
  fake_->InjectFault({"create", "pods", 1, 500, false});
  // Returns at the failed create, before any queue is stored or any wait begins, so no time-out is
  // involved and there is no pod to clean up.
  manager_->CreateDynamicWorkerOnNode("node-1", EightCores());
  EXPECT_EQ(logs.Count("failed to create dynamic worker on node node-1"), 1);
  EXPECT_TRUE(DynamicPods().empty());
}

}  // namespace
}  // namespace taskweave::worker_manager::poolmanager
