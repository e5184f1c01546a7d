/*
 * Prepares the pod and node informers against a fake cluster and an in-memory etcd, and checks
 * what gets registered, what reaches the handlers and how everything stops. The fixture owns the
 * cluster, the pool manager and the caches; MakePreparation wires real handlers to them and keeps
 * the pod lister, which holds both informers alive even after a registry is gone. FakeRegistry
 * takes the reactor's place in most cases: informer threads queue events in it, and the test
 * thread hands them on. The order is prepare, start the sources, dispatch, stop. The last case
 * runs the real reactor instead, because there the race between its shutdown and the stop signal
 * is the subject.
 */
#include "pkg/worker-manager/reactor/k8shandler/k8shandler.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/worker-manager/cache/nodecache/nodecache.h"
#include "pkg/worker-manager/cache/workercache/fake_etcd_test_util.h"
#include "pkg/worker-manager/poolmanager/fake_cluster_test_util.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "pkg/worker-manager/reactor/k8shandler/nodehandler/nodehandler.h"
#include "pkg/worker-manager/reactor/k8shandler/podhandler/podhandler.h"
#include "pkg/worker-manager/reactor/types/reactor.h"
#include "pkg/worker-manager/workeradaptor/adaptor_test_util.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::reactor::k8shandler {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace k8s = common::k8sclient;
namespace es = eventsource;

