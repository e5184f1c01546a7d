/*
 * Runs the pool manager against a fake Kubernetes API server and checks how pods are taken,
 * patched, replaced and created on demand. StartFake starts the fake cluster and a manager with
 * one pool of two pods of the standard 500-512-python3.8. The manager does not learn of the fake's
 * pods by itself: tests deliver them through AddPod and UpdatePod, either from the fake's own list
 * or as JSON built by ReadyPod. GetPod then takes a pod, and DrainPatches has to run before a test
 * reads the patched pod back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "pkg/worker-manager/poolmanager/fake_cluster_test_util.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/kube.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::poolmanager {
namespace {

using nlohmann::json;
namespace k8s = common::k8sclient;

class PoolPodsTest : public ::testing::Test {
 protected:
  void StartFake(std::optional<std::chrono::milliseconds> kubelet = std::chrono::milliseconds(0)) {
    test::support::kube::FakeOptions fo;
    fo.kubeletDelay = kubelet;
    cluster_.Start(fo);
    fake_ = cluster_.fake.get();
    client_ = cluster_.client;
    FillTestTemplate(settings_);
    ContainerSettings& s = settings_.containers;
    s.poolMgr.PoolList.PodGcTime = 5;
    config::PoolConfig e;
    e.Name = "p1";
    e.RunTimeName = "python3.8";
    e.LimitCPU = e.RequestCPU = 500;
    e.LimitMemory = e.RequestMemory = 512;
    e.PoolSize = 2;
    e.Annotations = {{"a", "b"}};
    s.poolMgr.PoolList.Pool = {e};
    PoolMgr::Options o{&timers_, nullptr, std::chrono::milliseconds(60000), &registry_};
    o.pollInterval = std::chrono::milliseconds(10);
    // The wait for a pod is 400 ms of real time, which ErrorsAndPreferredNodes measures; clock_,
    // which drives timers_, is not advanced by the tests.
    o.podWait = std::chrono::milliseconds(400);
    manager_ = std::make_unique<PoolMgr>(client_, settings_, o);
    ASSERT_TRUE(manager_->Start(std::nullopt));
  }
  std::vector<json> Pods() { return fake_->List("pods", "ns"); }
  // Delivers every pod of the fake as an add event, as the pod handler would, once the fake's
  // kubelet has made them ready.
  void FeedAll() {
    // An empty list passes at once, so a test that needs the Deployment's pods waits for their
    // number before it calls this.
    ASSERT_TRUE(test::support::Eventually([&] {
      for (const auto& p : Pods()) {
        if (!utils::IsPodReady(p)) return false;
      }
      return true;
    }));
    for (const auto& p : Pods()) manager_->AddPod(p);
  }
  PodRequest Request() {
    PodRequest r;
    r.Language = "python3.8";
    r.CPU = 500;
    r.Memory = 512;
    return r;
  }
  static json ReadyPod(const std::string& name, const std::string& node) {
    // nlohmann reads a braced list of pairs that start with a string as an object and other lists
    // as an array, hence the extra braces that make conditions an array of one object. The
    // standard label is that of pool p1: CPU 500, memory 512 and the runtime.
    return {{"metadata",
             {{"name", name},
              {"namespace", "ns"},
              {"labels", {{"standard", "500-512-python3.8"}, {"isPoolPod", "true"}}},
              {"annotations", {{"used", "false"}}}}},
            {"spec", {{"nodeName", node}}},
            {"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
  }

  FakeCluster cluster_;
  test::support::kube::FakeApiServer* fake_ = nullptr;
  std::shared_ptr<k8s::Client> client_;
  TemplateSettings settings_;
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_{clock_};
  HostVolumeRegistry registry_;
  // Declared last and so destroyed first: the manager was given pointers to timers_ and registry_,
  // which must outlive it.
  std::unique_ptr<PoolMgr> manager_;
};

TEST_F(PoolPodsTest, TakePatchesTheLabelsAndThePoolRefills) {
  StartFake();
  ASSERT_TRUE(test::support::Eventually([&] { return Pods().size() == 2u; }));
  FeedAll();
  auto pod = manager_->GetPod(Request());
  ASSERT_TRUE(pod) << pod.error().Text();
  manager_->DrainPatches();
  const std::string name = k8s::Name(*pod);
  auto taken = fake_->Get("pods", "ns", name);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["metadata"]["labels"]["isPoolPod"], "false");
  EXPECT_EQ((*taken)["metadata"]["labels"]["specialize"], "prestart");
  EXPECT_EQ((*taken)["metadata"]["annotations"]["used"], "true");
  EXPECT_TRUE((*taken)["metadata"]["ownerReferences"].empty());  // released by its Deployment
  // Two original pods plus one: the taken pod no longer counts toward the Deployment's two
  // replicas.
  ASSERT_TRUE(test::support::Eventually([&] { return Pods().size() == 3u; }));  // and replaced
  manager_->UpdatePod(*taken);
  // This redelivers all three pods, among them the taken one and the one already known; the names
  // checked below show that neither is handed out twice.
  FeedAll();
  // The pool holds the untaken pod and the replacement: two more takes, then none.
  auto second = manager_->GetPod(Request());
  auto third = manager_->GetPod(Request());
  ASSERT_TRUE(second);
  ASSERT_TRUE(third);
  EXPECT_NE(k8s::Name(*second), name);
  EXPECT_NE(k8s::Name(*third), name);
  EXPECT_NE(k8s::Name(*second), k8s::Name(*third));
  manager_->DrainPatches();
}

TEST_F(PoolPodsTest, DynamicModePatch) {
  // Set before StartFake, which passes settings_ to the manager's constructor. With capability 2
  // the take writes poststart instead of prestart and drops the standard label.
  settings_.containers.functionCapability = 2;
  StartFake();
  ASSERT_TRUE(test::support::Eventually([&] { return Pods().size() == 2u; }));
  FeedAll();
  auto pod = manager_->GetPod(Request());
  ASSERT_TRUE(pod) << pod.error().Text();
  manager_->DrainPatches();
  auto taken = fake_->Get("pods", "ns", k8s::Name(*pod));
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["metadata"]["labels"]["specialize"], "poststart");
  EXPECT_FALSE((*taken)["metadata"]["labels"].contains("standard"));
}

TEST_F(PoolPodsTest, ErrorsAndPreferredNodes) {
  StartFake();
  auto unknown = Request();
  unknown.CPU = 999;
  EXPECT_EQ(manager_->GetPod(unknown).error().Text(), "ErrNoSuchStandard");
  EXPECT_EQ(manager_->GetPod(Request()).error().Text(), "PodNotFound");  // never had a pod

  manager_->AddPod(ReadyPod("a1", "node-a"));
  manager_->AddPod(ReadyPod("b1", "node-b"));
  manager_->AddPod(ReadyPod("b1", "node-b"));  // a duplicate add changes nothing
  auto r = Request();
  // node-x has no pod, so the take moves on to node-b and passes over a1, although a1 was added
  // first.
  r.TargetNode = {"node-x", "node-b"};
  auto pod = manager_->GetPod(r);
  ASSERT_TRUE(pod);
  EXPECT_EQ(k8s::Name(*pod), "b1");
  // No ready pod on the preferred node any more: any pod of the pool.
  pod = manager_->GetPod(r);
  ASSERT_TRUE(pod);
  EXPECT_EQ(k8s::Name(*pod), "a1");
  // None left: the whole-pool phase gives up after the pod wait.
  const auto start = std::chrono::steady_clock::now();
  // The pool has had pods by now, so the error is ExceededLimit and not the PodNotFound of the
  // earlier call.
  EXPECT_EQ(manager_->GetPod(Request()).error().Text(), "ExceededLimit");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // A cancelled request ends at its next pass.
  auto cancelled = Request();
  cancelled.Ctx = common::etcd3::Context::WithCancel(common::etcd3::Context::Background());
  cancelled.Ctx.Cancel();
  EXPECT_EQ(manager_->GetPod(cancelled).error().Text(), "ExceededLimit");
  // A delete event of a taken pod removes it without changing the counts.
  manager_->DeletePod(ReadyPod("a1", "node-a"));
  manager_->DrainPatches();
}

TEST_F(PoolPodsTest, OnDemandPodReadyLate) {
  StartFake(std::chrono::milliseconds(100));
  // The on-demand pod's readiness reaches the manager as the pod handler's event.
  std::atomic<bool> stop{false};
  // GetPod blocks the test thread until the pod is ready, so a second thread has to deliver the
  // update.
  std::thread handler([&] {
    while (!stop) {
      for (const auto& p : Pods()) {
        if (p["metadata"].value("annotations", json::object()).value("ondemand", "") == "true") {
          manager_->UpdatePod(p);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  manager_->AddPod(ReadyPod("a1", "node-a"));
  auto r = Request();
  r.ForceDeploy = true;
  r.TargetNode = {"node-z"};
  auto pod = manager_->GetPod(r);
  stop = true;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  handler.join();
  ASSERT_TRUE(pod) << pod.error().Text();
  EXPECT_EQ((*pod)["spec"]["nodeSelector"]["kubernetes.io/hostname"], "node-z");
  EXPECT_EQ((*pod)["metadata"]["annotations"]["ondemand"], "true");
  EXPECT_EQ(k8s::Name(*pod).rfind("p1-500-512-python3.8-ondemand-", 0), 0u);
  manager_->DrainPatches();
}

TEST_F(PoolPodsTest, OnDemandPodNeverReady) {
  StartFake(std::nullopt);  // pods never become ready
  manager_->AddPod(ReadyPod("a1", "node-a"));
  auto r = Request();
  r.ForceDeploy = true;
  r.TargetNode = {"node-y", "node-z"};
  test::support::logging::LogCapture logs;
  // a1 is ready on node-a, yet a forced request fails rather than falling back to a pod on another
  // node.
  EXPECT_EQ(manager_->GetPod(r).error().Text(), "ExceededLimit");
  EXPECT_EQ(logs.Count("never receive notification for ondemand pod"), 2);  // each node tried once
  // The on-demand pods that timed out must be gone from the cluster; the Deployment's own pods may
  // remain.
  for (const auto& p : Pods()) {
    EXPECT_NE(p["metadata"].value("annotations", json::object()).value("ondemand", ""), "true");
  }
}

TEST_F(PoolPodsTest, ConcurrentTakesNeverShareAPod) {
  StartFake();
  for (int i = 0; i < 40; ++i) {
    // 40 pods on 4 nodes give 10 per node. Threads t and t + 4 ask for the same node, 2 x 5 = 10
    // takes, so supply equals demand: a pod handed out twice fails the insert, and a take that
    // finds none leaves got below 40.
    manager_->AddPod(ReadyPod("pod-" + std::to_string(i), "node-" + std::to_string(i % 4)));
  }
  std::mutex mu;
  std::set<std::string> names;
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 5; ++n) {
        auto r = Request();
        r.TargetNode = {"node-" + std::to_string(t % 4)};
        auto pod = manager_->GetPod(r);
        if (!pod) continue;
        ++got;
        std::lock_guard lock(mu);
        EXPECT_TRUE(names.insert(k8s::Name(*pod)).second) << k8s::Name(*pod);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 40);
  manager_->DrainPatches();
}

}  // namespace
}  // namespace taskweave::worker_manager::poolmanager
