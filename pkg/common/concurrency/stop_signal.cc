#include "pkg/common/concurrency/stop_signal.h"

namespace taskweave::common::concurrency {

StopSignal::StopSignal() : s_(std::make_shared<State>()) {}

bool StopSignal::Stop() const {
  // A waiter woken below may drop this handle and the last other one at once: the state is held
  // here until the callbacks have run, and this handle is not read again.
  const std::shared_ptr<State> s = s_;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped.load(std::memory_order_relaxed)) return false;
    s->stopped.store(true, std::memory_order_release);
  }
  s->cv.notify_all();
  // Callbacks run outside the lock so they may use this signal themselves.
  s->source.request_stop();
  return true;
}

bool StopSignal::Stopped() const { return s_->stopped.load(std::memory_order_acquire); }

void StopSignal::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->stopped.load(std::memory_order_relaxed); });
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, deadline,
                           [&] { return s_->stopped.load(std::memory_order_relaxed); });
}

std::stop_token StopSignal::Token() const { return s_->source.get_token(); }

}  // namespace taskweave::common::concurrency
