// OnceOnly<T>: runs a fallible initialisation exactly once and remembers its outcome, success
// or failure. A failed load stays failed and is never retried. Concurrent callers wait for the
// first run and then all see the same Result. An exception thrown by the function becomes a
// remembered Error instead of escaping (so no std::call_once ever sees it).
// Calls are safe from any thread; the function must not call Do on the same object.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/common/result/result.h"

namespace taskweave::common::concurrency {

template <class T = void>
class OnceOnly {
 public:
  // fn: a callable returning Result<T> (or something convertible to it).
  template <class F>
  const Result<T>& Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return *result_;
    std::lock_guard lock(mu_);
    if (!result_) {
      try {
        result_.emplace(std::forward<F>(fn)());
      } catch (const std::exception& e) {
        result_.emplace(Fail(e.what()));
      } catch (...) {
        result_.emplace(Fail("unknown exception"));
      }
      done_.store(true, std::memory_order_release);
    }
    return *result_;
  }
  // True once Do has run to its end.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
  std::optional<Result<T>> result_;  // written once under mu_, before done_ is set
};

}  // namespace taskweave::common::concurrency
