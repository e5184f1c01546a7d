/*
 * Drives the legacy instance manager through cold start, reuse, termination, idle time-out,
 * function deletion and leader sync. Fixture tests call the manager directly over an in-memory
 * etcd, a hand-moved clock and an adaptor that records what it is asked, then compare those
 * records with the manager's own counts. One test outside the fixture uses the Kubernetes adaptor,
 * a fake API server and a running timer service, because it measures how late a timer fires. The
 * scale counts in insmgrutils are keyed by function and outlive a manager, so each test's counts
 * for kFn must be dropped at its end.
 */
#include "pkg/worker-manager/instancemanager/legacyinsmgr/legacyinsmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/k8sclient/client.h"
#include "pkg/worker-manager/cache/workercache/fake_etcd_test_util.h"
#include "pkg/worker-manager/instancemanager/insmgrutils/insmgrutils.h"
#include "pkg/worker-manager/workeradaptor/k8sadaptor.h"
#include "test/support/kube/fake_apiserver.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::instancemanager::legacyinsmgr {
namespace {

using namespace std::chrono_literals;
using cache::FunctionInstance;
using cache::WorkerInstance;
using cache::WorkerInstancePtr;
namespace workercache = cache::workercache;

// An adaptor whose pool hands out numbered pods and whose loads succeed unless told otherwise.
class FakeAdaptor : public workeradaptor::BasicWorkerAdaptor {
 public:
  // The options come from a static function because no member of this class exists yet while the
  // base is being built.
  explicit FakeAdaptor(workercache::GenericWorkerCache* workers)
      : BasicWorkerAdaptor(WithCache(workers)) {}

  static Options WithCache(workercache::GenericWorkerCache* workers) {
    Options o;
    o.workerCache = workers;
    return o;
  }

  Result<WorkerInstancePtr> GeneralizeWorker(ScaleUpRequest&) override {
    auto w = std::make_shared<WorkerInstance>();
    // Numbering starts at 1, so the first pod is "pod-1" on "node-1". A pod uses up its number
    // even when its load fails later.
    w->WorkerID = "pod-" + std::to_string(++pods);
    w->DeployNode = "node-" + std::to_string(pods);
    return w;
  }
  Result<FunctionInstancePtr> SpecializeWorker(ScaleUpRequest& req, const FunctionService&,
                                               const WorkerInstancePtr& worker) override {
    // Counted before the refusal below, so a refused load counts as well.
    ++loads;
    if (failLoad) {
      return Fail("load refused");
    }
    auto i = std::make_shared<FunctionInstance>();
    // The pod's name sits between the "-#-" marks, as in "az-#-pod-1-#-rt", which keeps IDs
    // distinct as long as each pod holds one instance.
    i->InstanceID = "az-#-" + worker->WorkerID + "-#-rt";
    i->WorkerID = worker->WorkerID;
    i->DeployNode = worker->DeployNode;
    i->FuncMeta = req.FuncKey;
    i->Applier = req.Applier;
    i->Reserved = req.Reserved;
    i->OwnerIP = req.OwnerIP;
    return i;
  }
  Status DeleteWorker(const std::string& workerID) override {
    // Kept in call order with duplicates; the tests compare the whole vector, so a second deletion
    // of the same pod would show.
    deleted.push_back(workerID);
    return Ok();
  }
  Status ConfigWorker(const common::etcd3::Context&, const std::string& workerID,
                      const workeradaptor::Meta& meta) override {
    // Appended, not replaced: index 0 is a pod's first configuration and back() its latest.
    configs[workerID].push_back(meta);
    return Ok();
  }

  int pods = 0;
  int loads = 0;
  bool failLoad = false;
  std::vector<std::string> deleted;
  std::map<std::string, std::vector<workeradaptor::Meta>> configs;
};

const FunctionKey kFn{"biz", "tenant", "svc", "fn", "$latest"};

// Members are declared in order of dependence, since they are destroyed in reverse: the manager
// goes first, then the instance cache, while the adaptor, timers and etcd both point to are still
// alive.
class LegacyManagerTest : public ::testing::Test {
 protected:
  LegacyManagerTest() {
    cache::instancecache::GenericInstanceCache::Options o;
    o.timers = &timers_;
    o.metric = [](const auto&, std::string_view) {};
    o.statusSignal = [](const FunctionKey&) {};
    instances_ = std::make_unique<cache::instancecache::GenericInstanceCache>(
        etcd_, common::etcd3::EtcdConfig{}, o);
    // The 300s is the idle time after which a terminated instance's pod is deleted.
    mgr_ = std::make_unique<LegacyInstanceManager>(
        &adaptor_, instances_.get(), LegacyInstanceManager::Options{nullptr, &timers_, 300s});
  }
  // Without this the next test would start with the counts this one left for the same function.
  ~LegacyManagerTest() override { insmgrutils::DeleteScaleCheck(kFn); }

