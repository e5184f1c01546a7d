// BlockingQueue<T>: a bounded first-in first-out queue shared by producers and consumers.
// Push blocks while the queue is full; Pop blocks while it is empty. Close() refuses further
// pushes and wakes everyone; consumers still drain what was queued before the close, then get
// std::nullopt. A BlockingQueue is a cheap handle: copies share one queue.
// All calls are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace taskweave::common::concurrency {

// How a push ended.
enum class PushResult { kOk, kClosed, kFull, kTimeout, kStopped };

template <class T>
class BlockingQueue {
 public:
  // capacity 0 is treated as 1.
  explicit BlockingQueue(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  // Blocks while full. Returns false (and drops value) once the queue is closed.
  bool Push(T value) const {
    std::unique_lock lock(s_->mu);
    s_->notFull.wait(lock, [&] { return s_->closed || s_->items.size() < s_->capacity; });
    return PushLocked(lock, std::move(value)) == PushResult::kOk;
  }
  // Never blocks: kOk, kFull or kClosed.
  PushResult TryPush(T value) const {
    std::unique_lock lock(s_->mu);
    if (!s_->closed && s_->items.size() >= s_->capacity) return PushResult::kFull;
    return PushLocked(lock, std::move(value));
  }
  // Blocks while full, up to the deadline: kOk, kClosed or kTimeout.
  PushResult PushUntil(T value, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(s_->mu);
    if (!s_->notFull.wait_until(lock, deadline,
                                [&] { return s_->closed || s_->items.size() < s_->capacity; })) {
      return PushResult::kTimeout;
    }
    return PushLocked(lock, std::move(value));
  }

  // Blocks while full until there is room, the queue closes, stop is requested or the deadline
  // passes: kOk, kClosed, kStopped or kTimeout. The value is moved into the queue only on kOk
  // and is left untouched otherwise, so a caller can try again without copying it.
  PushResult PushOrStop(T& value, std::stop_token stop,
                        std::chrono::steady_clock::time_point deadline =
                            std::chrono::steady_clock::time_point::max()) const {
    {
      std::unique_lock lock(s_->mu);
      if (s_->closed || s_->items.size() < s_->capacity) return PushLocked(lock, std::move(value));
      if (stop.stop_requested()) return PushResult::kStopped;
    }
    // Full: wait. The wake-up takes the lock, so it cannot fall between a check and the wait;
    // it is registered without the lock held because it runs at once when stop was requested.
    std::stop_callback wake(stop, [s = s_.get()] {
      std::lock_guard lock(s->mu);
      s->notFull.notify_all();
    });
    std::unique_lock lock(s_->mu);
    auto ready = [&] {
      return s_->closed || s_->items.size() < s_->capacity || stop.stop_requested();
    };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      s_->notFull.wait(lock, ready);
    } else if (!s_->notFull.wait_until(lock, deadline, ready)) {
      return PushResult::kTimeout;
    }
    if (!s_->closed && s_->items.size() >= s_->capacity) return PushResult::kStopped;
    return PushLocked(lock, std::move(value));
  }

  // Blocks while empty and open. std::nullopt once closed and drained.
  std::optional<T> Pop() const {
    std::unique_lock lock(s_->mu);
    s_->notEmpty.wait(lock, [&] { return s_->closed || !s_->items.empty(); });
    return PopLocked(lock);
  }
  // Never blocks; std::nullopt when empty.
  std::optional<T> TryPop() const {
    std::unique_lock lock(s_->mu);
    return PopLocked(lock);
  }
  // Blocks while empty and open, up to the deadline; std::nullopt on timeout or closed+drained.
  std::optional<T> PopUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(s_->mu);
    s_->notEmpty.wait_until(lock, deadline, [&] { return s_->closed || !s_->items.empty(); });
    return PopLocked(lock);
  }
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) const {
    return PopUntil(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Refuses further pushes and wakes all waiters. Idempotent.
  void Close() const {
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      // Under the lock: a waiter that sees the close may drop the last handle at once.
      s_->notEmpty.notify_all();
      s_->notFull.notify_all();
    }
  }
  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  std::size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  std::size_t Capacity() const { return s_->capacity; }

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mu;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<T> items;
    const std::size_t capacity;
    bool closed = false;
  };

  PushResult PushLocked(std::unique_lock<std::mutex>& lock, T&& value) const {
    if (s_->closed) return PushResult::kClosed;
    s_->items.push_back(std::move(value));
    // Under the lock: a consumer that takes the item may drop the last handle at once.
    s_->notEmpty.notify_one();
    lock.unlock();
    return PushResult::kOk;
  }
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) const {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->notFull.notify_one();
    lock.unlock();
    return out;
  }

  std::shared_ptr<State> s_;
};

}  // namespace taskweave::common::concurrency
