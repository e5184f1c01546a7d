// RequestQueue: a first-in first-out queue with at most one drain running at a time. The drain
// hands the oldest element to the handler; the element stays at the head until the handler
// takes it. A handler that cannot take the element yet (no free slot) answers kWait: the drain
// then parks, holding no thread, until Resume() lets it go on.
//
// Push drains in the caller's thread when no drain is running (the handler only admits, it
// never runs the request itself); Resume goes on through the spawner given at construction.
// The emptiness test that ends a drain and the clearing of its mark happen under the queue's
// lock, so a value pushed at any moment is either seen by the running drain or starts one.
// No lock is held while the handler runs. All calls are safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

#include "pkg/common/queue/queue.h"
#include "pkg/common/result/result.h"

namespace taskweave::functionbus::proxy::instancemanager::dispatcher {

enum class Admission { kTaken, kWait };

template <class T>
class RequestQueue {
 public:
  using Handler = std::function<Admission(const T&)>;
  // Runs a task elsewhere; false when it cannot (the drain then goes on in the caller).
  using Spawner = std::function<bool(std::function<void()>)>;

  explicit RequestQueue(Spawner spawn) : spawn_(std::move(spawn)) {}

  // Sets the handler; call before the first Push.
  void RegisterHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // Appends the value; starts a drain in the caller when none is running.
  taskweave::Status Push(T value) {
    std::unique_lock lock(mu_);
    auto st = queue_.Push(std::move(value));
    if (!handling_) {
      handling_ = true;
      Drain(lock);
    }
    return st;
  }

  // A parked drain goes on (a slot has been freed); a running one tries its head again.
  void Resume() {
    std::unique_lock lock(mu_);
    if (parked_) {
      parked_ = false;
      lock.unlock();
      bool spawned = spawn_ && spawn_([this] {
                       std::unique_lock l(mu_);
                       Drain(l);
                     });
      if (!spawned) {
        lock.lock();
        Drain(lock);
      }
    } else if (handling_) {
      resume_ = true;
    }
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return queue_.Len();
  }
  // True while a drain runs or is parked.
  bool Handling() const {
    std::lock_guard lock(mu_);
    return handling_;
  }

 private:
  // Called with the lock held and handling_ set.
  void Drain(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      auto front = queue_.Front();
      if (!front) {
        handling_ = false;
        return;
      }
      T elem = std::move(*front);
      resume_ = false;
      lock.unlock();
      Admission a = handler_ ? handler_(elem) : Admission::kTaken;
      lock.lock();
      if (a == Admission::kWait) {
        if (resume_) continue;  // a slot was freed while the handler looked
        parked_ = true;
        return;
      }
      (void)queue_.Pop();
    }
  }

  mutable std::mutex mu_;
  bool handling_ = false;  // a drain runs or is parked
  bool parked_ = false;    // the drain waits for Resume
  bool resume_ = false;    // Resume came while the drain was in the handler
  Handler handler_;
  taskweave::common::queue::FifoQueue<T> queue_;
  Spawner spawn_;
};

}  // namespace taskweave::functionbus::proxy::instancemanager::dispatcher
