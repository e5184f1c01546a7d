// The faas scheduler stand-in's leases: reuse of live instances under "concurrentNum", the cap
// at "maxInstance", forgetting instances that are gone, and its view of a real etcd.
#include "test/standins/faasscheduler/faasscheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "test/standins/faasscheduler/etcd_view.h"
#include "test/support/etcd/etcd_server.h"

namespace taskweave::test::standins::faasscheduler {
namespace {

namespace tetcd = taskweave::test::support::etcd;
using namespace std::chrono_literals;

struct Reply {
  std::string instanceID;
  std::string threadID;
  int64_t errorCode = 0;
  std::string errorMessage;
};
TW_JSON_RECORD(Reply, Field("instanceID", &Reply::instanceID), Field("threadID", &Reply::threadID),
               Field("errorCode", &Reply::errorCode), Field("errorMessage", &Reply::errorMessage))

Reply Parse(const std::string& json) {
  auto r = common::jsoncodec::Unmarshal<Reply>(json);
  EXPECT_TRUE(r) << json;
  return r ? *r : Reply{};
}

// A stand-in whose creator numbers its instances, with fixed limits; an acquire of a full
// function is refused at once.
struct Fixture {
  explicit Fixture(Limits limits) {
    Options o;
    o.placeWait = 0ms;
    o.limits = [limits](std::string_view) { return limits; };
    o.exists = [this](std::string_view id) { return !gone.count(std::string(id)); };
    o.creator = [this](std::string_view) -> Result<std::string> {
      return "ins-" + std::to_string(++created);
    };
    standin = std::make_unique<FaasSchedulerStandin>(std::move(o));
  }
  Reply Acquire() { return Parse(standin->Handle("acquire#0/fn/$latest", "", nullptr)); }
  Reply Call(std::string_view kind, const std::string& thread) {
    return Parse(standin->Handle(std::string(kind) + "#" + thread,
                                 "{\"procReqNum\":0,\"avgProcTime\":-1}", nullptr));
  }

  std::atomic<int> created{0};
  std::set<std::string> gone;
  std::unique_ptr<FaasSchedulerStandin> standin;
};

// Clients that each hold a lease at once: how many instances the leases land on, and how many
// acquires find the function full. After every lease is released, the same clients lease again
// on the same instances.
TEST(FaasSchedulerStandin, LeasesShareInstancesUpToConcurrentNumAndStopAtMaxInstance) {
  struct Case {
    int64_t concurrentNum;
    int64_t maxInstance;
    int clients;
    int instances;
    int refused;
  };
  const std::vector<Case> cases = {
      {1, 10, 16, 10, 6},  // one lease per instance: the cap refuses the rest
      {4, 10, 16, 4, 0},   // four leases per instance
      {100, 1, 16, 1, 0},  // one instance carries every lease
      {1, 0, 3, 3, 0},     // no cap
      {3, 2, 7, 2, 1},     // two full instances, the seventh is refused
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "concurrentNum " << tc.concurrentNum << " maxInstance "
                                      << tc.maxInstance << " clients " << tc.clients);
    Fixture f(Limits{tc.concurrentNum, tc.maxInstance});
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> threads;
      std::set<std::string> instances;
      int refused = 0;
      for (int c = 0; c < tc.clients; ++c) {
        Reply r = f.Acquire();
        if (r.errorCode != 6030) {
          ++refused;
          EXPECT_NE(r.errorMessage.find("has room"), std::string::npos) << r.errorMessage;
          continue;
        }
        instances.insert(r.instanceID);
        threads.push_back(r.threadID);
      }
      EXPECT_EQ(static_cast<int>(instances.size()), tc.instances);
      EXPECT_EQ(refused, tc.refused);
      EXPECT_EQ(f.created.load(), tc.instances) << "round " << round;
      for (const auto& t : threads) EXPECT_EQ(f.Call("release", t).errorCode, 6030);
    }
    EXPECT_EQ(f.standin->LiveLeases(), 0u);
  }
}

