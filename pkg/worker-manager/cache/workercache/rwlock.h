// A read-write lock that prefers writers: once a writer waits, new readers wait behind it, so a
// placement's snapshot is never starved by a stream of readers. Meets the SharedMutex
// requirements (std::unique_lock, std::shared_lock). Not recursive.
#pragma once

#include <condition_variable>
#include <mutex>

namespace taskweave::worker_manager::cache::workercache {

class WriterPreferringLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++waitingWriters_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }
  // True while a writer holds the lock (for tests).
  bool WriterHeld() const {
    std::lock_guard l(mu_);
    return writer_;
  }
  int WaitingWriters() const {
    std::lock_guard l(mu_);
    return waitingWriters_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace taskweave::worker_manager::cache::workercache
