/*
 * Guards one value with a mutex and a condition variable, where a null pointer means unset. Set
 * stores the value once, wakes the blocked readers and then runs the functions that OnSet had
 * queued. Clear brings back the unset state.
 */
#include "pkg/functionbus/utils/futurestore/future/future.h"

#include <memory>
#include <utility>

namespace taskweave::functionbus::utils::futurestore::future {

common::ResponsePtr Future::Get() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return val_ != nullptr; });
  return val_;
}

common::ResponsePtr Future::GetUntil(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return val_ != nullptr; });
  return val_;
}

common::ResponsePtr Future::Peek() const {
  std::lock_guard lock(mu_);
  return val_;
}

bool Future::Set(common::ResponsePtr value) {
  // Null marks an unset slot, so a null value has to become an empty Response or waiters would
  // sleep on.
  if (value == nullptr) value = std::make_shared<const common::Response>();
  std::function<void(const common::ResponsePtr&)> first;
  std::vector<std::function<void(const common::ResponsePtr&)>> fns;
  {
    std::lock_guard lock(mu_);
    if (val_ != nullptr) return false;
    val_ = value;
    first.swap(firstOnSet_);
    fns.swap(onSet_);
  }
  cv_.notify_all();
  // Run after the lock is released, so a function may call back into this Future without deadlock.
  if (first) first(value);
  for (auto& fn : fns) fn(value);
  return true;
}

void Future::OnSet(std::function<void(const common::ResponsePtr&)> fn) {
  common::ResponsePtr now;
  {
    std::lock_guard lock(mu_);
    if (val_ == nullptr) {
      if (!firstOnSet_) {
        firstOnSet_ = std::move(fn);
      } else {
        onSet_.push_back(std::move(fn));
      }
      return;
    }
    now = val_;
  }
  fn(now);
}

void Future::Clear() {
  std::lock_guard lock(mu_);
  val_.reset();
}

}  // namespace taskweave::functionbus::utils::futurestore::future
