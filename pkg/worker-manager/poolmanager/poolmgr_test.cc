/*
 * Drives PoolMgr against a fake API server and checks what it leaves there: pool Deployments
 * created, updated, replaced or deleted at start, tenant Deployments made on request, and taken
 * pods collected after their time. The fixture holds the server, the settings and a clock moved by
 * hand, so the periodic scan runs when a test advances the clock and then calls RunDue. Manager()
 * copies the settings as they stand, so a test edits settings_ first and builds a new manager to
 * act out a restart over the same cluster state.
 */
#include "pkg/worker-manager/poolmanager/poolmgr.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/worker-manager/poolmanager/fake_cluster_test_util.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::poolmanager {
namespace {

using nlohmann::json;
namespace k8s = common::k8sclient;

// Requests equal limits, and the numbers come back in the names: Entry("p1", "python3.8", 500,
// 512) gives the Deployment p1-500-512-python3.8 and the standard 500-512-python3.8.
config::PoolConfig Entry(const std::string& name, const std::string& runtime, int cpu, int mem) {
  config::PoolConfig e;
  e.Name = name;
  e.RunTimeName = runtime;
  e.LimitCPU = e.RequestCPU = cpu;
  e.LimitMemory = e.RequestMemory = mem;
  e.PoolSize = 1;
  e.Annotations = {{"a", "b"}};
  return e;
}

class PoolMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_.Start();
    fake_ = cluster_.fake.get();
    client_ = cluster_.client;
    ContainerSettings& s = settings_.containers;
    s.poolMgr.RuntimeConfigs = {{"init", {"", "", "img/init"}},
                                {"worker", {"", "", "img/worker"}},
                                {"python3.8", {"", "", "img/python"}},
                                {"vip", {"", "", "img/vip"}}};
    s.poolMgr.VolumeConfig.LogMountPath = "/log";
    s.poolMgr.VolumeConfig.RuntimeLogMountPath = "/rlog";
    s.poolMgr.VolumeConfig.UserOutputMountPath = "/olog";
    // Outside the accepted range on purpose: the first test expects it to read back as 5.
    s.poolMgr.PoolList.PodGcTime = 0;
    // The two python3.8 pools differ in CPU and memory and so have different standards. The third
    // has the tenant runtime, which Start leaves out, so two pools are registered.
    s.poolMgr.PoolList.Pool = {Entry("p1", "python3.8", 500, 512),
                               Entry("p2", "python3.8", 1000, 1024),
                               Entry("tenant", "vip", 500, 512)};
    // This is a copy, so it has to follow the mount paths set above; a later change to
    // poolMgr.VolumeConfig would not reach it.
    s.volumes.volume = s.poolMgr.VolumeConfig;
    s.volumes.deployDir = "/dcache";
    s.k8sCidr = []() -> Result<config::K8sCidr> { return config::K8sCidr{}; };
    // Every variable reads as empty, so the environment of the machine running the test cannot
    // change the templates.
    s.getenv = [](const char*) { return std::string(); };
    settings_.ns = "ns";
  }

  // Options not listed keep their defaults, such as the 30 s pod wait. Managers built by one test
  // share the timers, the clock and the registry.
  std::unique_ptr<PoolMgr> Manager() {
    return std::make_unique<PoolMgr>(
        client_, settings_,
        PoolMgr::Options{&timers_, &clock_, std::chrono::milliseconds(60000), &registry_});
  }
  std::set<std::string> Deployments() {
    std::set<std::string> out;
    for (const auto& d : fake_->List("deployments", "ns")) out.insert(d["metadata"]["name"]);
    return out;
  }

  FakeCluster cluster_;
  // Borrowed from cluster_, which keeps the ownership; set in SetUp.
  test::support::kube::FakeApiServer* fake_ = nullptr;
  std::shared_ptr<k8s::Client> client_;
  TemplateSettings settings_;
  // Declared before timers_, which is built on it; members are destroyed in reverse order, so the
  // clock outlives the timer service.
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_{clock_};
  HostVolumeRegistry registry_;
};

