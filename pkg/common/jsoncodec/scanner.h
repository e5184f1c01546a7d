// Go's syntax check of a JSON text, run before any value is decoded so that a syntax error
// anywhere is reported first, in Go's words ("unexpected end of JSON input", "invalid
// character 'x' looking for beginning of value", ...). Internal to the codec.
#pragma once

#include <string>
#include <string_view>

namespace taskweave::common::jsoncodec::detail {

// Documents nest at most this deep.
inline constexpr int kMaxDepth = 10000;

// Empty when text is one valid JSON value (surrounded by optional white space); else Go's
// error text. Iterative and allocation-free for ordinary nesting depths.
std::string CheckSyntax(std::string_view text);

}  // namespace taskweave::common::jsoncodec::detail
