// The JSON form of a point in time, as Go's time.Time writes and reads it: an RFC 3339 text
// with up to nine fraction digits of the second, trailing zeros dropped, in the local zone
// ("Z" when the local offset is zero); any offset is read. Include this header wherever a
// record with a std::chrono::system_clock::time_point member is encoded or decoded.
//
// Go's zero time ("0001-01-01T00:00:00Z") lies outside what a time_point of nanoseconds holds;
// it is the default-constructed time_point (the Unix epoch) here: that value is written as the
// zero time, and the zero time reads back as it. A text outside the representable range (about
// the years 1678 to 2262) is a decode error. null leaves the member unchanged, as in Go.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::jsoncodec {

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