  // Gives null on any failure and drops the error. The logic ID is built from the owner, so a test
  // can tell which request an instance last served.
  FunctionInstancePtr Schedule(const std::string& owner, bool reserved = false) {
    ScaleUpRequest req;
    req.FuncKey = kFn;
    req.FuncSvc.FuncMeta = kFn;
    req.OwnerIP = owner;
    req.Applier = "node-x";
    req.Reserved = reserved;
    req.LogicInstanceID = "logic-" + owner;
    auto r = mgr_->ScheduleInstance(req, req.FuncSvc);
    return r ? *r : nullptr;
  }
  // The flag and the status are separate answers: an unknown instance gives true together with an
  // error.
  std::pair<bool, Status> Terminate(const FunctionInstancePtr& ins, bool force = false) {
    ScaleDownRequest req;
    req.FuncSvc.FuncMeta = kFn;
    req.InstanceID = ins->InstanceID;
    req.ForceDelete = force;
    return mgr_->TerminateInstance(req);
  }

  // Declared first and so destroyed last, which keeps the capture in place while the other members
  // shut down.
  test::support::logging::LogCapture log_;
  common::concurrency::FakeClock clock_;
  // Reads the fake clock, so the idle time passes only when a test advances it; the test then
  // calls RunDue to run what is due.
  common::concurrency::TimerService timers_{clock_};
  std::shared_ptr<workercache::MemEtcd> etcd_ = std::make_shared<workercache::MemEtcd>();
  workercache::GenericWorkerCache workers_{
      etcd_, workercache::GenericWorkerCache::Options{&timers_, 60000ms, 100ms, nullptr}};
  FakeAdaptor adaptor_{&workers_};
  std::unique_ptr<cache::instancecache::GenericInstanceCache> instances_;
  std::unique_ptr<LegacyInstanceManager> mgr_;
};

TEST_F(LegacyManagerTest, ColdStartLoadsRecordsAndLabels) {
  auto ins = Schedule("10.0.0.1");
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(adaptor_.loads, 1);
  EXPECT_EQ(ins->LogicInstanceID, "logic-10.0.0.1");
  // Compares pointers, so the lookup must return the very object that was scheduled, not an equal
  // copy.
  EXPECT_EQ(mgr_->GetInstanceByID(ins->InstanceID), ins);
  EXPECT_EQ(mgr_->GetInstanceNum(kFn), 1);
  // The size check must be fatal, as the next line takes element 0.
  ASSERT_EQ(adaptor_.configs["pod-1"].size(), 1u);
  const auto& meta = adaptor_.configs["pod-1"][0];
  EXPECT_EQ(meta.AddLabels.at("specialize"), "poststart");
  EXPECT_EQ(meta.AddLabels.at("functionVersion"), "l.s.t");
  EXPECT_EQ(meta.AddAnnotations.at("ownerIP"), "10.0.0.1");
}

// By the time the load is refused the pod has already been taken from the pool, so it has to be
// deleted, and no instance may be counted.
TEST_F(LegacyManagerTest, FailedLoadDeletesThePod) {
  adaptor_.failLoad = true;
  EXPECT_EQ(Schedule("10.0.0.1"), nullptr);
  EXPECT_EQ(adaptor_.deleted, std::vector<std::string>{"pod-1"});
  EXPECT_EQ(mgr_->GetInstanceNum(kFn), 0);
}

TEST_F(LegacyManagerTest, TerminatedInstanceIsReusedWithoutALoad) {
  auto first = Schedule("10.0.0.1");
  ASSERT_NE(first, nullptr);
  auto [done, st] = Terminate(first);
  EXPECT_TRUE(done);
  EXPECT_TRUE(st);
  EXPECT_EQ(mgr_->GetInstanceNum(kFn), 0);
  EXPECT_TRUE(adaptor_.deleted.empty());
  // The cold start also configured this pod, so the reclaim label is looked for in the latest
  // entry.
  EXPECT_EQ(adaptor_.configs["pod-1"].back().AddLabels.at("reclaimed"), "true");
  // A different owner is used so that the checks below prove the owner and logic ID were rewritten
  // on reuse.
  auto again = Schedule("10.0.0.2");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->WorkerID, "pod-1");
  EXPECT_EQ(adaptor_.loads, 1);
  EXPECT_EQ(again->OwnerIP, "10.0.0.2");
  EXPECT_EQ(again->LogicInstanceID, "logic-10.0.0.2");
  EXPECT_EQ(mgr_->GetInstanceNum(kFn), 1);
}

