#include "pkg/frontend-invoke/frontend/uuid.h"

#include <cstdint>

#include "pkg/common/utils/utils.h"

namespace taskweave::frontend_invoke::frontend {

void AppendUUID(std::string& out) {
  uint8_t b[16];
  common::utils::CryptoRandomBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  int p = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[p++] = '-';
    text[p++] = kHex[b[i] >> 4];
    text[p++] = kHex[b[i] & 0x0f];
  }
  out.append(text, sizeof text);
}

std::string NewUUID() {
  std::string s;
  s.reserve(36);
  AppendUUID(s);
  return s;
}

}  // namespace taskweave::frontend_invoke::frontend
