/*
 * Trims and folds protocol texts and adapts the shared UTF-8 decoder to the Rune form. TrimSpace
 * decodes forward from the front, then works backward from the end, where LastRuneWidth finds the
 * start of a multi-byte character. Its result is a view into the caller's text, so that text must
 * outlive it.
 */
#include "strix/text.h"

#include "pkg/common/utils/utf8.h"

namespace taskweave::strix {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Width of the valid character ending at s's end, or 0 when the last bytes are no character.
std::size_t LastRuneWidth(std::string_view s, char32_t* r) {
  for (std::size_t w = 1; w <= 4 && w <= s.size(); ++w) {
    const auto c = static_cast<unsigned char>(s[s.size() - w]);
    // Continuation bytes (10xxxxxx) are stepped over until a lead byte turns up, at most four
    // bytes back.
    if ((c & 0xC0) == 0x80) continue;
    Rune d = DecodeRune(s.substr(s.size() - w));
    // The character must reach exactly to the end of s. U+FFFD of width 1 marks a bad byte, while
    // a genuine U+FFFD takes three bytes and passes.
    if (d.width != w || (d.value == 0xFFFD && w == 1 && c >= 0x80)) return 0;
    *r = d.value;
    return w;
  }
  return 0;
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 1};
  const auto [r, n] = common::utils::DecodeRune(s, 0);
  // The shared decoder marks an invalid sequence with a negative value, which becomes U+FFFD here.
  return {r < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(r), n};
}

void AppendRune(std::string& out, char32_t r) { common::utils::AppendRune(out, r); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.value) || (r.value == 0xFFFD)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    const auto last = static_cast<unsigned char>(s.back());
    // ASCII needs no backward search; only a byte from 0x80 up can end a longer character.
    if (last < 0x80) {
      if (!IsSpace(last)) break;
      s.remove_suffix(1);
      continue;
    }
    char32_t r = 0;
    const std::size_t w = LastRuneWidth(s, &r);
    if (w == 0 || !IsSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  ToLowerInPlace(out);
  return out;
}

void ToLowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace taskweave::strix
