// View<T>: what a process-wide accessor reads, an object owned elsewhere. Set makes an owner's
// object current while the owner keeps it alive; Clear(p) ends that view only while p is still
// current (a later owner's view stays); Keep makes current an object the view itself holds
// until the process ends (tests install theirs so). Get is null when nothing is current.
// Get is lock-free and safe from any thread; Set, Keep and Clear serialise among themselves.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace taskweave::common::concurrency {

template <class T>
class View {
 public:
  void Set(const T* current) {
    std::lock_guard lock(mu_);
    current_.store(current, std::memory_order_release);
  }
  // Readers may still hold a kept object after it is replaced, so none is ever freed.
  void Keep(std::shared_ptr<const T> kept) {
    std::lock_guard lock(mu_);
    current_.store(kept.get(), std::memory_order_release);
    kept_.push_back(std::move(kept));
  }
  void Clear(const T* current) {
    std::lock_guard lock(mu_);
    const T* expected = current;
    current_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
  const T* Get() const { return current_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const T>> kept_;
  std::atomic<const T*> current_{nullptr};
};

}  // namespace taskweave::common::concurrency
