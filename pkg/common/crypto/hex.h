// Hexadecimal text of byte sequences, with the decoder's error texts the rest of the system
// reports ("encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string").
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::crypto {

// Lower-case hexadecimal text of the bytes (upper-case when asked).
std::string EncodeHex(std::string_view bytes, bool upper = false);

// Decodes hexadecimal text of either case; the first bad byte or an odd length is an error.
Result<std::string> DecodeHex(std::string_view text);

}  // namespace taskweave::common::crypto
