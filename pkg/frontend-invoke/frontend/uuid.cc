#include "pkg/frontend-invoke/frontend/uuid.h"

#include <cstdint>
#include <random>

namespace taskweave::frontend_invoke::frontend {

namespace {

struct Generator {
  Generator() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    engine.seed(seq);
  }
  std::mt19937_64 engine;
};

}  // namespace

void AppendUUID(std::string& out) {
  thread_local Generator gen;
  uint8_t b[16];
  const uint64_t hi = gen.engine();
  const uint64_t lo = gen.engine();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
  }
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
