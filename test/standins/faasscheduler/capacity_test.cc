// The faas scheduler stand-in over a pool of the pool manager: more callers than the pool has
// pods get the function's "maxInstance" instances as the pool refills, and callers past the cap
// wait for a released lease instead of failing. Real etcd for the function's record and the
// instances' routes, the fake cluster API server for the pool's pods.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/k8sclient/meta.h"
#include "pkg/common/k8sclient/watch.h"
#include "pkg/worker-manager/poolmanager/fake_cluster_test_util.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "test/standins/faasscheduler/etcd_view.h"
#include "test/standins/faasscheduler/faasscheduler.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/wait/eventually.h"

namespace taskweave::test::standins::faasscheduler {
namespace {

namespace k8s = common::k8sclient;
namespace pm = worker_manager::poolmanager;
namespace tetcd = taskweave::test::support::etcd;
using namespace std::chrono_literals;

struct LeaseReply {
  std::string instanceID;
  std::string threadID;
  int64_t errorCode = 0;
  std::string errorMessage;
};
TW_JSON_RECORD(LeaseReply, Field("instanceID", &LeaseReply::instanceID),
               Field("threadID", &LeaseReply::threadID), Field("errorCode", &LeaseReply::errorCode),
               Field("errorMessage", &LeaseReply::errorMessage))

// Hands the fake cluster's pod events to the pool manager, as the worker manager's pod handler
// does, from a watch that is opened again where it ended.
class PodEvents {
 public:
  PodEvents(k8s::Client& client, pm::PoolMgr& manager, int64_t fromVersion)
      : thread_([this, &client, &manager, fromVersion](std::stop_token stop) {
          std::string from = std::to_string(fromVersion);
          while (!stop.stop_requested()) {
            auto w = client.Watch(k8s::kPods, "ns", {"", "", from}, stop);
            if (!w) continue;
            for (;;) {
              auto ev = (*w)->Next(stop);
              if (!ev || !*ev) break;
              const auto& pod = *(*ev)->object;
              from = k8s::ResourceVersion(pod);
              switch ((*ev)->type) {
                case k8s::EventType::kAdded:
                  manager.AddPod(pod);
                  break;
                case k8s::EventType::kModified:
                  manager.UpdatePod(pod);
                  break;
                case k8s::EventType::kDeleted:
                  manager.DeletePod(pod);
                  break;
                default:
                  break;
              }
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

TEST(FaasSchedulerCapacity, WaitingCallersGetMaxInstanceInstancesFromAPoolThatRefills) {
  constexpr int kCallers = 16;
  constexpr int kMaxInstance = 10;
  constexpr int kPoolSize = 2;
  constexpr int kRounds = 3;

  // The function's record and, for every instance made, its route, in a real etcd.
  auto& etcd = tetcd::SharedEtcd();
  const std::string funcKey = "t-cap/0-s-cap/$latest";
  ASSERT_TRUE(etcd.Etcdctl(
      {"put", "/zd/functions/business/vqk/tenant/t-cap/function/0-s-cap/version/$latest",
       R"({"funcMetaData":{"timeout":60},"extendedMetaData":{"instance_meta_data":)"
       R"({"maxInstance":10,"minInstance":0,"concurrentNum":1}},)"
       R"("resourceMetaData":{"cpu":500,"memory":512}})"}));
  auto view = EtcdView::Connect(etcd.Endpoint(), 5s);
  ASSERT_TRUE(view) << view.error().Text();

  // A pool of two pods that become ready 20 ms after their creation.
  pm::FakeCluster cluster;
  test::support::kube::FakeOptions fo;
  fo.kubeletDelay = 20ms;
  cluster.Start(fo);
  pm::TemplateSettings settings;
  pm::FillTestTemplate(settings);
  settings.containers.poolMgr.PoolList.PodGcTime = 5;
  settings.containers.poolMgr.PoolList.Pool = {
      pm::TestPoolEntry("p1", "python3.8", 500, 512, kPoolSize)};
  pm::PoolMgr::Options po;
  po.pollInterval = 10ms;
  po.podWait = 20s;
  pm::PoolMgr manager(cluster.client, settings, po);
  PodEvents events(*cluster.client, manager, cluster.fake->ResourceVersion());
  ASSERT_TRUE(manager.Start(std::nullopt));
  // The platform is up once the pool is full.
  ASSERT_TRUE(test::support::Eventually([&] {
    auto pool = manager.GetPool(pm::PackPoolStandard(500, 512, "python3.8", {}));
    if (!pool) return false;
    std::lock_guard lock(pool->Pods->mux);
    return pool->Pods->podNum == kPoolSize;
  }));

  std::atomic<int> created{0};
  Options o;
  EtcdView::Attach(o, *view);
  o.creator = [&](std::string_view) -> Result<std::string> {
    pm::PodRequest req;
    req.Language = "python3.8";
    req.CPU = 500;
    req.Memory = 512;
    auto pod = manager.GetPod(req);
    if (!pod) return Fail(pod.error());
    const std::string id = k8s::Name(*pod);
    if (!etcd.Etcdctl({"put",
                       "/zd/instance/business/vqk/tenant/t-cap/function/0-s-cap/version/$latest/"
                       "defaultaz/" +
                           id,
                       "{}"})) {
      return Fail("no route for " + id);
    }
    ++created;
    return id;
  };
  FaasSchedulerStandin standin(std::move(o));

  // Each caller leases, holds the lease for a call's time and releases it, a few times; all
  // start at once. Per instance, no more leases at once than "concurrentNum".
  std::mutex mu;
  std::map<std::string, int> holders;
  std::set<std::string> instances;
  std::vector<std::string> failures;
  int overlaps = 0;
  std::latch start(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          auto r = common::jsoncodec::Unmarshal<LeaseReply>(
              standin.Handle("acquire#" + funcKey, "", nullptr));
          ASSERT_TRUE(r);
          if (r->errorCode != 6030) {
            std::lock_guard lock(mu);
            failures.push_back(r->errorMessage);
            continue;
          }
          {
            std::lock_guard lock(mu);
            instances.insert(r->instanceID);
            if (++holders[r->instanceID] > 1) ++overlaps;
          }
          std::this_thread::sleep_for(5ms);  // the call on the leased instance
          {
            std::lock_guard lock(mu);
            --holders[r->instanceID];
          }
          auto released = common::jsoncodec::Unmarshal<LeaseReply>(standin.Handle(
              "release#" + r->threadID, R"({"procReqNum":1,"avgProcTime":5})", nullptr));
          ASSERT_TRUE(released);
          EXPECT_EQ(released->errorCode, 6030);
        }
      });
    }
  }
  manager.DrainPatches();

  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " failed acquires, the first: " << failures.front();
  EXPECT_EQ(created.load(), kMaxInstance);
  EXPECT_EQ(instances.size(), static_cast<std::size_t>(kMaxInstance));
  EXPECT_EQ(standin.Instances(funcKey), static_cast<std::size_t>(kMaxInstance));
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(standin.LiveLeases(), 0u);
  EXPECT_EQ(standin.Count().acquires, kCallers * kRounds);
  // The pool gave a pod per instance, and replaced each.
  int taken = 0;
  for (const auto& pod : cluster.fake->List("pods", "ns")) {
    taken +=
        pod["metadata"].value("annotations", nlohmann::json::object()).value("used", "") == "true";
  }
  EXPECT_EQ(taken, kMaxInstance);
}

// A caller past the cap that gets no place in time is refused with the cap's reason, after
// the wait, and one whose stop is requested gives up at once.
TEST(FaasSchedulerCapacity, ACallerPastTheCapIsRefusedAfterItsWait) {
  struct Case {
    const char* name;
    std::chrono::milliseconds placeWait;
    int64_t timeoutSeconds;
    bool stop;
    std::chrono::milliseconds atLeast, below;
  };
  const std::vector<Case> cases = {
      {"no wait", 0ms, 0, false, 0ms, 150ms},
      {"the place wait", 300ms, 0, false, 300ms, 2s},
      {"the function's time-out is shorter", 60s, 1, false, 1s, 5s},
      {"stopped", 60s, 0, true, 0ms, 5s},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.placeWait = tc.placeWait;
    o.limits = [&](std::string_view) { return Limits{1, 1, tc.timeoutSeconds}; };
    o.creator = [](std::string_view) -> Result<std::string> { return std::string("ins-1"); };
    FaasSchedulerStandin standin(std::move(o));
    auto first =
        common::jsoncodec::Unmarshal<LeaseReply>(standin.Handle("acquire#0/f/1", "", nullptr));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->errorCode, 6030);
    std::stop_source stop;
    std::jthread stopper;
    if (tc.stop) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
      });
    }
    const auto began = std::chrono::steady_clock::now();
    auto second = common::jsoncodec::Unmarshal<LeaseReply>(
        standin.Handle("acquire#0/f/1", "", nullptr, stop.get_token()));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(second);
    EXPECT_EQ(second->errorCode, 6031);
    EXPECT_EQ(second->errorMessage,
              "no instance of 0/f/1 has room: 1 instances (maxInstance 1) with 1 leases each "
              "(concurrentNum)");
    EXPECT_GE(took, tc.atLeast);
    EXPECT_LT(took, tc.below);
  }
}