TEST_F(LegacyManagerTest, ReservedForcedAndUnknownTerminates) {
  auto reserved = Schedule("10.0.0.1", true);
  ASSERT_NE(reserved, nullptr);
  auto [kept, keptErr] = Terminate(reserved);
  EXPECT_FALSE(kept);
  ASSERT_FALSE(keptErr);
  EXPECT_EQ(keptErr.error().Text(), "reach min instance num error");
  // Force overrides the reserved check and skips the idle wait: the pod is deleted although the
  // clock never moved.
  auto [forced, forcedErr] = Terminate(reserved, true);
  EXPECT_TRUE(forced);
  EXPECT_TRUE(forcedErr);
  EXPECT_EQ(adaptor_.deleted, std::vector<std::string>{"pod-1"});
  // The test's own pointer still supplies the ID after the manager has dropped the instance.
  auto [gone, goneErr] = Terminate(reserved);
  EXPECT_TRUE(gone);
  ASSERT_FALSE(goneErr);
  EXPECT_EQ(goneErr.error().Text(), "instance not exist");
}

TEST_F(LegacyManagerTest, IdleTimeOutAndFunctionDeletionDeletePods) {
  apis::faasfunction::AutoScalerConfig scale;
  scale.MaximumScale = 5;
  // Each passing check counts one ordinary instance, giving 2 for the two schedules below;
  // terminating one then leaves 1.
  ASSERT_FALSE(insmgrutils::ReachMaxScaleCheck(kFn, scale));
  ASSERT_FALSE(insmgrutils::ReachMaxScaleCheck(kFn, scale));
  auto a = Schedule("a");
  auto b = Schedule("b");
  ASSERT_TRUE(a && b);
  Terminate(a);
  // Starts at a value no count can have, so the 1 below must have been written by the call.
  std::int64_t count = -9;
  ASSERT_TRUE(insmgrutils::OrdinaryInstanceNum(kFn, count));
  EXPECT_EQ(count, 1);
  // Exactly the idle time is enough for the timer to be due. Only pod-1 goes, as the other
  // instance was never terminated.
  clock_.Advance(300s);
  timers_.RunDue();
  EXPECT_EQ(adaptor_.deleted, std::vector<std::string>{"pod-1"});
  // The idle instance was counted down when it was terminated, not again when deleted.
  ASSERT_TRUE(insmgrutils::OrdinaryInstanceNum(kFn, count));
  EXPECT_EQ(count, 1);
  mgr_->HandleFunctionDelete(kFn);
  EXPECT_EQ(adaptor_.deleted, (std::vector<std::string>{"pod-1", "pod-2"}));
  EXPECT_EQ(mgr_->GetInstanceNum(kFn), 0);
  // After the function is deleted the lookup itself fails, which differs from finding a count of
  // 0.
  EXPECT_FALSE(insmgrutils::OrdinaryInstanceNum(kFn, count));
  EXPECT_EQ(log_.Count("1 instances of function"), 1);
}

