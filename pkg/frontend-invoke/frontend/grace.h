// The count of HTTP handlers in progress and the graceful-exit flag: handlers bracket their
// work with JoinHandler()/LeaveHandler(); GraceExit sets the flag (replies then carry
// "Connection: close") and waits until the handlers that were in progress then have ended. A
// handler that starts after the flag is served but not waited for, so that a steady stream of
// new calls cannot hold the exit up. Joining and leaving are one atomic operation each; the
// mutex is taken only to wake a waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace taskweave::frontend_invoke::frontend {

class WaitGroup {
 public:
  void Add(int64_t n);
  void Done() { Add(-1); }
  void Wait();
  // Waits at most `limit`; false when the count was not back to zero by then.
  bool WaitFor(std::chrono::milliseconds limit);
  int64_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int32_t> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// One frontend's count of handlers in progress and its graceful-exit flag.
struct Grace {
  WaitGroup handlers;
  std::atomic<bool> exiting{false};
};
// The running frontend's state, which its start installs and its stop clears; the functions
// below act on it, or, with none installed (tests of the road), on one of the process.
void UseGrace(Grace* grace);
void ClearGrace(const Grace* grace);

// The count of handlers in progress.
WaitGroup& HandlerWaitGroup();
// True once the frontend is exiting.
bool GraceExitFlag();
// Marks the frontend as exiting and waits for the handlers in progress.
void GraceExit();
// The same, waiting at most `bound`; false when handlers were still in progress then.
bool GraceExit(std::chrono::milliseconds bound);
// The two halves of GraceExit(bound), for an exit that drains its servers in between: the
// mark, then the wait for the handlers (at most `bound`).
void BeginGraceExit();
bool EndGraceExit(std::chrono::milliseconds bound);
// Joins the count unless the exit has begun; the result goes to LeaveHandler.
bool JoinHandler();
void LeaveHandler(bool joined);

}  // namespace taskweave::frontend_invoke::frontend
