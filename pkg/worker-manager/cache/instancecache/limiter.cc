/*
 * Refills the bucket from the clock time passed since the last take, so no background thread is
 * needed.
 */
#include "pkg/worker-manager/cache/instancecache/limiter.h"

#include <algorithm>
#include <thread>

namespace taskweave::worker_manager::cache::instancecache {

WaitLimiter::WaitLimiter(double ratePerSecond, int burst, std::chrono::milliseconds timeout,
                         common::concurrency::Clock& clock, Sleep sleep)
    : rate_(ratePerSecond),
      burst_(burst),
      timeout_(timeout),
      clock_(clock),
      sleep_(std::move(sleep)),
      tokens_(burst),
      last_(clock.Now()) {}

Status WaitLimiter::Wait() {
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    // A clock that steps back adds nothing, and last_ never moves back, so no span is credited
    // twice.
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, elapsed) * rate_);
    last_ = std::max(last_, now);
    if (tokens_ < 1) {
      // At 2 tokens a second with 0.5 left, the wait is 250 ms and the balance becomes -0.5;
      // another take at that moment waits 750 ms.
      wait = std::chrono::nanoseconds(static_cast<long long>((1 - tokens_) / rate_ * 1e9));
      if (wait > timeout_) return Fail("rate: Wait(n=1) would exceed context deadline");
    }
    tokens_ -= 1;  // reserved: a later take waits behind this one
  }
  if (wait.count() > 0) {
    if (sleep_) {
      sleep_(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  return Ok();
}

}  // namespace taskweave::worker_manager::cache::instancecache
