// Small text helpers shared by the client: trimming and case folding as the protocol texts
// need them, and UTF-8 decoding that treats an invalid byte as U+FFFD of width 1.
// Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace taskweave::strix {

// Trims leading and trailing Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string ToLower(std::string_view s);
void ToLowerInPlace(std::string& s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

struct Rune {
  char32_t value;
  std::size_t width;  // bytes taken from the input, at least 1
};
// Decodes the character at the start of s (s non-empty); an invalid or truncated sequence
// yields U+FFFD with width 1.
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

}  // namespace taskweave::strix
