// The idle pause of the runtime process: while no invocation is in progress the worker asks the
// runtime manager to pause the runtime (kind 8) after idleTime, and to resume it (kind 9) when
// invocations come back. A 20 ms ticker on the timer service watches the request count; pause
// and resume events run one at a time on the limit's own task (ticks falling due meanwhile are
// dropped). All calls are safe from any thread; the destructor stops the tickers and the task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/blocking_queue.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/result/result.h"
#include "pkg/worker/config/config.h"
#include "pkg/worker/runtime/runtime.h"

namespace taskweave::worker::rtmgr {
class RuntimeManager;
}  // namespace taskweave::worker::rtmgr

namespace taskweave::worker::runtime {

inline constexpr int kPauseNone = 0;
inline constexpr int kPaused = 19;
inline constexpr int kResumed = 18;
inline constexpr int kSendFailed = -1;

struct ProcessLimitOptions {
  std::function<Result<config::Configuration*>()> workerConfig;
  common::concurrency::TimerService* timers = nullptr;  // null: the process's
  common::concurrency::StopSignal exit = ExitChannel();
  Metrics* metrics = nullptr;  // null: the process's
  std::chrono::milliseconds tick{20};
};

class ProcessLimit {
 public:
  explicit ProcessLimit(ProcessLimitOptions options);
  ~ProcessLimit();
  ProcessLimit(const ProcessLimit&) = delete;
  ProcessLimit& operator=(const ProcessLimit&) = delete;

  // Starts one watch over the connection (null: ticks do nothing) until the exit channel
  // closes; returns at once. Reads the settings on the first call.
  void WatchRuntimeRequestCount(rtmgr::RuntimeManager* conn);
  int PauseState() const { return pauseState_.load(); }
  void ResetPauseState() { pauseState_.store(kPauseNone); }
  // Watches whose ticker still runs.
  std::size_t ActiveWatches() const;

 private:
  bool InitProcessLimit();
  void Tick(rtmgr::RuntimeManager* conn);
  void ProcessPauseEvent(rtmgr::RuntimeManager* conn);
  void ProcessRecoverEvent(rtmgr::RuntimeManager* conn);
  // One send; true on success, *timedOut when the runtime manager did not answer.
  bool Send(rtmgr::RuntimeManager* conn, int kind, std::string* err, bool* timedOut);
  void StopWatches();

  ProcessLimitOptions options_;
  std::once_flag initOnce_;
  bool initOK_ = false;
  bool enable_ = false;
  std::chrono::milliseconds idleTime_{3000};
  int retryTimes_ = 3;
  std::atomic<int> pauseState_{kPauseNone};
  mutable std::mutex watchesMu_;
  std::vector<common::concurrency::Timer> watches_;
  common::concurrency::BlockingQueue<std::function<void()>> events_{1};
  std::jthread runner_;
};

// The process's limit over the process's worker configuration.
ProcessLimit& GlobalProcessLimit();

}  // namespace taskweave::worker::runtime
