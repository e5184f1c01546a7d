// FifoQueue: a first-in first-out queue of values behind the Queue interface. It holds no
// lock: its owner serialises access (the bus's per-instance request queue does so).
#pragma once

#include <any>
#include <cstddef>
#include <deque>
#include <utility>

#include "pkg/common/result/result.h"

namespace taskweave::common::queue {

inline constexpr const char* kEmptyQueue = "empty queue";

template <class T = std::any>
class Queue {
 public:
  virtual ~Queue() = default;
  // The front value without removing it; fails with "empty queue".
  virtual Result<T> Front() const = 0;
  virtual std::size_t Len() const = 0;
  // Removes and returns the front value; fails with "empty queue".
  virtual Result<T> Pop() = 0;
  // Appends at the back; never fails.
  virtual Status Push(T value) = 0;
};

template <class T = std::any>
class FifoQueue final : public Queue<T> {
 public:
  Result<T> Front() const override {
    if (queue_.empty()) return Fail(kEmptyQueue);
    return queue_.front();
  }
  std::size_t Len() const override { return queue_.size(); }
  Result<T> Pop() override {
    if (queue_.empty()) return Fail(kEmptyQueue);
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  Status Push(T value) override {
    queue_.push_back(std::move(value));
    return Ok();
  }

 private:
  std::deque<T> queue_;
};

}  // namespace taskweave::common::queue
