// Helpers shared by the formatter's .cc files; not for use outside this package.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace taskweave::common::gofmt::internal {

inline constexpr std::string_view kLowerDigits = "0123456789abcdefx";
inline constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr std::string_view kNil = "<nil>";

// ---- UTF-8 and quoting (quote.cc) ----

struct Decoded {
  char32_t rune;
  std::size_t size;
};

// Decodes the rune at s[i]; an invalid or short sequence gives (U+FFFD, 1).
Decoded DecodeRune(std::string_view s, std::size_t i);
bool ValidRune(char32_t r);
// Appends r as UTF-8; an invalid rune as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::size_t RuneCount(std::string_view s);
// Printable as Go sees it: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// One rune inside a quoted literal, escaped as Go does.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly);
void AppendQuoteWith(std::string& out, std::string_view s, char quote, bool asciiOnly);
// True when s can be written as a raw (backquoted) literal.
bool CanBackquote(std::string_view s);

// ---- floats (float.cc) ----

// A float's text on the stack (grows to the heap only for long fixed-precision texts).
class FloatBuf {
 public:
  void push_back(char c) {
    Reserve(1);
    data()[n_++] = c;
  }
  void append(std::size_t count, char c) {
    Reserve(count);
    std::memset(data() + n_, c, count);
    n_ += count;
  }
  void append(const char* first, const char* last) {
    const auto count = static_cast<std::size_t>(last - first);
    Reserve(count);
    std::memcpy(data() + n_, first, count);
    n_ += count;
  }
  void operator+=(std::string_view s) { append(s.data(), s.data() + s.size()); }
  std::string_view view() const { return {heap_.empty() ? stack_ : heap_.data(), n_}; }

 private:
  char* data() { return heap_.empty() ? stack_ : heap_.data(); }
  void Reserve(std::size_t more) {
    if (n_ + more <= (heap_.empty() ? sizeof stack_ : heap_.size())) return;
    std::string grown(std::max<std::size_t>(2 * (n_ + more), 2 * sizeof stack_), '\0');
    std::memcpy(grown.data(), data(), n_);
    heap_ = std::move(grown);
  }
  char stack_[64];
  std::string heap_;
  std::size_t n_ = 0;
};

// Go's strconv float texts.
void FloatTo(FloatBuf& out, double v, char fmt, int prec, int bitSize);

// ---- integers ----

// Decimal text of v, zero-padded to width digits.
inline void AppendInt(std::string& out, std::int64_t v, int width) {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace taskweave::common::gofmt::internal