// Acquires that race each other create no more than the cap, also while creations are slow.
TEST(FaasSchedulerStandin, ConcurrentAcquiresKeepTheCap) {
  Options o;
  o.placeWait = 0ms;  // the acquires past the cap are refused at once
  o.limits = [](std::string_view) { return Limits{1, 3}; };
  std::atomic<int> created{0};
  o.creator = [&](std::string_view) -> Result<std::string> {
    std::this_thread::sleep_for(5ms);  // a creation takes a while
    return "ins-" + std::to_string(++created);
  };
  FaasSchedulerStandin standin(std::move(o));
  std::atomic<int> granted{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 12; ++i) {
      clients.emplace_back([&] {
        if (Parse(standin.Handle("acquire#0/fn/$latest", "", nullptr)).errorCode == 6030) ++granted;
      });
    }
  }
  EXPECT_EQ(created.load(), 3);
  EXPECT_EQ(granted.load(), 3);
  EXPECT_EQ(standin.Instances("0/fn/$latest"), 3u);
}

// An instance that is gone is neither renewed nor leased again; a new one takes its place.
TEST(FaasSchedulerStandin, AGoneInstanceIsForgottenWithItsLeases) {
  Fixture f(Limits{2, 0});
  Reply a = f.Acquire();
  Reply b = f.Acquire();
  ASSERT_EQ(a.instanceID, "ins-1");
  ASSERT_EQ(b.instanceID, "ins-1");
  EXPECT_EQ(f.Call("retain", a.threadID).errorCode, 6030);
  f.gone.insert("ins-1");
  Reply renewed = f.Call("retain", a.threadID);
  EXPECT_EQ(renewed.errorCode, 6031);
  EXPECT_EQ(renewed.errorMessage, "instance ins-1 no longer exists");
  // The other lease on it went too.
  EXPECT_EQ(f.Call("retain", b.threadID).errorMessage, "unknown lease");
  EXPECT_EQ(f.Acquire().instanceID, "ins-2");
  // Found gone at an acquire as well.
  f.gone.insert("ins-2");
  EXPECT_EQ(f.Acquire().instanceID, "ins-3");
  EXPECT_EQ(f.standin->Instances("0/fn/$latest"), 1u);
}

// The view reads a function's limits and sizes from its record and an instance's existence from
// its route key, in a real etcd.
TEST(FaasSchedulerEtcdView, ReadsLimitsSizesAndRoutes) {
  auto& etcd = tetcd::SharedEtcd();
  const std::string prefix = "/zd/functions/business/vqk/tenant/t-view/function/";
  ASSERT_TRUE(etcd.Etcdctl({"put", prefix + "0-s-fn/version/$latest",
                            R"({"funcMetaData":{"timeout":30},)"
                            R"("extendedMetaData":{"instance_meta_data":{"maxInstance":7,)"
                            R"("minInstance":0,"concurrentNum":5}},)"
                            R"("resourceMetaData":{"cpu":600,"memory":300}})"}));
  ASSERT_TRUE(etcd.Etcdctl(
      {"put", "/zd/instance/business/vqk/tenant/t-view/function/0-s-fn/version/$latest/az/ins-v1",
       "{}"}));
  auto view = EtcdView::Connect(etcd.Endpoint(), 5s);
  ASSERT_TRUE(view) << view.error().Text();
  Limits l = (*view)->LimitsOf("t-view/0-s-fn/$latest");
  EXPECT_EQ(l.concurrentNum, 5);
  EXPECT_EQ(l.maxInstance, 7);
  EXPECT_EQ(l.timeoutSeconds, 30);
  Limits none = (*view)->LimitsOf("t-view/0-other/$latest");
  EXPECT_EQ(none.concurrentNum, 1);
  EXPECT_EQ(none.maxInstance, 0);
  EXPECT_EQ(none.timeoutSeconds, 0);
  Resources sizes = (*view)->ResourcesOf("t-view/0-s-fn/$latest");
  EXPECT_EQ(sizes.cpu, 600);
  EXPECT_EQ(sizes.memory, 300);
  Resources noSizes = (*view)->ResourcesOf("t-view/0-other/$latest");
  EXPECT_EQ(noSizes.cpu, 0);
  EXPECT_EQ(noSizes.memory, 0);
  EXPECT_TRUE((*view)->Exists("ins-v1"));
  EXPECT_FALSE((*view)->Exists("ins-v"));  // a prefix of an id is not the id
  EXPECT_FALSE((*view)->Exists("ins-v2"));
}

}  // namespace
}  // namespace taskweave::test::standins::faasscheduler
