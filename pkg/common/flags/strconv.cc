/*
 * Converts command line text to integers and booleans and builds the matching error texts.
 * ParseInt takes off one sign, lets ParseUint read the magnitude, then applies the signed limits.
 * ParseUint picks the base, accumulates digits with overflow checks and asks UnderscoreOk about
 * separators at the end. Failures travel back as a NumError beside the value: 0 for bad syntax,
 * the nearest limit for overflow.
 */
#include "pkg/common/flags/strconv.h"

#include <limits>

#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::common::flags {
namespace {

// Sets the bit that separates the ASCII cases, so 'X' becomes 'x'. Other characters may change
// too, but none of them turns into a letter, so comparing the result with lowercase letters is
// sound.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only sit between digits, or between a base prefix and a digit.
bool UnderscoreOk(std::string_view s) {
  // The kind of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // a separator, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1f" pass.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct ParsedUint {
  std::uint64_t value = 0;
  NumError err = NumError::kNone;
};

ParsedUint ParseUint(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, NumError::kSyntax};
  const bool base0 = base == 0;
  // Keeps the prefix that is cut from s below, since UnderscoreOk has to see it.
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs at least one character after it. A bare "0x" falls through to octal, where
      // 'x' is too large a digit and gives a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // For "0" this leaves an empty rest, so the loop is skipped and the result is a valid 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, NumError::kSyntax};
  }
  const std::uint64_t maxVal =
      bitSize >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bitSize) - 1;
  // The smallest n whose product with base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff =
      std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(base) + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, NumError::kSyntax};
    }
    if (d >= static_cast<unsigned>(base)) return {0, NumError::kSyntax};
    // Must come before the multiplication, which would wrap silently.
    if (n >= cutoff) return {maxVal, NumError::kRange};
    n *= static_cast<std::uint64_t>(base);
    std::uint64_t n1 = n + d;
    // The first test catches a wrapped addition, the second a result too wide for bitSize.
    if (n1 < n || n1 > maxVal) return {maxVal, NumError::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return {0, NumError::kSyntax};
  return {n, NumError::kNone};
}

}  // namespace

ParsedInt ParseInt(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, NumError::kSyntax};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Only one sign was removed, so "+-1" arrives as "-1" and "+" as empty text, both syntax errors.
  ParsedUint u = ParseUint(s, base, bitSize);
  if (u.err == NumError::kSyntax) return {0, NumError::kSyntax};
  // The magnitude of the lowest value, 2147483648 for 32 bits. A negative number may reach it, a
  // positive one must stay below it.
  const std::uint64_t cutoff = std::uint64_t{1} << (bitSize - 1);
  if (u.err == NumError::kRange || (!neg && u.value >= cutoff)) {
    return {neg ? static_cast<std::int64_t>(0 - cutoff) : static_cast<std::int64_t>(cutoff - 1),
            NumError::kRange};
  }
  if (neg && u.value > cutoff) return {static_cast<std::int64_t>(0 - cutoff), NumError::kRange};
  // Two's complement negation of a value up to cutoff fits the signed range.
  std::int64_t v =
      neg ? static_cast<std::int64_t>(0 - u.value) : static_cast<std::int64_t>(u.value);
  return {v, NumError::kNone};
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string NumErrorText(std::string_view func, std::string_view num, NumError err) {
  std::string out = "strconv.";
  out.append(func).append(": parsing ");
  gofmt::AppendQuote(out, num);
  // Any value other than kRange reads as invalid syntax.
  out.append(err == NumError::kRange ? ": value out of range" : ": invalid syntax");
  return out;
}

}  // namespace taskweave::common::flags
