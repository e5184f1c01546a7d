#include "pkg/frontend-invoke/frontend/grace.h"

#include "pkg/common/logger/log.h"

namespace taskweave::frontend_invoke::frontend {

namespace {
std::atomic<bool>& Flag() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

// Sequentially consistent: the count change and the waiter check on one side, the waiter
// registration and the count check on the other, may not pass each other.
void WaitGroup::Add(int64_t n) {
  int64_t v = count_.fetch_add(n) + n;
  if (v > 0) return;
  if (v < 0) {
    // More leaves than joins: back to zero, as the count cannot go below it.
    while (v < 0 && !count_.compare_exchange_weak(v, 0, std::memory_order_acq_rel)) {
    }
  }
  if (waiters_.load() == 0) return;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  waiters_.fetch_add(1);
  cv_.wait(lock, [&] { return count_.load() <= 0; });
  waiters_.fetch_sub(1, std::memory_order_acq_rel);
}

WaitGroup& HandlerWaitGroup() {
  static WaitGroup* wg = new WaitGroup();
  return *wg;
}

bool GraceExitFlag() { return Flag().load(std::memory_order_acquire); }

void GraceExit() {
  common::logger::GetLogger().Infof("begin to call GraceExit");
  Flag().store(true, std::memory_order_release);
  HandlerWaitGroup().Wait();
  common::logger::GetLogger().Infof("end to call GraceExit");
}

}  // namespace taskweave::frontend_invoke::frontend
