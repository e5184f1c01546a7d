/*
 * Converts between RFC 3339 text and two types: Time, which holds seconds and nanoseconds apart,
 * and the narrower clock time_point. One parser serves both; the clock path first gets a Time and
 * then narrows it, failing if the nanosecond count overflows. Only the clock path treats the Unix
 * epoch as the zero time. The codecs add the quotes on writing and, on reading, pass errors to the
 * context and leave the target unchanged.
 */
#include "pkg/common/jsoncodec/time.h"

#include <cstdint>
#include <limits>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/text.h"

namespace taskweave::common::jsoncodec {
namespace {

using Clock = std::chrono::system_clock;

// Only quoted in error texts; the parser's steps are spelled out in Run, so changing this string
// would not change what is accepted.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted first to round down. January of
  // year 0 gives y = -1, era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// m must be 1 to 12, as it indexes the table; Run checks the month before calling.
int DaysIn(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Walks the text element by element, as Go's parser does, for its error texts.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Run() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The chain stops at the first element that does not match, and that element has already set
    // error_.
    if (!Digits(4, "2006", year) || !Literal('-', "-") || !Digits(2, "01", month) ||
        !Literal('-', "-") || !Digits(2, "02", day) || !Literal('T', "T") ||
        !Digits(2, "15", hour) || !Literal(':', ":") || !Digits(2, "04", minute) ||
        !Literal(':', ":") || !Digits(2, "05", second)) {
      return Fail(std::move(error_));
    }
    std::int64_t nanos = 0;
    if (!rest_.empty() && rest_[0] == '.') {
      std::size_t i = 1;
      while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9') {
        // Digits after the ninth are consumed but dropped, so the fraction is truncated, not
        // rounded.
        if (i <= 9) nanos = nanos * 10 + (rest_[i] - '0');
        ++i;
      }
      if (i == 1) return Fail(CannotParse("Z07:00"));
      // Scales a short fraction to nanoseconds: ".25" leaves i at 3, so 25 is multiplied by ten
      // seven times, giving 250000000.
      for (std::size_t k = i; k <= 9; ++k) nanos *= 10;
      rest_.remove_prefix(i);
    }
    int offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else if (!rest_.empty() && (rest_[0] == '+' || rest_[0] == '-')) {
      const int sign = rest_[0] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      // The length test comes first because the indexing and both substr calls need six
      // characters, as in "+05:30".
      if (rest_.size() < 6 || rest_[3] != ':' || !TwoDigits(rest_.substr(1), oh) ||
          !TwoDigits(rest_.substr(4), om)) {
        return Fail(CannotParse("Z07:00"));
      }
      if (oh >= 24 || om >= 60) return Fail(OutOfRange("time zone offset"));
      offset = sign * (oh * 3600 + om * 60);
      rest_.remove_prefix(6);
    } else {
      return Fail(CannotParse("Z07:00"));
    }
    if (!rest_.empty()) {
      return Fail(Error("parsing time \"" + std::string(text_) + "\": extra text: \"" +
                        std::string(rest_) + "\""));
    }
    // Ranges are checked once the whole text has matched, so a syntax error further on is reported
    // ahead of a bad month. Second 60 is refused, so leap seconds do not parse.
    if (month < 1 || month > 12) return Fail(OutOfRange("month"));
    if (day < 1 || day > DaysIn(year, month)) return Fail(OutOfRange("day"));
    if (hour > 23) return Fail(OutOfRange("hour"));
    if (minute > 59) return Fail(OutOfRange("minute"));
    if (second > 59) return Fail(OutOfRange("second"));

    // Local time minus its offset is UTC: 05:30 at +05:30 subtracts 19800 seconds and lands on
    // 00:00.
    const std::int64_t secs =
        DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return Time(secs, static_cast<std::int32_t>(nanos));
  }

