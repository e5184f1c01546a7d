/*
 * Formats and parses UTC dates, computes digests and HMACs with OpenSSL, and encodes text and
 * bytes for XML, base64, hexadecimal and URLs. The fixed-layout date writers split a time with
 * ToCivil, while the two date parsers check their fields and join them in FromCivil. Digests and
 * MACs all run through DigestParts on one context per thread, so one digest must be finished
 * before the same thread starts the next. A failed digest is logged as a warning, whereas a date
 * that cannot be parsed is returned as an error.
 */
#include "strix/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <initializer_list>

#include "pkg/common/gofmt/forms.h"
#include "strix/log.h"
#include "strix/text.h"
#include "strix/url.h"

namespace taskweave::strix {
namespace {

namespace chrono = std::chrono;

// Sunday comes first because the index is the C weekday number that ToCivil stores.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed from 0 while months elsewhere count from 1, hence the month - 1 when writing and the
// ++month after Lookup.
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int year;
  unsigned month;  // 1..12
  unsigned day;
  unsigned weekday;  // 0 = Sunday
  unsigned hour, minute, second;
};

Civil ToCivil(TimePoint t) {
  // Rounding down rather than toward zero keeps times before 1970 right: one second before the
  // epoch becomes 23:59:59 of the previous day, not a negative time of day. Fractions of a second
  // are dropped.
  const auto secs = chrono::floor<chrono::seconds>(t);
  const auto days = chrono::floor<chrono::days>(secs);
  const chrono::year_month_day ymd{days};
  const chrono::hh_mm_ss hms{secs - days};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               chrono::weekday{days}.c_encoding(),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count())};
}

// Writes the last two decimal digits with a leading zero: 7 gives "07", and 123 would give "23".
void Put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}
// Pads to four digits but does not shorten: 33 gives "0033" and 12345 stays whole. The digits
// arrive lowest first, so buf is emptied backwards.
void Put4(std::string& out, int v) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < 4; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Fetched once; the fetched algorithms are immutable and shared by all threads.
const EVP_MD* Md(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }
// Initialising a local static is thread-safe, so threads that call this at the same time share one
// fetch. A null from a failed fetch is kept as well, and DigestParts answers it with false.
const EVP_MD* Md5Md() {
  static const EVP_MD* md = Md("MD5");
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = Md("SHA256");
  return md;
}
const EVP_MD* Sha1Md() {
  static const EVP_MD* md = Md("SHA1");
  return md;
}

// One digest context per thread, reused by every digest and MAC of that thread.
EVP_MD_CTX* ThreadCtx() {
  // The destructor frees the context when the thread ends, so the pointer must not be kept beyond
  // that or handed to another thread.
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder h;
  return h.ctx;
}

// The digest of the parts in order; false when OpenSSL refused a step.
bool DigestParts(const EVP_MD* md, std::initializer_list<std::string_view> parts,
                 unsigned char* out) {
  // out comes without a length, so the caller must provide room for the full digest of md: 16
  // bytes for MD5, 20 for SHA-1, 32 for SHA-256.
  EVP_MD_CTX* ctx = ThreadCtx();
  // The initialisation also resets whatever an earlier digest left in the context, so a failed run
  // needs no cleanup of its own.
  if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) return false;
  bool ok = true;
  for (std::string_view p : parts) {
    // A refused update does not end the loop; ok carries the failure past the final step into the
    // result.
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) ok = false;
  }
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx, out, &len) == 1 && ok;
}

// N must equal the digest size of md, because DigestParts writes that many bytes whatever N is.
// The caller gets an array even after a failure, which shows only in the log under the text what.
template <std::size_t N>
std::array<unsigned char, N> Digest(const EVP_MD* md, std::string_view data, const char* what) {
  std::array<unsigned char, N> out{};
  if (!DigestParts(md, {data}, out.data())) doLog(Level::kWarn, what);
  return out;
}

