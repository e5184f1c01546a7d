// A token bucket whose take waits for a token but never past a time-out: a take that cannot get
// its token before the time-out fails at once, without waiting. Tokens are reserved under a
// short lock and waited for outside it, through the sleep seam. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/result/result.h"

namespace taskweave::worker_manager::cache::instancecache {

class WaitLimiter {
 public:
  using Sleep = std::function<void(common::concurrency::Clock::Duration)>;

  WaitLimiter(double ratePerSecond, int burst, std::chrono::milliseconds timeout,
              common::concurrency::Clock& clock, Sleep sleep = nullptr);

  Status Wait();
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  const double rate_;
  const double burst_;
  const std::chrono::milliseconds timeout_;
  common::concurrency::Clock& clock_;
  Sleep sleep_;
  std::mutex mu_;
  double tokens_;
  common::concurrency::Clock::TimePoint last_;
};

}  // namespace taskweave::worker_manager::cache::instancecache
