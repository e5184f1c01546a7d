/*
 * Checks the JSON form of clock readings and of Time by encoding and decoding small records. The
 * written text depends on the local zone, so tests that compare it fix the zone through a guard
 * that changes the TZ variable of the whole process. Such tests must not run beside other threads
 * that read the environment or local time. The clock tests cover offsets, fractions, the zero time
 * and error texts; the last test covers instants that a clock reading cannot hold.
 */
#include "pkg/common/jsoncodec/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"

namespace taskweave::common::jsoncodec {
namespace {

using Clock = std::chrono::system_clock;

// Holds a second member after the time, so the tests also see that the text around the time is
// intact.
struct Stamped {
  Clock::time_point at;
  std::string name;
};
TW_JSON_RECORD(Stamped, Field("At", &Stamped::at), Field("Name", &Stamped::name))

// Runs a test with the local zone set to a fixed offset away from UTC and restores it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set, which differs from set to an empty text: the destructor then
  // removes the variable.
  std::optional<std::string> old_;
};

// 2026-03-07T09:05:03Z
const Clock::time_point kAt = Clock::from_time_t(1772874303);

TEST(JsonTime, WritesTheLocalOffsetAndTrimsTheFraction) {
  struct Case {
    const char* tz;
    Clock::duration after;
    const char* want;
  };
  // Offsets shift the clock fields as well: 09:05:03 UTC is 14:35:03 at +05:30 and 06:05:03 at
  // -03:00. 120000000 ns shows as .12 and 5000 ns as .000005.
  const Case cases[] = {
      {"UTC0", {}, "2026-03-07T09:05:03Z"},
      {"UTC0", std::chrono::nanoseconds(120000000), "2026-03-07T09:05:03.12Z"},
      {"UTC0", std::chrono::nanoseconds(1), "2026-03-07T09:05:03.000000001Z"},
      // POSIX zones count west of UTC: "XST-05:30" is five and a half hours east.
      {"XST-05:30", std::chrono::nanoseconds(5000), "2026-03-07T14:35:03.000005+05:30"},
      {"YST+03", {}, "2026-03-07T06:05:03-03:00"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each row starts from the original zone.
    LocalZone zone(c.tz);
    EXPECT_EQ(Marshal(Stamped{kAt + c.after, "x"}),
              std::string(R"({"At":")") + c.want + R"(","Name":"x"})")
        << c.tz;
  }
}

TEST(JsonTime, ZeroTimeRoundTrips) {
  // A zone away from UTC shows that the zero time is written in UTC and not shifted by the local
  // offset.
  LocalZone zone("XST-05:30");
  EXPECT_EQ(Marshal(Stamped{}), R"({"At":"0001-01-01T00:00:00Z","Name":""})");
  // Starts from another instant, so the epoch found afterwards must come from the decoded text.
  Stamped s{kAt, ""};
  ASSERT_TRUE(UnmarshalInto(R"({"At":"0001-01-01T00:00:00Z"})", s));
  EXPECT_EQ(s.at, Clock::time_point{});
}

TEST(JsonTime, ReadsAnyOffsetAsTheSameInstant) {
  LocalZone zone("XST-05:30");
  // All three name 09:05:03.25 UTC: 12:05 less 3 hours, and 00:35 plus 8 hours 30. The last has a
  // tenth fraction digit, which is dropped.
  const char* texts[] = {"2026-03-07T09:05:03.25Z", "2026-03-07T12:05:03.250+03:00",
                         "2026-03-07T00:35:03.2500000009-08:30"};
  for (const char* text : texts) {
    Stamped s;
    // The key is "at" although the field is declared "At", so this also relies on names matching
    // without regard to case.
    const std::string json = std::string(R"({"at":")") + text + R"("})";
    ASSERT_TRUE(UnmarshalInto(json, s)) << text;
    EXPECT_EQ(s.at, kAt + std::chrono::milliseconds(250)) << text;
    // Written back in the local zone, it reads as the same instant again.
    Stamped again;
    ASSERT_TRUE(UnmarshalInto(Marshal(s), again));
    EXPECT_EQ(again.at, s.at);
  }
}

TEST(JsonTime, NullLeavesTheMemberAndBadTextsFail) {
  Stamped s{kAt, ""};
  ASSERT_TRUE(UnmarshalInto(R"({"At":null})", s));
  EXPECT_EQ(s.at, kAt);

  struct Case {
    const char* json;
    const char* error;
  };
  // Each row fails at a different stage: the separator, the missing zone, the day (2026 is no leap
  // year), the month, trailing text, the clock's range, and the JSON kind. Year 9999 parses as a
  // date but overflows 64-bit nanoseconds.
  const Case cases[] = {
      {R"({"At":"2026-03-07 09:05:03Z"})",
       R"(parsing time "2026-03-07 09:05:03Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 09:05:03Z" as "T")"},
      {R"({"At":"2026-03-07T09:05:03"})",
       R"(parsing time "2026-03-07T09:05:03" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {R"({"At":"2026-02-29T09:05:03Z"})",
       R"(parsing time "2026-02-29T09:05:03Z": day out of range)"},
      {R"({"At":"2026-13-01T09:05:03Z"})",
       R"(parsing time "2026-13-01T09:05:03Z": month out of range)"},
      {R"({"At":"2026-03-07T09:05:03Zjunk"})",
       R"(parsing time "2026-03-07T09:05:03Zjunk": extra text: "junk")"},
      {R"({"At":"9999-01-01T00:00:00Z"})",
       R"(parsing time "9999-01-01T00:00:00Z": year out of range)"},
      {R"({"At":12})", "Time.UnmarshalJSON: input is not a JSON string"},
  };
  for (const auto& c : cases) {
    Stamped out;
    auto st = UnmarshalInto(c.json, out);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

struct Held {
  Time at;
};
TW_JSON_RECORD(Held, Field("At", &Held::at))

// Time keeps every instant of the text form: the epoch apart from the zero time, and years far
// outside what a clock reading holds, to the nanosecond.
TEST(JsonTime, TimeKeepsEveryInstantOfTheTextForm) {
  // With local time equal to UTC, each text below must come back exactly as it was read.
  LocalZone zone("UTC0");
  EXPECT_EQ(Marshal(Held{}), R"({"At":"0001-01-01T00:00:00Z"})");
  EXPECT_TRUE(Held{}.at.IsZero());
  // Edge cases: the 1677 and 2262 texts lie one nanosecond outside a 64-bit nanosecond count, the
  // second text is one nanosecond after the zero time, and 1600 is a leap year because 400 divides
  // it.
  const char* texts[] = {"1970-01-01T00:00:00Z",           "0001-01-01T00:00:00.000000001Z",
                         "0000-01-01T00:00:00Z",           "1600-02-29T23:59:59.5Z",
                         "1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z",
                         "9999-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"};
  for (const char* text : texts) {
    Held h;
    ASSERT_TRUE(UnmarshalInto(std::string(R"({"At":")") + text + R"("})", h)) << text;
    EXPECT_FALSE(h.at.IsZero()) << text;
    EXPECT_EQ(Marshal(h), std::string(R"({"At":")") + text + R"("})");
  }
  // Starts at the epoch because a default Time is already the zero time and would prove nothing.
  Held zero{Time(0, 0)};
  ASSERT_TRUE(UnmarshalInto(R"({"At":"0001-01-01T00:00:00Z"})", zero));
  EXPECT_TRUE(zero.at.IsZero());
  // An offset names the same instant; the local zone writes it back.
  Held east;
  ASSERT_TRUE(UnmarshalInto(R"({"At":"0001-01-01T05:30:00+05:30"})", east));
  EXPECT_TRUE(east.at.IsZero());
  // A clock reading converts without loss, before the epoch too.
  const Clock::time_point before = Clock::from_time_t(-1) + std::chrono::nanoseconds(250);
  EXPECT_EQ(Time(before).TimePoint(), before);
  // The count is -999999750 ns, which must split into -1 s and 250 ns, not 0 s and a negative
  // rest.
  EXPECT_EQ(Time(before), Time(-1, 250));
  EXPECT_EQ(Time(kAt).String(), "2026-03-07 09:05:03 +0000 UTC");
  EXPECT_EQ(Time{}.String(), "0001-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace taskweave::common::jsoncodec
