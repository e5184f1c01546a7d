/*
 * Drives the Kubernetes adaptor against a fake API server and checks what reaches the cluster,
 * what stays in the worker cache and which requests were sent. Label changes are applied by the
 * adaptor's own threads, so the tests wait for a visible effect before they count requests. The
 * fixture owns the cluster, cache, pool manager and stop signal, and each adaptor borrows from
 * them, so it has to be destroyed first. One test uses an etcd server instead of the in-memory
 * store, since it also runs the cache's synchronization.
 */
#include "pkg/worker-manager/workeradaptor/k8sadaptor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/common/etcd3/watch.h"
#include "pkg/worker-manager/poolmanager/fake_cluster_test_util.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/utils/kube.h"
#include "pkg/worker-manager/workeradaptor/adaptor_test_util.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/fakeworker/fakeworker.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::workeradaptor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace k8s = common::k8sclient;
namespace etcd3 = common::etcd3;
namespace fakeworker = test::support::fakeworker;

// Compares the exact text, so the order of operations counts: annotations before labels and,
// within each, additions before removals. An empty set adds no operation and no stray comma.
TEST(PatchDataTest, BodiesInOrder) {
  struct Case {
    const char* name;
    std::vector<Meta> metas;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, "[]"},
      {"empty set", {Meta{}}, "[]"},
      {"groups in order",
       {Meta{{{"ownerIP", "1.2.3.4"}}, {{"specialize", "poststart"}}, {"used"}, {"standard"}}},
       R"([{"op":"add","path":"/metadata/annotations/ownerIP","value":"1.2.3.4"},)"
       R"({"op":"remove","path":"/metadata/annotations/used"},)"
       R"({"op":"add","path":"/metadata/labels/specialize","value":"poststart"},)"
       R"({"op":"remove","path":"/metadata/labels/standard"}])"},
      {"keys escaped",
       {Meta{{}, {{"app.io/a~b", "v\"q"}}, {}, {}}},
       R"([{"op":"add","path":"/metadata/labels/app.io~1a~0b","value":"v\"q"}])"},
      {"two sets one after the other",
       {Meta{{}, {{"functionName", "f"}}, {}, {}},
        Meta{{}, {{"reclaimed", "true"}}, {}, {"functionName"}}},
       R"([{"op":"add","path":"/metadata/labels/functionName","value":"f"},)"
       R"({"op":"add","path":"/metadata/labels/reclaimed","value":"true"},)"
       R"({"op":"remove","path":"/metadata/labels/functionName"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildPatchData(c.metas), c.want) << c.name;
}

// A fake API server that only stores what it is sent.
test::support::kube::FakeOptions NoSimulators() {
  test::support::kube::FakeOptions fo;
  fo.simulateDeployments = false;
  fo.simulateKubelet = false;
  return fo;
}

