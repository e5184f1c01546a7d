/*
 * Meters requests by letting the token count go negative: each caller books its token at once
 * under the mutex, then sleeps outside it for as long as its debt takes to refill.
 */
#include "pkg/common/k8sclient/limiter.h"

#include <algorithm>
#include <condition_variable>

namespace taskweave::common::k8sclient {

TokenBucket::TokenBucket(double qps, int burst, concurrency::Clock& clock)
    : qps_(qps), burst_(std::max(1, burst)), clock_(clock), tokens_(burst_), last_(clock.Now()) {}

concurrency::Clock::Duration TokenBucket::Reserve() {
  if (qps_ <= 0) return {};
  std::lock_guard lock(mu_);
  auto now = clock_.Now();
  // A clock that stands still or steps back adds nothing.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return {};
  // At 30 tokens per second, a count of -2 means waiting 2/30 s.
  return std::chrono::duration_cast<concurrency::Clock::Duration>(
      std::chrono::duration<double>(-tokens_ / qps_));
}

bool TokenBucket::Wait(std::stop_token stop) {
  auto wait = Reserve();
  if (wait <= concurrency::Clock::Duration::zero()) return !stop.stop_requested();
  // Local to the call and notified by nobody: only the timeout or a stop request ends the wait. A
  // stopped caller's token stays spent.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace taskweave::common::k8sclient
