/*
 * Validates that a text holds exactly one JSON value and words the error when it does not; no
 * value is built or returned. CheckSyntax runs a one-shot Scanner whose single cursor moves
 * forward over the text. Check picks a sub-scanner by the first character of each value, and keeps
 * the enclosing containers on an explicit stack to know what may follow. Sub-scanners return false
 * after storing an error text, which Check then hands back.
 */
#include "pkg/common/jsoncodec/scanner.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace taskweave::common::jsoncodec::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The open containers of the scan: inline for the first levels, on the heap beyond.
class OpenStack {
 public:
  void push_back(char c) {
    if (size_ < kInline) {
      inline_[size_] = c;
    } else {
      more_.push_back(c);
    }
    ++size_;
  }
  // The size drops first, so it then equals the index of the removed element. With 65 open
  // containers it becomes 64, which is the heap's first entry; at 64 it becomes 63 and only the
  // inline array is involved.
  void pop_back() {
    --size_;
    if (size_ >= kInline) more_.pop_back();
  }
  // Needs a non-empty stack; Check tests empty() before it calls this.
  char back() const { return size_ <= kInline ? inline_[size_ - 1] : more_.back(); }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInline = 64;
  char inline_[kInline];
  std::vector<char> more_;
  std::size_t size_ = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Empty when the text is valid JSON; else Go's error text. Iterative, so that deep nesting
  // costs heap, not stack.
  std::string Check() {
    OpenStack open;  // '{' or '[' of each enclosing container
    SkipSpace();
    // Each round scans one value, or opens one non-empty container and goes round again for its
    // first value.
    for (;;) {
      // A value starts at i_.
      if (i_ >= s_.size()) return Invalid("");
      const char c = s_[i_];
      // An empty container counts as a finished value and is never pushed, so it skips the scalar
      // branch below and goes straight to the closing loop.
      bool closed = false;  // the value just ended
      if (c == '{' || c == '[') {
        // Tested before the cursor moves, so the message quotes the bracket itself. An empty
        // container one level too deep is refused as well.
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
        // After a comma the outer loop demands a value, so "[1,]" fails at the bracket with
        // "looking for beginning of value".
        if (Peek(',')) {
          ++i_;
          SkipSpace();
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
          // The byte is taken as a code point of its own and written as two UTF-8 bytes: 0xE9
          // becomes 0xC3 0xA9. A multi-byte character in the input is therefore reported by the
          // one byte at the cursor.
          q += static_cast<char>(0xC0 | (c >> 6));
          q += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return q + "'";
  }

  // Always returns false, so a sub-scanner can fail and return in one statement. The first text
  // stored wins.
  bool Fail(std::string text) {
    if (err_.empty()) err_ = std::move(text);
    return false;
  }
  std::string Invalid(std::string_view context) {
    // At the end of input the context is dropped, which is why callers that already know they are
    // there pass an empty one.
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
    // Callers have skipped white space, so the cursor must already be on the opening quote.
    if (!Peek('"')) return FailAt("looking for beginning of object key string");
    if (!String()) return false;
    SkipSpace();
    if (!Peek(':')) return FailAt("after object key");
    ++i_;
    SkipSpace();
    return true;
  }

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
          // The loop has already stepped past the fourth hex digit; falling through to the
          // increment below would skip a character unchecked.
          continue;
        }
        // strchr also matches the terminating NUL of its list, so a NUL byte after the backslash
        // has to be refused separately.
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return FailAt("in string escape code");
        }
      }
      ++i_;
    }
  }

  // Check has matched the first letter, so comparison starts at the second. "nulx" stops at the x
  // and yields "invalid character 'x' in literal null (expecting 'l')".
  bool Literal(std::string_view word) {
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
    // A leading zero ends the integer part. In "01" the number is just 0, and Check then rejects
    // the 1 as text after the top-level value.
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

  // A view, not a copy: the text must outlive the scanner.
  std::string_view s_;
  std::size_t i_ = 0;
  std::string err_;
};

}  // namespace

std::string CheckSyntax(std::string_view text) { return Scanner(text).Check(); }

}  // namespace taskweave::common::jsoncodec::detail
