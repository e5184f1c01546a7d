// The process timer: delayed calls with a resolution of one second. AddFunc schedules one call
// of a function with its parameters, due at the current Unix second plus the delay; a ticker
// calls Tick() every second, which runs every due call in order, one after another, in the
// ticker's thread. The heap is guarded by one lock that is never held while a call runs, so
// AddFunc never waits for a running function.
//
// NewTimer() makes the process-wide ProcessTimer() with its own ticking thread. Tests build a
// DelayFuncHeap with a fake Unix clock and call Tick() (or drive StartTicker on a fake clock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"

namespace taskweave::common::timer {

inline constexpr const char* kParamsNotAdapted = "the number of params is not adapted";

// Seconds since the Unix epoch.
using UnixSecondsFunc = std::function<int64_t()>;
int64_t RealUnixSeconds();

class DelayFuncHeap {
 public:
  explicit DelayFuncHeap(UnixSecondsFunc now = RealUnixSeconds) : now_(std::move(now)) {}
  DelayFuncHeap(const DelayFuncHeap&) = delete;
  DelayFuncHeap& operator=(const DelayFuncHeap&) = delete;

  // Schedules fn(params...) `delaySeconds` from the current Unix second. When fn cannot be
  // called with these parameters, the due call is skipped and a warning is logged.
  template <class F, class... Params>
  void AddFunc(int64_t delaySeconds, F&& fn, Params&&... params) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_invocable_v<Fn&, std::decay_t<Params>&...>) {
      Push(delaySeconds, [fn = Fn(std::forward<F>(fn)),
                          args = std::make_tuple(std::forward<Params>(params)...)]() mutable {
        std::apply(fn, args);
      });
    } else {
      Push(delaySeconds, [] { WarnNotCalled(kParamsNotAdapted); });
    }
  }

  // Runs, in this thread, every call whose target is not later than the current Unix second.
  // Returns the number of entries taken off the heap.
  std::size_t Tick();
  std::size_t Len() const;

  // Calls Tick() every second on `service` (the ticker); stop the returned timer to end it.
  concurrency::Timer StartTicker(concurrency::TimerService& service);

 private:
  struct Info {
    std::function<void()> function;  // the function bound to its parameters
    int64_t target;
    uint64_t seq;  // equal targets run in the order added
  };
  static bool Later(const Info& a, const Info& b) {
    return a.target != b.target ? a.target > b.target : a.seq > b.seq;
  }
  void Push(int64_t delaySeconds, std::function<void()> call);
  static void WarnNotCalled(const char* why);

  UnixSecondsFunc now_;
  mutable std::mutex mu_;
  std::vector<Info> heap_;  // a min-heap on (target, seq)
  uint64_t nextSeq_ = 0;
};

// Creates ProcessTimer() and starts its ticking thread; later calls do nothing.
void NewTimer();
// The process-wide delayed-call heap; nullptr until NewTimer() has run.
DelayFuncHeap* ProcessTimer();

}  // namespace taskweave::common::timer
