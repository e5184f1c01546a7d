#include "pkg/common/concurrency/clock.h"

namespace taskweave::common::concurrency {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

// Never destroyed: threads still running during exit (the process's own or a program's that
// ends without stopping its services) may read it after static destruction has begun.
Clock& SystemClock() {
  static SteadyClock* const clock = new SteadyClock;
  return *clock;
}

}  // namespace taskweave::common::concurrency
