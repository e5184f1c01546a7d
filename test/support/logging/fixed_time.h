// Log tests see local time as UTC (set for the whole binary before the first test) and log at
// one fixed instant, so that the times in written lines are known.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace taskweave::test::support::logging {

class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
inline const auto* const kUtcEnvironment = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// 2026-03-07 09:05:03.042 UTC
inline std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::system_clock::from_time_t(1772874303) + std::chrono::milliseconds(42);
}

}  // namespace taskweave::test::support::logging
