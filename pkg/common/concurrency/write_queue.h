// WriteQueue<T>: the writes of one stream that allows one write at a time, from any number of
// threads, without a writer thread. A caller that finds no write under way becomes the writer:
// it writes its own item and then every item queued meanwhile, in arrival order, and returns
// when the queue is empty; other callers only queue and return. So a message crosses no thread
// on its way out, and the order of Push calls is the order of the writes.
//
// Close() refuses later items and drops the queued ones (returned to the caller, so it can fail
// their waiters); a write under way finishes. The sink runs outside the queue's lock, one call
// at a time. All calls are safe from any thread; the sink must not call Push on the same queue
// (it would queue behind itself, which is allowed, but must not wait for that item).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace taskweave::common::concurrency {

template <class T>
class WriteQueue {
 public:
  using Sink = std::function<void(T&)>;
  explicit WriteQueue(Sink sink) : sink_(std::move(sink)) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues the item and, when no write is under way, writes until the queue is empty. False,
  // with the item left untouched, after Close.
  bool Push(T&& item) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (writing_) {
      queue_.push_back(std::move(item));
      return true;
    }
    writing_ = true;
    T current = std::move(item);
    for (;;) {
      lock.unlock();
      sink_(current);
      lock.lock();
      if (queue_.empty() || closed_) break;
      current = std::move(queue_.front());
      queue_.pop_front();
    }
    writing_ = false;
    if (idleWaiters_ != 0) idle_.notify_all();
    return true;
  }

  // Refuses later items; returns the items still queued (never written).
  std::deque<T> Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(queue_, {});
  }

  // Waits until no write is under way (after Close: until the last write has finished).
  void WaitIdle() {
    std::unique_lock lock(mu_);
    ++idleWaiters_;
    idle_.wait(lock, [&] { return !writing_; });
    --idleWaiters_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  const Sink sink_;
  mutable std::mutex mu_;
  std::deque<T> queue_;
  std::condition_variable idle_;
  int idleWaiters_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace taskweave::common::concurrency
