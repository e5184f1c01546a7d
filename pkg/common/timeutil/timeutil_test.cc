/*
 * Brackets NowUnixMillisecond between two direct readings of the same clock; all three are
 * truncated to milliseconds, so equal values must pass.
 */
#include "pkg/common/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace taskweave::common::timeutil {
namespace {

TEST(TimeutilTest, MillisecondsSinceEpochWithinTheSurroundingClockReadings) {
  using namespace std::chrono;
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t now = NowUnixMillisecond();
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace taskweave::common::timeutil
