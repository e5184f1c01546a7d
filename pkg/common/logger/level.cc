/*
 * Converts between levels and their words through two tables indexed by LevelIndex, falling back
 * to info for values or words outside them.
 */
#include "pkg/common/logger/level.h"

#include <array>
#include <cctype>

#include "pkg/common/utils/ascii.h"

namespace taskweave::common::logger {
namespace {

// Both tables must follow the order of the enum, as position alone ties a word to its level.
constexpr std::array<std::string_view, kLevelCount> kUpper = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                                              "DPANIC", "PANIC", "FATAL"};
constexpr std::array<std::string_view, kLevelCount> kLower = {"debug",  "info",  "warn", "error",
                                                              "dpanic", "panic", "fatal"};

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
    // Undoes LevelIndex, which adds 1: "warn" is found at index 2 and gives 1, kWarn.
    if (utils::EqualFoldAscii(word, kLower[i])) return static_cast<Level>(i - 1);
  }
  return Level::kInfo;
}

}  // namespace taskweave::common::logger
