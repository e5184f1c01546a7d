/*
 * Reads the system clock, so successive values can go backwards when that clock is set back.
 */
#include "pkg/common/timeutil/timeutil.h"

#include <chrono>

namespace taskweave::common::timeutil {

std::int64_t NowUnixMillisecond() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ns.count() / 1000000;
}

}  // namespace taskweave::common::timeutil