// An idle instance's pod is deleted off the timer thread: while the cluster refuses the first
// two deletions (the adaptor pauses between tries), another timer of the same service still
// fires on time.
TEST(LegacyManagerTimersTest, IdlePodDeletionLeavesTheTimerThreadFree) {
  // With both simulations off, the pod changes only through this test and the adaptor.
  test::support::kube::FakeOptions fo;
  fo.simulateDeployments = false;
  fo.simulateKubelet = false;
  auto fake = test::support::kube::FakeApiServer::Start(fo);
  ASSERT_TRUE(fake) << fake.error().Text();
  (*fake)->Put("pods", {{"metadata", {{"name", "pod-1"}, {"namespace", "ns"}}}});
  (*fake)->InjectFault({"delete", "pods", 2, 500});
  common::k8sclient::RestConfig rc;
  rc.Host = (*fake)->URL();
  rc.QPS = 0;
  auto client = common::k8sclient::Client::New(rc);
  ASSERT_TRUE(client);

  common::concurrency::TimerService timers;  // the system clock, as in the module
  // Unlike in the fixture, timers now fire on their own, which the wait loop below depends on.
  timers.Start();
  auto etcd = std::make_shared<workercache::MemEtcd>();
  workercache::GenericWorkerCache workers{
      etcd, workercache::GenericWorkerCache::Options{&timers, 60000ms, 100ms, nullptr}};
  workeradaptor::K8sWorkerAdaptor::Options ao;
  ao.basic.workerCache = &workers;
  ao.client = *client;
  ao.nameSpace = "ns";
  // Long against the probe's 100ms. Deletion starts about 20ms after termination, so a pause held
  // on the timer thread would last until about 420ms and make the probe some 320ms late.
  constexpr auto kPause = 400ms;
  ao.deletePause = kPause;
  workeradaptor::K8sWorkerAdaptor adaptor(std::move(ao));
  cache::instancecache::GenericInstanceCache::Options io;
  io.timers = &timers;
  io.metric = [](const auto&, std::string_view) {};
  io.statusSignal = [](const FunctionKey&) {};
  cache::instancecache::GenericInstanceCache instances(etcd, common::etcd3::EtcdConfig{}, io);
  LegacyInstanceManager mgr(&adaptor, &instances,
                            LegacyInstanceManager::Options{nullptr, &timers, 20ms});

  auto ins = std::make_shared<FunctionInstance>();
  ins->InstanceID = "az-#-pod-1-#-rt";
  ins->WorkerID = "pod-1";
  ins->FuncMeta = kFn;
  // Put straight into the cache instead of being scheduled; its WorkerID has to match the pod
  // stored in the fake server.
  instances.AddInstance(ins);
  ScaleDownRequest req;
  req.FuncSvc.FuncMeta = kFn;
  req.InstanceID = ins->InstanceID;
  ASSERT_TRUE(mgr.TerminateInstance(req).second);
  // Due while the deletion's first pause runs.
  const auto due = std::chrono::steady_clock::now() + 100ms;
  // Written by the timer callback and read here, hence atomic; -1 means the probe has not run.
  // Whole milliseconds are kept, so a probe less than 1ms late stores 0 and still ends the loop.
  std::atomic<std::int64_t> lateMs{-1};
  auto probe = timers.After(100ms, [&] {
    lateMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - due)
                 .count();
  });
  while (lateMs.load() < 0) std::this_thread::sleep_for(5ms);
  ASSERT_GE((*fake)->CountRequests("delete", "pods"), 1);  // began before the probe was due
  // Waits for the retries to finish; without it the request count and the pod list could be read
  // too early.
  adaptor.DrainDeletions();
  // The limit is 400 / 2 = 200ms, which leaves room for a slow machine yet stays below the delay a
  // blocked timer thread would cause.
  EXPECT_LT(lateMs.load(), std::chrono::milliseconds(kPause).count() / 2);
  // Two refused tries and the one that succeeds.
  EXPECT_EQ((*fake)->CountRequests("delete", "pods"), 3);
  EXPECT_TRUE((*fake)->List("pods", "ns").empty());
  insmgrutils::DeleteScaleCheck(kFn);
  // Stopped before the locals are destroyed, because the manager, caches and adaptor go before the
  // timer service declared ahead of them.
  timers.Stop();
}

TEST_F(LegacyManagerTest, ResourceGroupsAreUnsupported) {
  EXPECT_FALSE(mgr_->CreateResourceGroup({}, nullptr));
  EXPECT_FALSE(mgr_->DeleteResourceGroup({}));
  EXPECT_EQ(mgr_->GetResourceGroup({}), nullptr);
  EXPECT_EQ(log_.Count("legacy instance manager doesn't support resource group"), 3);
}

TEST_F(LegacyManagerTest, LeaderSyncDeletesWorkersWithoutInstances) {
  auto ins = Schedule("10.0.0.1");
  ASSERT_NE(ins, nullptr);
  // The fake adaptor does not put its pods into the worker cache, so both workers are added by
  // hand; only "pod-1" has an instance.
  for (const char* id : {"pod-1", "orphan"}) {
    auto w = std::make_shared<WorkerInstance>();
    w->WorkerID = id;
    workers_.AddWorker(w);
  }
  common::concurrency::StopSignal stop;
  // A sync that cannot read etcd must fail without treating every worker as an orphan; the single
  // deletion and log line below confirm it.
  etcd_->fail = true;
  EXPECT_FALSE(mgr_->SyncInstanceCache(stop));
  etcd_->fail = false;
  EXPECT_TRUE(mgr_->SyncInstanceCache(stop));
  stop.Stop();
  mgr_.reset();  // waits for the deletions it started
  EXPECT_EQ(adaptor_.deleted, std::vector<std::string>{"orphan"});
  EXPECT_EQ(log_.Count("worker orphan has no instance record in ETCD, deleting now"), 1);
}

}  // namespace
}  // namespace taskweave::worker_manager::instancemanager::legacyinsmgr
