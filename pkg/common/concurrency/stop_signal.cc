#include "pkg/common/concurrency/stop_signal.h"

namespace taskweave::common::concurrency {

StopSignal::StopSignal() : s_(std::make_shared<State>()) {}

bool StopSignal::Stop() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped.load(std::memory_order_relaxed)) return false;
    s_->stopped.store(true, std::memory_order_release);
  }
  s_->cv.notify_all();
  // Callbacks run outside the lock so they may use this signal themselves.
  s_->source.request_stop();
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
