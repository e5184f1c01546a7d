/*
 * Tests the limiter and its counter map on calendar edges, budget sequences, a clock change and
 * racing threads. The tests that depend on local time set the zone first; the Fixture then moves
 * calendar and steady clock together, so days pass without waiting. The threaded test checks the
 * ceilings while weight is held, and zero once the threads have joined.
 */
#include "pkg/admin/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace taskweave::admin::ratelimit {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Sets the process's time zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set, so the destructor unsets it rather than leaving an empty value.
  std::optional<std::string> old_;
};

SysTime Local(int y, int mon, int d, int h, int min) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = min;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// A limiter on a fake steady clock and a fake calendar that move together.
struct Fixture {
  // lim must be the last member: its constructor calls the lambda that reads wall and arms a timer
  // on timers. The default start is 60 minutes before midnight in the zone in force, so ScopedTZ
  // has to be set first.
  explicit Fixture(const Values& v, SysTime start = Local(2026, 3, 28, 23, 0))
      : wall(start), timers(clock), lim(v, timers, [this] { return wall; }) {}
  void Advance(std::chrono::seconds d) {
    // wall moves before the due timers run, so OnDaily finds the calendar at midnight and not
    // short of it.
    wall += d;
    clock.Advance(d);
    timers.RunDue();
  }
  SysTime wall;
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService timers;
  limiter lim;
};

TEST(AdminRateLimitTest, NextLocalMidnightFollowsTheCalendar) {
  ScopedTZ tz("Europe/Berlin");
  // The day of the spring change has 23 hours, the autumn one 25.
  EXPECT_EQ(NextLocalMidnight(Local(2026, 3, 28, 12, 0)), Local(2026, 3, 29, 0, 0));
  EXPECT_EQ(NextLocalMidnight(Local(2026, 3, 29, 0, 0)) - Local(2026, 3, 29, 0, 0), 23h);
  EXPECT_EQ(NextLocalMidnight(Local(2026, 10, 25, 0, 0)) - Local(2026, 10, 25, 0, 0), 25h);
  EXPECT_EQ(NextLocalMidnight(Local(2026, 12, 31, 23, 59)), Local(2027, 1, 1, 0, 0));
}

TEST(AdminRateLimitTest, BudgetsOverATableOfSteps) {
  ScopedTZ tz("Europe/Berlin");
  enum Op { kTake, kRelease, kAdvance };
  struct Step {
    Op op;
    std::uint64_t weight;  // kAdvance: minutes
    int code = 0;
  };
  struct Case {
    std::string name;
    Values values;
    std::vector<Step> steps;
    std::uint64_t dailyAfter;
  };
  Values daily10;
  daily10.dailyTokenOfTenant = 10;
  daily10.concurrentTokenOfTenant = 100;
  daily10.totalConcurrentToken = 100;
  Values smallTotal;
  smallTotal.dailyTokenOfTenant = 100;
  smallTotal.concurrentTokenOfTenant = 10;
  smallTotal.totalConcurrentToken = 4;
  Values tenantConc = smallTotal;
  tenantConc.totalConcurrentToken = 100;
  // With daily 10, three takes of 3 charge 9 and a fourth is refused because 9 > 10 - 3; 59
  // minutes reach 23:59, one more the reset. With service total 4, a second 3 is refused because 3
  // > 4 - 3, yet these refusals charge the day too: 4 * 3 = 12. With tenant concurrency 10, a
  // second 6 is refused before the day is touched, leaving 6 + 4 + 6 = 16.
  const std::vector<Case> cases = {
      {"all budgets 0", Values{}, {{kTake, 5, 4132}, {kTake, 5, 4132}}, 0},
      {"weight 0 charges nothing", Values{}, {{kTake, 0}, {kTake, 0}, {kRelease, 0}}, 0},
      {"daily 10 weight 3 until midnight",
       daily10,
       {{kTake, 3},
        {kRelease, 3},
        {kTake, 3},
        {kRelease, 3},
        {kTake, 3},
        {kRelease, 3},
        {kTake, 3, 4131},
        {kAdvance, 59},
        {kTake, 3, 4131},
        {kAdvance, 1},
        {kTake, 3},
        {kRelease, 3}},
       3},
      {"service budget refuses first and uses the day",
       smallTotal,
       {{kTake, 3}, {kTake, 3, 4133}, {kTake, 3, 4133}, {kRelease, 3}, {kTake, 3}},
       12},
      {"tenant concurrency",
       tenantConc,
       {{kTake, 6}, {kTake, 6, 4132}, {kTake, 4}, {kRelease, 6}, {kTake, 6}},
       16},
  };
  for (const auto& c : cases) {
    Fixture f(c.values);
    int i = 0;
    for (const auto& s : c.steps) {
      ++i;
      if (s.op == kTake) {
        EXPECT_EQ(f.lim.Take("t1", s.weight).code, s.code) << c.name << " step " << i;
      } else if (s.op == kRelease) {
        f.lim.Release("t1", s.weight);
      } else {
        f.Advance(std::chrono::minutes(s.weight));
      }
    }
    EXPECT_EQ(f.lim.Daily("t1"), c.dailyAfter) << c.name;
    // Another tenant has budgets of its own.
    EXPECT_EQ(f.lim.Daily("t2"), 0u) << c.name;
  }
}

