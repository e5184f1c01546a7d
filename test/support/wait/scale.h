// Bounds of tests that wait for whole programs, stretched by TW_TIME_SCALE (a whole factor,
// default 1) for slow builds such as the sanitizers' trees (scripts/sanitize.sh sets it).
#pragma once

#include <chrono>
#include <cstdlib>

namespace taskweave::test::support {

inline int TimeScale() {
  static const int scale = [] {
    const char* v = std::getenv("TW_TIME_SCALE");
    const int n = v ? std::atoi(v) : 1;
    return n >= 1 ? n : 1;
  }();
  return scale;
}

template <class Rep, class Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return d * TimeScale();
}

}  // namespace taskweave::test::support
