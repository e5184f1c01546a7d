// Go's time.ParseDuration.
#include <cstdint>
#include <string>

#include "pkg/common/gofmt/forms.h"

namespace taskweave::common::gofmt {

namespace {

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

// Leading decimal digits as an integer; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Stops before the multiplication could wrap: 2^63 / 10 is 922337203685477580, and anything
    // above it times ten is already past the limit of 2^63.
    if (x > (UINT64_C(1) << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    // 2^63 itself is accepted because a negative duration may reach it; a last digit of 9 after
    // 922337203685477580 is refused here.
    if (x > (UINT64_C(1) << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: value and scale, dropping digits that would overflow.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Excess digits are still consumed, so the unit after them is found, but x and scale stay as
    // they were.
    if (overflow) continue;
    if (x > ((UINT64_C(1) << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > (UINT64_C(1) << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds in one unit, or 0 for an unknown name, which the caller turns into an error.
// Microseconds have three spellings: us, and U+00B5 or U+03BC before the s.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return UINT64_C(60) * 1000000000;
  if (u == "h") return UINT64_C(3600) * 1000000000;
  return 0;
}

}  // namespace

// Adds up number and unit pairs as an unsigned magnitude and applies the sign last. For "1.5s", v
// is 1, f is 5 and scale is 10, so 1000000000 + 5 * (1000000000 / 10) gives 1500000000.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return tl::unexpected(Invalid(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return tl::unexpected(Invalid(orig));
    const std::size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return tl::unexpected(Invalid(orig));
    const bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t b = s.size();
      LeadingFraction(s, f, scale);
      post = b != s.size();
    }
    if (!pre && !post) return tl::unexpected(Invalid(orig));
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return tl::unexpected(Error("time: missing unit in duration " + Quote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitOf(u);
    if (unit == 0)
      return tl::unexpected(
          Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    if (v > (UINT64_C(1) << 63) / unit) return tl::unexpected(Invalid(orig));
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (UINT64_C(1) << 63)) return tl::unexpected(Invalid(orig));
    }
    d += v;
    if (d > (UINT64_C(1) << 63)) return tl::unexpected(Invalid(orig));
  }
  // Negating d - 1 and then subtracting 1 reaches INT64_MIN for d = 2^63 without an int64 overflow
  // on the way.
  if (neg) return std::chrono::nanoseconds(-static_cast<int64_t>(d - 1) - 1);
  if (d > (UINT64_C(1) << 63) - 1) return tl::unexpected(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace taskweave::common::gofmt
