// UTF-8 decoding and encoding as Go's unicode/utf8 does them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace taskweave::common::utils {

// The rune at s[i] and its length; invalid input (including encoded surrogates and overlong
// forms) → (-1, 1).
inline std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // i must be below s.size(); the first byte is read unchecked.
  const unsigned char c0 = b(i);
  const std::size_t n = s.size() - i;
  if (c0 < 0x80) return {c0, 1};
  // Tests k < n before reading, so a sequence cut off by the end of s counts as invalid.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && b(i + k) >= lo && b(i + k) <= hi;
  };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
    return {-1, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte's range narrows for two leads: after 0xE0 a lower one would be overlong,
    // after 0xED a higher one would encode a surrogate.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      return {((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F), 3};
    }
    return {-1, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // 0x10FFFF.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                  (b(i + 3) & 0x3F),
              4};
    }
    return {-1, 1};
  }
  // A stray continuation byte or an impossible lead; length 1 lets the caller resume at the next
  // byte.
  return {-1, 1};
}

// Appends the UTF-8 form of a valid rune.
inline void AppendRune(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // The reverse of the three-byte decoding: 0x20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace taskweave::common::utils
