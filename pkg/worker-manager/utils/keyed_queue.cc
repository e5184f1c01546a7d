/*
 * Enqueue appends to the key's deque and starts a runner only when the key was absent. Run then
 * works through that deque and erases the key once it is empty. pending_ counts queued and running
 * operations, and Drain waits for it to reach zero.
 */
#include "pkg/worker-manager/utils/keyed_queue.h"

#include <future>

namespace taskweave::worker_manager::utils {

KeyedSerialQueue::KeyedSerialQueue()
    : executor_(common::concurrency::ElasticExecutor::Options{
          .stackSize = 256 * 1024,
          .keepAlive = std::chrono::milliseconds(5000),
          .maxThreads = 16,
          .shards = 1}) {}

KeyedSerialQueue::~KeyedSerialQueue() {
  Drain();
  executor_.Stop();
}

void KeyedSerialQueue::Enqueue(const std::string& key, Op op) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = queues_.try_emplace(key);
    it->second.push_back(std::move(op));
    ++pending_;
    start = inserted;
  }
  // If the executor refuses the task, the caller's own thread runs the queue, so no operation is
  // lost.
  if (start && !executor_.Submit([this, key] { Run(key); })) Run(key);
}

void KeyedSerialQueue::Run(const std::string& key) {
  for (;;) {
    Op op;
    {
      std::lock_guard lock(mu_);
      // The emptied slot stays at the front while the operation runs without the lock. The key
      // thus remains present, and Enqueue starts no second runner for it.
      op = std::move(queues_.at(key).front());
    }
    op();
    std::lock_guard lock(mu_);
    auto it = queues_.find(key);
    it->second.pop_front();
    --pending_;
    if (pending_ == 0) idle_.notify_all();
    if (it->second.empty()) {
      queues_.erase(it);
      return;
    }
  }
}

bool KeyedSerialQueue::RunAndWait(const std::string& key, const std::function<bool()>& op) {
  std::promise<bool> done;
  Enqueue(key, [&] { done.set_value(op()); });
  return done.get_future().get();
}

void KeyedSerialQueue::Drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return pending_ == 0; });
}

std::size_t KeyedSerialQueue::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace taskweave::worker_manager::utils
