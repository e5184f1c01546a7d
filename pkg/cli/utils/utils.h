// Text and file utilities of the management client library.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::cli::utils {

// A URL query component with blanks as "%20", "*" as "%2A" and "~" kept:
// "0-system-a b*" -> "0-system-a%20b%2A".
std::string URLEncode(std::string_view text);

// The same as the signed admin client's.
bool Exists(const std::string& path);
std::int64_t GetFileSize(const std::string& path);

// The password reader's limits and errors.
inline constexpr int kMaxPasswordLength = 512;
const Error& ErrInterrupted();
const Error& ErrMaxLengthExceeded();
// The default one-byte reader of the password reader: the next byte, the stream's error, or
// "EOF" when no byte came.
Result<char> ReadOneByte(std::istream& in);

}  // namespace taskweave::cli::utils
