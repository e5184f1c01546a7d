/*
 * Checks the text forms of forms.h against fixed expected strings, mostly as tables whose rows go
 * through one function. The duration rows cover both ends of int64, and a few durations are also
 * written and parsed back. The layout tests build their instants with Utc, so the input does not
 * depend on the machine's zone; the one local-zone test changes the TZ variable for the whole
 * process and puts it back before it ends. Sprintf from gofmt.h is used there to check the %v form
 * of a time point.
 */
#include "pkg/common/gofmt/forms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::common::gofmt {
namespace {

using namespace std::chrono_literals;

// The last two rows are the ends of int64: 2^63 - 1 ns is 9223372036.854775807 s, or
// 2562047h47m16.854775807s, and the minimum has no positive counterpart in int64, so it can't
// simply be negated first.
TEST(FormatDurationTest, Table) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Row rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {250us, "250\xC2\xB5s"},
      {1500us, "1.5ms"},
      {100ms, "100ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {61s, "1m1s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const Row& r : rows) EXPECT_EQ(FormatDuration(r.d), r.want) << r.d.count();
}

TEST(ParseDurationTest, Table) {
  struct Case {
    std::string_view text;
    int64_t ns;
    std::string_view err;  // empty: parses
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"15ms", 15000000, ""},
      {"1.5s", 1500000000, ""},
      {"2m3s", 123000000000, ""},
      {"1h", 3600000000000, ""},
      {"-250us", -250000, ""},
      {"250\u00b5s", 250000, ""},
      {".5ms", 500000, ""},
      {"1.ms", 1000000, ""},
      {"+3ns", 3, ""},
      {"9223372036854775807ns", INT64_MAX, ""},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"", 0, "time: invalid duration \"\""},
      {"abc", 0, "time: invalid duration \"abc\""},
      {"15", 0, "time: missing unit in duration \"15\""},
      {"3x", 0, "time: unknown unit \"x\" in duration \"3x\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
      EXPECT_EQ(d->count(), c.ns) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().Text(), c.err) << c.text;
    }
  }
  // What FormatDuration writes reads back.
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{1500000}, int64_t{3723500000000}})
    EXPECT_EQ(ParseDuration(FormatDuration(std::chrono::nanoseconds(ns)))->count(), ns);
}

