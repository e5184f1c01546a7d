// The member table and its figures: the self totals follow every change of a member's figures,
// pulls mark members healthy and unhealthy, a failing member logs once and is re-dialled, and a
// member whose pull still runs is left out of the next tick.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "pkg/scheduler/domainscheduler/testing_members.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::domainscheduler {
namespace {

using testing::Capacity;
using testing::ScriptedMembers;
namespace sc = taskweave::scheduler::common;

Settings Manual() {
  Settings s;
  s.startTasks = false;
  return s;
}

struct Members {
  ScriptedMembers members;
  taskweave::common::concurrency::StopSignal stop;
  std::unique_ptr<BaseScheduler> scheduler;
  explicit Members(Settings s = Manual()) {
    scheduler = std::make_unique<BaseScheduler>("ds", "127.0.0.1:1", 1, members.Make(), stop, s);
  }
  // Adds a member and waits for its first pull.
  Status Add(const std::string& name, const std::string& address) {
    auto st = scheduler->addMember(name, address);
    scheduler->WaitPulls();
    return st;
  }
  void Tick() {
    scheduler->PullAll();
    scheduler->WaitPulls();
  }
  MemberMetrics Self() const { return scheduler->Self().Metrics; }
};

MemberMetrics With(MemberMetrics m, std::map<std::string, float> custom,
                   std::map<std::string, std::int32_t> labels) {
  for (auto& [n, v] : custom) m.Resources.CustomResources[n] = {v, v, 0, 0};
  m.LabelInfo.LabelMap = std::move(labels);
  return m;
}

TEST(DomainSchedulerMembersTest, SelfTotalsFollowEveryChange) {
  Members d;
  d.members.Set("a:1", With(Capacity(4000, 8192), {{"gpu", 4}}, {{"x", 1}}));
  d.members.Set("b:1", With(Capacity(2000, 4096), {{"gpu", 0}}, {{"x", 2}, {"y", 1}}));
  ASSERT_TRUE(d.Add("a", "a:1"));
  ASSERT_TRUE(d.Add("b", "b:1"));

  struct Step {
    std::string what;
    std::function<void()> act;
    float cpu, gpu;
    std::int32_t x, y, nodes;
  };
  const Step steps[] = {
      {"both members pulled", [] {}, 6000, 4, 3, 1, 2},
      {"a's custom total drops to 2",
       [&] {
         d.members.Set("a:1", With(Capacity(4000, 8192), {{"gpu", 2}}, {{"x", 1}}));
         d.Tick();
       },
       6000, 2, 3, 1, 2},
      {"b stops answering: it loses everything, its entries stay",
       [&] {
         d.members.figures.erase("b:1");
         d.Tick();
       },
       4000, 2, 1, 0, 1},
      {"b recovers",
       [&] {
         d.members.Set("b:1", With(Capacity(2000, 4096), {{"gpu", 1}}, {{"x", 2}, {"y", 1}}));
         d.Tick();
       },
       6000, 3, 3, 1, 2},
      {"a is deleted: its figures leave the totals",
       [&] { ASSERT_TRUE(d.scheduler->deleteMember("a", "a:1")); }, 2000, 1, 2, 1, 1},
  };
  for (const auto& s : steps) {
    s.act();
    const auto self = d.Self();
    EXPECT_EQ(self.Resources.CPU.Total, s.cpu) << s.what;
    EXPECT_EQ(self.Resources.CPU.RequestAvailable, s.cpu) << s.what;
    EXPECT_EQ(self.Resources.CustomResources.at("gpu").Total, s.gpu) << s.what;
    EXPECT_EQ(self.LabelInfo.LabelMap.at("x"), s.x) << s.what;
    EXPECT_EQ(self.LabelInfo.LabelMap.at("y"), s.y) << s.what;
    EXPECT_EQ(self.LabelInfo.ManagedNodeNumber, s.nodes) << s.what;
  }
  EXPECT_FALSE(d.scheduler->deleteMember("a", ""));
  EXPECT_EQ(d.scheduler->deleteMember("a", "").error().Text(), "member isn't exist");
}

TEST(DomainSchedulerMembersTest, FiguresAsAnsweredAndAddingTwiceKeepsTheRecord) {
  Members d;
  // Before any member: zero figures, empty tables.
  const auto empty = d.scheduler->selfMetrics();
  EXPECT_EQ(empty.managednodenumber(), 0);
  EXPECT_EQ(empty.labelmap_size(), 0);
  EXPECT_EQ(empty.resources().at("CPU").total(), 0);
  EXPECT_TRUE(d.scheduler->subdomainSchedulersMetrics().empty());

  d.members.Set("a:1", With(Capacity(1000, 2048), {{"npu", 3}}, {{"x", 1}}));
  ASSERT_TRUE(d.Add("a", "a:1"));
  d.members.Set("a:1", Capacity(9999, 9999));
  // A second add of the name changes nothing and pulls nothing.
  ASSERT_TRUE(d.Add("a", "other:2"));
  EXPECT_EQ(d.members.Pulls("a:1"), 1);
  const auto member = d.scheduler->GetMember("a");
  ASSERT_TRUE(member);
  EXPECT_TRUE(member->HeartBeatHealthy);
  EXPECT_EQ(member->Address, "a:1");
  EXPECT_EQ(member->Level, 0);

  const auto self = d.scheduler->selfMetrics();
  EXPECT_EQ(self.resources().at("CPU").total(), 1000);
  EXPECT_EQ(self.resources().at("Memory").requestavailable(), 2048);
  EXPECT_EQ(self.resources().at("npu").total(), 3);
  EXPECT_EQ(self.labelmap().at("x"), 1);
  EXPECT_EQ(self.maxresources_size(), 0);
  const auto each = d.scheduler->subdomainSchedulersMetrics();
  ASSERT_EQ(each.size(), 1u);
  EXPECT_EQ(each.at("a").managednodenumber(), 1);
}

TEST(DomainSchedulerMembersTest, FailingMemberLogsOnceAndIsRedialledAfterFiveFailures) {
  taskweave::test::support::logging::LogCapture logs;
  Members d;
  d.members.Set("a:1", Capacity(1000, 1000));
  ASSERT_TRUE(d.Add("a", "a:1"));
  d.members.figures.clear();
  for (int i = 0; i < 11; ++i) d.Tick();
  EXPECT_EQ(logs.Count("failed to pull metrics from a, error: rpc error"), 1);
  EXPECT_FALSE(d.scheduler->GetMember("a")->HeartBeatHealthy);
  // Dials: the first, then one after every 5 failed calls (after the 5th and the 10th).
  EXPECT_EQ(d.members.Dials("a:1"), 3);
  EXPECT_EQ(d.Self().Resources.CPU.Total, 0);

  // Back: healthy, figures back in the totals, and the next failure is logged again.
  d.members.Set("a:1", Capacity(1000, 1000));
  d.Tick();
  EXPECT_TRUE(d.scheduler->GetMember("a")->HeartBeatHealthy);
  EXPECT_EQ(d.Self().Resources.CPU.Total, 1000);
  d.members.figures.clear();
  d.Tick();
  EXPECT_EQ(logs.Count("failed to pull metrics from a, error: rpc error"), 2);

  // A member whose dial fails keeps its health and counters.
  d.members.dialFailures = {"b:1"};
  ASSERT_TRUE(d.Add("b", "b:1"));
  EXPECT_EQ(logs.Count("failed to dial member b address b:1, error: dial b:1 refused"), 1);
  EXPECT_FALSE(d.scheduler->GetMember("b")->HeartBeatHealthy);
}

TEST(DomainSchedulerMembersTest, MemberWhosePullStillRunsIsSkippedAtTheTick) {
  Members d;
  d.members.Set("a:1", Capacity(1000, 1000));
  d.members.Set("b:1", Capacity(1000, 1000));
  ASSERT_TRUE(d.Add("a", "a:1"));
  ASSERT_TRUE(d.Add("b", "b:1"));

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> aStarted{false};
  d.members.onPull = [&](const std::string& address) {
    if (address != "a:1") return;
    aStarted = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  d.scheduler->PullAll();
  while (!aStarted) std::this_thread::yield();
  // Two more ticks while a's pull hangs: b is pulled each time, a not again.
  auto bIdle = [&] {
    while (d.scheduler->GetMember("b")->pulling) std::this_thread::yield();
  };
  for (int i = 0; i < 2; ++i) {
    bIdle();
    d.scheduler->PullAll();
  }
  bIdle();
  EXPECT_EQ(d.members.Pulls("b:1"), 4);
  EXPECT_EQ(d.members.Pulls("a:1"), 2);  // the first one at the add, the hanging one
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  d.scheduler->WaitPulls();
  d.Tick();
  EXPECT_EQ(d.members.Pulls("a:1"), 3);
}

TEST(DomainSchedulerMembersTest, TickersPullUntilTheStopSignal) {
  Settings s;
  s.pullMetricsInterval = std::chrono::milliseconds(5);
  Members d(s);
  d.members.Set("a:1", Capacity(1000, 1000));
  ASSERT_TRUE(d.Add("a", "a:1"));
  while (d.members.Pulls("a:1") < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  d.stop.Stop();
  d.scheduler->WaitPulls();
  const int after = d.members.Pulls("a:1");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_LE(d.members.Pulls("a:1"), after + 1);
  // Figures stay answered after the stop.
  EXPECT_EQ(d.scheduler->selfMetrics().resources().at("CPU").total(), 1000);
}

}  // namespace
}  // namespace taskweave::scheduler::domainscheduler