// A registry that keeps what is registered and the delivered events, and hands them to the
// handlers when asked (one at a time, in order, as one reactor worker would).
class FakeRegistry : public es::EventRegistry, public es::EventSink {
 public:
  void RegisterEventSource(std::shared_ptr<es::EventProvisioner> source,
                           const std::string& name) override {
    sources[name] = std::move(source);
  }
  void RegisterEventHandler(std::shared_ptr<es::EventHandler> handler,
                            const std::string& kind) override {
    handlers[kind] = std::move(handler);
  }
  es::EventSink& Sink() override { return *this; }
  void Add(es::Event e) override {
    // Deliveries may come from informer threads while the test thread dispatches, so the queue is
    // reached only under mu. The two maps have no lock: they are filled during the preparation and
    // read once it has returned.
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  void StartSources(common::concurrency::StopSignal stop) {
    for (auto& [name, s] : sources) ASSERT_TRUE(s->Start(stop)) << name;
  }
  // Handles what has arrived; the number of events handled.
  int Dispatch() {
    // Counts events taken from the queue, including one whose kind has no handler; that one also
    // fails the test.
    int n = 0;
    for (;;) {
      es::Event e;
      {
        // The lock covers only the pop. The handler runs without it, so informers can go on
        // delivering while an event is being handled.
        std::lock_guard lock(mu);
        if (events.empty()) return n;
        e = std::move(events.front());
        events.pop_front();
      }
      auto it = handlers.find(e.Kind);
      EXPECT_NE(it, handlers.end()) << e.Kind;
      if (it != handlers.end()) {
        EXPECT_TRUE(it->second->HandleEvent(e)) << e.KeyRef;
      }
      ++n;
    }
  }

  std::map<std::string, std::shared_ptr<es::EventProvisioner>> sources;
  std::map<std::string, std::shared_ptr<es::EventHandler>> handlers;
  std::mutex mu;
  std::deque<es::Event> events;
};

// A ready pool pod on node n1. Its "standard" label, 500-512-python3.8, matches the pool that
// SetUp configures with CPU 500, memory 512 and runtime python3.8, which is why GetPool finds the
// pod under that name.
json PoolPod(const std::string& name) {
  return {{"metadata",
           {{"name", name},
            {"namespace", "ns"},
            {"labels", {{"isPoolPod", "true"}, {"standard", "500-512-python3.8"}}},
            {"annotations", {{"used", "false"}}}}},
          {"spec", {{"nodeName", "n1"}}},
          {"status", {{"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}}};
}

workeradaptor::BasicWorkerAdaptor::Options AdaptorOptions(
    cache::workercache::GenericWorkerCache* cache) {
  workeradaptor::BasicWorkerAdaptor::Options o;
  o.workerCache = cache;
  return o;
}

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::support::kube::FakeOptions fo;
    // With deployments and the kubelet not simulated, the cluster holds just the pods a test puts
    // there, and the exact counts of events and pods rely on that.
    fo.simulateDeployments = false;
    fo.simulateKubelet = false;
    fo.watchHold = 100ms;  // watches answer and end; the informers watch again
    cluster_.Start(fo);
    poolmanager::TemplateSettings settings;
    poolmanager::FillTestTemplate(settings);
    settings.containers.poolMgr.PoolList.Pool = {
        poolmanager::TestPoolEntry("p1", "python3.8", 500, 512)};
    poolmanager::PoolMgr::Options po;
    po.timers = &timers_;
    po.registry = &registry_;
    po.removeWorker = [](const std::string&) {};
    pools_ = std::make_unique<poolmanager::PoolMgr>(cluster_.client, settings, po);
    ASSERT_TRUE(pools_->Start(common::concurrency::StopSignal()));
  }

  // With withHandlers false both makers stay empty functions, which the preparation treats like a
  // null handler: the sources are registered alone.
  Preparation MakePreparation(bool withHandlers = true) {
    Preparation s;
    s.kubeClient = cluster_.client;
    s.nameSpace = "ns";
    // Short, so that a failing list is repeated within milliseconds and a test can see both the
    // retries and their end.
    s.informer.backoff = 10ms;
    if (!withHandlers) return s;
    s.podHandler = [this](std::shared_ptr<k8s::informer::SharedInformer> lister)
        -> std::shared_ptr<es::EventHandler> {
      // The lister shares ownership of the whole informer pair, not just of the pod informer.
      // Keeping it here lets a test drop the registry and still have running informers to observe;
      // the next preparation replaces it.
      podLister_ = lister;
      podhandler::Deps d;
      d.poolManager = pools_.get();
      d.workerAdaptor = &adaptor_;
      d.workerCache = &workers_.cache;
      d.podLister = std::move(lister);
      d.nodeCache = &nodes_;
      d.status = &status_;
      return podhandler::NewEventHandler(std::move(d));
    };
    s.nodeHandler = [this]() -> std::shared_ptr<es::EventHandler> {
      nodehandler::Deps d;
      d.etcd = etcd_;
      d.kubeClient = cluster_.client;
      d.poolManager = pools_.get();
      d.nodeCache = &nodes_;
      d.nameSpace = "ns";
      return nodehandler::NewEventHandler(std::move(d));
    };
    return s;
  }

  // Declaration order matters, as members go in reverse: the lister, and with it any remaining
  // informers, is destroyed first, then the pool manager, then the timers and volume registry it
  // points to, and the cluster last.
  poolmanager::FakeCluster cluster_;
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_{clock_};
  poolmanager::HostVolumeRegistry registry_;
  workeradaptor::CacheFixture workers_;
  workeradaptor::BasicWorkerAdaptor adaptor_{AdaptorOptions(&workers_.cache)};
  cache::nodecache::NodeCache nodes_;
  podhandler::PodStatus status_;
  std::shared_ptr<cache::workercache::MemEtcd> etcd_ =
      std::make_shared<cache::workercache::MemEtcd>();
  std::unique_ptr<poolmanager::PoolMgr> pools_;
  std::shared_ptr<k8s::informer::SharedInformer> podLister_;
};

// Known pods and nodes reach the handlers once the sources start; later changes follow through
// the informers' repeated watches.
TEST_F(PrepareTest, PodsAndNodesReachTheirHandlers) {
  cluster_.fake->Put("pods", PoolPod("pool-a"));
  cluster_.fake->Put("pods", {{"metadata", {{"name", "other"}, {"namespace", "kube-system"}}}});
  cluster_.fake->AddNode("n1", "10.0.0.5");
  common::concurrency::StopSignal stop;
  {
    FakeRegistry reg;
    PrepareEventSourceAndHandler(reg, MakePreparation(), stop);
    EXPECT_EQ(reg.sources.size(), 2u);
    ASSERT_EQ(reg.handlers.size(), 2u);
    ASSERT_TRUE(reg.sources.contains("k8sPod") && reg.sources.contains("K8sNode"));
    ASSERT_NE(podLister_, nullptr);
    EXPECT_EQ(podLister_->List().size(), 2u);  // synced before the return; every namespace

    reg.StartSources(stop);
    // Both pods are in the lister, but only the pool pod becomes an event: one pod and one node
    // make 2.
    EXPECT_EQ(reg.Dispatch(), 2);  // the pool pod and the node; the other pod is not watched
    EXPECT_EQ(pools_->GetPool("500-512-python3.8")->Pods->podNum, 1);
    EXPECT_TRUE(etcd_->Has("/zd/node/business/vqk/tenant/0/node/ns/n1"));

    cluster_.fake->Put("pods", PoolPod("pool-b"));
    cluster_.fake->Remove("pods", "ns", "pool-a");
    cluster_.fake->Remove("nodes", "", "n1");
    // The three changes may arrive over several watches, so the count is summed across polls. The
    // pool then has 1 + 1 - 1 = 1 pod again, so the node's vanished etcd key is the clearer sign
    // that the removals were handled.
    int handled = 0;
    ASSERT_TRUE(test::support::Eventually([&] { return (handled += reg.Dispatch()) >= 3; }));
    EXPECT_EQ(pools_->GetPool("500-512-python3.8")->Pods->podNum, 1);
    EXPECT_FALSE(etcd_->Has("/zd/node/business/vqk/tenant/0/node/ns/n1"));
    stop.Stop();
  }
  // The stop ended the informers, though the handler's lister is still held.
  EXPECT_TRUE(test::support::Eventually([&] { return cluster_.fake->OpenWatches() == 0; }));
  // The sleep is longer than the 100ms a watch is held, so an informer that was still alive would
  // have opened another watch by the end of it.
  const int watches = cluster_.fake->CountRequests("watch");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(cluster_.fake->CountRequests("watch"), watches);
}

TEST_F(PrepareTest, WhatIsRegisteredWithoutAClientOrAPoolManager) {
  test::support::logging::LogCapture logs;
  {
    FakeRegistry reg;
    Preparation s = MakePreparation();
    // The client is checked before the registry is touched, so neither a source nor a handler may
    // show up.
    s.kubeClient = nullptr;
    PrepareEventSourceAndHandler(reg, std::move(s), common::concurrency::StopSignal());
    EXPECT_EQ(logs.Count("make k8s client error"), 1);
    EXPECT_TRUE(reg.sources.empty());
    EXPECT_TRUE(reg.handlers.empty());
  }
  {
    // The handlers' makers find no pool manager.
    FakeRegistry reg;
    Preparation s = MakePreparation();
    // These makers replace the fixture's, so podLister_ stays unset and the informers go away with
    // the registry at the end of the block.
    s.podHandler = [](std::shared_ptr<k8s::informer::SharedInformer> lister) {
      podhandler::Deps d;
      d.podLister = std::move(lister);
      return std::shared_ptr<es::EventHandler>(podhandler::NewEventHandler(std::move(d)));
    };
    s.nodeHandler = [] {
      return std::shared_ptr<es::EventHandler>(nodehandler::NewEventHandler(nodehandler::Deps{}));
    };
    PrepareEventSourceAndHandler(reg, std::move(s), common::concurrency::StopSignal());
    // Sources do not depend on the handlers: both are registered although each maker returned null
    // and logged its own error, hence the count of 2.
    EXPECT_EQ(reg.sources.size(), 2u);
    EXPECT_TRUE(reg.handlers.empty());
    EXPECT_EQ(logs.Count("failed to get pool manager"), 2);
  }
}

// While the cluster cannot be listed the cache wait lasts until the stop signal; the informers
// then end, also when the registry keeps the sources.
TEST_F(PrepareTest, TheStopSignalEndsTheCacheWait) {
  // The pod wait comes first and cannot finish while lists fail, so the node informer is not even
  // started before the stop.
  cluster_.fake->InjectFault({"list", "", 1000000, 500});
  test::support::logging::LogCapture logs;
  common::concurrency::StopSignal stop;
  FakeRegistry reg;
  // The preparation blocks in its cache wait, so it needs a thread of its own; the test thread is
  // the one that sends the stop.
  std::jthread prepare([&] { PrepareEventSourceAndHandler(reg, MakePreparation(false), stop); });
  ASSERT_TRUE(test::support::Eventually([&] { return cluster_.fake->CountRequests("list") > 2; }));
  stop.Stop();
  prepare.join();
  EXPECT_EQ(logs.Count("failed to sync pod informer"), 1);
  // The node informer is run only after the stop, and its wait must give up as well instead of
  // lasting the full sync timeout. One error for each informer shows that both waits ended
  // unsynced.
  EXPECT_EQ(logs.Count("failed to sync node informer"), 1);
  const int lists = cluster_.fake->CountRequests("list");
  // Several times the 10ms backoff, enough for a surviving retry loop to send another list.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cluster_.fake->CountRequests("list"), lists);
  EXPECT_EQ(reg.sources.size(), 2u);
}

TEST_F(PrepareTest, StartAndStopStress) {
  cluster_.fake->Put("pods", PoolPod("pool-a"));
  cluster_.fake->AddNode("n1", "10.0.0.5");
  for (int i = 0; i < 20; ++i) {
    common::concurrency::StopSignal stop;
    // Rounds 3, 7, 11, 15 and 19. The stop callback then fires while it is being installed, so the
    // informers are stopped before they are run, and the preparation must still return.
    if (i % 4 == 3) stop.Stop();  // stopped before the start
    auto reg = std::make_unique<FakeRegistry>();
    PrepareEventSourceAndHandler(*reg, MakePreparation(), stop);
    reg->StartSources(stop);
    // Even rounds stop while the registry is alive; odd ones drop the registry first. In the odd
    // rounds podLister_ still holds the informers, so it is the later stop that ends them.
    if (i % 2 == 0) {
      stop.Stop();
      (void)reg->Dispatch();
    } else {
      (void)reg->Dispatch();  // dropped with the sources, before the stop
      reg.reset();
      stop.Stop();
    }
  }
  EXPECT_TRUE(test::support::Eventually([&] { return cluster_.fake->OpenWatches() == 0; }));
}

// The leader's signal may stop the informers on another thread while the reactor stops: the
// reactor's Stop returns only once no informer delivers into its queue, which goes right after
// (the handlers, which the reactor drops last, keep the informers alive beyond it).
TEST_F(PrepareTest, AReactorStoppedWhileItsSignalStopsElsewhereOutlivesEveryDelivery) {
  cluster_.fake->Put("pods", PoolPod("pool-a"));
  cluster_.fake->AddNode("n1", "10.0.0.5");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    common::concurrency::StopSignal stop;
    auto reactor = types::NewReactor(2);
    PrepareEventSourceAndHandler(*reactor, MakePreparation(), stop);
    reactor->Run(stop);
    // Changing an annotation puts a pod update in flight just as the shutdown begins; the round
    // number makes each change a real one.
    cluster_.fake->Modify("pods", "ns", "pool-a", [i](json& p) {
      p["metadata"]["annotations"]["round"] = std::to_string(i);
    });
    // The signal is captured by copy, and copies share one state, so stopping this one also stops
    // the informers and the reactor.
    std::jthread stopper([stop] { stop.Stop(); });
    reactor->Stop();
    // Destroyed before the join on purpose: the other thread may still be inside the informers'
    // stop callback at this point.
    reactor.reset();
    stopper.join();
    // Releases the last hold on this round's informers, after the stopper has finished with them,
    // so they do not run on into the next round.
    podLister_.reset();
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::reactor::k8shandler
