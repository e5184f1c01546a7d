/*
 * Implements the cursor that decodes values straight from checked JSON text, the context that
 * collects errors, and helpers for floats and quoted values. The Reader's position i_ is its main
 * state: each call skips leading space and consumes one token or value, and the Next calls also
 * step over the comma before an element or key. Strings come back as views of the text where
 * possible, otherwise of the shared scratch_ buffer, so a later call may overwrite them.
 * ReadContext keeps just the first error, which lets decoding run on to the end before TakeStatus
 * hands it over.
 */
#include "pkg/common/jsoncodec/reader.h"

#include <charconv>
#include <cstring>

#include "pkg/common/jsoncodec/scanner.h"
#include "pkg/common/jsoncodec/utf8.h"

namespace taskweave::common::jsoncodec {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Ends a number or a literal.
bool IsDelimiter(char c) { return IsSpace(c) || c == ',' || c == ']' || c == '}' || c == ':'; }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether a number literal that did not fit its type is too large (rather than too small): its
// decimal magnitude, from the position of the first significant digit and the exponent.
bool LiteralIsLarge(std::string_view literal) {
  // digits counts digits without the point; point and firstSignificant are positions in that
  // count. "1e400" gives 1 - 0 + 400 = 401, so large; "0.001e-400" gives 1 - 3 - 400 = -402, so
  // small.
  std::size_t i = literal.empty() || literal[0] != '-' ? 0 : 1;
  long long digits = 0;
  long long point = -1;
  long long firstSignificant = -1;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      point = digits;
      continue;
    }
    if (literal[i] != '0' && firstSignificant < 0) firstSignificant = digits;
    ++digits;
  }
  if (firstSignificant < 0) return false;  // zero
  if (point < 0) point = digits;
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      negative = literal[i] == '-';
      ++i;
    }
    for (; i < literal.size(); ++i) {
      // Stops growing once it reaches a billion, so a very long exponent cannot overflow: the
      // largest value reached is 9,999,999,999.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return point - firstSignificant + exponent > 0;
}

template <class F>
bool ParseFloatAs(std::string_view literal, F& v) {
  F parsed = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), parsed);
  // from_chars reports overflow and underflow with the same code and leaves parsed untouched, so
  // the literal itself must tell them apart. "1e400" fails and leaves v alone; "-1e-400" gives -0.
  if (res.ec == std::errc::result_out_of_range) {
    if (LiteralIsLarge(literal)) return false;
    v = literal[0] == '-' ? -F(0) : F(0);  // underflow reads as zero, as Go does
    return true;
  }
  if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) return false;
  v = parsed;
  return true;
}

}  // namespace

// ---- Reader

void Reader::Skip() {
  SkipSpace();
  int depth = 0;
  do {
    if (i_ >= s_.size()) return;
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
      ++i_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i_;
    } else if (c == ',' || c == ':' || IsSpace(c)) {
      ++i_;
    } else {
      while (i_ < s_.size() && !IsDelimiter(s_[i_])) ++i_;
    }
  } while (depth > 0);
}

std::string_view Reader::Raw() {
  SkipSpace();
  const std::size_t start = i_;
  Skip();
  // Skip can leave i_ past the end when a string is cut short, hence the clamp.
  return s_.substr(start, std::min(i_, s_.size()) - start);
}

void Reader::Null() {
  SkipSpace();
  // Peek also answers kNull at the end of the text, where there are no four letters to step over.
  i_ = std::min(i_ + 4, s_.size());
}

bool Reader::Bool() {
  SkipSpace();
  const bool v = i_ < s_.size() && s_[i_] == 't';
  i_ = std::min(i_ + (v ? 4 : 5), s_.size());
  return v;
}

std::string_view Reader::Number() {
  SkipSpace();
  const std::size_t start = i_;
  while (i_ < s_.size() && !IsDelimiter(s_[i_])) ++i_;
  return s_.substr(start, i_ - start);
}

std::string_view Reader::String() {
  SkipSpace();
  ++i_;  // the opening quote
  const std::size_t start = i_;
  // Most strings are their own text: no escapes, valid UTF-8.
  for (;;) {
    // Without a closing quote, the rest of the text is the string.
    if (i_ >= s_.size()) return s_.substr(start);
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return s_.substr(start, i_ - 1 - start);
    }
    if (c == '\\') break;
    if (c < 0x80) {
      ++i_;
      continue;
    }
    const auto [rune, n] = detail::DecodeRune(s_, i_);
    if (rune < 0) break;
    i_ += n;
  }
  // Reached at the first escape or invalid byte. What was scanned so far is copied as it stands
  // and decoding goes on from i_: for ab\n, scratch_ starts as "ab" and the loop adds the newline.
  scratch_.assign(s_.substr(start, i_ - start));
  while (i_ < s_.size()) {
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      break;
    }
    if (c == '\\' && i_ + 1 < s_.size()) {
      const char e = s_[i_ + 1];
      if (e == 'u') {
        int rune = detail::ReadU4(s_, i_);
        i_ += 6;
        if (rune >= 0xD800 && rune < 0xE000) {
          // A surrogate pair reads as one rune; any other surrogate as U+FFFD.
          const int low = rune < 0xDC00 ? detail::ReadU4(s_, i_) : -1;
          if (low >= 0xDC00 && low < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
            i_ += 6;
          } else {
            rune = 0xFFFD;
          }
        }
        detail::AppendRune(scratch_, static_cast<std::uint32_t>(rune < 0 ? 0xFFFD : rune));
        continue;
      }
      switch (e) {
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
        default:  // \" \\ \/
          scratch_.push_back(e);
      }
      i_ += 2;
      continue;
    }
    if (c < 0x80) {
      scratch_.push_back(static_cast<char>(c));
      ++i_;
      continue;
    }
    const auto [rune, n] = detail::DecodeRune(s_, i_);
    if (rune < 0) {
      scratch_.append(kReplacement);
    } else {
      scratch_.append(s_.substr(i_, n));
    }
    i_ += n;
  }
  return scratch_;
}

