/*
 * Guards one deque with one mutex and lets Pop sleep on a condition variable until a push or a
 * stop request wakes it.
 */
#include "pkg/worker-manager/utils/pending_queue.h"

#include <algorithm>

namespace taskweave::worker_manager::utils {

void PendingQueue::Push(Item item) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(item));
  cond_.notify_one();
}

void PendingQueue::PushFront(Item item) {
  std::lock_guard lock(mu_);
  queue_.push_front(std::move(item));
  cond_.notify_one();
}

PendingQueue::Item PendingQueue::Pop(std::stop_token stop) {
  // Registered before the lock is taken: a stop already requested runs the wake-up at once.
  std::stop_callback wake(stop, [this] {
    // Taking the lock keeps the wake-up from falling between Pop's check of the stop token and its
    // sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cond_.notify_all();
  });
  // Declared after wake, so it unlocks first: wake's destructor may wait for a running callback
  // that needs mu_.
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return !queue_.empty() || stop.stop_requested(); });
  // A queued item is still handed out after a stop request; null needs an empty queue too.
  if (queue_.empty()) return nullptr;
  Item head = std::move(queue_.front());
  queue_.pop_front();
  return head;
}

void PendingQueue::Remove(const Item& item) {
  std::lock_guard lock(mu_);
  auto it = std::find(queue_.begin(), queue_.end(), item);
  if (it != queue_.end()) queue_.erase(it);
}

std::size_t PendingQueue::Size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace taskweave::worker_manager::utils
