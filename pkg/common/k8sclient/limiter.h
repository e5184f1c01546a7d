// TokenBucket: the client-side request limiter. A bucket of `burst` tokens refilled at `qps`
// per second, starting full; a request that finds it empty waits for its token (reservations
// may run the bucket below zero, so waiters are served in order). Safe from any thread.
#pragma once

#include <mutex>
#include <stop_token>

#include "pkg/common/concurrency/clock.h"

namespace taskweave::common::k8sclient {

class TokenBucket {
 public:
  // qps <= 0: no limit.
  TokenBucket(double qps, int burst, concurrency::Clock& clock = concurrency::SystemClock());

  // Takes a token; how long the caller must wait before using it (zero when one was there).
  concurrency::Clock::Duration Reserve();
  // Reserve, then sleep the wait; false when stop was requested first.
  bool Wait(std::stop_token stop = {});

 private:
  double qps_;
  double burst_;
  concurrency::Clock& clock_;
  std::mutex mu_;
  double tokens_;
  concurrency::Clock::TimePoint last_;
};

}  // namespace taskweave::common::k8sclient
