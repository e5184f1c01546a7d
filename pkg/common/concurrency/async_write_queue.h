// AsyncWriteQueue<T>: the writes of one stream whose writes complete later (an asynchronous
// API with one write in flight), from any number of threads, without a writer thread. Push
// starts the write at once when none is under way, else queues the item; the completion of the
// write under way (Done, from whichever thread the transport reports on) reports it and starts
// the next queued item. The order of Push calls is the order of the writes.
//
// The item in flight stays in the queue, unmoved, from its start until its Done, so the
// transport may read it in place. Close() refuses later items and hands back the queued ones
// (so that the caller can fail their waiters); the write under way still ends with its Done.
// `start` and the report run outside the queue's lock; `start` may call Done itself (a write
// that fails at once). All calls are safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace taskweave::common::concurrency {

template <class T>
class AsyncWriteQueue {
 public:
  // Begins writing the item; the write ends with a call of Done.
  using Start = std::function<void(T&)>;
  explicit AsyncWriteQueue(Start start) : start_(std::move(start)) {}
  AsyncWriteQueue(const AsyncWriteQueue&) = delete;
  AsyncWriteQueue& operator=(const AsyncWriteQueue&) = delete;

  // Starts the item's write, or queues it behind the write under way. False, with the item left
  // untouched, after Close.
  bool Push(T&& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (writing_) {
        queue_.push_back(std::move(item));
        return true;
      }
      writing_ = true;
      current_.emplace(std::move(item));
    }
    start_(*current_);
    return true;
  }

  // The write under way has ended: `report(item)` runs for it; when it returns true the same
  // item is written again (a retry), else the next queued item starts (none after Close).
  template <class Report>
  void Done(Report&& report) {
    if (report(*current_)) {
      start_(*current_);
      return;
    }
    {
      std::unique_lock lock(mu_);
      current_.reset();
      if (closed_ || queue_.empty()) {
        writing_ = false;
        if (idleWaiters_ != 0) idle_.notify_all();
        return;
      }
      current_.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    start_(*current_);
  }

  // Refuses later items; returns the queued ones (never started).
  std::deque<T> Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(queue_, {});
  }

  // Waits until no write is under way (after Close: until the last write has ended).
  void WaitIdle() {
    std::unique_lock lock(mu_);
    ++idleWaiters_;
    idle_.wait(lock, [&] { return !writing_; });
    --idleWaiters_;
  }

  bool Writing() const {
    std::lock_guard lock(mu_);
    return writing_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  const Start start_;
  mutable std::mutex mu_;
  std::deque<T> queue_;
  std::optional<T> current_;  // the write in flight; touched only by its owner
  std::condition_variable idle_;
  int idleWaiters_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace taskweave::common::concurrency
