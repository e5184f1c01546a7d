/*
 * Implements the real clock behind the WallClock interface: SystemWallClock hands out one shared
 * object that reads std::chrono::system_clock on each call.
 */
#include "pkg/common/logger/wall_clock.h"

namespace taskweave::common::logger {
namespace {
class SystemClockImpl final : public WallClock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const WallClock& SystemWallClock() {
  // Built on the first call, with thread-safe initialisation; never deleting it keeps the
  // reference valid during static destruction.
  static const SystemClockImpl* clock = new SystemClockImpl();
  return *clock;
}

}  // namespace taskweave::common::logger
