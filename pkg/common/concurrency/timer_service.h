// TimerService: deadlines served by one thread. It runs delays (After), expiries (At), tickers
// (Every) and idle timers (a Timer that is Reset on every activity). Callbacks run on the service
// thread one after another, earliest deadline first, so they must be short: hand long work to an
// executor or a queue.
//
// The deadlines are kept in several heaps, each under its own lock; a timer stays in the heap of
// the thread that armed it. Arming, re-arming and stopping lock only that heap (and wake the
// service thread only for a deadline earlier than the one it sleeps towards), so threads that arm
// and cancel a deadline per call do not meet on one lock.
//
// Stopping: Timer::Stop()/Reset() and the firing decision are made under the heap's lock; a
// firing goes ahead only if the timer is still queued when the service takes it. A timer stopped
// before its callback was started never fires, even if its deadline has already been reached;
// Stop() returns true exactly in that case. StopSync() additionally waits for a callback that is
// running right now (unless called from that callback), so the caller may then free what it uses.
//
// Tests: build the service on a FakeClock, do not Start() it, move the clock and call RunDue()
// to fire whatever is due in the calling thread.
//
// A Timer handle keeps the service core alive; it is safe to use after the service stopped
// (it then does nothing). All calls are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/common/concurrency/clock.h"

namespace taskweave::common::concurrency {

class TimerService;

class Timer {
 public:
  Timer() = default;  // an empty handle; all calls are no-ops

  // Cancels the pending firing. True when a firing was prevented, false when the timer had
  // already fired (or its callback started) or was stopped before.
  bool Stop() const;
  // As Stop(), then waits while the callback is running on the service thread.
  bool StopSync() const;
  // Re-arms the timer to fire `delay` from now (tickers: next tick after `delay`, then each
  // period). True when it was still pending. Cheap enough to call on every request.
  bool Reset(Clock::Duration delay) const;
  // True while a firing is pending.
  bool Pending() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class TimerService;
  struct Core;
  struct Entry;
  Timer(std::shared_ptr<Core> core, std::shared_ptr<Entry> entry)
      : core_(std::move(core)), entry_(std::move(entry)) {}
  std::shared_ptr<Core> core_;
  std::shared_ptr<Entry> entry_;
};

class TimerService {
 public:
  explicit TimerService(Clock& clock = SystemClock());
  ~TimerService();  // Stop()
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Starts the service thread (idempotent).
  void Start();
  // Stops the thread after the callback in progress; pending timers are dropped.
  void Stop();

  // Calls fn once after delay.
  Timer After(Clock::Duration delay, std::function<void()> fn);
  // Calls fn once at the deadline (at once if it has passed).
  Timer At(Clock::TimePoint deadline, std::function<void()> fn);
  // Calls fn every period, first after one period. Ticks missed by a slow callback are
  // skipped, not queued up.
  Timer Every(Clock::Duration period, std::function<void()> fn);

  // Fires every timer due at the clock's current time in the calling thread; returns the
  // number of callbacks run. For tests on a FakeClock.
  std::size_t RunDue();
  // Number of pending timers (for tests and metrics).
  std::size_t PendingCount() const;

  // The process-wide service on the steady clock, started on first use.
  static TimerService& Default();

 private:
  std::shared_ptr<Timer::Core> core_;
  std::thread thread_;
};

}  // namespace taskweave::common::concurrency