  Result<Clock::time_point> RunTimePoint() {
    auto t = Run();
    if (!t) return Fail(std::move(t.error()));
    const std::int64_t secs = t->UnixSeconds();
    const std::int64_t nanos = t->Nanos();
    // Must come before the multiplication: the zero time is about 62 billion seconds before the
    // epoch, which overflows 64-bit nanoseconds and would be reported as an error.
    if (t->IsZero()) return Clock::time_point{};
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, nanos, &ns)) {
      return Fail(OutOfRange("year"));
    }
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  }

 private:
  static bool TwoDigits(std::string_view s, int& v) {
    if (s.size() < 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
    v = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
  }
  // Consumes its digits only once all n are present, so an error text shows the element from its
  // first character.
  bool Digits(std::size_t n, std::string_view element, int& v) {
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= rest_.size() || rest_[i] < '0' || rest_[i] > '9') {
        error_ = CannotParse(element);
        return false;
      }
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return true;
  }
  bool Literal(char c, std::string_view element) {
    if (rest_.empty() || rest_[0] != c) {
      error_ = CannotParse(element);
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }
  Error CannotParse(std::string_view element) const {
    return Error("parsing time \"" + std::string(text_) + "\" as \"" + std::string(kLayout) +
                 "\": cannot parse \"" + std::string(rest_) + "\" as \"" + std::string(element) +
                 "\"");
  }
  Error OutOfRange(std::string_view what) const {
    return Error("parsing time \"" + std::string(text_) + "\": " + std::string(what) +
                 " out of range");
  }

  // text_ stays whole for the error texts, while rest_ shrinks from the front as elements are
  // consumed.
  std::string_view text_;
  std::string_view rest_;
  Error error_;
};

}  // namespace

std::string FormatRFC3339(Clock::time_point t) {
  // The epoch stands for the zero time in this type, so a genuine 1970-01-01T00:00:00Z is written
  // as year 1 too; the Time overload keeps them apart.
  if (t == Clock::time_point{}) return std::string(kZeroText);
  return gofmt::FormatTime(t, "2006-01-02T15:04:05.999999999Z07:00", false);
}

Result<Clock::time_point> ParseRFC3339(std::string_view text) {
  return Parser(text).RunTimePoint();
}

Time::Time(Clock::time_point t) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  secs_ = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  // Division truncates toward zero, so instants before the epoch need a borrow to keep nanos_ in 0
  // to 999999999: -999999750 ns becomes -1 s and 250 ns.
  if (rest < 0) {
    rest += 1000000000;
    --secs_;
  }
  nanos_ = static_cast<std::int32_t>(rest);
}

Clock::time_point Time::TimePoint() const {
  // One second short of the limit, so that adding nanos_ after the multiplication cannot overflow.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs_ > kMaxSecs) return Clock::time_point::max();
  if (secs_ < -kMaxSecs) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(secs_ * 1000000000 + nanos_)));
}

std::string Time::String() const {
  return gofmt::FormatUnixTime(secs_, nanos_, "2006-01-02 15:04:05.999999999 -0700 MST", IsZero());
}

std::string FormatRFC3339(const Time& t) {
  if (t.IsZero()) return std::string(kZeroText);
  return gofmt::FormatUnixTime(t.UnixSeconds(), t.Nanos(), "2006-01-02T15:04:05.999999999Z07:00",
                               false);
}

Result<Time> ParseRFC3339Time(std::string_view text) { return Parser(text).Run(); }

void Codec<Time>::Write(std::string& out, const Time& v) {
  out.push_back('"');
  out.append(FormatRFC3339(v));
  out.push_back('"');
}

void Codec<Time>::Read(Reader& r, Time& v, ReadContext& ctx) {
  const Reader::Kind kind = r.Peek();
  // Null is consumed and v keeps its value.
  if (kind == Reader::Kind::kNull) return r.Null();
  if (kind != Reader::Kind::kString) {
    ctx.Note(Error("Time.UnmarshalJSON: input is not a JSON string"));
    return r.Skip();
  }
  auto parsed = ParseRFC3339Time(r.String());
  // v is assigned only after a successful parse, so a bad text leaves it as it was.
  if (!parsed) return ctx.Note(std::move(parsed.error()));
  v = *parsed;
}

void Codec<Clock::time_point>::Write(std::string& out, const Clock::time_point& v) {
  out.push_back('"');
  out.append(FormatRFC3339(v));  // digits, signs and separators: nothing to escape
  out.push_back('"');
}

void Codec<Clock::time_point>::Read(Reader& r, Clock::time_point& v, ReadContext& ctx) {
  const Reader::Kind kind = r.Peek();
  if (kind == Reader::Kind::kNull) return r.Null();
  if (kind != Reader::Kind::kString) {
    ctx.Note(Error("Time.UnmarshalJSON: input is not a JSON string"));
    return r.Skip();
  }
  auto parsed = ParseRFC3339(r.String());
  if (!parsed) return ctx.Note(std::move(parsed.error()));
  v = *parsed;
}

}  // namespace taskweave::common::jsoncodec
