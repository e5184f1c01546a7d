// Cron lines and their next firing on a fixed clock.
#include <gtest/gtest.h>

#include "pkg/common/gofmt/forms.h"
#include "test/standins/cronjob/schedule.h"

namespace taskweave::test::standins::cronjob {
namespace {

using namespace std::chrono;

// Builds a UTC time point, as NextFiring works in UTC. Seconds default to 0 because a firing falls
// on a whole minute.
system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s);
}

TEST(CronLine, NextFiring) {
  // 2026-12-16 is a Wednesday.
  const auto now = At(2026, 12, 16, 19, 58, 30);
  // The search starts at 19:59, the first whole minute after now. "0,30 9-17/4" names the hours 9,
  // 13 and 17, all past by then, so it fires at 09:00 the next day. "0 0 29 2 *" passes over 2027,
  // which has no 29 February.
  struct Case {
    std::string line;
    system_clock::time_point want;
  } cases[] = {
      {"* * * * *", At(2026, 12, 16, 19, 59)},       {"*/5 * * * *", At(2026, 12, 16, 20, 0)},
      {"30 4 * * *", At(2026, 12, 17, 4, 30)},       {"0 0 1 1 *", At(2027, 1, 1, 0, 0)},
      {"15 10 * * 1", At(2026, 12, 21, 10, 15)},    // next Monday
      {"15 10 * * 7", At(2026, 12, 20, 10, 15)},    // 7 is Sunday
      {"0 12 25 12 1-2", At(2026, 12, 21, 12, 0)},  // either day field
      {"0,30 9-17/4 * * *", At(2026, 12, 17, 9, 0)}, {"0 0 29 2 *", At(2028, 2, 29, 0, 0)},
  };
  for (const Case& c : cases) {
    auto line = ParseCronLine(c.line);
    ASSERT_TRUE(line) << c.line;
    auto next = NextFiring(*line, now);
    ASSERT_TRUE(next) << c.line;
    EXPECT_EQ(*next, c.want) << c.line << ": "
                             << common::gofmt::FormatTime(*next, "2006-01-02 15:04", true);
  }
  // In turn: four fields, a minute above 59, an hour above 23, a day below 1, a zero step, a
  // non-number and a reversed range.
  for (std::string_view bad : {"* * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "*/0 * * * *",
                               "a * * * *", "5-1 * * * *"})
    EXPECT_FALSE(ParseCronLine(bad)) << bad;
  // 31 February parses, since each field is checked against its own range alone, but the search
  // reaches its limit without a match.
  EXPECT_FALSE(NextFiring(*ParseCronLine("0 0 31 2 *"), now));
}

}  // namespace
}  // namespace taskweave::test::standins::cronjob