// HMAC (RFC 2104) over a digest with 64-byte blocks (SHA-1, SHA-256), on the thread's context:
// far cheaper per call than setting up a MAC object.
template <std::size_t N>
std::array<unsigned char, N> Hmac(const EVP_MD* md, std::string_view key, std::string_view data,
                                  const char* what) {
  constexpr std::size_t kBlock = 64;
  std::array<unsigned char, N> out{};
  unsigned char k0[kBlock] = {0};
  bool ok = true;
  // A key longer than a block is replaced by its digest, and the zeros already in k0 fill the
  // rest: a 100-byte key under SHA-256 becomes 32 digest bytes and 32 zeros. A key of exactly 64
  // bytes is used as it is.
  if (key.size() > kBlock) {
    ok = DigestParts(md, {key}, k0);
  } else if (!key.empty()) {
    // The test for an empty key avoids calling memcpy with a pointer that may be null.
    std::memcpy(k0, key.data(), key.size());
  }
  unsigned char ipad[kBlock];
  unsigned char opad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<unsigned char>(k0[i] ^ 0x36);
    opad[i] = static_cast<unsigned char>(k0[i] ^ 0x5c);
  }
  unsigned char inner[N];
  auto view = [](const unsigned char* p, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
  };
  // The inner digest has to be complete before the outer one starts, since both use the thread's
  // single context and the outer one reads inner. With ok on the right of &&, the digest runs even
  // after an earlier failure.
  ok = DigestParts(md, {view(ipad, kBlock), data}, inner) && ok;
  ok = DigestParts(md, {view(opad, kBlock), view(inner, N)}, out.data()) && ok;
  // These buffers hold the key or values derived from it. A plain memset could be optimised away
  // because nothing reads them afterwards; OPENSSL_cleanse is not.
  OPENSSL_cleanse(k0, sizeof k0);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  OPENSSL_cleanse(inner, sizeof inner);
  if (!ok) doLog(Level::kWarn, what);
  return out;
}

// --- reference-time parsing for the fixed HTTP date layout ---------------------------------

