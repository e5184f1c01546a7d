/*
 * Writes integers as key parts that compare by length before digits, reads them back, and words
 * the errors of a failed decode. SignedPart and UnsignedPart put the length letter in front of the
 * number; ParseInt and ParseUint expect the text after that letter. Parsing checks syntax first
 * and range second, so an overlong text with a stray character counts as bad syntax. No state is
 * kept between calls.
 */
#include "pkg/function-repository/storage/codec/codec.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace taskweave::function_repository::storage::codec::detail {
namespace {

Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error("strconv." + std::string(fn) + ": parsing \"" + std::string(s) +
               "\": invalid syntax");
}
Error RangeError(std::string_view fn, std::string_view s) {
  return Error("strconv." + std::string(fn) + ": parsing \"" + std::string(s) +
               "\": value out of range");
}

// Refusing the empty text here leaves overflow as the only way from_chars can fail afterwards.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The longest text, the minimum with its sign, has 20 characters, so 24 bytes hold it and the
// letter; no terminator is written. For 42 the length is 2 and the letter 'c'; for -42 it is 3 and
// '^'.
std::size_t SignedPart(std::int64_t v, char (&buf)[24]) {
  if (v == 0) return 0;
  const auto res = std::to_chars(buf + 1, buf + sizeof buf, v);
  const auto len = static_cast<std::size_t>(res.ptr - (buf + 1));
  // 'a' + digits for positive numbers; 'a' - the text's length (sign included) for negative.
  buf[0] = static_cast<char>(v > 0 ? 'a' + static_cast<int>(len) : 'a' - static_cast<int>(len));
  return len + 1;
}

std::size_t UnsignedPart(std::uint64_t v, char (&buf)[24]) {
  if (v == 0) return 0;
  const auto res = std::to_chars(buf + 1, buf + sizeof buf, v);
  const auto len = static_cast<std::size_t>(res.ptr - (buf + 1));
  buf[0] = static_cast<char>('a' + static_cast<int>(len));
  return len + 1;
}

Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return Fail(SyntaxError("ParseInt", s));
  // The magnitude is parsed unsigned because the minimum, -2^63, has one that does not fit the
  // signed type; hence the limit is one higher for negatives.
  std::uint64_t mag = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  // On overflow from_chars leaves mag at 0, so comparing with the limit alone would miss it.
  if (res.ec == std::errc::result_out_of_range || mag > limit) {
    return Fail(RangeError("ParseInt", s));
  }
  // Subtracting in unsigned arithmetic wraps instead of overflowing, which makes 2^63 come out as
  // the minimum.
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

Result<std::uint64_t> ParseUint(std::string_view s) {
  if (!AllDigits(s)) return Fail(SyntaxError("ParseUint", s));
  std::uint64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec == std::errc::result_out_of_range) return Fail(RangeError("ParseUint", s));
  return v;
}

Error InvalidData(std::string_view text) {
  return Error("data " + std::string(text) + " is invalid");
}

Error ParseFailure(std::string_view typeName, std::string_view kind, const Error& cause) {
  return Error("failed to parse field " + std::string(typeName) + " to " + std::string(kind) +
               ", " + cause.Text());
}

Error BoolFailure(std::string_view typeName, std::string_view part) {
  return Error("failed to parse field " + std::string(typeName) + " to bool, expect 0 or 1, got " +
               std::string(part));
}

}  // namespace taskweave::function_repository::storage::codec::detail
