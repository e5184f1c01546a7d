#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::localscheduler::instancestatusmanager {
namespace {

namespace concurrency = taskweave::common::concurrency;
namespace constants = taskweave::common::constants;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

constexpr InstanceStatus kNew = constants::kInstanceStatusNew;
constexpr InstanceStatus kRunning = constants::kInstanceStatusRunning;
constexpr InstanceStatus kIdle = constants::kInstanceStatusIdle;
constexpr InstanceStatus kSleeping = constants::kInstanceStatusSleeping;

class StatusManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook does what the scheduler manager's does: it changes the route in memory, and the
    // route table reports the change back through Update, on the same task.
    mgr_->RegisterUpdateRouteFunc([this](const std::string& id, InstanceStatus s, bool mem) {
      {
        std::lock_guard lock(mu_);
        calls_.push_back({id, s, mem});
      }
      if (failHook_) return taskweave::Status(Fail("route gone"));
      mgr_->Update(id, s, true, false);
      return Ok();
    });
  }
  struct Call {
    std::string id;
    InstanceStatus status;
    bool inMemory;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Advance(std::chrono::seconds d) {
    clock_.Advance(d);
    timers_.RunDue();
  }

  concurrency::FakeClock clock_;
  concurrency::TimerService timers_{clock_};
  std::shared_ptr<InstancesStatusMGR> mgr_ = std::make_shared<InstancesStatusMGR>(timers_, 60s);
  std::mutex mu_;
  std::vector<Call> calls_;
  std::atomic<bool> failHook_{false};
};

TEST_F(StatusManager, UpdateMovesEntriesBetweenLists) {
  LogCapture capture;
  mgr_->Update("i1", kRunning, true, false);
  mgr_->Update("i1", kIdle, true, false);
  EXPECT_EQ(mgr_->GetInstancesIDByStatus(kIdle), std::vector<std::string>{"i1"});
  EXPECT_TRUE(mgr_->GetInstancesIDByStatus(kRunning).empty());
  EXPECT_EQ(capture.Count("add instance:i1 to instance queue"), 1);
  EXPECT_EQ(capture.Count("update instance:i1 status from Running to Idle"), 1);
  mgr_->Update("i1", kIdle, false, false);
  EXPECT_EQ(capture.Count("current instance Status is same to new status:Idle"), 1);
  mgr_->Update("i1", 42, false, false);
  EXPECT_EQ(capture.Count("update instance:i1 status from Idle to Unknown"), 1);
  EXPECT_EQ(mgr_->GetInstanceStatus("i1"), 42);
}

TEST_F(StatusManager, WatchedEchoesOfLocalInstancesAreIgnored) {
  mgr_->Update("local", kRunning, true, false);
  mgr_->Update("local", kIdle, true, true);
  EXPECT_EQ(mgr_->GetInstanceStatus("local"), kRunning);
  mgr_->Update("fresh", kNew, true, true);  // a new ID is still added
  EXPECT_EQ(mgr_->GetInstanceStatus("fresh"), kNew);
  mgr_->Update("remote", kRunning, false, true);
  mgr_->Update("remote", kIdle, false, true);
  EXPECT_EQ(mgr_->GetInstanceStatus("remote"), kIdle);
}

TEST_F(StatusManager, ListsKeepTheOrderOfEntry) {
  for (const char* id : {"a", "b", "c"}) mgr_->Update(id, kRunning, true, false);
  for (const char* id : {"c", "a", "b"}) mgr_->Update(id, kIdle, true, false);
  EXPECT_EQ(mgr_->GetInstancesIDByStatus(kIdle), (std::vector<std::string>{"c", "a", "b"}));
  mgr_->Delete("a");
  EXPECT_EQ(mgr_->GetInstancesIDByStatus(kIdle), (std::vector<std::string>{"c", "b"}));
  LogCapture capture;
  EXPECT_EQ(mgr_->GetInstanceStatus("a"), constants::kInstanceStatusNotCreated);
  mgr_->Delete("a");
  EXPECT_EQ(capture.Count("there is no element of instance:a"), 2);
  EXPECT_EQ(mgr_->GetMigrationInstance(), "");
}

