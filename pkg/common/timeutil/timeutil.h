// The current wall-clock time in whole milliseconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace taskweave::common::timeutil {

// Nanoseconds since 1970-01-01 00:00:00 UTC divided by 1000000, truncated.
std::int64_t NowUnixMillisecond();

}  // namespace taskweave::common::timeutil
