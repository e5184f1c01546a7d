// OwnTask: a joinable task whose own work (a handler it calls) may stop it. Stop() requests the
// stop and waits for the task to end, except when called on the task itself: then it only
// requests the stop, and the task ends as soon as its current step returns. Destroying an
// OwnTask on its own thread hands that thread to be joined elsewhere once it returns, so what the
// task uses must not live in the object that owns the OwnTask (share it with the task instead).
// Start once, before the object is shared; Stop may then be called from any thread, any number
// of times.
#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "pkg/common/concurrency/join_later.h"

namespace taskweave::common::etcd3 {

class OwnTask {
 public:
  OwnTask() = default;
  OwnTask(const OwnTask&) = delete;
  OwnTask& operator=(const OwnTask&) = delete;
  ~OwnTask() {
    Stop();
    // Still joinable only when destroyed on the task itself, which is returning already.
    if (thread_.joinable()) concurrency::JoinLater(std::move(thread_));
  }

  // Runs fn(std::stop_token) on a new thread.
  template <class F>
  void Start(F&& fn) {
    thread_ = std::thread([this, token = source_.get_token(), fn = std::forward<F>(fn)]() mutable {
      id_.store(std::this_thread::get_id(), std::memory_order_release);  // before any handler
      fn(token);
    });
  }

  // True on the task's own thread.
  bool OnTask() const { return id_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  void Stop() {
    source_.request_stop();
    if (OnTask()) return;
    std::lock_guard lock(joinMu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::stop_source source_;  // never replaced, so the task may request the stop at any time
  std::thread thread_;       // written by Start only; joined by other threads
  std::atomic<std::thread::id> id_{};
  std::mutex joinMu_;
};

}  // namespace taskweave::common::etcd3
