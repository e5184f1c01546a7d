// HandOver<T>: a one-slot mailbox that never blocks the sender. Offer() puts a value in the
// empty slot and returns true, or drops the value and returns false when the slot is full
// (a notification that is already pending need not be sent twice). The receiver takes the
// value, blocking if it wants to. Close() wakes receivers; a pending value can still be taken.
// A HandOver is a cheap handle: copies share one slot. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace taskweave::common::concurrency {

template <class T>
class HandOver {
 public:
  HandOver() : s_(std::make_shared<State>()) {}

  // Fills the empty slot; false (value dropped) when full or closed. Never blocks.
  bool Offer(T value) const {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed || s_->value) return false;
      s_->value.emplace(std::move(value));
      // Under the lock: a taker that sees the value may drop the last handle at once.
      s_->cv.notify_one();
    }
    return true;
  }
  // Empties the slot; std::nullopt when empty. Never blocks.
  std::optional<T> TryTake() const {
    std::lock_guard lock(s_->mu);
    return TakeLocked();
  }
  // Blocks until a value or the close; std::nullopt once closed and empty.
  std::optional<T> Take() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed || s_->value.has_value(); });
    return TakeLocked();
  }
  // As Take, up to the deadline.
  std::optional<T> TakeUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, deadline, [&] { return s_->closed || s_->value.has_value(); });
    return TakeLocked();
  }
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout) const {
    return TakeUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  void Close() const {
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      s_->cv.notify_all();
    }
  }
  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };
  std::optional<T> TakeLocked() const { return std::exchange(s_->value, std::nullopt); }
  std::shared_ptr<State> s_;
};

}  // namespace taskweave::common::concurrency
