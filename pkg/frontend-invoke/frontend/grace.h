// The count of HTTP handlers in progress and the graceful-exit flag: handlers bracket their
// work with Add(1)/Done(); GraceExit sets the flag (replies then carry "Connection: close") and
// waits until the count is back to zero. Joining and leaving are one atomic operation each;
// the mutex is taken only to wake a waiter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace taskweave::frontend_invoke::frontend {

class WaitGroup {
 public:
  void Add(int64_t n);
  void Done() { Add(-1); }
  void Wait();
  int64_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int32_t> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// The process's count of handlers in progress.
WaitGroup& HandlerWaitGroup();
// True once the frontend is exiting.
bool GraceExitFlag();
// Marks the frontend as exiting and waits for the handlers in progress.
void GraceExit();

}  // namespace taskweave::frontend_invoke::frontend