// Rounding works on the stored binary value: 9.995 is held slightly below its decimal form and
// gives 9.99, while 2.5 is an exact tie and goes to the even 2. At 32 bits 16777217 (2^24 + 1) has
// no float of its own and prints as 1.6777216e+07; 0.1f widened to double needs 17 digits.
TEST(FormatFloatTest, Table) {
  struct Row {
    double v;
    char fmt;
    int prec;
    int bits;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {1.0, 'g', -1, 64, "1"},
      {0.1, 'g', -1, 32, "0.1"},
      {static_cast<double>(0.1f), 'g', -1, 64, "0.10000000149011612"},
      {1e21, 'g', -1, 64, "1e+21"},
      {123456, 'e', -1, 64, "1.23456e+05"},
      {123456, 'f', -1, 64, "123456"},
      {0.000001234, 'g', -1, 64, "1.234e-06"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {1.5, 'f', 0, 64, "2"},
      {2.5, 'f', 0, 64, "2"},
      {123.456, 'f', 1, 64, "123.5"},
      {9.995, 'f', 2, 64, "9.99"},
      {0.3, 'f', 20, 64, "0.29999999999999998890"},
      {1234.5678, 'e', 2, 64, "1.23e+03"},
      {1234.5678, 'E', 2, 64, "1.23E+03"},
      {1234.5678, 'g', 6, 64, "1234.57"},
      {100, 'g', 5, 64, "100"},
      {1e6, 'g', 7, 64, "1000000"},
      {0.000123, 'g', 2, 64, "0.00012"},
      {1e-10, 'G', 3, 64, "1E-10"},
      {3.0, 'G', -1, 64, "3"},
      {0, 'e', -1, 64, "0e+00"},
      {0, 'f', 3, 64, "0.000"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {1e100, 'g', -1, 64, "1e+100"},
      {5e-324, 'e', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {3.4028234663852886e38, 'g', -1, 32, "3.4028235e+38"},
      {16777217.0, 'g', -1, 32, "1.6777216e+07"},
      {std::nan(""), 'g', -1, 64, "NaN"},
      {inf, 'g', -1, 64, "+Inf"},
      {-inf, 'f', 2, 64, "-Inf"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FormatFloat(r.v, r.fmt, r.prec, r.bits), r.want)
        << r.v << " " << r.fmt << " " << r.prec << " " << r.bits;
  }
}

// A lone byte 0xff becomes \xff, yet the valid encoding of U+FFFD stays as it is, so Quote must
// tell a decoding failure from that character. U+00A0 and U+2028 decode well but are still written
// as escapes.
TEST(QuoteTest, Table) {
  struct Row {
    std::string_view in;
    const char* want;
  };
  // The row with a zero byte gives its length explicitly, since a plain literal would end there.
  const Row rows[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\t\\\"", "\"\\t\\\\\\\"\""},
      {"\a\b\f\r\v\n", "\"\\a\\b\\f\\r\\v\\n\""},
      {std::string_view("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const Row& r : rows) EXPECT_EQ(Quote(r.in), r.want) << r.in;
}

std::chrono::system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                                          long nanos) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  return time_point_cast<system_clock::duration>(day + hours{h} + minutes{mi} + seconds{s} +
                                                 nanoseconds{nanos});
}

// Fraction digits are cut, not rounded: 12345600 ns shows as .012345 under .000000. Nines also
// drop trailing zeros, and the point with them when nothing is left, so .9 gives nothing here.
// March 7 is day 67 of a leap year (31 + 29 + 7), and Jan in Janet stays literal because a
// lower-case letter follows.
TEST(FormatTimeTest, LayoutsInUtc) {
  const auto t = Utc(2024, 3, 7, 9, 5, 3, 12345600);
  const auto late = Utc(2024, 12, 31, 23, 59, 59, 0);
  // Half a second before the epoch: rounding the negative count toward zero would land in 1970.
  const auto before1970 = Utc(1969, 12, 31, 23, 59, 59, 500000000);
  struct Row {
    std::chrono::system_clock::time_point t;
    const char* layout;
    const char* want;
  };
  const Row rows[] = {
      {t, "2006-01-02 15:04:05.000", "2024-03-07 09:05:03.012"},
      {t, "2006-01-02T15:04:05Z07:00", "2024-03-07T09:05:03Z"},
      {t, "2006-01-02T15:04:05.999999999Z07:00", "2024-03-07T09:05:03.0123456Z"},
      {t, "20060102150405", "20240307090503"},
      {t, "Jan _2 15:04:05", "Mar  7 09:05:03"},
      {t, "Mon Jan 2 3:4:5 PM 06", "Thu Mar 7 9:5:3 AM 24"},
      {t, "Monday, January 02 pm", "Thursday, March 07 am"},
      {t, "2006-01-02 15:04:05 -0700 MST", "2024-03-07 09:05:03 +0000 UTC"},
      {t, "-07:00 -07 Z0700", "+00:00 +00 Z"},
      {t, ".000000 ,999 .9", ".012345 ,012 "},
      {t, "002 __2 Janet", "067  67 Janet"},
      {late, "03:04:05PM 002", "11:59:59PM 366"},
      {late, "2006-01-02 15:04:05.999", "2024-12-31 23:59:59"},
      {before1970, "2006-01-02 15:04:05.999", "1969-12-31 23:59:59.5"},
  };
  for (const Row& r : rows) EXPECT_EQ(FormatTime(r.t, r.layout, true), r.want) << r.layout;
}

// POSIX TZ offsets count westward, so XST-2 is two hours east of UTC and 09:05 becomes 11:05.
TEST(FormatTimeTest, LocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer; old then serves only to tell an unset TZ
  // from an empty one.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "XST-2", 1);
  ::tzset();
  const auto t = Utc(2024, 3, 7, 9, 5, 3, 0);
  EXPECT_EQ(FormatTime(t, "15:04 MST -07:00 Z07:00", false), "11:05 XST +02:00 +02:00");
  EXPECT_EQ(Sprintf("%v", t + 1500us), "2024-03-07 11:05:03.0015 +0200 XST");
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Code 17 is the first past the named range 0 to 16 and so falls back to Code(N), while
// GrpcCodeName itself returns an empty view for an unknown code.
TEST(GrpcTextTest, Table) {
  EXPECT_EQ(GrpcErrorText(14, "connection refused"),
            "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(GrpcErrorText(4, "x"), "rpc error: code = DeadlineExceeded desc = x");
  EXPECT_EQ(GrpcErrorText(0, ""), "rpc error: code = OK desc = ");
  EXPECT_EQ(GrpcErrorText(17, "y"), "rpc error: code = Code(17) desc = y");
  const char* names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (int code = 0; code < 17; ++code) EXPECT_EQ(GrpcCodeName(code), names[code]);
  EXPECT_EQ(GrpcCodeName(-1), "");
  EXPECT_EQ(GrpcCodeNameString(99), "Code(99)");
}

}  // namespace
}  // namespace taskweave::common::gofmt
