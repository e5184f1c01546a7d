/*
 * Drives the admission limits on a fake clock, so time moves only when a test advances it. The
 * Limits tests empty a bucket through TrafficLimit, tell the two refusal texts apart, then advance
 * the clock to see tokens return or idle buckets go. The tenant test passes its own limiter to
 * JudgeInvokeLimit, where true means refused.
 */
#include "pkg/frontend-invoke/trafficlimit/trafficlimit.h"

#include <gtest/gtest.h>

#include "pkg/common/concurrency/clock.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::frontend_invoke::trafficlimit {
namespace {

using namespace std::chrono_literals;

// The four values are judged separately: 0.5 and 0 fall back to 20000 and 4000, while 7 and 3 are
// taken over in the same call.
TEST(TrafficVariablesTest, ConfiguredValuesBelowOneKeepTheDefaults) {
  EXPECT_EQ(MakeTrafficVariables(std::nullopt).InstanceBucketSize, 40000);
  constant::TrafficLimitParams p;
  p.InstanceLimitRate = 0.5;
  p.FuncBucketSize = 0;
  p.FuncLimitRate = 7;
  p.InstanceBucketSize = 3;
  TrafficVariables v = MakeTrafficVariables(p);
  EXPECT_EQ(v.InstanceLimitRate, 20000);
  EXPECT_EQ(v.FuncBucketSize, 4000);
  EXPECT_EQ(v.FuncLimitRate, 7);
  EXPECT_EQ(v.InstanceBucketSize, 3);
}

class LimitsTest : public ::testing::Test {
 protected:
  common::concurrency::FakeClock clock;
  // Must stay below clock: members are built in declaration order and this one takes the clock.
  common::concurrency::TimerService timers{clock};
};

TEST_F(LimitsTest, FrontendBucketRefusesThe40001stAndRefillsAtTheRate) {
  Limits limits(TrafficVariables{}, clock, timers);
  for (int i = 0; i < 40000; ++i) {
    // Twelve URNs share the 40000 requests, at most 3334 each, so no function bucket of 4000 runs
    // dry before the instance bucket does.
    const std::string urn = "urn:f" + std::to_string(i % 12);
    ASSERT_TRUE(limits.TrafficLimit(urn)) << i;
  }
  auto st = limits.TrafficLimit("urn:f0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kInstanceLimited);
  clock.Advance(1ms);  // 20 tokens
  // A new URN per request keeps the function buckets out of play; the 21st request then fails on
  // the instance bucket.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limits.TrafficLimit("urn:other" + std::to_string(i)));
  EXPECT_FALSE(limits.TrafficLimit("urn:f0"));
}

TEST_F(LimitsTest, FunctionBucketIsPerURNAndForgottenAfterIdling) {
  Limits limits(TrafficVariables{}, clock, timers);
  const std::string v1 = "zd:cn:b:t:function:0-s-f:1";
  const std::string latest = "zd:cn:b:t:function:0-s-f:$latest";
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(limits.TrafficLimit(v1));
  auto st = limits.TrafficLimit(v1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kFunctionLimited);
  EXPECT_TRUE(limits.TrafficLimit(latest));  // another bucket
  EXPECT_EQ(limits.FunctionLimiters(), 2u);
  // 900 s without requests: the sweep drops both; the next request starts full.
  clock.Advance(kFunctionIdle + kSweepPeriod);
  timers.RunDue();
  EXPECT_EQ(limits.FunctionLimiters(), 0u);
  // A huge instance limit and a function rate of 1 per second leave the function bucket as the one
  // that refuses, with a refill that can be counted.
  Limits fresh(TrafficVariables{1e9, 1000000, 1, 4000}, clock, timers);
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(fresh.TrafficLimit(v1));
  EXPECT_FALSE(fresh.TrafficLimit(v1));
  clock.Advance(kFunctionIdle - 1s);
  fresh.Sweep();
  EXPECT_EQ(fresh.FunctionLimiters(), 1u);  // used within 900 s: kept, not refilled to full
  // The emptied bucket gained 899 tokens in 899 s; a dropped and rebuilt one would admit 4000.
  for (int i = 0; i < 899; ++i) ASSERT_TRUE(fresh.TrafficLimit(v1)) << i;
  EXPECT_FALSE(fresh.TrafficLimit(v1));
}

TEST(JudgeInvokeLimitTest, RefusalLogsTheMaskedTenant) {
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService timers{clock};
  common::ratelimit::InvokeManager limiter(true, clock, timers, [] {
    return common::ratelimit::LimitSettings{true, 1, 0.001};
  });
  test::support::logging::LogCapture logs;
  EXPECT_FALSE(JudgeInvokeLimit("tenant88", limiter));
  EXPECT_TRUE(JudgeInvokeLimit("tenant88", limiter));
  EXPECT_EQ(logs.Count("failed to get a token for tenant: ten****t88, err: there are no tokens "
                       "in the token bucket"),
            1);
  // The empty tenant spends the token of "0", so the next call, naming "0" outright, is refused.
  EXPECT_FALSE(JudgeInvokeLimit("", limiter));  // "0"
  EXPECT_TRUE(JudgeInvokeLimit("0", limiter));
  EXPECT_EQ(logs.Count("tenant: ****,"), 1);
}

}  // namespace
}  // namespace taskweave::frontend_invoke::trafficlimit
