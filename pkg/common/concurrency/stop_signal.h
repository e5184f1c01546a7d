// StopSignal: a broadcast "stop" that is closed once and never reopened. Any number of threads
// may wait on it (with or without a timeout) or poll it; closing wakes all of them at once.
// A StopSignal is a cheap handle: copies share one state, so it can be handed to every task
// that must observe the stop. Token() gives a std::stop_token for std::stop_callback users.
// All calls are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace taskweave::common::concurrency {

class StopSignal {
 public:
  StopSignal();

  // Closes the signal; returns true for the call that closed it, false if already closed.
  bool Stop() const;
  // True once closed. Never blocks.
  bool Stopped() const;

  // Blocks until closed.
  void Wait() const;
  // Blocks until closed or the timeout passes; returns true when closed.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // A token that reports stop_requested() once the signal is closed; std::stop_callback
  // registered on it runs at the close (or at once if already closed).
  std::stop_token Token() const;

  // Handles compare equal when they share one state.
  friend bool operator==(const StopSignal& a, const StopSignal& b) { return a.s_ == b.s_; }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> stopped{false};  // written under mu, read lock-free by Stopped()
    std::stop_source source;
  };
  std::shared_ptr<State> s_;
};

}  // namespace taskweave::common::concurrency
