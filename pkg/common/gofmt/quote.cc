/*
 * Turns UTF-8 text into quoted, escaped literals, and holds the rune helpers this needs. Quote and
 * AppendQuote both run AppendQuoteWith, which decodes one rune at a time, escapes malformed bytes
 * itself and leaves the rest to AppendEscapedRune. There IsPrint decides whether a rune is copied
 * or escaped. CanBackquote is a separate check on whether text can stand unescaped between
 * backquotes.
 */
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/internal.h"
#include "pkg/common/utils/utf8.h"

namespace taskweave::common::gofmt {
namespace internal {

Decoded DecodeRune(std::string_view s, std::size_t i) {
  const auto [r, n] = utils::DecodeRune(s, i);
  // A negative rune becomes kRuneError, but the size is passed on unchanged because callers step
  // through the text by it.
  return {r < 0 ? kRuneError : static_cast<char32_t>(r), n};
}

bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  utils::AppendRune(out, ValidRune(r) ? static_cast<std::uint32_t>(r) : kRuneError);
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

// Outside ASCII this knows the control, format, separator and private-use ranges.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1 || r == 0xAD) return false;
  if (r == 0x061C || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

namespace {

// Writes exactly the given number of digits, high nibble first, so leading zeros stay: 7 with two
// digits gives "07".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out.push_back(kLowerDigits[(v >> (4 * k)) & 0xF]);
}

}  // namespace

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Tested before IsPrint, since the quote and the backslash are printable and would otherwise be
  // copied bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else {
    // A surrogate or too large value has no valid escape, so the replacement rune is written
    // instead.
    if (!ValidRune(r)) r = kRuneError;
    if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
}

void AppendQuoteWith(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out.push_back(quote);
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    // Size 1 marks a malformed byte, whose raw value is kept as \x and two digits. A replacement
    // rune really present in the text takes three bytes and goes through the normal path.
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, d.rune, quote, asciiOnly);
    }
    i += d.size;
  }
  out.push_back(quote);
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    i += d.size;
    if (d.size > 1) {
      // The byte order mark is valid UTF-8 but invisible, so it must be escaped to be seen.
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace internal

void AppendQuote(std::string& out, std::string_view s, bool asciiOnly) {
  internal::AppendQuoteWith(out, s, '"', asciiOnly);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  internal::AppendQuoteWith(out, s, '"', false);
  return out;
}
}  // namespace taskweave::common::gofmt