void Reader::BeginArray() {
  SkipSpace();
  ++i_;
}

// Stops in front of the element without consuming it. The caller must read or skip that value
// before calling again, or the loop never advances.
bool Reader::NextElement() {
  SkipSpace();
  if (i_ >= s_.size()) return false;
  if (s_[i_] == ']') {
    ++i_;
    return false;
  }
  if (s_[i_] == ',') ++i_;
  return true;
}

void Reader::BeginObject() {
  SkipSpace();
  ++i_;
}

bool Reader::NextKey(std::string_view& key) {
  SkipSpace();
  if (i_ >= s_.size()) return false;
  if (s_[i_] == '}') {
    ++i_;
    return false;
  }
  if (s_[i_] == ',') ++i_;
  // key may point into scratch_, so reading the member's value can overwrite it. ReadMap copies
  // the key for this reason, and ReadRecord pushes the table's own key instead.
  key = String();
  SkipSpace();
  ++i_;  // the colon
  return true;
}

void Reader::VisitKeys(std::size_t objectPosition, void (*visit)(void*, std::string_view),
                       void* context) const {
  // A separate Reader has its own position and scratch_, so the caller's place and its current key
  // survive the scan. Skip passes over nested values whole, so their keys are not visited.
  Reader scan(s_);
  scan.i_ = objectPosition;
  scan.BeginObject();
  std::string_view key;
  while (scan.NextKey(key)) {
    visit(context, key);
    scan.Skip();
  }
}

// ---- ReadContext

void ReadContext::TypeError(std::string_view value, std::string_view goType) {
  // Later mismatches return before any text is built. The path is copied into the message at once,
  // so the pushed keys need not outlive their Pop.
  if (first_) return;
  std::string text = "json: cannot unmarshal ";
  text.append(value);
  if (!struct_.empty() || depth_ > 0) {
    text.append(" into Go struct field ").append(struct_).append(".");
    for (std::size_t i = 0; i < depth_; ++i) {
      if (i) text.push_back('.');
      // Levels 0 to 15 sit in the inline array; level 16 is deeper_[0].
      text.append(i < kInlinePath ? path_[i] : deeper_[i - kInlinePath]);
    }
  } else {
    text.append(" into Go value");
  }
  text.append(" of type ").append(goType);
  first_ = Error(std::move(text));
}

void ReadContext::Note(Error err) {
  if (!first_) first_ = std::move(err);
}

Status ReadContext::TakeStatus() {
  if (!first_) return Ok();
  Error e = std::move(*first_);
  // Clears the stored error as well, so a second call returns Ok unless a new one was noted.
  first_.reset();
  return Fail(std::move(e));
}

std::string_view KindText(Reader::Kind kind) {
  switch (kind) {
    case Reader::Kind::kString:
      return "string";
    case Reader::Kind::kBool:
      return "bool";
    case Reader::Kind::kArray:
      return "array";
    case Reader::Kind::kObject:
      return "object";
    case Reader::Kind::kNull:
      return "null";
    default:
      return "number";
  }
}

namespace detail {

Status CheckDocument(std::string_view text) {
  if (std::string err = CheckSyntax(text); !err.empty()) return Fail(std::move(err));
  return Ok();
}

void Mismatch(Reader& r, ReadContext& ctx, Reader::Kind kind, std::string_view goType) {
  ctx.TypeError(KindText(kind), goType);
  // Peek did not consume the value, so it has to be skipped here for the next member to be read
  // from the right place.
  r.Skip();
}

bool ParseFloat(std::string_view literal, double& v) { return ParseFloatAs(literal, v); }
bool ParseFloat(std::string_view literal, float& v) { return ParseFloatAs(literal, v); }

bool QuotedHolds(std::string_view s, Reader::Kind want) {
  // Reader expects checked text, and the content of a string has not been checked by the outer
  // pass. For a wanted number, 12 and null pass while true and 1x do not.
  if (!CheckSyntax(s).empty()) return false;
  Reader r(s);
  const Reader::Kind kind = r.Peek();
  return kind == want || kind == Reader::Kind::kNull;
}

Error QuotedError(std::string_view s, std::string_view goType) {
  std::string text = "json: invalid use of ,string struct tag, trying to unmarshal ";
  // AppendString writes s as a JSON string, so its own quotes appear escaped in the message.
  AppendString(text, s);
  text.append(" into ").append(goType);
  return Error(std::move(text));
}

Error UnquotedError(std::string_view goType) {
  return Error("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " +
               std::string(goType));
}

}  // namespace detail

}  // namespace taskweave::common::jsoncodec
