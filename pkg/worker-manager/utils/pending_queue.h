// PendingQueue: the first-in-first-out list of resource groups waiting to be placed. Pop waits
// on a condition until an item is there (no time-out), or until its stop token asks to stop. Items
// are compared by identity (the shared pointer). Every call is atomic with respect to the others
// and safe from any thread; each push wakes one waiting Pop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

#include "pkg/worker-manager/cache/records.h"

namespace taskweave::worker_manager::utils {

class PendingQueue {
 public:
  using Item = cache::ResourceGroupObjectPtr;

  void Push(Item item);
  // Puts the item at the head, before all others.
  void PushFront(Item item);
  // Removes and returns the head, waiting while the queue is empty; null once stop is requested
  // (a token without a stop state waits for ever).
  Item Pop(std::stop_token stop = {});
  // Removes the first item that is the same object; nothing when it is not queued.
  void Remove(const Item& item);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::deque<Item> queue_;
};

}  // namespace taskweave::worker_manager::utils
