// Rendezvous<T>: an unbuffered hand-over between two tasks. Offer() blocks until a taker has
// taken the value or the rendezvous is closed; Take() blocks until a value is offered or the
// rendezvous is closed. One value passes at a time: further offerers wait for their turn. Close()
// is final and wakes both sides; an offered value that nobody took by then is withdrawn (its
// Offer returns false), so a value is either taken, and its Offer reports true, or it is not
// taken at all. Deadlines bound both waits the same way. A Rendezvous is a cheap handle: copies
// share one meeting point. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace taskweave::common::concurrency {

template <class T>
class Rendezvous {
 public:
  using Clock = std::chrono::steady_clock;

  Rendezvous() : s_(std::make_shared<State>()) {}

  // True once a taker has the value; false when closed (or the deadline passed) first.
  bool Offer(T value) const { return OfferUntil(std::move(value), Clock::time_point::max()); }
  bool OfferUntil(T value, Clock::time_point deadline) const {
    std::unique_lock lock(s_->mu);
    // Wait for the slot: one value in the meeting point at a time.
    if (!WaitUntil(lock, deadline, [&] { return s_->closed || !s_->value; })) return false;
    if (s_->closed) return false;
    const std::uint64_t ticket = ++s_->offered;
    s_->value.emplace(std::move(value));
    s_->cv.notify_all();
    WaitUntil(lock, deadline, [&] { return s_->closed || s_->taken >= ticket; });
    if (s_->taken >= ticket) return true;
    // Closed or out of time before anyone took it: withdraw the value.
    s_->value.reset();
    s_->taken = ticket;  // the ticket is spent; the next offer gets a fresh one
    s_->cv.notify_all();
    return false;
  }
  template <class Rep, class Period>
  bool OfferFor(T value, std::chrono::duration<Rep, Period> timeout) const {
    return OfferUntil(std::move(value), Deadline(timeout));
  }

  // The offered value; std::nullopt when closed (or the deadline passed) first.
  std::optional<T> Take() const { return TakeUntil(Clock::time_point::max()); }
  std::optional<T> TakeUntil(Clock::time_point deadline) const {
    std::unique_lock lock(s_->mu);
    if (!WaitUntil(lock, deadline, [&] { return s_->closed || s_->value.has_value(); })) {
      return std::nullopt;
    }
    if (s_->closed) return std::nullopt;
    std::optional<T> out = std::exchange(s_->value, std::nullopt);
    s_->taken = s_->offered;
    s_->cv.notify_all();
    return out;
  }
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout) const {
    return TakeUntil(Deadline(timeout));
  }

  void Close() const {
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    std::uint64_t offered = 0;  // tickets handed to offerers
    std::uint64_t taken = 0;    // the last ticket that was taken or withdrawn
    bool closed = false;
  };

  template <class Rep, class Period>
  static Clock::time_point Deadline(std::chrono::duration<Rep, Period> timeout) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  // Waits for pred; false when the deadline passed with pred still false.
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Pred pred) const {
    if (deadline == Clock::time_point::max()) {
      s_->cv.wait(lock, pred);
      return true;
    }
    return s_->cv.wait_until(lock, deadline, pred);
  }

  std::shared_ptr<State> s_;
};

}  // namespace taskweave::common::concurrency
