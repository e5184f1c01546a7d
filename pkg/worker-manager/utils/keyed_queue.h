// KeyedSerialQueue: runs operations off the caller's path, one at a time per key and in the
// order they were queued, different keys in parallel. The worker manager's caches queue the
// etcd writes and deletes of a record under the record's key, so a delete queued after a put is
// never overtaken by it. At most 16 operations run at once (an unreachable etcd must not cost
// a thread per record); the rest wait their turn. Enqueue never blocks on an operation; Drain
// waits until everything queued so far has run. Safe from any thread, also from inside an
// operation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "pkg/common/concurrency/elastic_executor.h"

namespace taskweave::worker_manager::utils {

class KeyedSerialQueue {
 public:
  using Op = std::function<void()>;

  KeyedSerialQueue();
  ~KeyedSerialQueue();  // drains, then stops the threads
  KeyedSerialQueue(const KeyedSerialQueue&) = delete;
  KeyedSerialQueue& operator=(const KeyedSerialQueue&) = delete;

  void Enqueue(const std::string& key, Op op);
  // Queues op under key and waits for its result (not from inside an operation of that key).
  bool RunAndWait(const std::string& key, const std::function<bool()>& op);
  void Drain();
  std::size_t Pending() const;

 private:
  void Run(const std::string& key);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::deque<Op>> queues_;  // a key is present while its runner is active
  std::size_t pending_ = 0;
  common::concurrency::ElasticExecutor executor_;
};

}  // namespace taskweave::worker_manager::utils
