/*
 * Turns a cron line into one bit set per field and searches those sets for the next matching
 * minute. Parsing splits the line at spaces, then each field at commas, and marks each value a
 * part names; a malformed part fails the whole line. The search walks forward in UTC, skipping
 * whole days and hours that cannot match. It relies on the parser for the two flags that tell an
 * unrestricted day field from a restricted one.
 */
#include "test/standins/cronjob/schedule.h"

#include <charconv>
#include <string>
#include <vector>

namespace taskweave::test::standins::cronjob {

namespace {

// Keeps empty parts: "1,,2" gives three, and the empty one later fails as a number. The parts are
// views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The whole text must be a number that fits an int; "5x" fails because characters are left over.
bool Number(std::string_view s, int& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Sets the values of one field in [lo, hi]; false when it is malformed.
template <std::size_t N>
bool Field(std::string_view text, int lo, int hi, std::bitset<N>& out, bool& any) {
  any = text == "*";
  for (std::string_view part : Split(text, ',')) {
    int step = 1;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      // A step of zero would keep the loop below from ever ending.
      if (!Number(part.substr(slash + 1), step) || step <= 0) return false;
      part = part.substr(0, slash);
    }
    int from = lo, to = hi;
    if (part != "*") {
      if (auto dash = part.find('-'); dash != std::string_view::npos) {
        if (!Number(part.substr(0, dash), from) || !Number(part.substr(dash + 1), to)) return false;
      } else {
        if (!Number(part, from)) return false;
        if (step == 1) to = from;  // "5/10" runs from 5 to the end
      }
    }
    // Checked before any bit is set, since bitset::set throws for a position outside the set.
    if (from < lo || to > hi || from > to) return false;
    // "9-17/4" sets 9, 13 and 17.
    for (int v = from; v <= to; v += step) out.set(static_cast<std::size_t>(v));
  }
  return true;
}

}  // namespace

Result<CronLine> ParseCronLine(std::string_view line) {
  std::vector<std::string_view> fields;
  // Dropping empty parts lets several spaces stand between fields.
  for (std::string_view f : Split(line, ' '))
    if (!f.empty()) fields.push_back(f);
  if (fields.size() != 5) return Fail("a cron line has five fields: " + std::string(line));
  CronLine c;
  bool any = false;
  std::bitset<8> weekdays;
  if (!Field(fields[0], 0, 59, c.minutes, any) || !Field(fields[1], 0, 23, c.hours, any) ||
      !Field(fields[2], 1, 31, c.days, c.anyDay) || !Field(fields[3], 1, 12, c.months, any) ||
      !Field(fields[4], 0, 7, weekdays, c.anyWeekday))
    return Fail("malformed cron line: " + std::string(line));
  // Folds 7 into 0, so both spellings of Sunday set the same bit.
  for (int d = 0; d < 7; ++d) c.weekdays[d] = weekdays[d] || (d == 0 && weekdays[7]);
  return c;
}

std::optional<std::chrono::system_clock::time_point> NextFiring(
    const CronLine& line, std::chrono::system_clock::time_point after) {
  using namespace std::chrono;
  // 19:58:30 becomes 19:59, and exactly 19:59:00 becomes 20:00, which keeps the result strictly
  // later than the input.
  auto t = floor<minutes>(after) + minutes(1);
  const auto limit = t + days(5 * 366);
  while (t < limit) {
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const weekday wd{day};
    const bool dom = line.days[static_cast<unsigned>(ymd.day())];
    const bool dow = line.weekdays[wd.c_encoding()];
    const bool dayOK = line.anyDay && line.anyWeekday ? true
                       : line.anyDay                  ? dow
                       : line.anyWeekday              ? dom
                                                      : (dom || dow);
    if (!line.months[static_cast<unsigned>(ymd.month())] || !dayOK) {
      // Goes to the next midnight, so the hours and minutes of the new day are tried from zero.
      t = day + days(1);
      continue;
    }
    const hh_mm_ss hms{t - day};
    if (!line.hours[static_cast<std::size_t>(hms.hours().count())]) {
      // Goes to the start of the next hour. From hour 23 this is the next day, so the loop checks
      // month and day again.
      t = day + hms.hours() + hours(1);
      continue;
    }
    if (!line.minutes[static_cast<std::size_t>(hms.minutes().count())]) {
      t += minutes(1);
      continue;
    }
    return time_point_cast<system_clock::duration>(t);
  }
  return std::nullopt;
}

}  // namespace taskweave::test::standins::cronjob
