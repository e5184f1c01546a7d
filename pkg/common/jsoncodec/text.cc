/*
 * Appends JSON text piece by piece to a string the caller owns, and converts base64 both ways. The
 * append functions return nothing, so a value with no JSON form is written as null and a note of
 * it goes into a thread-local slot, which TakeUnsupported empties. Writing and taking must
 * therefore happen on one thread, and a note left untaken would be charged to a later value there.
 * Strings are copied in runs between the characters that need an escape, while raw JSON is checked
 * in full before its first byte is copied.
 */
#include "pkg/common/jsoncodec/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "pkg/common/jsoncodec/scanner.h"
#include "pkg/common/jsoncodec/utf8.h"

namespace taskweave::common::jsoncodec {

namespace {

using detail::DecodeRune;

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

// The first note on this thread since the last TakeUnsupported; later ones are dropped until it is
// taken.
thread_local std::optional<std::string> tUnsupported;

void AppendFloat(std::string& out, double v, bool is32) {
  if (std::isnan(v) || std::isinf(v)) {
    detail::NoteUnsupported(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    out.append("null");
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  bool exp = false;
  // Zero must skip the range test: 0 < 1e-6 would send it to the exponent form.
  if (a != 0) {
    if (is32) {
      // Compared in float, because the float nearest 1e-6 is slightly below the double 1e-6 and
      // would otherwise get the exponent form.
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
    // to_chars writes at least two exponent digits. Only e-07 to e-09 match here, since large
    // values start at e+21 and e-10 has no leading zero.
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
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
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
  // The decimal point falls before, after or inside the digits. 0.001 is 1e-03, so point is -2 and
  // the text is "0." + "00" + "1"; 1200 is 1.2e+03, so point is 4 and "12" gains two zeros; 123.5
  // is 1.235e+02, so point is 3 and splits "1235".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<std::size_t>(point));
  }
}

}  // namespace

namespace detail {

void SortByKey(KeyedValues& items) {
  // Compares keys byte by byte as unsigned values, without regard to locale. The order of equal
  // keys is unspecified.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

void NoteUnsupported(std::string_view what) {
  if (!tUnsupported) tUnsupported = std::string(what);
}

std::optional<std::string> TakeUnsupported() {
  std::optional<std::string> v = std::move(tUnsupported);
  // A moved-from optional still counts as set, so without the reset NoteUnsupported would drop the
  // next note.
  tUnsupported.reset();
  return v;
}

}  // namespace detail

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes from start up to i are accepted but not yet copied; every escape flushes them first and
  // then moves start past the escaped input.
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
    // A negative rune marks invalid UTF-8 and is replaced by U+FFFD. Other runes stay in the
    // pending run and are copied unchanged.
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
void AppendFloat32(std::string& out, float v) { AppendFloat(out, v, true); }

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
  // One or two leftover bytes are padded to a full group of four: the single byte 0x4D gives the
  // indexes 19 and 16, hence "TQ==".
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

// Works in groups of four letters, skipping newlines between them, though offsets still count
// those newlines. On failure out may hold the bytes decoded so far; badOffset may be null.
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
        if (j == 0) return true;
        // Input that ends inside a group is reported j bytes back from the end: "TQ" fails at 0.
        return fail(si - j);
      }
      const char c = src[si++];
      if (c == '=') {
        // A group needs two letters to make one byte, so padding cannot come earlier.
        if (j < 2) return fail(si - 1);
        if (j == 2) {
          while (si < src.size() && isNewline(src[si])) ++si;
          // After two letters a second '=' is required: "TQ=" fails at 3, the end of the input,
          // and "TQ=x" at 2, the first '='.
          if (si == src.size()) return fail(src.size());
          if (src[si] != '=') return fail(si - 1);
          ++si;
        }
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si < src.size()) return fail(si);
        end = true;
        break;
      }
      const int v = value(c);
      if (v < 0) return fail(si - 1);
      quad[j] = v;
    }
    // Letters missing because of padding count as zero, and j letters yield j - 1 bytes. Leftover
    // low bits are dropped unchecked, so "TR==" decodes to the same byte as "TQ==".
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
  // Four letters per started group of three bytes, plus the two quotes that AppendBase64 adds and
  // the return strips.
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

void AppendRaw(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out.append("null");
    return;
  }
  // The loop below relies on this check: it tracks only whether it is inside a string, and valid
  // text closes its strings.
  if (std::string err = detail::CheckSyntax(raw); !err.empty()) {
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
      if (i + 1 < raw.size()) out.push_back(raw[++i]);
      continue;
    }
    if (c == '"') inString = false;
    if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, static_cast<unsigned char>(c));
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
    if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
        (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      AppendUnicodeEscape(out, raw[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
      continue;
    }
    out.push_back(c);
  }
}

}  // namespace taskweave::common::jsoncodec
