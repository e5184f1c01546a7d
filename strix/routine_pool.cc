/*
 * Runs tasks on a growing set of worker threads. A caller hands a task to dispatchQueue_; one
 * dispatcher thread takes it, adds a worker while the limit allows, and passes it on through the
 * buffered or the direct queue. A worker runs it and, for a submitted task, puts the result or
 * exception into the future that Get waits on. ShutDown sends its signal through the same
 * dispatchQueue_, so tasks accepted before it still run, and then joins the threads. The counters
 * are atomic, while lock_ guards the worker map and the retired threads.
 */
#include "strix/routine_pool.h"

#include <sched.h>

#include "strix/log.h"
#include "strix/tables.h"

namespace taskweave::strix {
namespace {

// The function form of a task.
class funcWrapper final : public Task {
 public:
  explicit funcWrapper(std::function<std::any()> f) : f_(std::move(f)) {}
  // An empty function counts as a task with an empty result; calling it would throw
  // bad_function_call.
  std::any Run() override { return f_ ? f_() : std::any(); }

 private:
  std::function<std::any()> f_;
};

// Counts the processors this process may run on, so one confined to 2 of 16 gets 2. If the mask
// can't be read, the hardware count is used, and 1 when that is unknown (0).
std::int64_t AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Rethrows to find the exception's type again. The pointer must not be null.
std::string FailureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// The limit moves only while autoTune is 1; otherwise delta is ignored and the current limit
// returned. After a negative delta, surplus workers leave through autoTuneWorker.
std::int64_t basicPool::AddMaxWorkerCnt(std::int64_t delta) {
  if (autoTune.load() == 1) return maxWorkerCnt += delta;
  return maxWorkerCnt.load();
}

// Blocks until the worker has set the outcome; an exception of the task is thrown again here, in
// the caller's thread.
std::any FutureResult::Get() {
  taskOutcome outcome = slot_.Wait();
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return outcome.result;
}

RoutinePool::RoutinePool(std::int64_t maxWorkers, int cacheCnt) : cacheCnt_(cacheCnt) {
  if (maxWorkers <= 0) maxWorkers = AvailableProcessors();
  maxWorkerCnt += maxWorkers;
  // With a cacheCnt of 0 or less buffered_ stays empty, and tasks go through direct_.
  if (cacheCnt_ > 0) buffered_.emplace(static_cast<std::size_t>(cacheCnt_));
  // Started last, because dispatch reads the limit and buffered_ at once.
  dispatcher_ = std::jthread([this] { dispatch(); });
}

RoutinePool::~RoutinePool() { ShutDown(); }

PoolPtr NewRoutinePool(std::int64_t maxWorkerCnt, int cacheCnt) {
  return std::make_shared<RoutinePool>(maxWorkerCnt, cacheCnt);
}

bool RoutinePool::pushTask(queued q) {
  if (buffered_) return buffered_->Push(std::move(q));
  return direct_.Offer(std::move(q));
}

std::optional<RoutinePool::queued> RoutinePool::popTask() {
  if (buffered_) return buffered_->Pop();
  return direct_.Take();
}

void RoutinePool::closeTasks() {
  if (buffered_) {
    buffered_->Close();
  } else {
    direct_.Close();
  }
}

// Without a deadline it waits until the task is taken or the queue is closed. timedOut lets submit
// tell a late hand-over from a shutdown.
bool RoutinePool::handOver(queued q, std::optional<std::chrono::steady_clock::time_point> deadline,
                           bool& timedOut) {
  timedOut = false;
  if (!deadline) return dispatchQueue_.Offer(std::move(q));
  if (dispatchQueue_.OfferUntil(std::move(q), *deadline)) return true;
  // Not taken: out of time, unless the queue was closed meanwhile.
  timedOut = !dispatchQueue_.Closed();
  return false;
}

// These tasks have no future to carry an error, so a refused one is only logged.
void RoutinePool::executeQueued(TaskPtr t) {
  if (isShutDown.load() == 1) {
    doLog(Level::kWarn, "RoutinePool is shutdown, the task is dropped");
    return;
  }
  bool timedOut = false;
  if (!handOver(queued{std::move(t), nullptr, false}, std::nullopt, timedOut)) {
    doLog(Level::kWarn, "RoutinePool is shutdown, the task is dropped");
  }
}

void RoutinePool::Execute(TaskPtr t) {
  if (!t) return;
  executeQueued(std::move(t));
}

void RoutinePool::ExecuteFunc(std::function<std::any()> f) {
  executeQueued(std::make_shared<funcWrapper>(std::move(f)));
}

Result<FuturePtr> RoutinePool::submit(
    TaskPtr t, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Only a shortcut: a shutdown that begins after this check shows up as a refused offer below.
  if (isShutDown.load() == 1) return Fail(ErrRoutinePoolShutdown());
  auto future = std::make_shared<FutureResult>();
  bool timedOut = false;
  if (!handOver(queued{std::move(t), future, false}, deadline, timedOut)) {
    return Fail(timedOut ? ErrSubmitTaskTimeout() : ErrRoutinePoolShutdown());
  }
  return FuturePtr(future);
}

Result<FuturePtr> RoutinePool::Submit(TaskPtr t) {
  if (!t) return Fail(ErrTaskIsNil());
  return submit(std::move(t), std::nullopt);
}

Result<FuturePtr> RoutinePool::SubmitFunc(std::function<std::any()> f) {
  return submit(std::make_shared<funcWrapper>(std::move(f)), std::nullopt);
}

// The timeout limits the hand-over to the dispatcher, not the run of the task. Zero or less means
// no limit.
Result<FuturePtr> RoutinePool::SubmitWithTimeout(TaskPtr t, std::int64_t timeoutMs) {
  if (!t) return Fail(ErrTaskIsNil());
  if (timeoutMs <= 0) return submit(std::move(t), std::nullopt);
  return submit(std::move(t),
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

void RoutinePool::dispatch() {
  while (auto q = dispatchQueue_.Take()) {
    if (q->closeQueue) {
      // Everything handed in before the signal is queued: the workers drain it and end. Later
      // offers are refused.
      closeTasks();
      dispatchQueue_.Close();
      return;
    }
    // The worker is added before the push so that the task has a taker. With a limit of 2, the
    // first two tasks each add one, even if the first worker is idle again.
    if (workerCnt.load() < maxWorkerCnt.load()) addWorker();
    if (!pushTask(std::move(*q)))
      doLog(Level::kWarn, "RoutinePool is shutdown, the task is dropped");
  }
}

// lock_ is held until the thread is stored, so a new worker that retires at once waits in
// autoTuneWorker and finds its entry complete.
void RoutinePool::addWorker() {
  std::lock_guard guard(lock_);
  std::string name = "woker-" + std::to_string(++nextWorker_);
  ++workerCnt;
  worker& w = workers_[name];
  w.name = name;
  w.thread = std::jthread([this, name] { work(name); });
}

void RoutinePool::work(const std::string& name) {
  while (auto q = popTask()) {
    ++currentWorkingCnt;
    runTask(*q);
    --currentWorkingCnt;
    if (autoTuneWorker(name)) return;
  }
}

// The future is set on failure too, or Get would wait forever. No exception leaves this method, so
// work reaches its decrement.
void RoutinePool::runTask(queued& q) {
  if (q.future) {
    taskOutcome outcome;
    try {
      if (q.task) outcome.result = q.task->Run();
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    q.future->set(std::move(outcome));
    return;
  }
  try {
    if (q.task) (void)q.task->Run();
  } catch (...) {
    doLog(Level::kError, "Task of RoutinePool failed with error: %s",
          FailureText(std::current_exception()));
  }
}

bool RoutinePool::autoTuneWorker(const std::string& name) {
  if (autoTune.load() != 1) return false;
  std::int64_t count = workerCnt.load();
  if (count <= maxWorkerCnt.load()) return false;
  // Two workers may both read 5 with a limit of 4. One exchange makes it 4 and that worker ends;
  // the other fails and keeps working, so the count doesn't drop below the limit.
  if (!workerCnt.compare_exchange_strong(count, count - 1)) return false;
  std::lock_guard guard(lock_);
  auto it = workers_.find(name);
  if (it != workers_.end()) {
    // The thread keeps running to its end; ShutDown joins it.
    retired_.push_back(std::move(it->second.thread));
    // The thread has been moved out by now; erased with it, the jthread destructor would make the
    // worker join itself.
    workers_.erase(it);
  }
  return true;
}

void RoutinePool::ShutDown() {
  std::int32_t running = 0;
  // Only the first call sends the signal. ShutDown must not be called from a task of this pool, as
  // a worker can't join itself.
  if (isShutDown.compare_exchange_strong(running, 1)) {
    (void)dispatchQueue_.Offer(queued{nullptr, nullptr, true});
  }
  // Every call waits for the joins, so no caller returns while a task still runs.
  std::lock_guard serial(shutDownMu_);
  // Once the dispatcher has ended no worker can be added, so the swap below catches them all.
  if (dispatcher_.joinable()) dispatcher_.join();
  std::map<std::string, worker> workers;
  std::vector<std::jthread> retired;
  {
    // The threads are taken out under lock_ but joined without it, because a retiring worker needs
    // lock_ to finish.
    std::lock_guard guard(lock_);
    workers.swap(workers_);
    retired.swap(retired_);
  }
  for (auto& [name, w] : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  for (auto& t : retired) {
    if (t.joinable()) t.join();
  }
}

}  // namespace taskweave::strix