TEST_F(StatusManager, IdleCycle) {
  mgr_->Update("i", kRunning, true, false);
  // A request 59 s after the last one ended keeps the instance Running.
  mgr_->NotifyIdleTiming("i");
  Advance(59s);
  mgr_->NotifyInstanceToRun("i");
  Advance(60s);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(mgr_->GetInstanceStatus("i"), kRunning);

  // 60 s without a request: Idle through the hook, which re-enters Update.
  mgr_->NotifyIdleTiming("i");
  Advance(60s);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].status, kIdle);
  EXPECT_TRUE(Calls()[0].inMemory);
  EXPECT_EQ(mgr_->GetInstanceStatus("i"), kIdle);
  EXPECT_EQ(mgr_->GetInstancesIDByStatus(kIdle), std::vector<std::string>{"i"});

  // A request at an Idle instance runs it again.
  mgr_->NotifyInstanceToRun("i");
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls()[1].status, kRunning);
  EXPECT_EQ(mgr_->GetInstanceStatus("i"), kRunning);

  // A second arming replaces the first: only the latest counts.
  mgr_->NotifyIdleTiming("i");
  Advance(30s);
  mgr_->NotifyIdleTiming("i");
  Advance(30s);
  EXPECT_EQ(Calls().size(), 2u);
  Advance(30s);
  EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(StatusManager, OtherStatusesAreNotMoved) {
  mgr_->Update("s", kSleeping, true, false);
  mgr_->NotifyIdleTiming("s");
  Advance(60s);
  mgr_->NotifyInstanceToRun("s");  // no timer left, not Idle: nothing
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(mgr_->GetInstanceStatus("s"), kSleeping);
  EXPECT_EQ(timers_.PendingCount(), 0u);
}

TEST_F(StatusManager, AFailingHookLeavesTheStatus) {
  LogCapture capture;
  failHook_ = true;
  mgr_->Update("f", kRunning, true, false);
  mgr_->NotifyIdleTiming("f");
  Advance(60s);
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(mgr_->GetInstanceStatus("f"), kRunning);
  EXPECT_EQ(capture.Count("failed to update route of instance:f, err: route gone"), 1);
  // The timer was cleared: a request does nothing, a new idle timing starts afresh.
  mgr_->NotifyInstanceToRun("f");
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(StatusManager, DeleteLeavesThePendingTimerToExpire) {
  mgr_->Update("d", kRunning, true, false);
  mgr_->NotifyIdleTiming("d");
  mgr_->Delete("d");
  LogCapture capture;
  Advance(60s);
  EXPECT_EQ(capture.Count("there is no element of instance:d"), 1);
  EXPECT_TRUE(Calls().empty());
  // A new entry of the same ID is not touched by the old timer.
  mgr_->Update("d", kRunning, true, false);
  mgr_->NotifyIdleTiming("d");
  mgr_->Delete("d");
  mgr_->Update("d", kRunning, true, false);
  Advance(60s);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(StatusManager, ARequestRacingTheExpiryNeverLeavesTheInstanceIdle) {
  // The expiry runs on one thread while a request arrives on another. Whatever the order, the
  // instance that has a request in flight ends Running.
  for (int i = 0; i < 300; ++i) {
    std::string id = "race-" + std::to_string(i);
    mgr_->Update(id, kRunning, true, false);
    mgr_->NotifyIdleTiming(id);
    clock_.Advance(60s);
    std::thread expiry([&] { timers_.RunDue(); });
    std::thread request([&] { mgr_->NotifyInstanceToRun(id); });
    expiry.join();
    request.join();
    EXPECT_EQ(mgr_->GetInstanceStatus(id), kRunning) << i;
  }
}

TEST(StatusManagerAccessor, OnePerContext) {
  taskweave::functionbus::common::BusContextOptions opts;
  opts.env = taskweave::functionbus::common::Environment{};
  taskweave::functionbus::common::BusContext a(opts), b(opts);
  EXPECT_EQ(&GetManager(a), &GetManager(a));
  EXPECT_NE(&GetManager(a), &GetManager(b));
}

}  // namespace
}  // namespace taskweave::scheduler::localscheduler::instancestatusmanager
