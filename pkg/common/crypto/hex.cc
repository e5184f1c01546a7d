/*
 * Turns bytes into hexadecimal text and back. Encoding has no failure result; decoding works pair
 * by pair, stops at the first bad character and returns no partial output.
 */
#include "pkg/common/crypto/hex.h"

#include <fmt/format.h>

#include "pkg/common/utils/ascii.h"

namespace taskweave::common::crypto {
namespace {

using ::taskweave::common::utils::HexDigitValue;

// The byte as a code point in "U+0067 'g'" form; the quoted character only when printable.
Error InvalidByte(unsigned char c) {
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
  std::string ch;
  if (c < 0x80) {
    ch.push_back(static_cast<char>(c));
  } else {
    // Values 0x80 to 0xff take two UTF-8 bytes: 0xe9 becomes 0xc3 0xa9.
    ch.push_back(static_cast<char>(0xc0 | (c >> 6)));
    ch.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch));
}

}  // namespace

std::string EncodeHex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so that a byte of 0x80 or more cannot give a negative index into digits.
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0f];
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  // j is the second character of a pair. With "abc" the loop ends at j = 3, leaving text[2] as the
  // unpaired character.
  for (; j < text.size(); j += 2) {
    auto p = static_cast<unsigned char>(text[j - 1]);
    auto q = static_cast<unsigned char>(text[j]);
    int a = HexDigitValue(p);
    int b = HexDigitValue(q);
    if (a < 0) return Fail(InvalidByte(p));
    if (b < 0) return Fail(InvalidByte(q));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (text.size() % 2 == 1) {
    auto last = static_cast<unsigned char>(text[j - 1]);
    // A bad last character wins over the odd length: "abz" reports 'z', "abc" reports the length.
    if (HexDigitValue(last) < 0) return Fail(InvalidByte(last));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace taskweave::common::crypto
