#include "pkg/common/concurrency/clock.h"

namespace taskweave::common::concurrency {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace taskweave::common::concurrency
