// The small functions the object storage client shares: time stamps and HTTP dates, digests
// and keyed digests, hexadecimal and Base64 texts, XML escaping, URL escaping and the IPv4 test.
// Pure functions (the digest ones log through the package's log hook when OpenSSL refuses its
// input); safe from any task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/logger/wall_clock.h"
#include "pkg/common/result/result.h"

namespace taskweave::strix {

using TimePoint = std::chrono::system_clock::time_point;

// The wall clock the client reads (signing dates, expiry times, policies); tests pass their own.
using WallClock = common::logger::WallClock;
const WallClock& SystemWallClock();

// "&" "<" ">" "'" and the double quote as entities, the ampersand first.
std::string XmlTranscoding(std::string_view src);

// Milliseconds since the Unix epoch.
std::int64_t GetCurrentTimestamp(const WallClock& clock = SystemWallClock());
// The current time in UTC in a reference-time layout ("2006-01-02T15:04:05Z").
std::string FormatUtcNow(std::string_view layout, const WallClock& clock = SystemWallClock());
// RFC 1123 in UTC with the zone "GMT": "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatUtcToRfc1123(TimePoint t);
// "20060102" and "20060102T150405Z" in UTC.
std::string FormatShortDate(TimePoint t);
std::string FormatLongDate(TimePoint t);
// "2006-01-02T15:04:05Z" in UTC.
std::string FormatIso8601(TimePoint t);

// Parses an HTTP date of the layout "Mon, 02 Jan 2006 15:04:05 GMT"; the error texts are
// those of the reference-time parser (`parsing time "x" as "...": cannot parse "x" as "Mon"`).
Result<TimePoint> ParseRfc1123(std::string_view value);
// Parses "20060102T150405Z".
Result<TimePoint> ParseLongDate(std::string_view value);

using Md5Digest = std::array<unsigned char, 16>;
using Sha1Digest = std::array<unsigned char, 20>;
using Sha256Digest = std::array<unsigned char, 32>;

Md5Digest Md5(std::string_view data);
Sha1Digest HmacSha1(std::string_view key, std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);
Sha256Digest Sha256Hash(std::string_view data);
// Standard Base64 (padded) of the MD5 digest: the Content-MD5 value.
std::string Base64Md5(std::string_view data);
std::string Base64Encode(std::string_view data);
template <std::size_t N>
std::string Base64Encode(const std::array<unsigned char, N>& d) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), N));
}
// Lower-case hexadecimal.
std::string Hex(std::string_view data);
template <std::size_t N>
std::string Hex(const std::array<unsigned char, N>& d) {
  return Hex(std::string_view(reinterpret_cast<const char*>(d.data()), N));
}
std::string HexSha256(std::string_view data);

// Four dot-separated decimal parts of one to three digits, each 0..255 (leading zeros allowed).
bool IsIP(std::string_view s);

// chineseOnly false: the whole text escaped as a query component. true: only the characters
// U+4E00..U+9FA5 are escaped that way, every other character is copied (an invalid byte
// becomes U+FFFD).
std::string UrlEncode(std::string_view origin, bool chineseOnly);

}  // namespace taskweave::strix