std::string QuoteTime(std::string_view s) {
  // The time parser's quoting: non-printable and non-ASCII bytes as \xNN.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // All bytes of a multi-byte character are escaped together, so "é" comes out as \xc3\xa9.
      const std::size_t w = c >= 0x80 ? DecodeRune(s.substr(i)).width : 1;
      for (std::size_t j = 0; j < w; ++j) {
        const auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
      i += w;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

// Used only in error texts. The order of fields is coded step by step in ParseRfc1123, so a change
// to one needs the same change in the other.
constexpr std::string_view kRfc1123Layout = "Mon, 02 Jan 2006 15:04:05 GMT";

// value is the whole input, and valueElem is what was left of it at the step that failed.
Error ParseError(std::string_view value, std::string_view valueElem, std::string_view layoutElem) {
  return Error("parsing time " + QuoteTime(value) + " as " + QuoteTime(kRfc1123Layout) +
               ": cannot parse " + QuoteTime(valueElem) + " as " + QuoteTime(layoutElem));
}
Error ParseMessage(std::string_view value, std::string_view message) {
  return Error("parsing time " + QuoteTime(value) + std::string(message));
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal prefix of the layout against value (a blank matches any run of blanks).
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank is also accepted when value has run out; the step after it then reports the
      // missing field.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    // What matched so far is already removed from value, so the caller's error text starts at the
    // mismatch: for "Mon,06" it shows "06".
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// False beyond the end, so callers can probe the next position without checking the length first.
bool IsDigit(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // Takes two digits at most: "123" gives 12 and leaves "3" for the next step to refuse. On
  // failure s is unchanged.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Ignores ASCII case, so "mon" matches "Mon". Both s and index change only on a match.
bool Lookup(std::string_view& s, const char* const* names, int count, int& index) {
  for (int i = 0; i < count; ++i) {
    const std::size_t n = std::strlen(names[i]);
    if (s.size() < n) continue;
    bool eq = true;
    for (std::size_t j = 0; j < n && eq; ++j) {
      char a = s[j], b = names[i][j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      eq = a == b;
    }
    if (eq) {
      index = i;
      s.remove_prefix(n);
      return true;
    }
  }
  return false;
}

// month must be 1..12, as it indexes the table. 2000 is a leap year because 400 divides it; 1900
// is not.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// The fields must be checked beforehand: the calendar conversion does not reject 30 February but
// rolls it over into March.
TimePoint FromCivil(int year, int month, int day, int hour, int minute, int second) {
  const chrono::sys_days d = chrono::year{year} / chrono::month{static_cast<unsigned>(month)} /
                             chrono::day{static_cast<unsigned>(day)};
  return TimePoint(d) + chrono::hours(hour) + chrono::minutes(minute) + chrono::seconds(second);
}

}  // namespace

const WallClock& SystemWallClock() { return common::logger::SystemWallClock(); }

std::string XmlTranscoding(std::string_view src) {
  std::string out;
  out.reserve(src.size() + 16);
  // A single pass over the source keeps the '&' of an inserted entity from being escaped again:
  // "<" gives "&lt;", not "&amp;lt;".
  for (char c : src) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Counts milliseconds since the epoch, not seconds.
std::int64_t GetCurrentTimestamp(const WallClock& clock) {
  return chrono::duration_cast<chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

std::string FormatUtcNow(std::string_view layout, const WallClock& clock) {
  return common::gofmt::FormatTime(clock.Now(), layout, true);
}

// The epoch gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, a form that ParseRfc1123 reads
// back.
std::string FormatUtcToRfc1123(TimePoint t) {
  const Civil c = ToCivil(t);
  std::string out;
  out.reserve(29);
  out += kDayNames[c.weekday];
  out += ", ";
  Put2(out, c.day);
  out.push_back(' ');
  out += kMonthNames[c.month - 1];
  out.push_back(' ');
  Put4(out, c.year);
  out.push_back(' ');
  Put2(out, c.hour);
  out.push_back(':');
  Put2(out, c.minute);
  out.push_back(':');
  Put2(out, c.second);
  out += " GMT";
  return out;
}

// The epoch gives "19700101", which equals the part of FormatLongDate before the 'T' for the same
// time.
std::string FormatShortDate(TimePoint t) {
  const Civil c = ToCivil(t);
  std::string out;
  out.reserve(8);
  Put4(out, c.year);
  Put2(out, c.month);
  Put2(out, c.day);
  return out;
}

// The epoch gives "19700101T000000Z". ParseLongDate reads this back as long as the year has four
// digits and no sign.
std::string FormatLongDate(TimePoint t) {
  const Civil c = ToCivil(t);
  std::string out;
  out.reserve(16);
  Put4(out, c.year);
  Put2(out, c.month);
  Put2(out, c.day);
  out.push_back('T');
  Put2(out, c.hour);
  Put2(out, c.minute);
  Put2(out, c.second);
  out.push_back('Z');
  return out;
}

std::string FormatIso8601(TimePoint t) {
  const Civil c = ToCivil(t);
  std::string out;
  out.reserve(20);
  Put4(out, c.year);
  out.push_back('-');
  Put2(out, c.month);
  out.push_back('-');
  Put2(out, c.day);
  out.push_back('T');
  Put2(out, c.hour);
  out.push_back(':');
  Put2(out, c.minute);
  out.push_back(':');
  Put2(out, c.second);
  out.push_back('Z');
  return out;
}

Result<TimePoint> ParseRfc1123(std::string_view value) {
  // v shrinks as fields are consumed, while value stays whole for the error texts. The weekday
  // must be a known name but is not compared with the date.
  std::string_view v = value;
  int wd = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::string_view hold = v;
  // Mon
  if (!Lookup(v, kDayNames, 7, wd)) return Fail(ParseError(value, hold, "Mon"));
  if (!Skip(v, ", ")) return Fail(ParseError(value, v, ", "));
  hold = v;
  if (!GetNum(v, true, day)) return Fail(ParseError(value, hold, "02"));
  if (!Skip(v, " ")) return Fail(ParseError(value, v, " "));
  hold = v;
  if (!Lookup(v, kMonthNames, 12, month)) return Fail(ParseError(value, hold, "Jan"));
  ++month;
  if (!Skip(v, " ")) return Fail(ParseError(value, v, " "));
  hold = v;
  if (v.size() < 4 || !IsDigit(v, 0) || !IsDigit(v, 1) || !IsDigit(v, 2) || !IsDigit(v, 3)) {
    return Fail(ParseError(value, hold, "2006"));
  }
  year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  if (!Skip(v, " ")) return Fail(ParseError(value, v, " "));
  hold = v;
  // The hour may have a single digit, as in "5:04:05"; day, minute and second need two.
  if (!GetNum(v, false, hour)) return Fail(ParseError(value, hold, "15"));
  if (hour >= 24) return Fail(ParseMessage(value, ": hour out of range"));
  if (!Skip(v, ":")) return Fail(ParseError(value, v, ":"));
  hold = v;
  if (!GetNum(v, true, minute)) return Fail(ParseError(value, hold, "04"));
  if (minute >= 60) return Fail(ParseMessage(value, ": minute out of range"));
  if (!Skip(v, ":")) return Fail(ParseError(value, v, ":"));
  hold = v;
  if (!GetNum(v, true, second)) return Fail(ParseError(value, hold, "05"));
  if (second >= 60) return Fail(ParseMessage(value, ": second out of range"));
  // A fraction that the layout does not name is read and dropped.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigit(v, 1)) {
    // The separator and its first digit are already checked, so counting starts at 2: for "05.123
    // GMT" the text ".123" is dropped and the time stays in whole seconds.
    std::size_t n = 2;
    while (n < v.size() && IsDigit(v, n)) ++n;
    v.remove_prefix(n);
  }
  if (!Skip(v, " GMT")) return Fail(ParseError(value, v, " GMT"));
  if (!v.empty()) return Fail(ParseMessage(value, ": extra text: " + QuoteTime(v)));
  // The day can be checked only here, because its upper limit depends on the month and year read
  // after it.
  if (day < 1 || day > DaysIn(month, year)) return Fail(ParseMessage(value, ": day out of range"));
  return FromCivil(year, month, day, hour, minute, second);
}

Result<TimePoint> ParseLongDate(std::string_view v) {
  // Reads exactly n digits from position at, and any other character among them makes it fail.
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!IsDigit(v, i)) return false;
      out = out * 10 + (v[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The order of these tests matters: the length comes first so that v[8] and v[15] exist, and the
  // month range comes before DaysIn, which uses it as an index. "20240229T000000Z" passes, while
  // the same day in 2023 fails.
  if (v.size() != 16 || v[8] != 'T' || v[15] != 'Z' || !num(0, 4, year) || !num(4, 2, month) ||
      !num(6, 2, day) || !num(9, 2, hour) || !num(11, 2, minute) || !num(13, 2, second) ||
      month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return Fail("parsing time \"" + std::string(v) +
                "\": not a date of the layout 20060102T150405Z");
  }
  return FromCivil(year, month, day, hour, minute, second);
}

Md5Digest Md5(std::string_view data) { return Digest<16>(Md5Md(), data, "MD5 failed to write"); }

Sha256Digest Sha256Hash(std::string_view data) {
  return Digest<32>(Sha256Md(), data, "Sha256Hash failed to write");
}

Sha1Digest HmacSha1(std::string_view key, std::string_view data) {
  return Hmac<20>(Sha1Md(), key, data, "HmacSha1 failed to write");
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  return Hmac<32>(Sha256Md(), key, data, "HmacSha256 failed to write");
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters for every started group of three bytes: 16 bytes give 4 * 6 = 24.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  out.resize(4 * ((data.size() + 2) / 3));
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

std::string Base64Md5(std::string_view data) { return Base64Encode(Md5(data)); }

// Writes two lower-case digits per byte, high half first, so the byte 0x0A becomes "0a".
std::string Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

std::string HexSha256(std::string_view data) { return Hex(Sha256Hash(data)); }

// Accepts only dotted IPv4, four groups of one to three digits up to 255; an IPv6 address gives
// false.
bool IsIP(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    // Reading up to four digits lets the check below notice a group that is too long, such as
    // "1234", and keeps value from overflowing on a long run of digits.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
      value = value * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

std::string UrlEncode(std::string_view origin, bool chineseOnly) {
  if (!chineseOnly) return QueryEscape(origin);
  std::string out;
  out.reserve(origin.size());
  for (std::size_t i = 0; i < origin.size();) {
    const Rune r = DecodeRune(origin.substr(i));
    // Only characters from U+4E00 to U+9FA5 are escaped in this mode: "中" becomes %E4%B8%AD, while
    // a blank, '%' or '/' is copied as it stands.
    if (r.value >= 0x4E00 && r.value <= 0x9FA5) {
      AppendQueryEscape(out, origin.substr(i, r.width));
    } else if (r.value == 0xFFFD && r.width == 1) {
      // A genuine U+FFFD takes three bytes in UTF-8, so width 1 means a byte that could not be
      // decoded; the replacement character is written in its place.
      AppendRune(out, 0xFFFD);
    } else {
      out.append(origin.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

}  // namespace taskweave::strix
