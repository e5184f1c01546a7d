// Context: a cancellation and deadline scope for etcd calls, in the manner of a request
// context. A child is cancelled when its parent is; cancelling a child leaves the parent alone.
// Context is a cheap handle: copies share one state. All calls are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace taskweave::common::etcd3 {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline. Its token has no stop state
  // (stop_possible() is false), so children made from it register nothing on it.
  static Context Background();
  // A child that ends when Cancel() is called on it or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  // Ends this context and its children. Idempotent.
  void Cancel() const;
  // True once cancelled (explicitly, by the parent, or when the deadline has passed).
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once done, else empty.
  std::string Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Requested when the context is cancelled; deadlines do not request it by themselves, so a
  // waiter should also bound its wait by Deadline().
  std::stop_token Token() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace taskweave::common::etcd3
