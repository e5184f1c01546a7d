// Clock: the seam through which timed code reads the time, so tests can drive it.
// SystemClock() is the steady process clock; FakeClock only moves when a test moves it.
// Now() is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace taskweave::common::concurrency {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The process's steady clock (never destroyed, so it can be read during exit too).
Clock& SystemClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}
  TimePoint Now() const override { return now_.load(); }
  void Advance(Duration d) { now_.store(now_.load() + d); }
  void Set(TimePoint t) { now_.store(t); }

 private:
  std::atomic<TimePoint> now_;
};

}  // namespace taskweave::common::concurrency
