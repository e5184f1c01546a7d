// Integer and boolean parsing with the rules and error texts of the platform's command lines
// (base-0 prefixes, "_" digit separators, a leading sign, exact overflow detection).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taskweave::common::flags {

enum class NumError { kNone, kSyntax, kRange };

struct ParsedInt {
  std::int64_t value = 0;
  NumError err = NumError::kNone;
};

// Parses a signed integer. base is 0 (prefix "0x", "0o", "0b" or a leading "0" chooses the
// base, "_" may separate digits) or 2..36; bitSize is 1..64. On overflow the value is clamped.
ParsedInt ParseInt(std::string_view s, int base, int bitSize);

// "1", "t", "T", "true", "TRUE", "True" and their false forms; anything else is nothing.
std::optional<bool> ParseBool(std::string_view s);

// The conversion error text: strconv.ParseInt: parsing "abc": invalid syntax
std::string NumErrorText(std::string_view func, std::string_view num, NumError err);

}  // namespace taskweave::common::flags
