// RoutinePool: the object storage client's own pool of worker tasks, which runs the part
// transfers of the resumable upload and download with a bounded number of workers. Work goes in
// without a result (Execute), or with a Future that gives its result later (Submit). Callers
// hand their work to one dispatcher thread, which starts workers lazily (one per dispatched task
// until the maximum is reached) and queues the work for them; ShutDown runs everything handed in
// before it and joins every thread. With auto-tune, lowering the maximum retires workers after
// their current task.
//
// All members may be called from any thread. A task's exception is caught on its worker: a
// submitted task's is rethrown by every Get of its future; an executed task's is logged.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/blocking_queue.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/concurrency/rendezvous.h"
#include "pkg/common/result/result.h"

namespace taskweave::strix {

// One piece of work; its result may be empty.
class Task {
 public:
  virtual ~Task() = default;
  virtual std::any Run() = 0;
};
using TaskPtr = std::shared_ptr<Task>;

class Future {
 public:
  virtual ~Future() = default;
  // Waits for the result on the first call, then returns it on every call; rethrows the
  // exception the task ended with.
  virtual std::any Get() = 0;
};
using FuturePtr = std::shared_ptr<Future>;

class Pool {
 public:
  virtual ~Pool() = default;
  // An absent task is ignored. After ShutDown has begun the task is dropped with a warning.
  virtual void Execute(TaskPtr t) = 0;
  virtual void ExecuteFunc(std::function<std::any()> f) = 0;
  // "Task is nil", then "RoutinePool is shutdown".
  virtual Result<FuturePtr> Submit(TaskPtr t) = 0;
  virtual Result<FuturePtr> SubmitFunc(std::function<std::any()> f) = 0;
  virtual void ShutDown() = 0;
  virtual void EnableAutoTune() = 0;
  // Moves the maximum only with auto-tune on; returns the maximum.
  virtual std::int64_t AddMaxWorkerCnt(std::int64_t delta) = 0;
  virtual std::int64_t GetMaxWorkerCnt() const = 0;
  virtual std::int64_t AddWorkerCnt(std::int64_t delta) = 0;
  virtual std::int64_t GetWorkerCnt() const = 0;
  virtual std::int64_t AddCurrentWorkingCnt(std::int64_t delta) = 0;
  virtual std::int64_t GetCurrentWorkingCnt() const = 0;
};
using PoolPtr = std::shared_ptr<Pool>;

// The counters and flags every pool keeps, read and written atomically.
class basicPool : public Pool {
 public:
  void EnableAutoTune() override {}
  std::int64_t AddMaxWorkerCnt(std::int64_t delta) override;
  std::int64_t GetMaxWorkerCnt() const override { return maxWorkerCnt.load(); }
  std::int64_t AddWorkerCnt(std::int64_t delta) override { return workerCnt += delta; }
  std::int64_t GetWorkerCnt() const override { return workerCnt.load(); }
  std::int64_t AddCurrentWorkingCnt(std::int64_t delta) override {
    return currentWorkingCnt += delta;
  }
  std::int64_t GetCurrentWorkingCnt() const override { return currentWorkingCnt.load(); }
  bool CompareAndSwapCurrentWorkingCnt(std::int64_t oldValue, std::int64_t newValue) {
    return currentWorkingCnt.compare_exchange_strong(oldValue, newValue);
  }

 protected:
  std::atomic<std::int64_t> maxWorkerCnt{0};
  std::atomic<std::int64_t> workerCnt{0};
  std::atomic<std::int64_t> currentWorkingCnt{0};
  std::atomic<std::int32_t> isShutDown{0};
  std::atomic<std::int32_t> autoTune{0};
};

// The outcome a worker hands to a future: the result, or the exception the task ended with.
struct taskOutcome {
  std::any result;
  std::exception_ptr failure;
};

class FutureResult final : public Future {
 public:
  std::any Get() override;
  // The worker's side: the one delivery.
  void set(taskOutcome outcome) { slot_.Set(std::move(outcome)); }

 private:
  common::concurrency::OneShot<taskOutcome> slot_;
};

class RoutinePool final : public basicPool {
 public:
  // maxWorkerCnt 0 or less: the logical processors available to the process. cacheCnt 0 or
  // less: the dispatcher hands each task straight to a free worker.
  RoutinePool(std::int64_t maxWorkerCnt, int cacheCnt);
  ~RoutinePool() override;
  RoutinePool(const RoutinePool&) = delete;
  RoutinePool& operator=(const RoutinePool&) = delete;

  void Execute(TaskPtr t) override;
  void ExecuteFunc(std::function<std::any()> f) override;
  Result<FuturePtr> Submit(TaskPtr t) override;
  Result<FuturePtr> SubmitFunc(std::function<std::any()> f) override;
  // As Submit; with timeoutMs above 0, "Submit task timeout" when the dispatcher has not taken
  // the task within that many milliseconds (the task then never runs).
  Result<FuturePtr> SubmitWithTimeout(TaskPtr t, std::int64_t timeoutMs);
  // Runs everything handed in before it, then joins the dispatcher and every worker. Later
  // calls return at once.
  void ShutDown() override;
  void EnableAutoTune() override { autoTune.store(1); }

 private:
  // What passes from the callers to the dispatcher and on to the workers.
  struct queued {
    TaskPtr task;
    std::shared_ptr<FutureResult> future;  // null: executed without a future
    bool closeQueue = false;               // the dispatcher's stop signal
  };
  struct worker {
    std::string name;
    std::jthread thread;
  };

  bool handOver(queued q, std::optional<std::chrono::steady_clock::time_point> deadline,
                bool& timedOut);
  Result<FuturePtr> submit(TaskPtr t,
                           std::optional<std::chrono::steady_clock::time_point> deadline);
  void executeQueued(TaskPtr t);
  void dispatch();
  void addWorker();
  void work(const std::string& name);
  void runTask(queued& q);
  bool autoTuneWorker(const std::string& name);
  bool pushTask(queued q);
  std::optional<queued> popTask();
  void closeTasks();

  const int cacheCnt_;
  // Callers -> dispatcher: a hand-over without buffer.
  common::concurrency::Rendezvous<queued> dispatchQueue_;
  // Dispatcher -> workers: cacheCnt_ slots, or a hand-over without buffer.
  std::optional<common::concurrency::BlockingQueue<queued>> buffered_;
  common::concurrency::Rendezvous<queued> direct_;

  std::mutex lock_;  // guards workers_, retired_ and nextWorker_
  std::map<std::string, worker> workers_;
  std::vector<std::jthread> retired_;  // threads of workers that left the table
  std::int64_t nextWorker_ = 0;

  std::mutex shutDownMu_;  // serialises the joins of ShutDown
  std::jthread dispatcher_;
};

// The pool the transfers use: a RoutinePool.
PoolPtr NewRoutinePool(std::int64_t maxWorkerCnt, int cacheCnt);

}  // namespace taskweave::strix
