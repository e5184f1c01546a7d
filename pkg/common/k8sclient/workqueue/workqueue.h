// Work queue of object keys for controllers. An item queued twice before a worker takes it is
// processed once; an item is given to one worker at a time, and an item added while a worker
// holds it is queued again when the worker calls Done. Delayed adds run on the timer service;
// rate-limited adds wait as long as the queue's rate limiter says. Get blocks until an item
// is there or the queue is shut down (and drained). All calls are safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/k8sclient/limiter.h"

namespace taskweave::common::k8sclient::workqueue {

using Duration = concurrency::Clock::Duration;

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // How long the item should wait before it is processed again.
  virtual Duration When(const std::string& item) = 0;
  // The item is done with: its failures are forgotten.
  virtual void Forget(const std::string& item) = 0;
  virtual int NumRequeues(const std::string& item) = 0;
};

// base * 2^failures, at most max.
class ItemExponentialFailureRateLimiter final : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(Duration base, Duration max) : base_(base), max_(max) {}
  Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  Duration base_, max_;
  std::mutex mu_;
  std::unordered_map<std::string, int> failures_;
};

// One token bucket for all items: qps per second, burst at once.
class BucketRateLimiter final : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, concurrency::Clock& clock = concurrency::SystemClock())
      : bucket_(qps, burst, clock) {}
  Duration When(const std::string&) override { return bucket_.Reserve(); }
  void Forget(const std::string&) override {}
  int NumRequeues(const std::string&) override { return 0; }

 private:
  TokenBucket bucket_;
};

// The longest wait of its limiters.
class MaxOfRateLimiter final : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::shared_ptr<RateLimiter>> limiters)
      : limiters_(std::move(limiters)) {}
  Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  std::vector<std::shared_ptr<RateLimiter>> limiters_;
};

// The larger of 5 ms * 2^failures (at most 1000 s) and a bucket of the caller's size.
std::shared_ptr<RateLimiter> DefaultControllerRateLimiter(
    double qps = 10, int burst = 100, concurrency::Clock& clock = concurrency::SystemClock());

class Queue {
 public:
  explicit Queue(std::shared_ptr<RateLimiter> limiter = DefaultControllerRateLimiter(),
                 concurrency::TimerService& timers = concurrency::TimerService::Default());
  ~Queue();  // ShutDown
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Add(const std::string& item);
  // Adds after the delay (at once when it is not positive).
  void AddAfter(const std::string& item, Duration delay);
  void AddRateLimited(const std::string& item);
  void Forget(const std::string& item);
  int NumRequeues(const std::string& item);
  // Blocks for the next item; none once shut down and empty.
  std::optional<std::string> Get();
  void Done(const std::string& item);
  int Len() const;
  // Refuses new items and wakes every Get; items already queued are still handed out.
  void ShutDown();
  bool ShuttingDown() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    std::unordered_set<std::string> dirty;
    std::unordered_set<std::string> processing;
    bool shutdown = false;
    void Add(const std::string& item);
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<RateLimiter> limiter_;
  concurrency::TimerService& timers_;
  std::mutex timersMu_;
  std::vector<concurrency::Timer> delayed_;
};

}  // namespace taskweave::common::k8sclient::workqueue
