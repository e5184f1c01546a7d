/*
 * Checks the per-instance request counters and the map that holds them against a fixed clock, with
 * a fake status manager that writes down its calls. Tests add a record through the map, feed it
 * sent, succeeded and failed events, then compare averages, queue size and the recorded "run:" and
 * "idle:" notes. The record must be added through the map before events reach it, since that is
 * when it gets its manager and clock.
 */
#include "pkg/scheduler/localscheduler/instancemetrics/instancemetrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::localscheduler::instancemetrics {
namespace {

using namespace std::chrono_literals;
using taskweave::test::support::logging::LogCapture;

// Records the idle-cycle notifications.
class RecordingManager final : public instancestatusmanager::Manager {
 public:
  void Delete(std::string_view) override {}
  instancestatusmanager::InstanceStatus GetInstanceStatus(std::string_view) const override {
    return 0;
  }
  std::vector<std::string> GetInstancesIDByStatus(instancestatusmanager::InstanceStatus) override {
    return {};
  }
  std::string GetMigrationInstance() override { return {}; }
  // The prefixes let one ordered list show both kinds of call, so a test can check their order as
  // well as their number.
  void NotifyIdleTiming(std::string_view id) override { Note("idle:" + std::string(id)); }
  void NotifyInstanceToRun(std::string_view id) override { Note("run:" + std::string(id)); }
  void RegisterUpdateRouteFunc(instancestatusmanager::UpdateRouteFunc) override {}
  void Update(std::string_view, instancestatusmanager::InstanceStatus, bool, bool) override {}

  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// Far from the zero time, which a record uses to mean that nothing has happened yet.
const TimePoint kT0 = TimePoint{} + std::chrono::hours(24 * 365 * 50);

ReqEvent Sent(Duration at) { return {kT0 + at, {}, kRequestSent}; }
ReqEvent Succeeded(Duration sentAt, Duration at) {
  return {kT0 + at, kT0 + sentAt, kRequestSucceeded};
}
// No start time is given, as a failed request adds nothing to the process time.
ReqEvent Failed(Duration at) { return {kT0 + at, {}, kRequestFailed}; }

class Metrics : public ::testing::Test {
 protected:
  std::shared_ptr<InstanceInvocationMetrics> Add(const std::string& id) {
    auto r = std::make_shared<InstanceInvocationMetrics>();
    r->DeployTime = kT0;
    map_.HandleMetricsMapEvent({{}, {}, kAddRecord}, id, r);
    return r;
  }
  // Declared before map_, which keeps a reference to mgr_ and reads now_ through its clock;
  // members are destroyed in reverse order, so both outlive it.
  RecordingManager mgr_;
  TimePoint now_ = kT0 + 10s;
  InstanceInvocationMetricsMap map_{mgr_, [this] { return now_; }};
};

TEST_F(Metrics, OneRequest) {
  auto r = Add("i");
  r->HandleEvent(Sent(0ms), "i");
  EXPECT_EQ(r->GetQueueSize(), 1);
  r->HandleEvent(Succeeded(0ms, 250ms), "i");
  EXPECT_EQ(r->GetQueueSize(), 0);
  EXPECT_DOUBLE_EQ(r->GetAvgProcessTime(), 250);
  EXPECT_DOUBLE_EQ(r->GetAvgInterval(), 0);
  EXPECT_DOUBLE_EQ(r->GetAvgCalls(), 1);
  // The clock stands at 10 s after kT0 and the request ended at 250 ms.
  EXPECT_EQ(r->GetDuration(), 10s - 250ms);
  EXPECT_EQ(r->GetStartTime(), kT0);
  EXPECT_EQ(mgr_.Notes(), (std::vector<std::string>{"run:i", "idle:i"}));
}

TEST_F(Metrics, Averages) {
  // Interval is in milliseconds and calls in requests per second. Sends at 0, 1 and 3 s give 3000
  // ms over 2 gaps, so 1500, and 3 requests in 3 s, so 1. With no time between first and last
  // send, the rate is the plain count, here 3.
  struct Case {
    std::vector<Duration> sent;
    double interval, calls;
  };
  const Case cases[] = {
      {{0s, 1s, 3s}, 1500, 1},
      {{0s, 2s}, 2000, 1},
      {{0s, 500ms}, 500, 4},
      {{0s, 0s, 0s}, 0, 3},
      {{0s, 1999us, 3999us}, 1.5, 3 / 0.003999},  // 3 whole ms over 2 gaps
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh record per case, because counts add up over a record's life. The increment comes
    // before the failure message, so n there counts cases from 1.
    auto r = Add("avg" + std::to_string(n++));
    for (auto at : c.sent) r->HandleEvent(Sent(at), "avg");
    EXPECT_DOUBLE_EQ(r->GetAvgInterval(), c.interval) << n;
    EXPECT_DOUBLE_EQ(r->GetAvgCalls(), c.calls) << n;
  }
  // Whole milliseconds are summed before the division.
  auto r = Add("ms");
  r->HandleEvent(Sent(0ms), "ms");
  // 1.9999 ms is cut to 1 whole millisecond, so the average is 1 and not 2.
  r->HandleEvent(Succeeded(0ms, 1999900ns), "ms");
  EXPECT_DOUBLE_EQ(r->GetAvgProcessTime(), 1);
  // Failures add neither time nor successes.
  r->HandleEvent(Sent(10ms), "ms");
  r->HandleEvent(Failed(30ms), "ms");
  EXPECT_DOUBLE_EQ(r->GetAvgProcessTime(), 1);
  // A failure still counts as an end: the duration now runs from 30 ms.
  EXPECT_EQ(r->GetDuration(), 10s - 30ms);
}

TEST_F(Metrics, IdleTimingStartsWithTheLastRequest) {
  auto r = Add("two");
  r->HandleEvent(Sent(0ms), "two");
  r->HandleEvent(Sent(1ms), "two");
  // One of two requests ends, the count goes from 2 to 1, and no idle note may appear.
  r->HandleEvent(Succeeded(0ms, 5ms), "two");
  EXPECT_EQ(mgr_.Notes(), std::vector<std::string>{"run:two"});
  r->HandleEvent(Failed(6ms), "two");
  EXPECT_EQ(mgr_.Notes(), (std::vector<std::string>{"run:two", "idle:two"}));
}

TEST_F(Metrics, EmptyAndUnfinishedRecords) {
  auto r = Add("none");
  EXPECT_EQ(r->GetDuration(), 0ns);
  EXPECT_DOUBLE_EQ(r->GetAvgCalls(), 0);
  EXPECT_DOUBLE_EQ(r->GetAvgProcessTime(), 0);
  r->HandleEvent(Sent(0ms), "none");
  EXPECT_EQ(r->GetDuration(), Duration::max());  // from the zero time
  LogCapture capture;
  // An unknown type is logged and must leave the queue size at 1.
  r->HandleEvent({kT0, {}, 9}, "none");
  EXPECT_EQ(capture.Count("failed to handle unsupported request event, instanceID: none"), 1);
  EXPECT_EQ(r->GetQueueSize(), 1);
}

TEST_F(Metrics, MapEventsAndSnapshots) {
  auto a = Add("a");
  a->HandleEvent(Sent(0ms), "a");
  // An add for an ID that has a record replaces it, counts and all.
  auto fresh = Add("a");
  EXPECT_EQ(map_.GetInstanceInvocationMetrics("a"), fresh);
  EXPECT_EQ(fresh->GetQueueSize(), 0);
  Add("b");

  LogCapture capture;
  // The missing ID is skipped with a warning, and the rest keep the order asked for, not the
  // map's.
  auto snap = map_.GetMetricsByInstanceID({"b", "missing", "a"});
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].InstanceID, "b");
  EXPECT_EQ(snap[1].InstanceID, "a");
  EXPECT_EQ(snap[1].StartTime, kT0);
  EXPECT_EQ(capture.Count("there is no InvocationMetrics info of instanceID: missing"), 1);

