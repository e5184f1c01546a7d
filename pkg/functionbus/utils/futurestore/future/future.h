// Future: a one-shot slot for the Response of a request. The first Set wins; any number of
// tasks may wait for it, and all of them receive the same value. Clear empties the slot so that
// it can be set again. A waiter that holds no thread registers a function instead (OnSet).
// All calls are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/functionbus/common/response.h"

namespace taskweave::functionbus::utils::futurestore::future {

class Future {
 public:
  // Blocks until a value is set; no time limit.
  common::ResponsePtr Get() const;
  // Blocks until a value is set or the duration has passed; null on time-out.
  common::ResponsePtr GetUntil(std::chrono::nanoseconds timeout) const;
  // The value, or null when unset; never blocks.
  common::ResponsePtr Peek() const;
  // Stores the value when none is set (a null value stores an empty Response); true when this
  // call stored it.
  bool Set(common::ResponsePtr value);
  // Empties a set slot.
  void Clear();
  // Runs fn once with the value: on the thread that sets it, or at once when it is set.
  void OnSet(std::function<void(const common::ResponsePtr&)> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  common::ResponsePtr val_;
  // The first waiting function has a slot of its own (the usual case: one), the rest a list.
  std::function<void(const common::ResponsePtr&)> firstOnSet_;
  std::vector<std::function<void(const common::ResponsePtr&)>> onSet_;
};

}  // namespace taskweave::functionbus::utils::futurestore::future
