// Log levels, lowest first, and their words.
#pragma once

#include <cstdint>
#include <string_view>

namespace taskweave::common::logger {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

inline constexpr int kLevelCount = 7;

// Index 0..6 for per-level tables.
constexpr int LevelIndex(Level l) { return static_cast<int>(l) + 1; }

// The capital word shown in a line: "DEBUG", "INFO", ...
std::string_view LevelText(Level l);
// The lower-case word ("debug", "info", ...).
std::string_view LevelLowerText(Level l);

// Matches the word without regard to case; empty or unknown words mean info.
Level ParseLevel(std::string_view word);

}  // namespace taskweave::common::logger
