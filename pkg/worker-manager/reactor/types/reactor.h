// Reactor: the leader's event loop. Sources deliver events into it (Add); it keeps the latest
// event of each (Kind, KeyRef) and queues that pair on a rate-limited work queue; WorkerNum
// worker tasks take pairs off the queue and hand the latest event to the handler of its kind.
// A pair is held by one worker at a time, so the events of one key are handled one after
// another, the newest last; different keys run in parallel. A failed event is queued again
// after max(5 ms * 2^n up to 1000 s, a 1000/s bucket of 2000) and dropped after 12 retries; a
// newer event of the key replaces it and starts with a clean count.
//
// Lifetime: Run starts the sources and the workers and returns; closing its stop signal shuts
// the queue down, the workers drain it and end. The destructor (or Stop) also ends the sources
// it holds (an etcd source joins its watch when destroyed), then the workers. A source must
// not deliver after the reactor is gone. Add, ProcessItem and the registrations may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/k8sclient/workqueue/workqueue.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/eventsource/event.h"

namespace taskweave::worker_manager::reactor::types {

// Retries of one event before it is dropped.
inline constexpr int kMaxRequeues = 12;
// The token bucket of retries.
inline constexpr double kRetryQPS = 1000;
inline constexpr int kRetryBurst = 2000;

class Reactor final : public eventsource::EventRegistry, public eventsource::EventSink {
 public:
  struct Options {
    // The clock of the retry bucket and the timers of delayed retries (tests pass fakes);
    // null: the system clock and the process's timer service.
    common::concurrency::Clock* clock = nullptr;
    common::concurrency::TimerService* timers = nullptr;
    // Pause before a worker loop that ended is started again.
    std::chrono::milliseconds workerRestartDelay{1000};
  };

  explicit Reactor(int workerNum) : Reactor(workerNum, Options{}) {}
  Reactor(int workerNum, Options options);
  ~Reactor() override;  // Stop()
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  void RegisterEventSource(std::shared_ptr<eventsource::EventProvisioner> source,
                           const std::string& name) override;
  void RegisterEventHandler(std::shared_ptr<eventsource::EventHandler> handler,
                            const std::string& kind) override;
  eventsource::EventSink& Sink() override { return *this; }
  // Keeps the event as its key's latest and queues the key.
  void Add(eventsource::Event event) override;

  // Starts the sources and the workers and returns; a second call does nothing.
  void Run(common::concurrency::StopSignal stop);
  // Hands the event to the handler of its kind; "unKnowKind event" without one.
  Status ProcessItem(const eventsource::Event& event);
  // Ends the sources and the workers and waits for them. Idempotent.
  void Stop();

  int WorkerNum() const { return workerNum_; }
  std::vector<std::string> SourceNames() const;
  std::vector<std::string> HandlerKinds() const;

 private:
  struct Slot {
    std::shared_ptr<const eventsource::Event> event;
    std::uint64_t generation = 0;
  };

  // One queue item: its answer is false when the worker loop should end.
  bool processNextItem();
  void runWorker();
  void WorkerTask();
  // The item's latest event is done with unless a newer one came meanwhile.
  void Settle(const std::string& item, std::uint64_t generation);
  void Quit();

  const Options options_;
  const int workerNum_;

  mutable std::shared_mutex regMu_;
  std::map<std::string, std::shared_ptr<eventsource::EventProvisioner>> eventSources_;
  std::map<std::string, std::shared_ptr<eventsource::EventHandler>> eventHandlerMap_;

  std::mutex latestMu_;
  std::unordered_map<std::string, Slot> latest_;
  std::uint64_t generation_ = 0;

  std::unique_ptr<common::k8sclient::workqueue::Queue> queue_;
  common::concurrency::StopSignal quit_;  // the queue is shut down: workers end
  std::mutex runMu_;
  bool running_ = false;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  common::concurrency::ElasticExecutor executor_;
};

std::unique_ptr<Reactor> NewReactor(int workerNum, Reactor::Options options = {});

}  // namespace taskweave::worker_manager::reactor::types
