// The schedules of the stand-in trigger-job runner: a five-field cron line (minute, hour, day
// of month, month, day of week; "*", numbers, "a-b" ranges, "a,b" lists and "/n" steps; in
// UTC) and its next firing after a point in time.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::test::standins::cronjob {

struct CronLine {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;     // 1..31
  std::bitset<13> months;   // 1..12
  std::bitset<7> weekdays;  // 0 = Sunday (7 is read as 0)
  bool anyDay = true;       // day of month was "*"
  bool anyWeekday = true;   // day of week was "*"
};

Result<CronLine> ParseCronLine(std::string_view line);

// The first whole minute strictly after `after` that the line names; none within five years.
// When both day fields are restricted, a day matching either fires (as cron does).
std::optional<std::chrono::system_clock::time_point> NextFiring(
    const CronLine& line, std::chrono::system_clock::time_point after);

}  // namespace taskweave::test::standins::cronjob