TEST_F(PoolMgrTest, StartCreatesPoolsAndDeletesLeftovers) {
  // Carries the coldStartPool label but matches no configured pool, so Start must delete it. The
  // next Deployment lacks the label and must survive.
  fake_->Put(
      "deployments",
      {{"apiVersion", "apps/v1"},
       {"kind", "Deployment"},
       {"metadata",
        {{"name", "old-pool"}, {"namespace", "ns"}, {"labels", {{"coldStartPool", "true"}}}}},
       {"spec", {{"replicas", 0}}}});
  fake_->Put("deployments", {{"apiVersion", "apps/v1"},
                             {"kind", "Deployment"},
                             {"metadata", {{"name", "unrelated"}, {"namespace", "ns"}}},
                             {"spec", {{"replicas", 0}}}});
  auto m = Manager();
  ASSERT_TRUE(m->Start(common::concurrency::StopSignal()));
  EXPECT_EQ(Deployments(),
            (std::set<std::string>{"worker-manager", "unrelated", "p1-500-512-python3.8",
                                   "p2-1000-1024-python3.8"}));
  EXPECT_EQ(m->PoolCount(), 2u);
  ASSERT_NE(m->GetPool("500-512-python3.8"), nullptr);
  EXPECT_EQ(m->GetPool("500-512-vip"), nullptr);  // tenant pools wait for their nodes
  EXPECT_EQ(m->PodGcMinutes(), 5);                // 0 is corrected
}

TEST_F(PoolMgrTest, UnchangedChangedAndRelabelledDeployments) {
  // The manager is a temporary that is gone after this statement; only the Deployments in the fake
  // cluster carry over to the next start.
  ASSERT_TRUE(Manager()->Start(common::concurrency::StopSignal()));
  fake_->ClearRequests();

  // The same configuration again: read, nothing written.
  ASSERT_TRUE(Manager()->Start(common::concurrency::StopSignal()));
  EXPECT_EQ(fake_->CountRequests("update", "deployments"), 0);
  EXPECT_EQ(fake_->CountRequests("create", "deployments"), 0);
  EXPECT_EQ(fake_->CountRequests("delete", "deployments"), 0);

  // One pool's size changes: one update.
  fake_->ClearRequests();
  // Index 1 is p2. Its size goes from 1 to 3 and shows up as spec.replicas, while p1 still matches
  // and must cause no write.
  settings_.containers.poolMgr.PoolList.Pool[1].PoolSize = 3;
  ASSERT_TRUE(Manager()->Start(common::concurrency::StopSignal()));
  EXPECT_EQ(fake_->CountRequests("update", "deployments"), 1);
  EXPECT_EQ((*fake_->Get("deployments", "ns", "p2-1000-1024-python3.8"))["spec"]["replicas"], 3);

  // A Deployment whose labels differ is deleted and made again at once; its pool stays.
  fake_->ClearRequests();
  // Only the stored label changes, not the configuration, so p2 still matches and the single
  // delete and create below both belong to p1.
  ASSERT_TRUE(fake_->Modify("deployments", "ns", "p1-500-512-python3.8",
                            [](json& d) { d["metadata"]["labels"]["standard"] = "other"; }));
  auto m = Manager();
  ASSERT_TRUE(m->Start(common::concurrency::StopSignal()));
  EXPECT_EQ(fake_->CountRequests("delete", "deployments"), 1);
  EXPECT_EQ(fake_->CountRequests("create", "deployments"), 1);
  EXPECT_NE(m->GetPool("500-512-python3.8"), nullptr);
  EXPECT_EQ(
      (*fake_->Get("deployments", "ns", "p1-500-512-python3.8"))["metadata"]["labels"]["standard"],
      "500-512-python3.8");
}