// An asker that holds every lease of a full function itself is refused at once: none of its
// leases would end for it. An asker that shares the function with another waits for a lease to
// end, whichever holder ends it.
TEST(FaasSchedulerCapacity, AnAskerHoldingEveryLeaseIsRefusedAtOnce) {
  Options o;
  o.placeWait = 60s;
  o.limits = [](std::string_view) { return Limits{1, 2, 0}; };
  int created = 0;
  o.creator = [&](std::string_view) -> Result<std::string> {
    return "ins-" + std::to_string(++created);
  };
  FaasSchedulerStandin standin(std::move(o));
  auto acquire = [&](std::string_view asker) {
    auto r = common::jsoncodec::Unmarshal<LeaseReply>(
        standin.Handle("acquire#0/f/1", "", nullptr, {}, asker));
    EXPECT_TRUE(r);
    return r ? *r : LeaseReply{};
  };
  auto release = [&](const std::string& thread) {
    auto r = common::jsoncodec::Unmarshal<LeaseReply>(
        standin.Handle("release#" + thread, R"({"procReqNum":1,"avgProcTime":1})", nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode, 6030);
  };
  const LeaseReply a1 = acquire("fe-1");
  const LeaseReply a2 = acquire("fe-1");
  ASSERT_EQ(a1.errorCode, 6030);
  ASSERT_EQ(a2.errorCode, 6030);

  const auto began = std::chrono::steady_clock::now();
  const LeaseReply refused = acquire("fe-1");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(refused.errorCode, 6031);
  EXPECT_EQ(refused.errorMessage,
            "no instance of 0/f/1 has room: 2 instances (maxInstance 2) with 1 leases each "
            "(concurrentNum)");

  // Another asker waits, and gets the place that fe-1 gives back.
  auto other = std::async(std::launch::async, [&] { return acquire("fe-2"); });
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
  release(a1.threadID);
  const LeaseReply b = other.get();
  ASSERT_EQ(b.errorCode, 6030);
  EXPECT_EQ(b.instanceID, a1.instanceID);

  // fe-1 and fe-2 share the function now: fe-1 waits for fe-2's lease to end.
  auto again = std::async(std::launch::async, [&] { return acquire("fe-1"); });
  EXPECT_EQ(again.wait_for(50ms), std::future_status::timeout);
  release(b.threadID);
  EXPECT_EQ(again.get().errorCode, 6030);
  EXPECT_EQ(created, 2);
}

}  // namespace
}  // namespace taskweave::test::standins::faasscheduler
