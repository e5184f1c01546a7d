#include "pkg/common/concurrency/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"

namespace taskweave::common::concurrency {
namespace {

using namespace std::chrono_literals;

class FakeTimerTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  TimerService svc_{clock_};
  std::vector<std::string> fired_;

  std::function<void()> Record(std::string name) {
    return [this, name] { fired_.push_back(name); };
  }
  std::size_t Advance(Clock::Duration d) {
    clock_.Advance(d);
    return svc_.RunDue();
  }
};

TEST_F(FakeTimerTest, FiresInDeadlineOrderAndEqualDeadlinesInArmingOrder) {
  svc_.After(5s, Record("five"));
  svc_.After(3s, Record("three"));
  svc_.After(3s, Record("three-b"));
  svc_.After(0s, Record("zero"));
  svc_.At(clock_.Now() - 1s, Record("past"));
  EXPECT_EQ(Advance(0s), 2u);
  EXPECT_EQ(Advance(2999ms), 0u);
  EXPECT_EQ(Advance(1ms), 2u);
  EXPECT_EQ(Advance(10s), 1u);
  EXPECT_EQ(fired_, (std::vector<std::string>{"past", "zero", "three", "three-b", "five"}));
  EXPECT_EQ(svc_.PendingCount(), 0u);
}

TEST_F(FakeTimerTest, StopPreventsAFiringEvenWhenAlreadyDue) {
  Timer t = svc_.After(1s, Record("t"));
  clock_.Advance(2s);  // the deadline has passed, the service has not taken it yet
  EXPECT_TRUE(t.Pending());
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(svc_.RunDue(), 0u);
  EXPECT_TRUE(fired_.empty());

  Timer u = svc_.After(1s, Record("u"));
  EXPECT_EQ(Advance(1s), 1u);
  EXPECT_FALSE(u.Stop());  // already fired
  EXPECT_FALSE(Timer().Stop());
}

TEST_F(FakeTimerTest, ResetPostponesAnIdleTimerAndRearmsAFiredOne) {
  Timer idle = svc_.After(10s, Record("idle"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Advance(6s), 0u);
    EXPECT_TRUE(idle.Reset(10s));  // activity
  }
  EXPECT_EQ(svc_.PendingCount(), 1u);  // resets do not pile up entries
  EXPECT_EQ(Advance(10s), 1u);
  EXPECT_FALSE(idle.Reset(1s));  // was no longer pending, armed again
  EXPECT_EQ(Advance(1s), 1u);
  EXPECT_EQ(fired_, (std::vector<std::string>{"idle", "idle"}));

  // Reset to an earlier deadline moves the timer forward.
  Timer late = svc_.After(100s, Record("late"));
  late.Reset(1s);
  EXPECT_EQ(Advance(1s), 1u);
}

TEST_F(FakeTimerTest, TickerRunsEachPeriodSkipsMissedTicksAndStopsFromItsCallback) {
  int ticks = 0;
  Timer ticker;
  ticker = svc_.Every(1s, [&] {
    if (++ticks == 4) ticker.Stop();
  });
  EXPECT_EQ(Advance(1s), 1u);
  EXPECT_EQ(Advance(1s), 1u);
  EXPECT_EQ(Advance(5500ms), 1u);  // five missed ticks give one call, not five
  EXPECT_EQ(Advance(500ms), 1u);   // the grid is kept: next tick at 8s
  EXPECT_EQ(ticks, 4);
  EXPECT_FALSE(ticker.Pending());
  EXPECT_EQ(Advance(10s), 0u);
}

TEST_F(FakeTimerTest, StoppedServiceDropsPendingAndRefusesNew) {
  Timer t = svc_.After(1s, Record("t"));
  svc_.Stop();
  EXPECT_FALSE(t.Pending());
  Timer u = svc_.After(0s, Record("u"));
  EXPECT_FALSE(u.Pending());
  EXPECT_EQ(Advance(2s), 0u);
  EXPECT_FALSE(u.Reset(1s));
}

TEST(TimerService, RealThreadFiresAndStopSyncWaitsForARunningCallback) {
  TimerService svc;
  svc.Start();
  OneShot<bool> fired;
  svc.After(1ms, [&] { fired.Set(true); });
  EXPECT_EQ(fired.WaitFor(10s), true);

  OneShot<bool> entered, release;
  std::atomic<bool> done{false};
  Timer t = svc.After(0s, [&] {
    entered.Set(true);
    release.Wait();
    done = true;
  });
  ASSERT_EQ(entered.WaitFor(10s), true);
  std::thread releaser([&] { release.Set(true); });
  EXPECT_FALSE(t.StopSync());  // already started: not prevented, but waited for
  EXPECT_TRUE(done.load());
  releaser.join();

  // An earlier timer armed while the thread waits for a later one wakes it.
  OneShot<bool> early;
  svc.After(1h, [] {});
  svc.After(1ms, [&] { early.Set(true); });
  EXPECT_EQ(early.WaitFor(10s), true);
  svc.Stop();
}

}  // namespace
}  // namespace taskweave::common::concurrency
