// The wall-clock seam of the loggers and the file writer: lines carry wall-clock times and
// backup names are local times, so tests hand in a clock they move themselves.
#pragma once

#include <atomic>
#include <chrono>

namespace taskweave::common::logger {

class WallClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  virtual TimePoint Now() const = 0;
};

// Reads std::chrono::system_clock (a static object, never destroyed).
const WallClock& SystemWallClock();

class FakeWallClock : public WallClock {
 public:
  explicit FakeWallClock(TimePoint start) : now_(start) {}
  TimePoint Now() const override { return now_.load(); }
  void Advance(std::chrono::nanoseconds d) {
    now_.store(now_.load() + std::chrono::duration_cast<TimePoint::duration>(d));
  }
  void Set(TimePoint t) { now_.store(t); }

 private:
  std::atomic<TimePoint> now_;
};

}  // namespace taskweave::common::logger
