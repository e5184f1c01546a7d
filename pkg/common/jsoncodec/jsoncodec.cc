/*
 * Writes and reads JSON the way Go's encoding/json does, down to escapes, float layout and error
 * texts. On the way out, AppendJsonValue walks a DOM and hands leaves to the string, float and
 * base64 writers; values JSON cannot hold become null and leave a note in a thread-local slot that
 * TakeUnsupported empties. On the way in, ParseKeepingLiterals inspects the text, sanitizes it if
 * needed and lets nlohmann build the DOM; Scanner runs only to word a failure. ReadContext keeps
 * the first decoding error until TakeStatus hands it over.
 */
#include "pkg/common/jsoncodec/jsoncodec.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace taskweave::common::jsoncodec {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's utf8.DecodeRune: the rune at s[i] and its length; invalid input → (-1, 1).
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  // Goes through unsigned char, because plain char may be signed and bytes from 0x80 up would then
  // compare as negative.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  const std::size_t n = s.size() - i;
  if (c0 < 0x80) return {c0, 1};
  // True if byte k of the sequence exists and lies within lo..hi. The length test comes first, so
  // a sequence cut off by the end of the text counts as invalid instead of reading past it.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && b(i + k) >= lo && b(i + k) <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
    return {-1, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The narrowed range of the second byte rejects overlong forms after E0 and the surrogates
    // D800 to DFFF after ED.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      // Example: E2 80 A8 gives 2 << 12, 0 << 6 and 0x28, which together are U+2028.
      return {((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F), 3};
    }
    return {-1, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                  (b(i + 3) & 0x3F),
              4};
    }
    return {-1, 1};
  }
  return {-1, 1};
}

void AppendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

// The append functions have no error return, so they leave the first unsupported value here for
// the caller on the same thread to collect.
thread_local std::optional<std::string> tUnsupported;

// ---- Go-style syntax checking, used to word parse errors as Go does.

constexpr int kMaxDepth = 10000;

