// The count of HTTP handlers in progress and the graceful-exit flag: handlers bracket their
// work with HandlerStarted/HandlerDone; GraceExit sets the flag (new requests are then
// refused by the handlers) and waits until the count is back to zero.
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
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// The process's count of handlers in progress.
WaitGroup& HandlerWaitGroup();
// True once the frontend is exiting.
bool GraceExitFlag();
// Marks the frontend as exiting and waits for the handlers in progress.
void GraceExit();

}  // namespace taskweave::frontend_invoke::frontend