// isPoolPod is "false", so the rebuild's selector matches the pod. labelled adds the five function
// labels and ready sets the Ready condition, the two properties on which the rebuild decides.
json WorkerPod(const std::string& name, bool labelled, bool ready) {
  json labels = {{"isPoolPod", "false"}, {"specialize", "poststart"}};
  if (labelled) {
    labels.update({{"businessID", "biz"},
                   {"tenantID", "t"},
                   {"serviceID", "s"},
                   {"functionName", "f"},
                   {"functionVersion", "l.s.t"}});
  }
  json resources = {{"limits", {{"cpu", "500m"}, {"memory", "512Mi"}}}};
  // In this JSON library a braced list of pairs that each start with a string becomes an object,
  // and other lists become arrays. The extra braces around the containers and the single condition
  // keep those two as arrays.
  return {{"metadata", {{"name", name}, {"namespace", "ns"}, {"labels", labels}}},
          {"spec",
           {{"nodeName", "node-1"},
            {"containers",
             {{{"name", "runtime"}, {"image", "r"}, {"resources", resources}},
              {{"name", "worker"}, {"image", "w"}}}}}},
          {"status",
           {{"podIP", "127.0.0.1"},
            {"hostIP", "10.0.0.1"},
            {"conditions", {{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}}}};
}

// StartCluster comes first in each test, as it sets fake_ and the client. StartPools is needed
// only for GeneralizeWorker; without it the adaptor gets a null pool manager. A test's adaptor is
// a local variable, so it ends before the members it points to.
class K8sAdaptorTest : public ::testing::Test {
 protected:
  void StartCluster(test::support::kube::FakeOptions fo = {}) {
    cluster_.Start(fo);
    fake_ = cluster_.fake.get();
  }

  std::unique_ptr<K8sWorkerAdaptor> Adaptor(bool dynamic = false) {
    K8sWorkerAdaptor::Options o;
    o.basic.workerCache = &cache_.cache;
    o.basic.specializeTimeout = 2s;
    o.basic.agencies = [](std::string_view, std::string_view, std::string_view) {
      return utils::UserAgency{};
    };
    o.client = cluster_.client;
    o.poolMgr = pools_.get();
    o.nameSpace = "ns";
    o.dynamicEnable = dynamic;
    o.stop = stop_;
    // Records the pause instead of sleeping, which keeps the deletion retries fast. Because stop
    // is set, the wait between batches does not come through here, so pauses_ holds deletion
    // pauses only. The lock is needed since processors can call this too.
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    };
    return std::make_unique<K8sWorkerAdaptor>(std::move(o));
  }

  // A pool manager with one pool of two python pods, its pods fed in once ready.
  void StartPools() {
    poolmanager::TemplateSettings settings;
    poolmanager::FillTestTemplate(settings);
    poolmanager::ContainerSettings& s = settings.containers;
    s.poolMgr.PoolList.PodGcTime = 5;
    // A scale-up request has to match this pool to get a pod: python3.8 with 500 CPU and 512
    // memory.
    config::PoolConfig e;
    e.Name = "p1";
    e.RunTimeName = "python3.8";
    e.LimitCPU = e.RequestCPU = 500;
    e.LimitMemory = e.RequestMemory = 512;
    e.PoolSize = 2;
    s.poolMgr.PoolList.Pool = {e};
    poolmanager::PoolMgr::Options o{&timers_, nullptr, 60000ms, &registry_};
    o.pollInterval = 10ms;
    o.podWait = 400ms;
    pools_ = std::make_unique<poolmanager::PoolMgr>(cluster_.client, settings, o);
    ASSERT_TRUE(pools_->Start(std::nullopt));
    // Both pods must be ready before they are handed to the pool manager below.
    ASSERT_TRUE(test::support::Eventually([&] {
      auto pods = fake_->List("pods", "ns");
      if (pods.size() != 2u) return false;
      for (const auto& p : pods) {
        if (!utils::IsPodReady(p)) return false;
      }
      return true;
    }));
    for (const auto& p : fake_->List("pods", "ns")) pools_->AddPod(p);
  }

  // Keeps the order in which the server logged the requests. Other resources are left out, so the
  // counts concern pods alone.
  std::vector<test::support::kube::LoggedRequest> Requests(const std::string& verb) {
    std::vector<test::support::kube::LoggedRequest> out;
    for (const auto& r : fake_->Requests()) {
      if (r.verb == verb && r.resource == "pods") out.push_back(r);
    }
    return out;
  }

  // A missing pod gives a null value, on which value() throws; callers that use value() need the
  // pod to exist.
  json Labels(const std::string& pod) {
    auto p = fake_->Get("pods", "ns", pod);
    return p ? (*p)["metadata"].value("labels", json::object()) : json();
  }

  poolmanager::FakeCluster cluster_;
  test::support::kube::FakeApiServer* fake_ = nullptr;
  CacheFixture cache_;
  // Declared before timers_, which is built on it. In the same way pools_ follows the cluster,
  // timers and registry that it uses, and is destroyed before them.
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_{clock_};
  poolmanager::HostVolumeRegistry registry_;
  std::unique_ptr<poolmanager::PoolMgr> pools_;
  common::concurrency::StopSignal stop_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(K8sAdaptorTest, GeneralizeSpecializeAndRelabel) {
  StartCluster();
  StartPools();
  auto worker = fakeworker::FakeWorker::Start();
  ASSERT_TRUE(worker);
  auto adaptor = Adaptor();

  FunctionService fs = LoadedService();
  ScaleUpRequest req = LoadRequest(fs);
  req.Language = "python3.8";
  // LoadRequest asks for 256 memory, which the pool does not offer, so the request is set to the
  // pool's 512.
  req.ResourceSpec = {500, 512, {}};
  // Cleared so that a text with "ms" in it can only have been written by GeneralizeWorker.
  req.Duration.clear();
  auto w = adaptor->GeneralizeWorker(req);
  ASSERT_TRUE(w) << w.error().Text();
  pools_->DrainPatches();
  const std::string pod = (*w)->WorkerID;
  EXPECT_EQ(adaptor->GetWorker(pod), *w);
  EXPECT_EQ((*w)->TotalCPU, 500);
  EXPECT_EQ((*w)->Port, "8081");
  EXPECT_NE(req.Duration.find("ms"), std::string::npos) << req.Duration;

  // The pod's worker program is the fake one.
  auto local = std::make_shared<cache::WorkerInstance>(**w);
  local->IP = "127.0.0.1";
  local->Port = std::to_string((*worker)->Port());
  auto ins = adaptor->SpecializeWorker(req, fs, local);
  ASSERT_TRUE(ins) << ins.error().Text();
  // Read from the cached worker, not from the copy: 500 in total less the 500 requested leaves 0,
  // so the resources are booked by worker ID.
  EXPECT_EQ(adaptor->GetWorker(pod)->FreeCPU, 0);

  // Forgets the requests of the scale-up, so that the one patch counted below is the change made
  // by ConfigWorker.
  fake_->ClearRequests();
  Meta coldStart{{{"ownerIP", "10.0.0.9"}, {"applier", "a"}},
                 {{"specialize", "poststart"}, {"functionName", "hello"}},
                 {},
                 {}};
  ASSERT_TRUE(adaptor->ConfigWorker(etcd3::Context::Background(), pod, coldStart));
  // ConfigWorker returns once the change is queued, so the label appears some time later.
  ASSERT_TRUE(
      test::support::Eventually([&] { return Labels(pod).value("functionName", "") == "hello"; }));
  auto patches = Requests("patch");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].contentType, "application/json-patch+json");
  EXPECT_EQ(patches[0].body, BuildPatchData({coldStart}));
  EXPECT_EQ(Labels(pod)["specialize"], "poststart");

  // The pool manager's error is passed on unchanged and nothing joins the cache.
  ScaleUpRequest odd = LoadRequest(fs);
  odd.Language = "python3.8";
  // No pool has 999 CPU, so the pool manager refuses and the size of the cache must not change.
  odd.ResourceSpec = {999, 512, {}};
  const auto workers = cache_.cache.GetAllWorkers().size();
  auto none = adaptor->GeneralizeWorker(odd);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "ErrNoSuchStandard");
  EXPECT_EQ(cache_.cache.GetAllWorkers().size(), workers);

  // An unknown worker is refused in the call itself, before anything is queued.
  auto missing = adaptor->ConfigWorker(etcd3::Context::Background(), "nope", coldStart);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "worker not exist");
}

