/*
 * Formats times by Go-style example layouts, and durations as text such as "1m30.5s". A time is
 * first broken into a Civil by ToCivil, in UTC or the local zone; AppendTime then repeatedly asks
 * NextChunk for the next layout element, copies the literal text before it and prints the matching
 * Civil field. Nothing is cached between calls, so the layout is scanned anew each time. Durations
 * take a separate path through AppendDuration, which builds its text backwards in a local buffer.
 */
#include <cstdio>
#include <ctime>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/internal.h"

namespace taskweave::common::gofmt {
namespace {

using internal::AppendInt;

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// Calendar fields of one instant, already shifted to the zone in offset. AppendTime indexes the
// name tables with month and weekday unchecked, so their ranges must hold.
struct Civil {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int nanos;
  int weekday;  // 0 = Sunday
  int yday;     // 1..366
  int offset;   // seconds east of UTC
  char zone[16];
};

// Rounds towards minus infinity, where plain division rounds towards zero. Second -1 must fall on
// day -1, not day 0, or times before 1970 would get negative hours.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  // Counts from 1 March of year 0, which puts the leap day at the end of the counted year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year. That
  // gives mp 10, so month 1 and day 1, and the year 1969 is raised to 1970.
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Takes nanos as given, without carrying it into the seconds, so it should lie in 0..999999999.
Civil ToCivil(std::int64_t secs, int nanos, bool utc) {
  Civil c{};
  c.nanos = nanos;
  if (!utc) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (localtime_r(&tt, &tm) != nullptr) {
      c.offset = static_cast<int>(tm.tm_gmtoff);
      std::snprintf(c.zone, sizeof c.zone, "%s", tm.tm_zone != nullptr ? tm.tm_zone : "");
      // Moving the seconds by the offset lets the UTC arithmetic below yield local fields.
      secs += c.offset;
    } else {
      // With no local time to be had, the result is UTC and is labelled so; offset is still 0.
      utc = true;
    }
  }
  if (utc) std::snprintf(c.zone, sizeof c.zone, "UTC");
  const std::int64_t days = FloorDiv(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  CivilFromDays(days, c.year, c.month, c.day);
  // The remainder lies in -6..6, and adding 11 makes it positive before the second modulo. Day 0
  // gives 4, Thursday; day -1 gives 10 % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // The leap day counts from March on: 1 March 2024 is 59 + 1 + 1 = 61.
  c.yday = kBefore[c.month - 1] + c.day + (c.month > 2 && IsLeap(c.year) ? 1 : 0);
  return c;
}

Civil ToCivil(std::chrono::system_clock::time_point t, bool utc) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Flooring keeps the nanoseconds non-negative: -1 ns becomes second -1 with 999999999 ns.
  const std::int64_t secs = FloorDiv(ns, 1000000000);
  return ToCivil(secs, static_cast<int>(ns - secs * 1000000000), utc);
}

// The layout elements NextChunk can recognise. kNone means that the rest of the layout is literal
// text.
enum class Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step of the layout scan: the literal text before an element, the element, and what is left
// to scan. The views point into the caller's layout, which must outlive them. The last two fields
// matter for fractional seconds alone.
struct Chunk {
  std::string_view prefix;
  Std std;
  std::string_view suffix;
  int fracDigits = 0;
  char fracSep = '.';
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Finds the first layout element in the layout.
Chunk NextChunk(std::string_view l) {
  const std::size_t n = l.size();
  auto has = [&](std::size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  // The leftmost element wins. Where several could start at one position, the longer form is tried
  // first, so "January" is not read as "Jan" plus text.
  for (std::size_t i = 0; i < n; ++i) {
    auto at = [&](Std s, std::size_t len) { return Chunk{l.substr(0, i), s, l.substr(i + len)}; };
    switch (l[i]) {
      case 'J':
        if (has(i, "Jan")) {
          if (has(i, "January")) return at(Std::kLongMonth, 7);
          // A lower-case letter after the short name makes it part of an ordinary word, so "Janet"
          // is copied as it stands.
          if (!StartsWithLower(l.substr(i + 3))) return at(Std::kMonth, 3);
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return at(Std::kLongWeekDay, 6);
          if (!StartsWithLower(l.substr(i + 3))) return at(Std::kWeekDay, 3);
        }
        if (has(i, "MST")) return at(Std::kTZ, 3);
        break;
      case '0':
        if (i + 1 < n && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          // The second digit picks the element: "04" takes index 3, the zero-padded minute, and
          // "06" takes index 5, the two-digit year.
          return at(k0x[l[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return at(Std::kZeroYearDay, 3);
        break;
      case '1':
        // Must come before the month, or "15" would be read as month "1" followed by a seconds
        // element "5".
        if (i + 1 < n && l[i + 1] == '5') return at(Std::kHour, 2);
        return at(Std::kNumMonth, 1);
      case '2':
        if (has(i, "2006")) return at(Std::kLongYear, 4);
        return at(Std::kDay, 1);
      case '_':
        if (i + 1 < n && l[i + 1] == '2') {
          // The underscore here is literal text before a long year, so it goes into the prefix.
          // Without this test "_2006" would be read as a padded day followed by "006".
          if (has(i + 1, "2006")) return Chunk{l.substr(0, i + 1), Std::kLongYear, l.substr(i + 5)};
          return at(Std::kUnderDay, 2);
        }
        if (has(i, "__2")) return at(Std::kUnderYearDay, 3);
        break;
      case '3':
        return at(Std::kHour12, 1);
      case '4':
        return at(Std::kMinute, 1);
      case '5':
        return at(Std::kSecond, 1);
      case 'P':
        if (i + 1 < n && l[i + 1] == 'M') return at(Std::kPM, 2);
        break;
      case 'p':
        if (i + 1 < n && l[i + 1] == 'm') return at(Std::kpm, 2);
        break;
      case '-':
        // Longer offsets come first because "-07" is a prefix of them all; the Z forms below
        // follow the same order.
        if (has(i, "-070000")) return at(Std::kNumSecondsTz, 7);
        if (has(i, "-07:00:00")) return at(Std::kNumColonSecondsTZ, 9);
        if (has(i, "-0700")) return at(Std::kNumTZ, 5);
        if (has(i, "-07:00")) return at(Std::kNumColonTZ, 6);
        if (has(i, "-07")) return at(Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(Std::kISO8601SecondsTZ, 7);
        if (has(i, "Z07:00:00")) return at(Std::kISO8601ColonSecondsTZ, 9);
        if (has(i, "Z0700")) return at(Std::kISO8601TZ, 5);
        if (has(i, "Z07:00")) return at(Std::kISO8601ColonTZ, 6);
        if (has(i, "Z07")) return at(Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < n && (l[i + 1] == '0' || l[i + 1] == '9')) {
          const char ch = l[i + 1];
          std::size_t j = i + 1;
          while (j < n && l[j] == ch) ++j;
          // The run of zeros or nines must not be followed by another digit. In ".05" the dot
          // stays literal and the scan goes on to read "05" as the seconds.
          if (!(j < n && l[j] >= '0' && l[j] <= '9')) {
            Chunk c{l.substr(0, i), ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, l.substr(j)};
            c.fracDigits = static_cast<int>(j - (i + 1));
            c.fracSep = l[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l, Std::kNone, {}};
}

void AppendZone(std::string& out, const Civil& c, Std std) {
  const bool iso = std == Std::kISO8601TZ || std == Std::kISO8601ColonTZ ||
                   std == Std::kISO8601SecondsTZ || std == Std::kISO8601ShortTZ ||
                   std == Std::kISO8601ColonSecondsTZ;
  // The Z forms print a bare "Z" at offset zero, while the "-07" forms print a signed numeric
  // offset.
  if (iso && c.offset == 0) {
    out.push_back('Z');
    return;
  }
  // Works in whole minutes with the sign split off: -12600 seconds is -210 minutes, printed as
  // "-", 3 hours and 30 minutes.
  int zone = c.offset / 60;
  int abs = c.offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs = -abs;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  const bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ ||
                     std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (colon) out.push_back(':');
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) AppendInt(out, zone % 60, 2);
  if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTz ||
      std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ) {
    if (colon) out.push_back(':');
    AppendInt(out, abs % 60, 2);
  }
}

void AppendTime(std::string& out, const Civil& c, std::string_view layout) {
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    out.append(ch.prefix);
    // The prefix already held the whole remaining layout, so there is nothing more to print.
    if (ch.std == Std::kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case Std::kYear:
        // The added 100 keeps the result in 0..99 for negative years: -1 gives 99.
        AppendInt(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case Std::kLongYear:
        AppendInt(out, c.year, 4);
        break;
      case Std::kMonth:
        out.append(kMonths[c.month - 1].substr(0, 3));
        break;
      case Std::kLongMonth:
        out.append(kMonths[c.month - 1]);
        break;
      case Std::kNumMonth:
        AppendInt(out, c.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(out, c.month, 2);
        break;
      case Std::kWeekDay:
        out.append(kDays[c.weekday].substr(0, 3));
        break;
      case Std::kLongWeekDay:
        out.append(kDays[c.weekday]);
        break;
      case Std::kDay:
        AppendInt(out, c.day, 0);
        break;
      case Std::kUnderDay:
        if (c.day < 10) out.push_back(' ');
        AppendInt(out, c.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(out, c.day, 2);
        break;
      case Std::kUnderYearDay:
        if (c.yday < 100) {
          out.push_back(' ');
          if (c.yday < 10) out.push_back(' ');
        }
        AppendInt(out, c.yday, 0);
        break;
      case Std::kZeroYearDay:
        AppendInt(out, c.yday, 3);
        break;
      case Std::kHour:
        AppendInt(out, c.hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        int hr = c.hour % 12;
        // The 12-hour clock has no hour 0: hours 0 and 12 both print 12, and 13 prints 1.
        if (hr == 0) hr = 12;
        AppendInt(out, hr, ch.std == Std::kHour12 ? 0 : 2);
        break;
      }
      case Std::kMinute:
        AppendInt(out, c.minute, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(out, c.minute, 2);
        break;
      case Std::kSecond:
        AppendInt(out, c.second, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(out, c.second, 2);
        break;
      case Std::kPM:
        out.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case Std::kpm:
        out.append(c.hour >= 12 ? "pm" : "am");
        break;
      case Std::kTZ:
        if (c.zone[0] != '\0') {
          out.append(c.zone);
        } else {
          // Without a zone name the numeric offset is printed in its place.
          AppendZone(out, c, Std::kNumTZ);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        const bool trim = ch.std == Std::kFracSecond9;
        const int n = std::min(ch.fracDigits, 9);
        // The nines form drops zeros, so a zero fraction prints nothing, not even the separator.
        if (trim && (n == 0 || c.nanos == 0)) break;
        const std::size_t start = out.size();
        out.push_back(ch.fracSep);
        AppendInt(out, c.nanos, 9);
        // Needs exactly nine digits from the line above, then cuts to the wanted count without
        // rounding. With 120000000 ns, ".000" gives ".120" and ".999" gives ".12".
        out.resize(out.size() - static_cast<std::size_t>(9 - n));
        if (trim) {
          while (out.size() > start && out.back() == '0') out.pop_back();
          // Reached with just the separator left when the kept digits were all zeros, as with 1000
          // ns under ".999".
          if (out.size() > start && out.back() == ch.fracSep) out.pop_back();
        }
        break;
      }
      default:
        // Only the numeric zone elements get here, since the other elements have cases above and
        // kNone has left the loop.
        AppendZone(out, c, ch.std);
        break;
    }
  }
}

}  // namespace

// Fills buf from its end, with w at the first used byte, so the unit is stored before its digits.
// The longest text, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[32];
  int w = static_cast<int>(sizeof buf);
  const std::int64_t v = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(v);
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose positive value does
  // not fit in int64.
  if (neg) u = 0 - u;
  // Stores the lowest prec digits as a fraction without trailing zeros and returns the rest. For
  // 1500 with prec 3 it stores ".5" and returns 1; for 2000 it stores nothing, not even the point.
  auto fmtFrac = [&](std::uint64_t x, int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const auto digit = static_cast<char>(x % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      x /= 10;
    }
    if (print) buf[--w] = '.';
    return x;
  };
  auto fmtInt = [&](std::uint64_t x) {
    if (x == 0) {
      buf[--w] = '0';
      return;
    }
    while (x > 0) {
      buf[--w] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
  };
  // Below one second a single smaller unit is used, chosen so that the whole part is not zero:
  // 1500 ns prints "1.5µs".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      // Written straight to out; the "s" already in buf is dropped.
      out += "0s";
      return;
    } else if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two bytes go in last byte first because the buffer is filled backwards.
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    // Larger units appear only when reached, but smaller ones then stay even at zero, so an hour
    // prints "1h0m0s".
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view goLayout,
                       bool utc) {
  std::string out;
  AppendTime(out, ToCivil(t, utc), goLayout);
  return out;
}

// Taking seconds and nanoseconds apart reaches dates beyond the range of a 64-bit nanosecond
// count.
std::string FormatUnixTime(std::int64_t secs, int nanos, std::string_view goLayout, bool utc) {
  std::string out;
  AppendTime(out, ToCivil(secs, nanos, utc), goLayout);
  return out;
}
}  // namespace taskweave::common::gofmt