// Checks the grammar without building anything. i_ is the read position, and a failing step leaves
// it on the offending byte, because Invalid quotes whatever stands there. The helpers return false
// after storing the text in err_; Check returns that text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Empty when the text is valid JSON; else Go's error text. Iterative, so that deep nesting
  // costs heap, not stack.
  std::string Check() {
    std::vector<char> open;  // '{' or '[' of each enclosing container
    SkipSpace();
    for (;;) {
      // A value starts at i_.
      if (i_ >= s_.size()) return Invalid("");
      const char c = s_[i_];
      bool closed = false;  // the value just ended
      if (c == '{' || c == '[') {
        // Tested before the bracket is consumed, so the message names it. 10000 open containers
        // are allowed; the next opening bracket fails even if its container is empty.
        if (open.size() >= static_cast<std::size_t>(kMaxDepth)) {
          return Invalid("exceeded max depth");
        }
        ++i_;
        SkipSpace();
        if (c == '{') {
          if (Peek('}')) {
            ++i_;
            closed = true;
          } else {
            open.push_back('{');
            // Key stops at the first byte of the member's value, so the outer loop can treat it
            // like any other value.
            if (!Key()) return err_;
            continue;
          }
        } else if (Peek(']')) {
          ++i_;
          closed = true;
        } else {
          open.push_back('[');
          continue;
        }
      }
      if (!closed) {
        bool ok;
        if (c == '"') {
          ok = String();
        } else if (c == 't') {
          ok = Literal("true");
        } else if (c == 'f') {
          ok = Literal("false");
        } else if (c == 'n') {
          ok = Literal("null");
        } else if (c == '-' || Digit()) {
          ok = Number();
        } else {
          ok = FailAt("looking for beginning of value");
        }
        if (!ok) return err_;
      }
      // After a value: close containers until the next value starts.
      for (;;) {
        SkipSpace();
        // With no container open the document is complete, and only white space may have followed
        // it.
        if (open.empty()) {
          if (i_ < s_.size()) return Invalid("after top-level value");
          return {};
        }
        if (open.back() == '{') {
          if (Peek(',')) {
            ++i_;
            SkipSpace();
            if (!Key()) return err_;
            break;
          }
          if (Peek('}')) {
            ++i_;
            open.pop_back();
            continue;
          }
          return Invalid("after object key:value pair");
        }
        if (Peek(',')) {
          ++i_;
          SkipSpace();
          // The next value must now start, so in [1,] the closing bracket is reported as "looking
          // for beginning of value".
          break;
        }
        if (Peek(']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return Invalid("after array element");
      }
    }
  }

 private:
  // Quotes one byte for an error message: control characters become escapes, so byte 0x01 shows as
  // '\x01'.
  static std::string QuoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string q = "'";
    switch (c) {
      case '\a':
        q += "\\a";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\v':
        q += "\\v";
        break;
      case '\\':
        q += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 0xF];
        } else if (c < 0x80) {
          q += static_cast<char>(c);
        } else if (c < 0xA0 || c == 0xAD) {
          q += "\\u00";
          q += kHex[c >> 4];
          q += kHex[c & 0xF];
        } else {
          q += static_cast<char>(0xC0 | (c >> 6));
          q += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return q + "'";
  }

  // Keeps the first text and returns false, so callers can report and leave in one statement.
  bool Fail(std::string text) {
    if (err_.empty()) err_ = std::move(text);
    return false;
  }
  std::string Invalid(std::string_view context) {
    if (i_ >= s_.size()) return "unexpected end of JSON input";
    return "invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " +
           std::string(context);
  }
  bool FailAt(std::string_view context) { return Fail(Invalid(context)); }

  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // An object key and its colon; the value follows.
  bool Key() {
    if (!Peek('"')) return FailAt("looking for beginning of object key string");
    if (!String()) return false;
    SkipSpace();
    if (!Peek(':')) return FailAt("after object key");
    ++i_;
    SkipSpace();
    return true;
  }

  // Expects i_ on the opening quote and leaves it after the closing one. Escapes are checked but
  // not decoded, and bytes from 0x80 up pass, as UTF-8 is not judged here.
  bool String() {
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return FailAt("");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return FailAt("in string literal");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return FailAt("");
        const char e = s_[i_];
        if (e == 'u') {
          ++i_;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size()) return FailAt("");
            if (!std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
              return FailAt("in \\u hexadecimal character escape");
            }
          }
          // i_ already stands after the fourth digit, so the increment at the end of the loop must
          // be skipped.
          continue;
        }
        // strchr also finds the terminating NUL of its list, so a NUL byte after the backslash
        // needs its own test.
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return FailAt("in string escape code");
        }
      }
      ++i_;
    }
  }

  bool Literal(std::string_view word) {
    // The caller chose the word by its first letter, so matching starts at the second.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return FailAt("");
      if (s_[i_] != word[k]) {
        return FailAt("in literal " + std::string(word) + " (expecting " +
                      QuoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return true;
  }

  bool Number() {
    if (Peek('-')) {
      ++i_;
      if (!Digit()) return FailAt("in numeric literal");
    }
    // A leading zero ends the integer part. In 01 the number is just 0, and the 1 is then reported
    // by Check as standing after the top-level value.
    if (Peek('0')) {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (Peek('.')) {
      ++i_;
      if (!Digit()) return FailAt("after decimal point in numeric literal");
      while (Digit()) ++i_;
    }
    if (Peek('e') || Peek('E')) {
      ++i_;
      if (Peek('+') || Peek('-')) ++i_;
      if (!Digit()) return FailAt("in exponent of numeric literal");
      while (Digit()) ++i_;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string err_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int ReadU4(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// What Inspect learned: whether the parser can read the text directly, and whether it nests too
// deep to be given to it.
struct PreScan {
  bool needsSanitizing = false;
  int maxDepth = 0;
};

// One pass over the input: does any string need rewriting, and how deep does it nest.
PreScan Inspect(std::string_view s) {
  PreScan r;
  bool inString = false;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Valid UTF-8 sets the flag too; telling it from invalid bytes is left to Sanitize, so pure
    // ASCII text avoids the copy.
    if (c >= 0x80) {
      r.needsSanitizing = true;
    } else if (inString) {
      if (c == '\\') {
        if (i + 2 < s.size() && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
          r.needsSanitizing = true;
        }
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // Brackets count only outside strings. Matching pairs is not checked, since malformed text
      // fails in the parser anyway.
      if (++depth > r.maxDepth) r.maxDepth = depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return r;
}

// Rewrites string contents as Go reads them: invalid UTF-8 bytes and unpaired surrogate
// escapes become U+FFFD.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      if (c == '"') inString = true;
      if (c >= 0x80) {
        auto [r, n] = DecodeRune(s, i);
        if (r < 0) {
          // U+FFFD in UTF-8. Only one byte is consumed, so each byte of a broken sequence gets its
          // own replacement.
          out.append("\xEF\xBF\xBD");
          i += 1;
          continue;
        }
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back('"');
      ++i;
    } else if (c == '\\') {
      const int u = ReadU4(s, i);
      if (u >= 0xD800 && u <= 0xDFFF) {
        // Only a high surrogate (below DC00) can begin a pair; a low one found here is unpaired at
        // once.
        const int low = u < 0xDC00 ? ReadU4(s, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // A proper pair is copied as its twelve characters and left for the parser to combine.
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
      } else if (i + 1 < s.size()) {
        // The backslash and the character after it go together, so an escaped quote or backslash
        // is not taken for syntax on the next turn.
        out.append(s.substr(i, 2));
        i += 2;
      } else {
        out.push_back('\\');
        ++i;
      }
    } else if (c >= 0x80) {
      auto [r, n] = DecodeRune(s, i);
      if (r < 0) {
        out.append("\xEF\xBF\xBD");
        i += 1;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

// Writes the shortest digits that read back as the same value, using an exponent below 1e-6 and
// from 1e21 up. With is32 set, the digits are the shortest for a float, so 0.1f gives 0.1 and not
// the longer digits of its double value.
void AppendFloat(std::string& out, double v, bool is32) {
  if (std::isnan(v) || std::isinf(v)) {
    detail::NoteUnsupported(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    out.append("null");
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
    if (is32) {
      // Compared as floats, so that the limits are rounded to the same precision as the value.
      const float af = static_cast<float>(a);
      exp = af < 1e-6f || af >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  // Shortest round-trip digits in exponent form; the fixed form is laid out from them, as Go
  // does (libstdc++'s fixed form prints large values exactly instead).
  std::to_chars_result res =
      is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                           std::chars_format::scientific)
           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  if (exp) {
    // to_chars writes at least two exponent digits. Only negative one-digit exponents need
    // trimming, because positive ones start at 21 here.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];  // e-07 → e-7
      --n;
    }
    out.append(buf, n);
    return;
  }
  std::string_view text(buf, n);
  const std::size_t e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + n, exponent);
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[32];
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digits[nd++] = c;
  }
  // value = 0.d1d2...dn × 10^(exponent+1)
  const int point = exponent + 1;
  // Example: 0.00012 arrives as 1.2e-04, so point is -3 and three zeros go between "0." and the
  // digits 12.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(point) - nd, '0');
  } else {
    // Example: 1234.5 arrives as 1.2345e+03, so point is 4 and the digits 12345 split after the
    // fourth.
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<std::size_t>(point));
  }
}

}  // namespace

namespace detail {

// Later notes are dropped until TakeUnsupported clears the slot, so the caller sees the first
// problem met.
void NoteUnsupported(std::string_view what) {
  if (!tUnsupported) tUnsupported = std::string(what);
}

std::optional<std::string> TakeUnsupported() {
  std::optional<std::string> v = std::move(tUnsupported);
  // Moving from an optional leaves it engaged, so without the reset the next note on this thread
  // would be ignored.
  tUnsupported.reset();
  return v;
}

}  // namespace detail

// Writes s as a quoted string. Unescaped bytes are not copied one by one: start marks the
// beginning of the pending run, which is flushed before each escape and at the end. <, > and & are
// escaped as well, as Go does to keep the output usable inside HTML.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0 || r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendUnicodeEscape(out, r < 0 ? 0xFFFD : static_cast<unsigned>(r));
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void AppendFloat64(std::string& out, double v) { AppendFloat(out, v, false); }
// Widening a float to double is exact, so AppendFloat gets the same float back when it narrows it.
void AppendFloat32(std::string& out, float v) { AppendFloat(out, v, true); }

// Writes padded standard base64 with the surrounding JSON quotes; Base64Encode relies on those
// quotes being there.
void AppendBase64(std::string& out, const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left over gives two characters and two pads: 0x4D splits into 19 and 16, written
  // TQ==.
  if (size - i == 1) {
    const unsigned v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (size - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  out.push_back('"');
}

// Decodes four characters at a time, skipping CR and LF anywhere. out is cleared first and, on
// failure, keeps the groups decoded before the error; badOffset may be null.
bool DecodeBase64(std::string_view src, Bytes& out, std::size_t* badOffset) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto fail = [&](std::size_t at) {
    if (badOffset) *badOffset = at;
    return false;
  };
  auto isNewline = [](char c) { return c == '\n' || c == '\r'; };
  out.clear();
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    int quad[4];
    std::size_t j = 0;
    bool end = false;
    for (; j < 4; ++j) {
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si == src.size()) {
        // Running out of input between groups is the normal end. Inside a group it is an error,
        // reported j characters back: TWFuTQ fails at offset 4.
        if (j == 0) return true;
        return fail(si - j);
      }
      const char c = src[si++];
      if (c == '=') {
        // At least two characters must precede padding, since one carries only six bits, less than
        // a byte.
        if (j < 2) return fail(si - 1);
        // After two characters a second pad is required, possibly behind line breaks; after three,
        // this one is enough.
        if (j == 2) {
          while (si < src.size() && isNewline(src[si])) ++si;
          if (si == src.size()) return fail(src.size());
          if (src[si] != '=') return fail(si - 1);
          ++si;
        }
        while (si < src.size() && isNewline(src[si])) ++si;
        // Padding ends the data, so only line breaks may follow it.
        if (si < src.size()) return fail(si);
        end = true;
        break;
      }
      const int v = value(c);
      if (v < 0) return fail(si - 1);
      quad[j] = v;
    }
    // Entries of quad from j on were not set and must not be read. TWE= stops with j at 3: 19, 22
    // and 4 combine to 0x4D6100, and the two bytes 4D 61 are kept.
    const unsigned v = (j > 0 ? quad[0] << 18 : 0) | (j > 1 ? quad[1] << 12 : 0) |
                       (j > 2 ? quad[2] << 6 : 0) | (j > 3 ? quad[3] : 0);
    if (j >= 2) out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (j >= 3) out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    if (j >= 4) out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    if (end) return true;
  }
  return true;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes, plus the two quotes that are cut off
  // below.
  out.reserve((data.size() + 2) / 3 * 4 + 2);
  AppendBase64(out, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return out.substr(1, out.size() - 2);
}

Result<std::string> Base64Decode(std::string_view text) {
  Bytes bytes;
  std::size_t bad = 0;
  if (!DecodeBase64(text, bytes, &bad)) {
    return Fail("illegal base64 data at input byte " + std::to_string(bad));
  }
  return std::string(bytes.begin(), bytes.end());
}

namespace {

void AppendScalar(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      out.append(j.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      detail::AppendInteger(out, j.get<std::int64_t>());
      return;
    // Kept apart from signed integers, so that values above the int64 maximum come out unchanged.
    case nlohmann::json::value_t::number_unsigned:
      detail::AppendInteger(out, j.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendFloat64(out, j.get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, j.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      const auto& b = j.get_binary();
      AppendBase64(out, b.data(), b.size());
      return;
    }
    // Null lands here; arrays and objects do not, because AppendJsonValue handles them itself.
    default:
      out.append("null");
  }
}

}  // namespace

void AppendJsonValue(std::string& out, const nlohmann::json& root) {
  // Iterative walk: documents may nest 10000 deep.
  struct Frame {
    // An open container and its next child to write. Nodes are borrowed from root, which must not
    // change during the walk.
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  const nlohmann::json* next = &root;
  for (;;) {
    if (next != nullptr) {
      const nlohmann::json& j = *next;
      next = nullptr;
      if (j.is_array() || j.is_object()) {
        out.push_back(j.is_array() ? '[' : '{');
        stack.push_back({&j, j.begin()});
      } else {
        AppendScalar(out, j);
      }
    }
    if (stack.empty()) return;
    // This reference is good only for the current turn: opening a child container pushes to the
    // vector and may move its frames.
    Frame& f = stack.back();
    // For {"a":[1]} the walk opens both containers, writes 1, finds the array at its end and
    // closes it, then does the same for the object.
    if (f.it == f.node->end()) {
      out.push_back(f.node->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.it != f.node->begin()) out.push_back(',');
    if (f.node->is_object()) {  // std::map: keys in byte order
      AppendString(out, f.it.key());
      out.push_back(':');
    }
    // The child is remembered before the iterator moves on and is written at the top of the next
    // turn.
    next = &*f.it;
    ++f.it;
  }
}

// Writes JSON that is already text, compacted and with Go's HTML escapes. Empty input gives null;
// malformed input gives null and a note for TakeUnsupported. Since the check runs before anything
// is appended, out does not receive half a value.
void AppendRaw(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out.append("null");
    return;
  }
  if (std::string err = Scanner(raw).Check(); !err.empty()) {
    detail::NoteUnsupported("json.RawMessage: " + err);
    out.append("null");
    return;
  }
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    if (c == '\\') {
      out.push_back(c);
      // Copies the escaped character unexamined, so an escaped quote does not end the string.
      if (i + 1 < raw.size()) out.push_back(raw[++i]);
      continue;
    }
    if (c == '"') inString = false;
    if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, static_cast<unsigned char>(c));
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8.
    if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
        (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      AppendUnicodeEscape(out, raw[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
      continue;
    }
    out.push_back(c);
  }
}

namespace {

// nlohmann's DOM builder that also keeps the literal text of each non-integer number.
class LiteralKeepingParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  LiteralKeepingParser(nlohmann::json& root, FloatLiterals* literals)
      : json_sax_dom_parser(root, /*allow_exceptions_=*/false), literals_(literals) {}

  // Hides the base method rather than overriding it; this works because sax_parse is a template on
  // the handler's type and is given this class. nlohmann also reports integers too large for 64
  // bits here.
  bool number_float(double value, const std::string& literal) {
    if (literals_) literals_->emplace_back(value, literal);
    return json_sax_dom_parser::number_float(value, literal);
  }

 private:
  FloatLiterals* literals_;
};

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) {
  return detail::ParseKeepingLiterals(text, nullptr);
}

Result<nlohmann::json> detail::ParseKeepingLiterals(std::string_view text,
                                                    FloatLiterals* literals) {
  const PreScan scan = Inspect(text);
  // Refused before nlohmann builds a DOM that deep. Check cannot come back empty: it stops at the
  // depth limit or at an earlier syntax error.
  if (scan.maxDepth > kMaxDepth) return Fail(Scanner(text).Check());
  std::string sanitized;
  std::string_view input = text;
  if (scan.needsSanitizing) {
    sanitized = Sanitize(text);
    input = sanitized;
  }
  nlohmann::json j;
  LiteralKeepingParser sax(j, literals);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(input, &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || sax.is_errored()) {
    // Worded from the original text, so the message quotes the caller's bytes and not the
    // sanitized ones.
    std::string err = Scanner(text).Check();
    // Reached when the grammar is fine but nlohmann still refuses the text, as with 1e400, which
    // overflows a double.
    if (err.empty()) err = "invalid JSON input";
    return Fail(std::move(err));
  }
  return j;
}

// Only the first error is kept, and later ones return before any text is built. With struct_ Job
// and path_ spec, n, a string met where an int belongs reads "json: cannot unmarshal string into
// Go struct field Job.spec.n of type int".
void ReadContext::TypeError(std::string_view value, std::string_view goType) {
  if (first_) return;
  std::string text = "json: cannot unmarshal ";
  text.append(value);
  if (!struct_.empty() || !path_.empty()) {
    text.append(" into Go struct field ").append(struct_).append(".");
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i) text.push_back('.');
      text.append(path_[i]);
    }
  } else {
    text.append(" into Go value");
  }
  text.append(" of type ").append(goType);
  first_ = Error(std::move(text));
}

// Shares the slot with TypeError, so whichever comes first is the one reported.
void ReadContext::Note(Error err) {
  if (!first_) first_ = std::move(err);
}

// Empties the slot, so a second call returns Ok unless something new was recorded.
Status ReadContext::TakeStatus() {
  if (!first_) return Ok();
  Error e = std::move(*first_);
  first_.reset();
  return Fail(std::move(e));
}

std::string_view KindText(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    // Signed, unsigned and floating values are all simply numbers in Go's messages.
    default:
      return "number";
  }
}

// Prefers the number as the input spelled it, so 1.50 is reported as "number 1.50" and not as 1.5.
// Integers, and floats without a recorded literal, are written by AppendJsonValue.
std::string ReadContext::NumberText(const nlohmann::json& j) const {
  std::string out = "number ";
  if (literals_ && j.is_number_float()) {
    const double v = j.get<double>();
    for (const auto& [value, literal] : *literals_) {
      // Compares bits, which keeps 0.0 and -0.0 apart. The first literal with the same bits is
      // used.
      if (std::memcmp(&value, &v, sizeof v) == 0) return out + literal;
    }
  }
  AppendJsonValue(out, j);
  return out;
}

}  // namespace taskweave::common::jsoncodec
