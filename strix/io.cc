/*
 * Copies bytes out of an in-memory buffer and collects a whole stream into one string.
 */
#include "strix/io.h"

#include <cstring>

namespace taskweave::strix {

Result<std::size_t> BytesReader::Read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  std::size_t size = 0;
  out.resize(4096);
  for (;;) {
    // At least 1024 bytes stay free, so the span is non-empty and 0 can only mean the end. With
    // 3073 bytes read, 1023 are left and 4096 doubles to 8192.
    if (out.size() - size < 1024) out.resize(out.size() * 2);
    auto n = reader.Read(std::span<char>(out.data() + size, out.size() - size));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) break;
    size += *n;
  }
  out.resize(size);
  return out;
}

}  // namespace taskweave::strix