// Depending on timing, the two changes go out as one merged patch or as two in a row, and both
// ways must end alike. In the reverse order the labels to remove would not exist yet, and the cold
// start would put them back afterwards.
TEST_F(K8sAdaptorTest, TwoQuickChangesEndInTheLaterOne) {
  StartCluster(NoSimulators());
  // The pod has no function labels at first, so the removals in reclaim depend on coldStart having
  // been applied.
  fake_->Put("pods", WorkerPod("pod-a", false, true));
  cache_.cache.AddWorker(utils::GenerateWorkerInstanceFromPod(WorkerPod("pod-a", false, true)));
  auto adaptor = Adaptor();
  Meta coldStart{{}, {{"functionName", "f"}, {"tenantID", "t"}}, {}, {}};
  Meta reclaim{{}, {{"reclaimed", "true"}}, {}, {"functionName", "tenantID"}};
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(adaptor->ConfigWorker(etcd3::Context::Background(), "pod-a", coldStart));
    ASSERT_TRUE(adaptor->ConfigWorker(etcd3::Context::Background(), "pod-a", reclaim));
    ASSERT_TRUE(test::support::Eventually([&] {
      json l = Labels("pod-a");
      return l.value("reclaimed", "") == "true" && !l.contains("functionName");
    })) << Labels("pod-a").dump();
    // Undo for the next round.
    ASSERT_TRUE(fake_->Modify("pods", "ns", "pod-a",
                              [](json& p) { p["metadata"]["labels"].erase("reclaimed"); }));
  }
  EXPECT_EQ(Requests("delete").size(), 0u);  // no change ever failed
}

