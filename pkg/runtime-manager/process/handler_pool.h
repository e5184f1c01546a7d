// The request handlers' pool: a fixed number of threads, all made at construction. Submit
// waits while every thread is busy (a counting semaphore holds one permit per thread), so work
// is never queued behind a full pool: the caller (the connection's reader) waits instead.
// Submit and the destructor may run from different threads; the destructor joins every thread
// after the work handed in has run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace taskweave::runtime_manager::process {

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t size);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on a free thread, waiting until one is free.
  void Submit(std::function<void()> task);
  std::size_t Size() const { return threads_.size(); }

 private:
  void Run(const std::stop_token& stop);

  std::counting_semaphore<> free_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> handed_;  // never longer than the number of idle threads
  std::vector<std::jthread> threads_;
};

}  // namespace taskweave::runtime_manager::process
