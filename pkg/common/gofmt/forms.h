// Go's standard text forms outside printf: durations, floats, quoted strings, time layouts and
// gRPC error texts. Pure functions; safe to call concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::gofmt {

// Go's time.Duration.String(): "1h2m3.5s", "1.5ms", "250µs", "3ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
// Go's time.ParseDuration: "1.5s", "2m3s", "-250ms", "0"; its error texts.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Go's strconv.FormatFloat for fmt 'e', 'E', 'f', 'g', 'G'; prec -1 is the shortest text that
// reads back to the same value at bitSize (32 or 64) bits.
std::string FormatFloat(double v, char fmt, int prec, int bitSize);
void AppendFloat(std::string& out, double v, char fmt, int prec, int bitSize);

// Go's strconv.Quote: a double-quoted literal with Go escapes.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s, bool asciiOnly = false);

// Go's Time.Format with a reference-time layout ("2006-01-02T15:04:05Z07:00", ...), in UTC or
// in the local zone.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view goLayout,
                       bool utc);
// The same for the instant secs (seconds since the Unix epoch, any year) plus nanos.
std::string FormatUnixTime(std::int64_t secs, int nanos, std::string_view goLayout, bool utc);

// gRPC status code names: GrpcCodeName gives "Unavailable" and an empty view for an unknown
// code, GrpcCodeNameString "Code(N)" for it. GrpcErrorText gives the text of a gRPC error:
// "rpc error: code = Unavailable desc = ...".
std::string_view GrpcCodeName(int code);
std::string GrpcCodeNameString(int code);
std::string GrpcErrorText(int code, std::string_view desc);

}  // namespace taskweave::common::gofmt
