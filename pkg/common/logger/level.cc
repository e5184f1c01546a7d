#include "pkg/common/logger/level.h"

#include <array>
#include <cctype>

namespace taskweave::common::logger {
namespace {

constexpr std::array<std::string_view, kLevelCount> kUpper = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                                              "DPANIC", "PANIC", "FATAL"};
constexpr std::array<std::string_view, kLevelCount> kLower = {"debug",  "info",  "warn", "error",
                                                              "dpanic", "panic", "fatal"};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view LevelText(Level l) {
  int i = LevelIndex(l);
  return (i >= 0 && i < kLevelCount) ? kUpper[i] : std::string_view("INFO");
}

std::string_view LevelLowerText(Level l) {
  int i = LevelIndex(l);
  return (i >= 0 && i < kLevelCount) ? kLower[i] : std::string_view("info");
}

Level ParseLevel(std::string_view word) {
  for (int i = 0; i < kLevelCount; ++i) {
    if (EqualFold(word, kLower[i])) return static_cast<Level>(i - 1);
  }
  return Level::kInfo;
}

}  // namespace taskweave::common::logger