  map_.HandleMetricsMapEvent({{}, {}, kDeleteRecord}, "a", nullptr);
  EXPECT_EQ(map_.GetInstanceInvocationMetrics("a"), nullptr);
  EXPECT_EQ(capture.Count("instanceID: a does not exist in InstanceCalculateInfoMap"), 1);
  // Request events belong to a record; the map itself accepts adds and deletes.
  map_.HandleMetricsMapEvent({{}, {}, kRequestSent}, "b", nullptr);
  EXPECT_EQ(capture.Count("failed to handle unsupported request event, instanceID: b"), 1);
}

TEST_F(Metrics, ConcurrentRequestsBalance) {
  auto r = Add("c");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        r->HandleEvent(Sent(1ms), "c");
        (void)r->GetAvgCalls();
        r->HandleEvent(Succeeded(1ms, 2ms), "c");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r->GetQueueSize(), 0);
  EXPECT_DOUBLE_EQ(r->GetAvgProcessTime(), 1);
  auto notes = mgr_.Notes();
  int runs = 0, idles = 0;
  for (auto& n : notes) (n.rfind("run:", 0) == 0 ? runs : idles)++;
  // How often the count touches zero depends on the interleaving, so the number of notes varies.
  // It starts and ends at zero, though, so runs and idles must match.
  EXPECT_EQ(runs, idles);
  EXPECT_GE(runs, 1);
}

}  // namespace
}  // namespace taskweave::scheduler::localscheduler::instancemetrics