TEST_F(PoolMgrTest, AnUpdateThatMeetsANewerVersionIsAppliedToIt) {
  ASSERT_TRUE(Manager()->Start(common::concurrency::StopSignal()));
  fake_->ClearRequests();
  // The Deployment's controller wrote in between: the first update is refused with a conflict.
  fake_->InjectFault({.verb = "update", .resource = "deployments", .count = 1, .status = 409});
  settings_.containers.poolMgr.PoolList.Pool[1].PoolSize = 4;
  auto m = Manager();
  ASSERT_TRUE(m->Start(common::concurrency::StopSignal()));
  // The refused request counts too: one update answered with 409, then the one that went through.
  EXPECT_EQ(fake_->CountRequests("update", "deployments"), 2);
  EXPECT_EQ((*fake_->Get("deployments", "ns", "p2-1000-1024-python3.8"))["spec"]["replicas"], 4);
  EXPECT_NE(m->GetPool("1000-1024-python3.8"), nullptr);
}

TEST_F(PoolMgrTest, TenantPools) {
  auto m = Manager();
  ASSERT_TRUE(m->Start(common::concurrency::StopSignal()));
  // Reads the tenant from the first node affinity term of the Deployment, or gives an empty string
  // when the Deployment is gone, which is how the deletion is checked below.
  auto tenantOf = [&] {
    auto d = fake_->Get("deployments", "ns", "tenant-500-512-vip");
    if (!d) return std::string();
    return (*d)["spec"]["template"]["spec"]["affinity"]["nodeAffinity"]
               ["requiredDuringSchedulingIgnoredDuringExecution"]["nodeSelectorTerms"][0]
               ["matchExpressions"][0]["values"][0]
                   .get<std::string>();
  };
  m->CreatePoolByRuntimeName("vip", "t1");
  EXPECT_EQ(tenantOf(), "t1");
  ASSERT_NE(m->GetPool("500-512-vip"), nullptr);
  // One Deployment per entry: a second tenant takes it over.
  m->CreatePoolByRuntimeName("vip", "t2");
  EXPECT_EQ(tenantOf(), "t2");
  m->DeletePoolByRuntimeName("vip", "t2");
  EXPECT_EQ(tenantOf(), "");
  EXPECT_NE(m->GetPool("500-512-vip"), nullptr);  // leaves with its pods' events
  // Captured only from here on. The pool is still registered but its Deployment is gone, so the
  // second deletion is attempted and its failure logged once.
  test::support::logging::LogCapture logs;
  m->DeletePoolByRuntimeName("vip", "t2");
  EXPECT_EQ(logs.Count("failed to delete deployment tenant-500-512-vip in kubernetes"), 1);
}

TEST_F(PoolMgrTest, PodGarbageCollection) {
  auto m = Manager();
  common::concurrency::StopSignal stop;
  ASSERT_TRUE(m->Start(stop));
  fake_->Put("pods", {{"apiVersion", "v1"},
                      {"kind", "Pod"},
                      {"metadata", {{"name", "taken"}, {"namespace", "ns"}}}});
  m->AddPodToGc(*fake_->Get("pods", "ns", "taken"));
  timers_.RunDue();  // the first scan, at start
  // Scans at minutes 1 to 5. The limit is the corrected 5 minutes, and the pod's age only reaches
  // it at the last scan; one more minute makes it 6 and the pod goes.
  for (int minute = 1; minute <= 5; ++minute) {
    clock_.Advance(std::chrono::seconds(60));
    timers_.RunDue();
  }
  EXPECT_TRUE(fake_->Get("pods", "ns", "taken").has_value());  // 5 minutes is not more than 5
  clock_.Advance(std::chrono::seconds(60));
  timers_.RunDue();
  EXPECT_FALSE(fake_->Get("pods", "ns", "taken").has_value());

  // 1 and 60 are the ends of the accepted range and are kept; 61 falls back to 5, just as 0 does.
  for (int gc : {1, 60, 61}) {
    settings_.containers.poolMgr.PoolList.PodGcTime = gc;
    auto other = Manager();
    ASSERT_TRUE(other->Start(std::nullopt));
    EXPECT_EQ(other->PodGcMinutes(), gc == 61 ? 5 : gc);
  }
  stop.Stop();
}

}  // namespace
}  // namespace taskweave::worker_manager::poolmanager
