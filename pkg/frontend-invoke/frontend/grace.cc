#include "pkg/frontend-invoke/frontend/grace.h"

#include "pkg/common/logger/log.h"

namespace taskweave::frontend_invoke::frontend {

namespace {

std::atomic<Grace*> running{nullptr};

Grace& Current() {
  if (Grace* g = running.load(std::memory_order_acquire)) return *g;
  static Grace* const process = new Grace();
  return *process;
}

std::atomic<bool>& Flag() { return Current().exiting; }

}  // namespace

void UseGrace(Grace* grace) { running.store(grace, std::memory_order_release); }

void ClearGrace(const Grace* grace) {
  Grace* expected = const_cast<Grace*>(grace);
  running.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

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

bool WaitGroup::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  waiters_.fetch_add(1);
  const bool done = cv_.wait_for(lock, limit, [&] { return count_.load() <= 0; });
  waiters_.fetch_sub(1, std::memory_order_acq_rel);
  return done;
}

WaitGroup& HandlerWaitGroup() { return Current().handlers; }

bool GraceExitFlag() { return Flag().load(std::memory_order_acquire); }

// Sequentially consistent, as the count: a handler joins and then reads the flag, the exit
// sets the flag and then reads the count, so one of them sees the other.
bool JoinHandler() {
  Grace& g = Current();
  g.handlers.Add(1);
  if (!g.exiting.load()) return true;
  g.handlers.Done();
  return false;
}

void LeaveHandler(bool joined) {
  if (joined) HandlerWaitGroup().Done();
}

void GraceExit() {
  common::logger::GetLogger().Infof("begin to call GraceExit");
  Flag().store(true);
  HandlerWaitGroup().Wait();
  common::logger::GetLogger().Infof("end to call GraceExit");
}

bool GraceExit(std::chrono::milliseconds bound) {
  BeginGraceExit();
  return EndGraceExit(bound);
}

void BeginGraceExit() {
  common::logger::GetLogger().Infof("begin to call GraceExit");
  Flag().store(true);
}

bool EndGraceExit(std::chrono::milliseconds bound) {
  const bool drained = HandlerWaitGroup().WaitFor(bound);
  if (!drained) {
    common::logger::GetLogger().Warnf("%d requests were still in progress after %v",
                                      HandlerWaitGroup().Count(), bound);
  }
  common::logger::GetLogger().Infof("end to call GraceExit");
  return drained;
}

}  // namespace taskweave::frontend_invoke::frontend
