/*
 * Checks the cost rules with inputs and expected values: timestamp pairs through Record, duration
 * texts through StrToFuncInvokeCost, and stage durations through ActiveCost. Inputs such as
 * 1999999 ns sit just under 2 ms to show that conversion truncates instead of rounding.
 */
#include "pkg/frontend-invoke/invoke/record.h"

#include <gtest/gtest.h>

#include "test/support/logging/log_capture.h"

namespace taskweave::frontend_invoke::invoke {
namespace {

using namespace std::chrono_literals;

TEST(RecordTest, CostTable) {
  const Record::TimePoint t0 = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    Record::TimePoint start, end;
    int64_t want;
    std::string err;
  } cases[] = {
      {t0, {}, -1, "incomplete record"},          {{}, t0, -1, "incomplete record"},
      {t0 + 1ms, t0, -2, "wrong timestamp pair"}, {t0, t0, 0, ""},
      {t0, t0 + 1999999ns, 1999999, ""},
  };
  for (const Case& c : cases) {
    Record r;
    r.StartTimeStamp = c.start;
    r.EndTimeStamp = c.end;
    auto cost = r.Cost();
    EXPECT_EQ(r.CostValue(), c.want);
    if (c.err.empty()) {
      ASSERT_TRUE(cost);
      EXPECT_EQ(*cost, c.want);
      EXPECT_EQ(*r.CostMills(), c.want / 1000000);
    } else {
      ASSERT_FALSE(cost);
      EXPECT_EQ(cost.error().Text(), c.err);
      EXPECT_EQ(r.CostMills().error().Text(), c.err);
    }
  }
  // The clock gives no exact value to expect, but a result of zero or more rules out both markers.
  Record now;
  now.StartAt();
  now.EndAt();
  EXPECT_GE(now.CostValue(), 0);
}

TEST(FuncInvokeCostTest, ExecutedDurationTable) {
  // "15" has no unit and so is invalid, while Go accepts a bare "0".
  struct Case {
    std::string text;
    int64_t wantMs;
  } cases[] = {{"250ms", 250}, {"1.5s", 1500}, {"2m3s", 123000}, {"0", 0},   {"-1", -1},
               {"-2", -2},     {"", -2},       {"abc", -2},      {"15", -2}, {"1999999ns", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(StrToFuncInvokeCost(c.text).InvokeCost(), c.wantMs) << c.text;
  test::support::logging::LogCapture logs;
  EXPECT_EQ(StrToFuncInvokeCost("abc").Invoke, -2);
  // Counted before the next line parses "abc" again, which would log a second message.
  EXPECT_EQ(logs.Count("wrong worker exec duration abc"), 1);
  EXPECT_EQ(StrToFuncInvokeCost("abc").record, nullptr);
}

TEST(ActiveCostTest, StagesAndCopy) {
  ActiveCost a;
  a.GetPod = 3000000;
  a.SpecifyPod = -1;
  a.DeployFunction = -2;
  a.DeployLayers = 1999999;
  a.StartFunction = 0;
  a.DescribePod = 10000000;
  a.record = std::make_shared<Record>();
  ActiveCost b;
  b.CopyFrom(a);
  // The copy leaves the record pointer alone, so b keeps its null one although a has a record.
  EXPECT_EQ(b.record, nullptr);
  EXPECT_EQ(b.GetPodCost(), 3);
  EXPECT_EQ(b.SpecifyPodCost(), -1);
  EXPECT_EQ(b.DeployFunctionCost(), -2);
  EXPECT_EQ(b.DeployLayersCost(), 1);
  EXPECT_EQ(b.StartFunctionCost(), 0);
  EXPECT_EQ(b.DescribePodCost(), 10);
}

}  // namespace
}  // namespace taskweave::frontend_invoke::invoke
