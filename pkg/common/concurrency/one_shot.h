// OneShot<T>: a result that is set once and read by any number of waiters (a reply slot
// between a requester and the task that answers it). The first Set wins; later Sets are
// ignored and return false. Waiters block until the value is there or their deadline
// passes; a waiter that gave up may leave, and the setter never blocks. A OneShot is a
// cheap handle: copies share one slot. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace taskweave::common::concurrency {

template <class T>
class OneShot {
 public:
  OneShot() : s_(std::make_shared<State>()) {}

  // Stores the value and wakes the waiters; false when a value was already set.
  bool Set(T value) const {
    {
      std::lock_guard lock(s_->mu);
      if (s_->value) return false;
      s_->value.emplace(std::move(value));
      // Under the lock: a waiter that sees the value may drop the last handle at once.
      s_->cv.notify_all();
    }
    return true;
  }

  bool Ready() const {
    std::lock_guard lock(s_->mu);
    return s_->value.has_value();
  }
  // A copy of the value when set, else std::nullopt. Never blocks.
  std::optional<T> TryGet() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // Blocks until set; returns a copy.
  T Wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->value.has_value(); });
    return *s_->value;
  }
  // Blocks until set or the deadline; std::nullopt on timeout.
  std::optional<T> WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_until(lock, deadline, [&] { return s_->value.has_value(); })) {
      return std::nullopt;
    }
    return s_->value;
  }
  template <class Rep, class Period>
  std::optional<T> WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> s_;
};

}  // namespace taskweave::common::concurrency
