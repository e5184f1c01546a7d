// The JSON form of a point in time, as Go's time.Time writes and reads it: an RFC 3339 text
// with up to nine fraction digits of the second, trailing zeros dropped, in the local zone
// ("Z" when the local offset is zero); any offset is read. Include this header wherever a
// record with a std::chrono::system_clock::time_point member is encoded or decoded.
//
// Go's zero time ("0001-01-01T00:00:00Z") lies outside what a time_point of nanoseconds holds;
// it is the default-constructed time_point (the Unix epoch) here: that value is written as the
// zero time, and the zero time reads back as it. A text outside the representable range (about
// the years 1678 to 2262) is a decode error. null leaves the member unchanged, as in Go.
//
// Time holds every instant the text form has (the years 0000 to 9999, to the nanosecond) and
// keeps Go's zero time apart from the Unix epoch: records that store times use it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::jsoncodec {

// A point in time as Go's time.Time holds it, without its zone: seconds since the Unix epoch
// and nanoseconds. Default-constructed it is Go's zero time (0001-01-01T00:00:00Z).
class Time {
 public:
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  constexpr Time() = default;
  constexpr Time(std::int64_t unixSeconds, std::int32_t nanos)
      : secs_(unixSeconds), nanos_(nanos) {}
  // The instant of a clock reading (always representable, so the conversion is implicit).
  Time(std::chrono::system_clock::time_point t);  // NOLINT(google-explicit-constructor)

  bool IsZero() const { return secs_ == kZeroUnixSeconds && nanos_ == 0; }
  std::int64_t UnixSeconds() const { return secs_; }
  std::int32_t Nanos() const { return nanos_; }
  // The clock's form; an instant outside its range (about 1678 to 2262) is clamped to it.
  std::chrono::system_clock::time_point TimePoint() const;
  // Go's Time.String form ("2006-01-02 15:04:05.999999999 -0700 MST"), for log lines.
  std::string String() const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  std::int64_t secs_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
};

// The RFC 3339 text of t: Go's zero time in UTC, any other instant in the local zone.
std::string FormatRFC3339(const Time& t);
// Parses an RFC 3339 text with any offset into a Time (every four-digit year).
Result<Time> ParseRFC3339Time(std::string_view text);

template <>
struct Codec<Time> {
  static void Write(std::string& out, const Time& v);
  static void Read(Reader& r, Time& v, ReadContext& ctx);
  static std::string_view TypeName() { return "time.Time"; }
};

// The RFC 3339 text of t (Go's time.Time.MarshalJSON without the quotes).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// Parses an RFC 3339 text with any offset (Go's time.Parse(time.RFC3339, text)).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

template <>
struct Codec<std::chrono::system_clock::time_point> {
  static void Write(std::string& out, const std::chrono::system_clock::time_point& v);
  static void Read(Reader& r, std::chrono::system_clock::time_point& v, ReadContext& ctx);
  static std::string_view TypeName() { return "time.Time"; }
};

}  // namespace taskweave::common::jsoncodec
