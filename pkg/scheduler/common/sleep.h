// The pause seam of the scheduler packages: every fixed pause between tries goes through a
// SleepFunc, so that tests can record pauses instead of taking them.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace taskweave::scheduler::common {

using SleepFunc = std::function<void(std::chrono::nanoseconds)>;

// Sleeps the calling thread.
inline SleepFunc RealSleep() {
  return [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

}  // namespace taskweave::scheduler::common
