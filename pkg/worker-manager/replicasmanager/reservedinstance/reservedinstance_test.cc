/*
 * Drives the controller with a fake clock and a placement double whose gate holds placements in
 * flight. The double's success count also serves as the reserved count, so what one pass places is
 * what the next one finds. Most cases call Pass directly and use WaitIdle to reach a settled state
 * before checking; the last one goes through Run and the timer service. Closing the gate before a
 * pass makes the busy state observable.
 */
#include "pkg/worker-manager/replicasmanager/reservedinstance/reservedinstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/common/concurrency/clock.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::replicasmanager::reservedinstance {
namespace {

using namespace std::chrono_literals;
using test::support::Eventually;

const FunctionKey kFn{"biz", "tenant1", "svc", "fn", "1"};

// A placement double: counts placements, may hold them at a gate or fail them.
struct Placer {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  bool fail = false;
  int placed = 0;  // successful placements (the reserved count)
  int attempts = 0;
  int inside = 0;  // placements running now

  // The attempt is counted before the gate and the outcome is decided after it, so a held
  // placement shows in attempts and inside but not yet in placed. The notify is for WaitInside,
  // which shares cv with the gate.
  Status Place(const FunctionKey&) {
    std::unique_lock lock(mu);
    ++attempts;
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
    if (fail) return Fail("no fit worker available");
    ++placed;
    return Ok();
  }
  void Hold() {
    std::lock_guard lock(mu);
    open = false;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Waits for exactly n, which is dependable only with the gate closed: then inside can only grow.
  // Gives up with false after 5 seconds.
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return inside == n; });
  }
  int Placed() {
    std::lock_guard lock(mu);
    return placed;
  }
  int Attempts() {
    std::lock_guard lock(mu);
    return attempts;
  }
};

class ReservedInstanceControllerTest : public ::testing::Test {
 protected:
  ReservedInstanceControllerTest() {
    Controller::Options o;
    o.timers = &timers_;
    // Ignores the key, so all functions of a test share one reserved count.
    o.reservedNum = [this](const FunctionKey&) { return placer_.Placed(); };
    controller_ = std::make_unique<Controller>(
        [this](const FunctionKey& k) { return placer_.Place(k); }, std::move(o));
  }
  ~ReservedInstanceControllerTest() override {
    // Opens the gate first: if a test ended early with placements held, destroying the controller
    // would wait for them forever.
    placer_.Release();
    controller_.reset();
  }

  static Attr Minimum(std::int64_t n,
                      common::etcd3::Context ctx = common::etcd3::Context::Background()) {
    Attr a;
    a.Context = std::move(ctx);
    a.AutoScalerConfig.MinimumScale = n;
    return a;
  }

