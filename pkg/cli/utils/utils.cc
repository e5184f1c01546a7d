/*
 * Percent-encodes text for URLs, passes file checks on to the admin HTTP client's helpers, and
 * supplies the fixed errors and the one-byte reader of the password reader.
 */
#include "pkg/cli/utils/utils.h"

#include "pkg/common/adminhttputil/client.h"

namespace taskweave::cli::utils {

std::string URLEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that a byte from 0x80 up gives a table index of 8 to 15 and not a negative one:
  // 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out += "%20";  // a query escape writes "+", which is then replaced
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool Exists(const std::string& path) { return common::adminhttputil::Exists(path); }
std::int64_t GetFileSize(const std::string& path) {
  return common::adminhttputil::GetFileSize(path);
}

const Error& ErrInterrupted() {
  static const Error e("interrupted");
  return e;
}

const Error& ErrMaxLengthExceeded() {
  static const Error e("maximum byte limit (" + std::to_string(kMaxPasswordLength) + ") exceeded");
  return e;
}

Result<char> ReadOneByte(std::istream& in) {
  char c = 0;
  if (in.get(c)) return c;
  // A failed get means either end of input or a broken stream; bad() tells them apart.
  if (in.bad()) return Fail("read error");
  return Fail("EOF");
}

}  // namespace taskweave::cli::utils