TEST(AdminRateLimitTest, DailyResetRunsEveryLocalMidnightAcrossTheClockChange) {
  ScopedTZ tz("Europe/Berlin");
  Values v;
  v.dailyTokenOfTenant = 1;
  v.concurrentTokenOfTenant = 1;
  v.totalConcurrentToken = 1;
  Fixture f(v, Local(2026, 3, 28, 23, 30));
  auto useDay = [&] {
    EXPECT_EQ(f.lim.Take("t", 1).code, 0);
    f.lim.Release("t", 1);
    // The running weight was given back, so it is the day's budget that refuses here.
    EXPECT_EQ(f.lim.Take("t", 1).code, 4131);
  };
  useDay();
  f.Advance(30min);  // 2026-03-29 00:00, a day of 23 hours
  useDay();
  // One minute short of the 23-hour day: the old charge must still count.
  f.Advance(22h + 59min);
  EXPECT_EQ(f.lim.Take("t", 1).code, 4131);
  f.Advance(1min);
  useDay();
  // Each reset leaves one armed timer, not a growing number.
  EXPECT_EQ(f.timers.PendingCount(), 1u);
}

TEST(AdminRateLimitTest, ConcurrentTakesNeverPassTheBudgetsAndReleaseToZero) {
  Values v;
  // The largest value, so the day never refuses and the concurrency budgets are what is tested.
  v.dailyTokenOfTenant = ~0ULL;
  v.concurrentTokenOfTenant = 20;
  v.totalConcurrentToken = 30;
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService timers(clock);
  limiter lim(v, timers);
  const std::vector<std::string> tenants = {"a", "b", "c", "d"};
  std::atomic<bool> overrun{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  // Sixteen threads holding up to 3 each can want 48 against the service's 30, so takes do
  // compete.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const std::string& tenant = tenants[t % tenants.size()];
      for (int i = 0; i < 20000; ++i) {
        const std::uint64_t w = 1 + (i % 3);
        if (lim.Take(tenant, w).code != 0) continue;
        taken.fetch_add(1);
        if (lim.Current() > 30 || lim.Concurrent(tenant) > 20) overrun = true;
        lim.Release(tenant, w);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overrun);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(lim.Current(), 0u);
  for (const auto& t : tenants) EXPECT_EQ(lim.Concurrent(t), 0u) << t;
}

TEST(AdminRateLimitTest, ManyTenantsKeepTheirCells) {
  counter c;
  // 500 keys over 16 shards put at least 32 in some shard, so its table grows from 8 to 64 slots
  // or more and the cells must survive the copies.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(c.Take("tenant-" + std::to_string(i), 1, 10));
  for (int i = 0; i < 500; ++i) EXPECT_EQ(c.Value("tenant-" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(c.Value("unknown"), 0u);
  c.Release("unknown", 1);  // no cell: nothing
  c.ResetAll();
  EXPECT_EQ(c.Value("tenant-7"), 0u);
}

}  // namespace
}  // namespace taskweave::admin::ratelimit
