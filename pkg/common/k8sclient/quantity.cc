/*
 * Turns quantity text into an exact count of nano units in a 128-bit integer and back. Parse
 * collects the digits as one integer, works out a scale from the suffix and the position of the
 * point, and applies the scale at the end. Products are checked against a limit before they are
 * formed, and lossy conversions round up.
 */
#include "pkg/common/k8sclient/quantity.h"

#include <limits>

namespace taskweave::common::k8sclient {
namespace {

using i128 = __int128;
constexpr i128 kNano = 1000000000;
// 2^126 is half the range of the type, so values up to it can be negated and compared without
// overflow.
const i128 kLimit = static_cast<i128>(1) << 126;

Error Bad(std::string_view text) {
  return Error(
      "quantities must match the regular expression "
      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$': " +
      std::string(text));
}

// Gives kLimit when the power is too large. 10^37 is the last power of ten returned exactly; 10^38
// exceeds 2^126.
i128 Pow(i128 base, int exp) {
  i128 r = 1;
  while (exp-- > 0) {
    r *= base;
    if (r > kLimit) return kLimit;
  }
  return r;
}

// ceil(a / b) for b > 0.
i128 CeilDiv(i128 a, i128 b) {
  // Integer division truncates toward zero, which already is the ceiling for negatives: -1.5 gives
  // -1. Only a positive remainder needs the extra one: 1.5 gives 2.
  i128 q = a / b;
  if (a % b != 0 && a > 0) ++q;
  return q;
}

int64_t Saturate(i128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

Result<Quantity> Quantity::Parse(std::string_view text) {
  std::string_view s = text;
  if (s.empty())
    return Fail(
        "quantities must match the regular expression "
        "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Digits, then at most one point and more digits.
  i128 mantissa = 0;
  // Digits after the point join the mantissa and are taken off the exponent later: "1.5" is 15
  // with one fraction digit.
  int fractionDigits = 0;
  bool point = false, digits = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      // Tested before multiplying, so an overlong number is refused instead of wrapping.
      if (mantissa > kLimit / 10) return Fail(Bad(text));
      mantissa = mantissa * 10 + (c - '0');
      if (point) ++fractionDigits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Refuses "m" and "."; "5." and ".5" both pass.
  if (!digits) return Fail(Bad(text));
  std::string_view suffix = s.substr(i);
  // The scale as multiplier * 10^exp10 (binary suffixes multiply by 1024^n).
  i128 multiplier = 1;
  int exp10 = 0;
  if (suffix.empty()) {
  } else if (suffix.size() == 2 && suffix[1] == 'i') {
    static constexpr std::string_view kBinary = "KMGTPE";
    // The position gives the power: K is 1024^1, M is 1024^2. Case matters, so "1ki" is refused.
    auto pos = kBinary.find(suffix[0]);
    if (pos == std::string_view::npos) return Fail(Bad(text));
    multiplier = Pow(1024, static_cast<int>(pos) + 1);
  } else if (suffix[0] == 'e' || suffix[0] == 'E') {
    // "Ei" was taken by the binary branch above, which therefore has to come first.
    std::string_view e = suffix.substr(1);
    bool eneg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      eneg = e[0] == '-';
      e.remove_prefix(1);
    }
    // Three digits at most keep the exponent within 999, so the int arithmetic here and in shift
    // cannot overflow.
    if (e.empty() || e.size() > 3) return Fail(Bad(text));
    int v = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return Fail(Bad(text));
      v = v * 10 + (c - '0');
    }
    exp10 = eneg ? -v : v;
  } else if (suffix.size() == 1) {
    switch (suffix[0]) {
      case 'n':
        exp10 = -9;
        break;
      case 'u':
        exp10 = -6;
        break;
      case 'm':
        exp10 = -3;
        break;
      case 'k':
        exp10 = 3;
        break;
      case 'M':
        exp10 = 6;
        break;
      case 'G':
        exp10 = 9;
        break;
      case 'T':
        exp10 = 12;
        break;
      case 'P':
        exp10 = 15;
        break;
      case 'E':
        exp10 = 18;
        break;
      default:
        return Fail(Bad(text));
    }
  } else {
    return Fail(Bad(text));
  }
  // nanos = mantissa * multiplier * 10^(exp10 - fractionDigits + 9), rounded up.
  int shift = exp10 - fractionDigits + 9;
  // "1.5Gi" has mantissa 15, multiplier 2^30 and shift 0 - 1 + 9 = 8, giving 1610612736 * 10^9
  // nanos.
  i128 v = mantissa;
  if (multiplier != 1) {
    // Dividing the limit tests the product without computing it; the zero test avoids dividing by
    // zero.
    if (v != 0 && multiplier > kLimit / v) return Fail(Bad(text));
    v *= multiplier;
  }
  if (shift >= 0) {
    // Powers this large do not fit, but zero times anything is still zero, so "0e999" is accepted.
    if (shift > 38) {
      if (v != 0) return Fail(Bad(text));
    } else {
      i128 p = Pow(10, shift);
      if (v != 0 && (p >= kLimit || v > kLimit / p)) return Fail(Bad(text));
      v *= p;
    }
  } else {
    // Amounts finer than a nano round up: "1e-12" has shift -3 and becomes 1 nano. The sign is
    // applied afterwards, so negative amounts round away from zero here.
    v = -shift > 38 ? (v != 0 ? 1 : 0) : CeilDiv(v, Pow(10, -shift));
  }
  Quantity q;
  q.nanos_ = negative ? -v : v;
  return q;
}

Quantity Quantity::FromMilli(int64_t milli) {
  Quantity q;
  // Widened before multiplying, so the whole int64 range fits.
  q.nanos_ = static_cast<i128>(milli) * 1000000;
  return q;
}

Quantity Quantity::FromValue(int64_t value) {
  Quantity q;
  q.nanos_ = static_cast<i128>(value) * kNano;
  return q;
}

int64_t Quantity::Value() const { return Saturate(CeilDiv(nanos_, kNano)); }
int64_t Quantity::MilliValue() const { return Saturate(CeilDiv(nanos_, 1000000)); }

std::string Quantity::String() const {
  i128 v = nanos_;
  const char* suffix = "n";
  // Picks the coarsest of units, m, u and n that divides the amount exactly, so no digit is lost;
  // 1.5 becomes "1500m". Zero matches here and prints without a suffix.
  if (v % kNano == 0) {
    v /= kNano;
    suffix = "";
  } else if (v % 1000000 == 0) {
    v /= 1000000;
    suffix = "m";
  } else if (v % 1000 == 0) {
    v /= 1000;
    suffix = "u";
  }
  bool negative = v < 0;
  if (negative) v = -v;
  std::string digits;
  // Runs at least once, so that zero yields "0" and not an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  if (negative) digits.insert(digits.begin(), '-');
  return digits + suffix;
}

}  // namespace taskweave::common::k8sclient
