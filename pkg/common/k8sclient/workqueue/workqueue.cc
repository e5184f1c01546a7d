/*
 * Sorts each key into the containers of one shared State: dirty holds keys that still need work,
 * processing those a worker has, and queue those that are dirty and not held. Add fills dirty and
 * queue, Get moves a key from dirty to processing, and Done either lets it go or puts it back in
 * line. A worker must therefore call Done for every key it got. The rate limiters only compute
 * delays, which AddRateLimited turns into a timed or direct Add.
 */
#include "pkg/common/k8sclient/workqueue/workqueue.h"

#include <algorithm>
#include <cmath>

namespace taskweave::common::k8sclient::workqueue {

Duration ItemExponentialFailureRateLimiter::When(const std::string& item) {
  int n;
  {
    std::lock_guard lock(mu_);
    // The old count is the exponent, so the first call waits base_ itself. With 5 ms and 1000 s, n
    // = 17 gives 655.36 s; n = 18 would give 1310.72 s, so 1000 s is returned.
    n = failures_[item]++;
  }
  // Past 2^62 the product only overflows; the cap has long been reached.
  if (n >= 62) return max_;
  double wait = static_cast<double>(base_.count()) * std::ldexp(1.0, n);
  if (wait >= static_cast<double>(max_.count())) return max_;
  return Duration(static_cast<Duration::rep>(wait));
}

void ItemExponentialFailureRateLimiter::Forget(const std::string& item) {
  std::lock_guard lock(mu_);
  failures_.erase(item);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const std::string& item) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

Duration MaxOfRateLimiter::When(const std::string& item) {
  Duration longest{0};
  // Each limiter must be asked even when an earlier one gave a longer wait, since When also counts
  // the failure or reserves from the bucket.
  for (auto& l : limiters_) longest = std::max(longest, l->When(item));
  return longest;
}

void MaxOfRateLimiter::Forget(const std::string& item) {
  for (auto& l : limiters_) l->Forget(item);
}

int MaxOfRateLimiter::NumRequeues(const std::string& item) {
  int most = 0;
  for (auto& l : limiters_) most = std::max(most, l->NumRequeues(item));
  return most;
}

std::shared_ptr<RateLimiter> DefaultControllerRateLimiter(double qps, int burst,
                                                          concurrency::Clock& clock) {
  using namespace std::chrono_literals;
  return std::make_shared<MaxOfRateLimiter>(std::vector<std::shared_ptr<RateLimiter>>{
      std::make_shared<ItemExponentialFailureRateLimiter>(5ms, 1000s),
      std::make_shared<BucketRateLimiter>(qps, burst, clock)});
}

void Queue::State::Add(const std::string& item) {
  {
    std::lock_guard lock(mu);
    if (shutdown || dirty.contains(item)) return;
    dirty.insert(item);
    // A held key is only marked here; Done puts it in line.
    if (processing.contains(item)) return;
    queue.push_back(item);
  }
  cv.notify_one();
}

Queue::Queue(std::shared_ptr<RateLimiter> limiter, concurrency::TimerService& timers)
    : state_(std::make_shared<State>()), limiter_(std::move(limiter)), timers_(timers) {}

Queue::~Queue() { ShutDown(); }

void Queue::Add(const std::string& item) { state_->Add(item); }

void Queue::AddAfter(const std::string& item, Duration delay) {
  if (ShuttingDown()) return;
  if (delay <= Duration::zero()) {
    Add(item);
    return;
  }
  std::weak_ptr<State> weak = state_;
  // The weak pointer lets a callback that fires after the queue is gone find no state and do
  // nothing.
  auto timer = timers_.After(delay, [weak, item] {
    if (auto s = weak.lock()) s->Add(item);
  });
  std::lock_guard lock(timersMu_);
  // Timers no longer pending are dropped here, so the list does not grow with every delayed add.
  std::erase_if(delayed_, [](const concurrency::Timer& t) { return !t.Pending(); });
  delayed_.push_back(std::move(timer));
}

void Queue::AddRateLimited(const std::string& item) { AddAfter(item, limiter_->When(item)); }
void Queue::Forget(const std::string& item) { limiter_->Forget(item); }
int Queue::NumRequeues(const std::string& item) { return limiter_->NumRequeues(item); }

std::optional<std::string> Queue::Get() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->shutdown; });
  // Testing the queue, not the flag, lets workers drain what is left after shutdown.
  if (state_->queue.empty()) return std::nullopt;
  std::string item = std::move(state_->queue.front());
  state_->queue.pop_front();
  state_->processing.insert(item);
  // Clearing the mark now, not in Done, lets an Add during the work count as new.
  state_->dirty.erase(item);
  return item;
}

void Queue::Done(const std::string& item) {
  {
    std::lock_guard lock(state_->mu);
    state_->processing.erase(item);
    if (!state_->dirty.contains(item)) return;
    state_->queue.push_back(item);
  }
  state_->cv.notify_one();
}

int Queue::Len() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->queue.size());
}

void Queue::ShutDown() {
  {
    std::lock_guard lock(state_->mu);
    // The flag is set before the timers are stopped, so a callback that still gets through is
    // refused by State::Add.
    state_->shutdown = true;
  }
  state_->cv.notify_all();
  std::lock_guard lock(timersMu_);
  for (auto& t : delayed_) t.Stop();
  delayed_.clear();
}

bool Queue::ShuttingDown() const {
  std::lock_guard lock(state_->mu);
  return state_->shutdown;
}

}  // namespace taskweave::common::k8sclient::workqueue