TEST_F(K8sAdaptorTest, FailedPatchesCostTheWorkerAndVanishedPodsAreLeft) {
  test::support::logging::LogCapture logs;
  StartCluster(NoSimulators());
  for (const char* name : {"pod-a", "pod-b", "pod-c"}) {
    fake_->Put("pods", WorkerPod(name, false, true));
    cache_.cache.AddWorker(utils::GenerateWorkerInstanceFromPod(WorkerPod(name, false, true)));
  }
  auto adaptor = Adaptor();

  // Removing a label the pod does not carry is refused every time: three tries, then the pod
  // goes (Foreground) and the worker leaves the cache.
  ASSERT_TRUE(
      adaptor->ConfigWorker(etcd3::Context::Background(), "pod-a", Meta{{}, {}, {}, {"absent"}}));
  // Leaving the cache is the last step of a deletion, so the patch and delete counts are final
  // once this holds.
  ASSERT_TRUE(test::support::Eventually([&] { return adaptor->GetWorker("pod-a") == nullptr; }));
  EXPECT_EQ(Requests("patch").size(), 3u);
  EXPECT_FALSE(fake_->Get("pods", "ns", "pod-a"));
  auto deletes = Requests("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_NE(deletes[0].body.find(R"("propagationPolicy":"Foreground")"), std::string::npos);

  // A pod that vanished: one try, a warning, nothing deleted.
  fake_->ClearRequests();
  ASSERT_TRUE(fake_->Remove("pods", "ns", "pod-b"));
  ASSERT_TRUE(
      adaptor->ConfigWorker(etcd3::Context::Background(), "pod-b", Meta{{}, {{"x", "y"}}, {}, {}}));
  // Waits for the log line because a vanished pod changes neither the cluster nor the cache.
  ASSERT_TRUE(test::support::Eventually(
      [&] { return logs.Count("failed to set addLabels, worker pod-b not found") == 1; }));
  EXPECT_EQ(Requests("patch").size(), 1u);
  EXPECT_EQ(Requests("delete").size(), 0u);
  EXPECT_NE(adaptor->GetWorker("pod-b"), nullptr);

  // The function went away before its worker was labelled: the worker is deleted instead.
  fake_->ClearRequests();
  auto ctx = etcd3::Context::WithCancel(etcd3::Context::Background());
  ASSERT_TRUE(adaptor->ConfigWorker(ctx, "pod-c", Meta{{}, {{"x", "y"}}, {}, {}}));
  // The queue delays a worker's first change by its base of 5 ms, which leaves time for the cancel
  // to land before a processor checks the context.
  ctx.Cancel();
  ASSERT_TRUE(test::support::Eventually([&] { return adaptor->GetWorker("pod-c") == nullptr; }));
  EXPECT_EQ(Requests("patch").size(), 0u);
  EXPECT_FALSE(fake_->Get("pods", "ns", "pod-c"));
}

TEST_F(K8sAdaptorTest, DeleteWorker) {
  StartCluster(NoSimulators());
  auto adaptor = Adaptor();
  cache_.cache.AddWorker(utils::GenerateWorkerInstanceFromPod(WorkerPod("gone", false, true)));
  EXPECT_TRUE(adaptor->DeleteWorker("gone"));  // NotFound counts as deleted
  EXPECT_EQ(adaptor->GetWorker("gone"), nullptr);
  // The first answer ends the tries, so there was no failure to pause after.
  EXPECT_TRUE(pauses_.empty());

  fake_->Put("pods", WorkerPod("stuck", false, true));
  cache_.cache.AddWorker(utils::GenerateWorkerInstanceFromPod(WorkerPod("stuck", false, true)));
  // All three tries are answered with status 500, which uses up the attempts.
  fake_->InjectFault({"delete", "pods", 3, 500, false});
  fake_->ClearRequests();
  EXPECT_FALSE(adaptor->DeleteWorker("stuck"));
  EXPECT_EQ(Requests("delete").size(), 3u);
  // One pause for each failed try, including the last, after which no other try follows.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 1000ms}));
  EXPECT_EQ(adaptor->GetWorker("stuck"), nullptr);  // gone from the cache all the same
  EXPECT_TRUE(fake_->Get("pods", "ns", "stuck"));
}

TEST_F(K8sAdaptorTest, SyncWorkerCacheRebuildsWorkersFromPods) {
  auto server = test::support::etcd::EtcdServer::Create();
  ASSERT_TRUE(server) << server.error().Text();
  etcd3::EtcdConfig ecfg;
  ecfg.Servers = {(*server)->Endpoint()};
  auto watcher = etcd3::NewEtcdWatcher(ecfg);
  ASSERT_TRUE(watcher);
  auto etcd = std::make_shared<etcd3::EtcdClient>(*watcher);

  StartCluster(NoSimulators());
  fake_->Put("pods", WorkerPod("labelled-ready", true, true));
  fake_->Put("pods", WorkerPod("unlabelled-ready", false, true));
  fake_->Put("pods", WorkerPod("labelled-not-ready", true, false));
  // Ready but without function labels, so with dynamic off it would be deleted if it were listed.
  // Only isPoolPod "true" keeps it out, and it has to survive both cases.
  json pool = WorkerPod("still-pooled", false, true);
  pool["metadata"]["labels"]["isPoolPod"] = "true";
  fake_->Put("pods", pool);

  struct Case {
    bool dynamic;
    std::set<std::string> kept;
  };
  for (const Case& c :
       {Case{false, {"labelled-ready"}}, Case{true, {"labelled-ready", "unlabelled-ready"}}}) {
    // The previous case deleted some of these pods, so each case puts the full set back first.
    for (const auto& p : {"labelled-ready", "unlabelled-ready", "labelled-not-ready"}) {
      fake_->Put("pods", WorkerPod(p, std::string(p).starts_with("labelled"),
                                   std::string(p) != "labelled-not-ready"));
    }
    common::concurrency::TimerService timers;
    // A new cache for each case, so that no worker is left from the one before. It is declared
    // ahead of the adaptor, which uses it until its destructor ends.
    cache::workercache::GenericWorkerCache cache(etcd,
                                                 {&timers, std::chrono::hours(1), 5000ms, nullptr});
    K8sWorkerAdaptor::Options o;
    o.basic.workerCache = &cache;
    o.client = cluster_.client;
    o.nameSpace = "ns";
    o.dynamicEnable = c.dynamic;
    o.sleep = [](std::chrono::milliseconds) {};
    K8sWorkerAdaptor adaptor(std::move(o));
    common::concurrency::StopSignal stop;
    EXPECT_EQ(adaptor.SyncWorkerCache(stop), &cache);
    // The unwanted pods are deleted in the background, so the remaining ones can be listed only
    // after this wait.
    adaptor.DrainDeletions();
    std::set<std::string> workers;
    for (const auto& w : cache.GetAllWorkers()) workers.insert(w->WorkerID);
    EXPECT_EQ(workers, c.kept) << c.dynamic;
    std::set<std::string> left;
    for (const auto& p : fake_->List("pods", "ns")) left.insert(k8s::Name(p));
    std::set<std::string> want = c.kept;
    want.insert("still-pooled");
    EXPECT_EQ(left, want) << c.dynamic;
    stop.Stop();
  }

  // A failed listing gives no cache.
  common::concurrency::TimerService timers;
  cache::workercache::GenericWorkerCache cache(etcd,
                                               {&timers, std::chrono::hours(1), 5000ms, nullptr});
  K8sWorkerAdaptor::Options o;
  o.basic.workerCache = &cache;
  o.client = cluster_.client;
  o.nameSpace = "ns";
  K8sWorkerAdaptor adaptor(std::move(o));
  // Only the one list request fails. The null result then tells the caller that there is no cache
  // to use, although the object exists.
  fake_->InjectFault({"list", "pods", 1, 500, false});
  EXPECT_EQ(adaptor.SyncWorkerCache(common::concurrency::StopSignal()), nullptr);
}

// Has no result to compare: it passes if each adaptor's destructor returns, and would hang if a
// processor stayed blocked in the queue. The change queued just before gives the shutdown some
// pending work to meet.
TEST_F(K8sAdaptorTest, StopEndsTheProcessors) {
  StartCluster(NoSimulators());
  for (int round = 0; round < 10; ++round) {
    common::concurrency::StopSignal stop;
    // Adaptor() takes its signal from the fixture member, so this must come before the call.
    stop_ = stop;
    auto adaptor = Adaptor();
    cache_.cache.AddWorker(utils::GenerateWorkerInstanceFromPod(WorkerPod("p", false, true)));
    (void)adaptor->ConfigWorker(etcd3::Context::Background(), "p", Meta{{}, {{"a", "b"}}, {}, {}});
    // Even rounds shut the queue down through the signal first, odd rounds through the destructor
    // alone, so both ways are run five times.
    if (round % 2 == 0) stop.Stop();
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::workeradaptor
