// PeriodicPass: a pass that runs at once and then a period after each run has ended, until its
// stop signal closes or Stop. The timer service only queues each run on a keyed queue, so a slow
// pass (etcd calls up to their time-out) never holds the timer thread. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/worker-manager/utils/keyed_queue.h"

namespace taskweave::worker_manager::utils {

class PeriodicPass {
 public:
  // stopLog is logged at info level when the pass ends for its stop signal.
  PeriodicPass(common::concurrency::TimerService& timers, KeyedSerialQueue& queue,
               std::chrono::milliseconds period, std::function<void()> pass, std::string stopLog);
  ~PeriodicPass() { Stop(); }
  PeriodicPass(const PeriodicPass&) = delete;
  PeriodicPass& operator=(const PeriodicPass&) = delete;

  void Start(common::concurrency::StopSignal stop);
  // No run starts after it returns (one in progress may still finish on the queue).
  void Stop();

 private:
  void Schedule(std::chrono::milliseconds delay);

  common::concurrency::TimerService& timers_;
  KeyedSerialQueue& queue_;
  const std::chrono::milliseconds period_;
  const std::function<void()> pass_;
  const std::string stopLog_;
  std::mutex mu_;
  std::optional<common::concurrency::StopSignal> stop_;
  common::concurrency::Timer timer_;
  bool stopped_ = false;
  int enqueuing_ = 0;  // timer callbacks handing a run to the queue
  std::condition_variable idle_;
};

}  // namespace taskweave::worker_manager::utils
