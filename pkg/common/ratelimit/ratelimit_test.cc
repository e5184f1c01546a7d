#include "pkg/common/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"

namespace taskweave::common::ratelimit {
namespace {

namespace cc = common::concurrency;
using std::chrono::seconds;

class InvokeManagerTest : public ::testing::Test {
 protected:
  int TakeMany(InvokeManager& m, const std::string& key, int n) {
    int passed = 0;
    for (int i = 0; i < n; ++i) passed += m.Take(key) ? 1 : 0;
    return passed;
  }
  void Advance(cc::Clock::Duration d) {
    clock_.Advance(d);
    timers_.RunDue();
  }

  cc::FakeClock clock_;
  cc::TimerService timers_{clock_};
};

TEST_F(InvokeManagerTest, FullBucketThenOneTokenPerSecond) {
  InvokeManager m(true, clock_, timers_, [] { return LimitSettings{true, 1000, 1.0}; });
  EXPECT_EQ(TakeMany(m, "t1", 1000), 1000);
  EXPECT_FALSE(m.Take("t1"));
  EXPECT_TRUE(m.Take("t2"));  // keys have buckets of their own
  Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(m.Take("t1"));
  Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(m.Take("t1"));
  EXPECT_FALSE(m.Take("t1"));
  Advance(seconds(5));
  EXPECT_EQ(TakeMany(m, "t1", 10), 5);
}

// A take of a known key reads the clock once, for the bucket and the key's last use alike.
TEST(InvokeManagerClockTest, OneClockReadPerTake) {
  struct CountingClock : cc::FakeClock {
    TimePoint Now() const override {
      ++reads;
      return FakeClock::Now();
    }
    mutable std::atomic<int> reads{0};
  } clock;
  cc::TimerService timers(clock);
  InvokeManager m(true, clock, timers, [] { return LimitSettings{true, 10, 1.0}; });
  ASSERT_TRUE(m.Take("t1"));  // makes the bucket
  const int before = clock.reads.load();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m.Take("t1"));
  EXPECT_EQ(clock.reads.load() - before, 5);
}

// The first take of a new key is granted also when time passes between the take's clock read
// and the making of the bucket (a one-token bucket has nothing to spare).
TEST(InvokeManagerClockTest, FirstTakeOfAOneTokenBucketWhileTheClockMoves) {
  struct TickingClock : cc::FakeClock {
    TimePoint Now() const override {
      const_cast<TickingClock*>(this)->Advance(std::chrono::microseconds(1));
      return FakeClock::Now();
    }
  } clock;
  cc::TimerService timers(clock);
  InvokeManager m(true, clock, timers, [] { return LimitSettings{true, 1, 1.0}; });
  EXPECT_TRUE(m.Take("t1"));
  EXPECT_FALSE(m.Take("t1"));
}

// Concurrent takes never hand out more tokens than the bucket holds.
TEST(TokenBucketTest, ConcurrentTakesAreExact) {
  cc::FakeClock clock;
  TokenBucket b(1000, 1.0, clock);
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) taken += b.TakeAvailable() ? 1 : 0;
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken.load(), 1000);
}

TEST_F(InvokeManagerTest, DisabledPassesEverythingWithoutBuckets) {
  InvokeManager m(false, clock_, timers_, [] { return LimitSettings{false, 1, 0.02}; });
  EXPECT_EQ(TakeMany(m, "t1", 50), 50);
  EXPECT_EQ(m.Size(), 0u);
}

TEST_F(InvokeManagerTest, IdleKeysAreForgottenAndComeBackFull) {
  InvokeManager m(true, clock_, timers_, [] { return LimitSettings{true, 3, 0.02}; });
  EXPECT_EQ(TakeMany(m, "idle", 5), 3);
  EXPECT_EQ(TakeMany(m, "busy", 1), 1);
  for (int i = 0; i < 3; ++i) {
    Advance(seconds(59));
    ASSERT_TRUE(m.Take("busy")) << i;  // used every 59 s: kept, its bucket keeps draining
  }
  // "idle" was last used 177 s ago: gone. "busy" still holds its own bucket.
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_EQ(TakeMany(m, "idle", 5), 3);  // a fresh, full bucket
  Advance(seconds(60));
  EXPECT_EQ(m.Size(), 0u);
}

TEST(InitLimitConfigTest, SettingsTable) {
  struct Case {
    std::optional<InvokeLimitConfig> config;
    LimitSettings want;
  } cases[] = {
      {std::nullopt, {true, 1000, 1.0}},
      {InvokeLimitConfig{false, 10, 2.5}, {false, 10, 2.5}},
      {InvokeLimitConfig{true, 0, 2.5}, {true, 1000, 2.5}},
      {InvokeLimitConfig{true, -4, 0.01}, {true, 1000, 1.0}},
      {InvokeLimitConfig{true, 5, 0.02}, {true, 5, 0.02}},
      {InvokeLimitConfig{true, 5, 0}, {true, 5, 1.0}},
  };
  for (const auto& c : cases) {
    InitLimitConfig(c.config);
    const LimitSettings got = CurrentLimitSettings();
    EXPECT_EQ(got.enable, c.want.enable);
    EXPECT_EQ(got.bucketSize, c.want.bucketSize);
    EXPECT_DOUBLE_EQ(got.frequency, c.want.frequency);
  }
  InitLimitConfig(std::nullopt);
}

TEST(TokenBucketTest, RefillIsCappedAtCapacity) {
  cc::FakeClock clock;
  TokenBucket b(2, 10.0, clock);
  EXPECT_TRUE(b.TakeAvailable());
  EXPECT_TRUE(b.TakeAvailable());
  EXPECT_FALSE(b.TakeAvailable());
  clock.Advance(seconds(100));
  int n = 0;
  while (b.TakeAvailable()) ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace taskweave::common::ratelimit
