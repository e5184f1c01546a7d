/*
 * Hands tasks to a fixed set of threads. Submit takes a permit before queueing, and Run returns it
 * only once the task is finished and destroyed, which bounds handed_ by the number of idle
 * threads.
 */
#include "pkg/runtime-manager/process/handler_pool.h"

#include <utility>

namespace taskweave::runtime_manager::process {

HandlerPool::HandlerPool(std::size_t size) : free_(static_cast<std::ptrdiff_t>(size)) {
  threads_.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    threads_.emplace_back([this](const std::stop_token& stop) { Run(stop); });
  }
}

HandlerPool::~HandlerPool() {
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();  // joins
}

void HandlerPool::Submit(std::function<void()> task) {
  free_.acquire();
  {
    std::lock_guard lock(mu_);
    handed_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void HandlerPool::Run(const std::stop_token& stop) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      // False means stop was requested and handed_ is empty, so tasks already queued still run
      // before the thread ends.
      if (!cv_.wait(lock, stop, [this] { return !handed_.empty(); })) return;
      task = std::move(handed_.front());
      handed_.pop_front();
    }
    task();
    task = nullptr;
    free_.release();
  }
}

}  // namespace taskweave::runtime_manager::process