  test::support::logging::LogCapture log_;
  common::concurrency::FakeClock clock_;
  // Refers to clock_, and the controller refers to timers_ and placer_; members are destroyed in
  // reverse order, so this declaration order matters.
  common::concurrency::TimerService timers_{clock_};
  Placer placer_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(ReservedInstanceControllerTest, TopsUpToTheMinimumWithOneSyncAtATime) {
  controller_->AddReservedInstanceManagement(kFn, Minimum(3));
  placer_.Hold();
  controller_->Pass();
  // Placements made one after another would leave inside at 1 behind the closed gate, and this
  // wait would time out.
  ASSERT_TRUE(placer_.WaitInside(3));  // all three at once
  EXPECT_EQ(controller_->SyncStatus(kFn), 1);
  controller_->Pass();  // skipped while the sync runs
  controller_->Pass();
  placer_.Release();
  controller_->WaitIdle();
  EXPECT_EQ(placer_.Placed(), 3);
  // Still 3, so the two passes made during the synchronisation queued nothing for later.
  EXPECT_EQ(placer_.Attempts(), 3);
  EXPECT_EQ(controller_->SyncStatus(kFn), 0);
  EXPECT_EQ(log_.Count("succeed to schedule reserved instances from 0 to 3 for function"), 1);

  // At the minimum, and with a minimum of 0: nothing placed, idle again.
  controller_->Pass();
  controller_->WaitIdle();
  FunctionKey none = kFn;
  none.FuncName = "none";
  // The shared count is 3 by now, so missing is 0 - 3 = -3 here and 3 - 3 = 0 for kFn.
  controller_->AddReservedInstanceManagement(none, Minimum(0));
  controller_->Pass();
  controller_->WaitIdle();
  EXPECT_EQ(placer_.Attempts(), 3);
  EXPECT_EQ(controller_->SyncStatus(kFn), 0);
  EXPECT_EQ(controller_->SyncStatus(none), 0);
}

TEST_F(ReservedInstanceControllerTest, FailedPlacementsAreRetriedByEveryPass) {
  placer_.fail = true;
  controller_->AddReservedInstanceManagement(kFn, Minimum(2));
  for (int i = 0; i < 3; ++i) {
    controller_->Pass();
    // Without this wait the next pass could find the function busy and skip it, and the attempts
    // would fall short of 3 passes * 2 = 6.
    controller_->WaitIdle();
  }
  EXPECT_EQ(placer_.Attempts(), 6);
  EXPECT_EQ(placer_.Placed(), 0);
  EXPECT_EQ(log_.Count("failed to synchronize reserved instance num from 0 to 2 for function"), 3);
  EXPECT_EQ(controller_->SyncStatus(kFn), 0);
}

TEST_F(ReservedInstanceControllerTest, CancelledFunctionLeavesAtTheNextPass) {
  auto ctx = common::etcd3::Context::WithCancel(common::etcd3::Context::Background());
  controller_->AddReservedInstanceManagement(kFn, Minimum(1, ctx));
  // The entry was given a copy of ctx, so this relies on a cancel reaching the copies.
  ctx.Cancel();
  controller_->Pass();
  controller_->WaitIdle();
  EXPECT_FALSE(controller_->Registered(kFn));
  EXPECT_EQ(placer_.Attempts(), 0);
  EXPECT_EQ(log_.Count("is deleted, close controller loop now"), 1);

  // Registered afresh, because the pass above has already removed the function.
  controller_->AddReservedInstanceManagement(kFn, Minimum(1));
  controller_->DelReservedInstanceManagement(kFn);
  EXPECT_FALSE(controller_->Registered(kFn));
  // An update of an unknown function registers it.
  controller_->UpdateReservedInstanceManagement(kFn, Minimum(1));
  EXPECT_TRUE(controller_->Registered(kFn));
  EXPECT_EQ(log_.Count("reserved instance management is not exist"), 1);
}

TEST_F(ReservedInstanceControllerTest, UpdateWaitsForTheRunningSync) {
  controller_->AddReservedInstanceManagement(kFn, Minimum(1));
  placer_.Hold();
  controller_->Pass();
  ASSERT_TRUE(placer_.WaitInside(1));
  std::atomic<bool> updated{false};
  std::jthread updater([&] {
    controller_->UpdateReservedInstanceManagement(kFn, Minimum(4));
    updated.store(true);
  });
  // Gives the updater time to reach its wait; a thread that starts late cannot make the next check
  // fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(updated.load());
  placer_.Release();
  ASSERT_TRUE(Eventually([&] { return updated.load(); }));
  controller_->WaitIdle();
  EXPECT_EQ(placer_.Placed(), 1);  // the running sync kept its minimum
  placer_.Hold();
  // One instance is placed and the minimum is now 4, so 4 - 1 = 3 are missing.
  controller_->Pass();  // the next pass uses the new one: three more at once
  ASSERT_TRUE(placer_.WaitInside(3));
  placer_.Release();
  controller_->WaitIdle();
  EXPECT_EQ(placer_.Placed(), 4);
}

TEST_F(ReservedInstanceControllerTest, LoopPassesEveryPeriodAndStopWaitsForSyncs) {
  controller_->AddReservedInstanceManagement(kFn, Minimum(2));
  controller_->Run();
  // Run alone places nothing: the first pass needs the clock to move by one period.
  EXPECT_EQ(placer_.Attempts(), 0);
  clock_.Advance(50ms);
  timers_.RunDue();
  controller_->WaitIdle();
  EXPECT_EQ(placer_.Placed(), 2);

  // Start and stop with placements in flight: Stop returns only after they ended.
  for (int round = 0; round < 50; ++round) {
    // Declared before the controller, whose callbacks refer to it, so it is destroyed after it.
    Placer p;
    Controller::Options o;
    o.timers = &timers_;
    o.reservedNum = [&p](const FunctionKey&) { return p.Placed(); };
    {
      Controller c([&p](const FunctionKey& k) { return p.Place(k); }, std::move(o));
      c.Run();
      c.AddReservedInstanceManagement(kFn, Minimum(3));
      if (round % 2 == 0) p.Hold();
      // The fixture's own controller ticks on the same timer service, but it already has its 2
      // instances and places nothing more.
      clock_.Advance(50ms);
      timers_.RunDue();
      if (round % 2 == 0) {
        ASSERT_TRUE(p.WaitInside(3));
        // Opens the gate from another thread, since this one is about to block in Stop until the
        // three placements end.
        std::jthread release([&p] {
          std::this_thread::sleep_for(2ms);
          p.Release();
        });
        c.Stop();
        // Checked with no further wait: a Stop that returned early could find fewer than 3.
        EXPECT_EQ(p.Placed(), 3);
      }
    }
    EXPECT_LE(p.Placed(), 3);
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::replicasmanager::reservedinstance
