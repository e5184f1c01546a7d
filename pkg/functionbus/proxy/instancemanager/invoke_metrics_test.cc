// Invocation metrics on the road: which outcomes of an invocation reach the callee's record
// (sent, then succeeded or failed) and which report nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/scheduler/localscheduler/instancemetrics/instancemetrics.h"
#include "runtime_rpc.pb.h"
#include "test/standins/runtime/scripted_peer.h"
#include "test/support/busharness/bus_harness.h"

namespace taskweave::functionbus::proxy::instancemanager {
namespace {

using namespace std::chrono_literals;
namespace im = taskweave::scheduler::localscheduler::instancemetrics;
namespace ism = taskweave::scheduler::localscheduler::instancestatusmanager;
using taskweave::test::standins::runtime::ScriptedPeer;
using taskweave::test::support::busharness::BusCluster;
using taskweave::test::support::busharness::BusOptions;
using taskweave::test::support::busharness::TestBus;
using taskweave::test::support::busharness::TestRuntime;

// Counts the idle-cycle notifications a record sends: one run per 0 -> 1 of the requests in
// flight, one idle timing per 1 -> 0.
class CountingStatus final : public ism::Manager {
 public:
  void Delete(std::string_view) override {}
  ism::InstanceStatus GetInstanceStatus(std::string_view) const override { return 0; }
  std::vector<std::string> GetInstancesIDByStatus(ism::InstanceStatus) override { return {}; }
  std::string GetMigrationInstance() override { return {}; }
  void NotifyIdleTiming(std::string_view) override {
    std::lock_guard lock(mu_);
    ++idle_;
  }
  void NotifyInstanceToRun(std::string_view) override {
    std::lock_guard lock(mu_);
    ++run_;
  }
  void RegisterUpdateRouteFunc(ism::UpdateRouteFunc) override {}
  void Update(std::string_view, ism::InstanceStatus, bool, bool) override {}

  std::pair<int, int> RunIdle() const {
    std::lock_guard lock(mu_);
    return {run_, idle_};
  }

 private:
  mutable std::mutex mu_;
  int run_ = 0;
  int idle_ = 0;
};

// The bus's invocation metrics over a counting status manager, with a record for the callee
// unless none is wanted.
struct Metrics {
  CountingStatus status;
  std::shared_ptr<im::InstanceInvocationMetrics> record;

  void Install(TestBus& bus, const std::string& callee, bool withRecord = true) {
    auto& map = bus.Context().invocationMetrics.Get(
        [&] { return std::make_shared<im::InstanceInvocationMetricsMap>(status); });
    if (!withRecord) return;
    record = std::make_shared<im::InstanceInvocationMetrics>();
    map.HandleMetricsMapEvent({{}, {}, im::kAddRecord}, callee, record);
  }
};

TestBus* AddBus(BusCluster& c, const std::string& node, std::int64_t policy) {
  BusOptions o;
  o.nodeID = node;
  o.schedulePolicy = policy;
  o.retryPause = 10ms;
  auto b = c.AddBus(std::move(o));
  EXPECT_TRUE(b) << b.error().Text();
  return *b;
}

std::shared_ptr<core_service::InvokeRequest> Invocation(const std::string& callee) {
  auto req = std::make_shared<core_service::InvokeRequest>();
  req->set_function("fn");
  req->set_instanceid(callee);
  req->set_requestid("req-" + callee);
  req->add_args()->set_value("x");
  return req;
}

TEST(InvokeMetricsTest, RoadOutcomesAndTheEventsTheyReport) {
  enum class Callee { kAnswers, kAnswersLate, kRefuses, kAnswersWrongKind, kExited, kRemote };
  struct Case {
    const char* name;
    Callee callee;
    std::int64_t policy;
    bool withRecord;
    int code;         // what the caller is answered
    int runs, idles;  // sent events that started a run, finished events that ended it
    bool succeeded;   // a success event added process time
  } cases[] = {
      // Accepted: sent, then succeeded with the time of the call.
      {"accepted", Callee::kAnswersLate, 1, true, 0, 1, 1, true},
      // A runtime refusing the call answered it: one try, a success event.
      {"refused by the runtime", Callee::kRefuses, 1, true, 2002, 1, 1, false},
      // A call that fails is reported per try: three sent and three failed events.
      {"call fails", Callee::kAnswersWrongKind, 1, true, 3002, 3, 3, false},
      // Nothing is sent to a callee that is not running.
      {"callee exited", Callee::kExited, 1, true, 1003, 0, 0, false},
      // A callee on another node: its own bus reports, the forwarding bus does not.
      {"forwarded", Callee::kRemote, 1, true, 0, 0, 0, false},
      // Other policies report nothing.
      {"policy 0", Callee::kAnswersLate, 0, true, 0, 0, 0, false},
      // Without a record the call goes on unreported.
      {"no record", Callee::kAnswers, 1, false, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusCluster cluster;
    TestBus* bus = AddBus(cluster, "node-1", c.policy);
    TestBus* remote = c.callee == Callee::kRemote ? AddBus(cluster, "node-2", c.policy) : nullptr;
    auto peer = ScriptedPeer::Start();
    ASSERT_TRUE(peer) << peer.error().Text();
    taskweave::test::standins::runtime::Behaviour refuse;
    refuse.callCode = 2002;
    refuse.callMessage = "refused";
    auto refusing = TestRuntime::Start(refuse);
    ASSERT_TRUE(refusing) << refusing.error().Text();
    const std::string callee = "ins-m";
    switch (c.callee) {
      case Callee::kAnswersLate:
        (*peer)->SetAnswerDelay(30ms);
        [[fallthrough]];
      case Callee::kAnswers:
        ASSERT_TRUE(bus->AddInstanceAt(callee, (*peer)->IP(), (*peer)->Port()));
        break;
      case Callee::kRefuses:
        ASSERT_TRUE(bus->AddInstance(callee, **refusing));
        break;
      case Callee::kAnswersWrongKind:
        (*peer)->SetAnswer(ScriptedPeer::Answer::kWrongKind);
        ASSERT_TRUE(bus->AddInstanceAt(callee, (*peer)->IP(), (*peer)->Port()));
        break;
      case Callee::kExited:
        ASSERT_TRUE(bus->AddInstanceAt(callee, (*peer)->IP(), (*peer)->Port(), "t1/fn/v1", 9));
        break;
      case Callee::kRemote:
        ASSERT_TRUE(remote->AddInstanceAt(callee, (*peer)->IP(), (*peer)->Port()));
        break;
    }
    Metrics here;
    here.Install(*bus, callee, c.withRecord);
    Metrics there;
    if (remote) there.Install(*remote, callee);

    auto rsp = bus->Manager().InvokerInstance({"frontend-127.0.0.1", ""}, Invocation(callee), true);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->code(), c.code) << rsp->message();

    EXPECT_EQ(here.status.RunIdle(), std::make_pair(c.runs, c.idles));
    if (here.record) {
      EXPECT_EQ(here.record->GetQueueSize(), 0);
      if (c.succeeded) {
        EXPECT_GE(here.record->GetAvgProcessTime(), 30);
      } else {
        EXPECT_LT(here.record->GetAvgProcessTime(), 30);
      }
      // A finished request sets the finish time; before any, the span is saturated.
      if (c.idles > 0) {
        EXPECT_LT(here.record->GetDuration(), 1min);
      }
    }
    if (remote) {
      EXPECT_EQ(there.status.RunIdle(), std::make_pair(1, 1));
      EXPECT_EQ(there.record->GetQueueSize(), 0);
    }
  }
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager
