/*
 * Runs the requests of an instance with a bounded number in flight and retries those that fail.
 * Dispatch pushes a request into the queue, whose handler SendRequest takes a slot and wraps the
 * request in a Run. The Run then moves from RunTry to TryDone and, after a failure, through a
 * timer to AfterPause, until Finish answers it where needed and frees the slot. Freeing a slot of
 * a full dispatcher resumes the queue. The slot counter and the exit flag are atomics shared by
 * these steps, while the unfinished requests and the checkpoint have locks of their own and play
 * no part in dispatching.
 */
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"

#include <utility>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/common/error_code.h"

namespace taskweave::functionbus::proxy::instancemanager::dispatcher {

namespace concurrency = taskweave::common::concurrency;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;

namespace {

// Shared by SendRequest and TryDone, so a request refused at admission and one stopped between
// tries get the same text.
std::string ExitedMessage(const std::string& requestID) {
  return gofmt::Sprintf("instance has been exited or killed, requestID %s", requestID);
}

}  // namespace

// One admitted request: its tries and its slot, which is freed on every way out (at the
// latest when the last task or timer holding the run lets it go).
struct InstanceDispatcher::Run {
  Run(std::shared_ptr<InstanceDispatcher> dispatcher, std::shared_ptr<RequestMeta> request)
      : d(std::move(dispatcher)), req(std::move(request)) {}
  ~Run() { Release(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Finish calls this and the destructor calls it again; the exchange lets just the first call
  // through. Freeing twice would lower the counter below the real number of running requests and
  // admit more than the limit.
  void Release() {
    if (!released.exchange(true, std::memory_order_acq_rel)) d->ReleaseSlot();
  }

  // Keeps the dispatcher alive for as long as a task, timer or callback holds the run, so Release
  // can still reach it from the destructor.
  const std::shared_ptr<InstanceDispatcher> d;
  const std::shared_ptr<RequestMeta> req;
  int tries = 0;  // touched by one task at a time: the tries follow each other
  // Set after each failed try that leads to a pause, and read when the tries are used up.
  taskweave::Error lastError;
  std::atomic<bool> released{false};
};

// The queue's callback uses executor_, which is initialised after reqQue_, and shared_from_this,
// which needs an owning shared_ptr. It may therefore not run before Create has the finished
// object.
InstanceDispatcher::InstanceDispatcher(Key, const Options& options)
    : reqQue_([this](std::function<void()> fn) { return Spawn(std::move(fn)); }),
      executor_(options.executor != nullptr ? *options.executor
                                            : concurrency::ElasticExecutor::Default()),
      timers_(options.timers != nullptr ? *options.timers : concurrency::TimerService::Default()),
      retryPause_(options.retryPause) {}

std::shared_ptr<InstanceDispatcher> InstanceDispatcher::Create(const Options& options) {
  auto d = std::make_shared<InstanceDispatcher>(Key{}, options);
  // The queue only drains while its dispatcher is held (by a Dispatch caller or a spawned task).
  InstanceDispatcher* raw = d.get();
  // Captures the raw pointer because a shared_ptr stored in the dispatcher's own queue would be a
  // cycle and keep the dispatcher alive forever.
  d->reqQue_.RegisterHandler(
      [raw](const std::shared_ptr<RequestMeta>& req) { return raw->SendRequest(req); });
  return d;
}

std::shared_ptr<InstanceDispatcher> InstanceDispatcher::Create(const common::BusContext& ctx) {
  Options o;
  o.executor = &ctx.Executor();
  o.timers = &ctx.Timers();
  o.retryPause = ctx.GetSettings().dispatchRetryPause;
  return Create(o);
}

// The task holds the dispatcher until it has run. On false the work was not accepted, and fn has
// already been moved away, so SendRequest and TryDone keep the run themselves and continue on
// their own thread.
bool InstanceDispatcher::Spawn(std::function<void()> fn) {
  return executor_.Submit([self = shared_from_this(), fn = std::move(fn)] { fn(); });
}

void InstanceDispatcher::AddUnfinishedRequest(const std::string& requestID,
                                              const std::string& srcInstanceID) {
  std::unique_lock lock(recordMu_);
  // A repeated request ID replaces the sender: adding r1 from a and then r1 from b leaves b.
  requestSrc_.insert_or_assign(requestID, srcInstanceID);
}

void InstanceDispatcher::DelUnfinishedRequest(std::string_view requestID) {
  std::unique_lock lock(recordMu_);
  auto it = requestSrc_.find(requestID);
  if (it != requestSrc_.end()) requestSrc_.erase(it);
}

std::map<std::string, std::string> InstanceDispatcher::GetUnfinishedRequest() const {
  std::shared_lock lock(recordMu_);
  return std::map<std::string, std::string>(requestSrc_.begin(), requestSrc_.end());
}

// Returns a copy, so the caller can run the function without holding checkpointMu_.
std::function<void()> InstanceDispatcher::CheckpointFunc() const {
  std::lock_guard lock(checkpointMu_);
  return checkpoint_;
}

void InstanceDispatcher::RegisterCheckpoint(std::function<void()> checkpoint) {
  std::lock_guard lock(checkpointMu_);
  checkpoint_ = std::move(checkpoint);
}

void InstanceDispatcher::DispatcherExit() { isExit_.store(true, std::memory_order_release); }

Status InstanceDispatcher::Dispatch(RequestMeta meta) {
  return reqQue_.Push(std::make_shared<RequestMeta>(std::move(meta)));
}

// The limit is tested before each exchange, and a failed exchange reloads cur. With 99 in flight
// and two threads competing, one reaches 100 and the other then sees 100 and gets false. A plain
// increment would pass the limit for a moment.
bool InstanceDispatcher::TakeSlot() {
  std::int32_t cur = inFlight_.load(std::memory_order_acquire);
  while (cur < meta_.concurrency) {
    if (inFlight_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void InstanceDispatcher::ReleaseSlot() {
  // Only a full dispatcher can have a parked drain.
  if (inFlight_.fetch_sub(1, std::memory_order_acq_rel) == meta_.concurrency) reqQue_.Resume();
}

// The exit flag is checked before a slot is taken, so a refused request neither uses nor frees
// one. A missing slot gives kWait, and the request stays with the queue until ReleaseSlot resumes
// it.
Admission InstanceDispatcher::SendRequest(const std::shared_ptr<RequestMeta>& req) {
  auto& log = logger::GetLogger();
  if (req == nullptr) {
    log.Errorf("Wrong Req type!");
    return Admission::kTaken;
  }
  if (isExit_.load(std::memory_order_acquire)) {
    if (req->Resp) req->Resp(common::ERR_INSTANCE_NOT_FOUND, ExitedMessage(req->RequestID));
    return Admission::kTaken;
  }
  if (!TakeSlot()) return Admission::kWait;
  log.Debugf("process request id(%s)", req->RequestID);
  auto run = std::make_shared<Run>(shared_from_this(), req);
  // An asynchronous try does not block: it starts here.
  if (req->AsyncFn || !Spawn([run] { RunTry(run); })) RunTry(run);
  return Admission::kTaken;
}

void InstanceDispatcher::RunTry(const std::shared_ptr<Run>& run) {
  const RequestMeta& req = *run->req;
  if (run->tries == 0) logger::GetLogger().Debugf("processing request id(%s)", req.RequestID);
  if (req.AsyncFn) {
    // Counted before the work starts, because the completion may come from another thread, or even
    // before AsyncFn returns.
    ++run->tries;
    req.AsyncFn([run](Status st) { TryDone(run, std::move(st)); });
    return;
  }
  if (!req.Fn) {
    // Missing work is answered at once, without a pause or further tries, since trying again could
    // not help.
    Finish(run, Fail("nil execution"));
    return;
  }
  ++run->tries;
  TryDone(run, req.Fn());
}

void InstanceDispatcher::TryDone(const std::shared_ptr<Run>& run, Status st) {
  InstanceDispatcher& d = *run->d;
  const RequestMeta& req = *run->req;
  if (st) {
    Finish(run, Ok());
    return;
  }
  if (d.isExit_.load(std::memory_order_acquire)) {
    // Stopped by the exit: answered as a request that reaches admission after the exit.
    if (req.Resp) req.Resp(common::ERR_INSTANCE_NOT_FOUND, ExitedMessage(req.RequestID));
    // Ok keeps Finish from answering a second time; the request has just had its answer.
    Finish(run, Ok());
    return;
  }
  run->lastError = st.error();
  // The pause keeps the slot (held by the run) but no thread.
  (void)d.timers_.After(d.retryPause_, [run] {
    // Hands the next step to the executor, so blocking work does not hold up the timer service. If
    // the executor refuses, the step runs right here.
    if (!run->d->Spawn([run] { AfterPause(run); })) AfterPause(run);
  });
}

// The tries are checked after the pause, so the last failure is followed by a pause too. With a
// 3-second pause and work that fails at once, the tries start at 0, 3 and 6 seconds and the answer
// comes at 9.
void InstanceDispatcher::AfterPause(const std::shared_ptr<Run>& run) {
  if (run->tries >= kMaxTries) {
    Finish(run, Fail(gofmt::Sprintf("after %d attempts RequestID(%s), last error: %s", kMaxTries,
                                    run->req->RequestID, run->lastError.Text())));
    return;
  }
  RunTry(run);
}

// Only a failure is answered through Resp; success ends silently. Resp runs before the slot is
// freed, so a slow answer still counts as in flight.
void InstanceDispatcher::Finish(const std::shared_ptr<Run>& run, const Status& result) {
  const RequestMeta& req = *run->req;
  if (!result && req.Resp) req.Resp(common::ERR_INNER_COMMUNICATION, result.error().Text());
  logger::GetLogger().Debugf("processing request id(%s) Done", req.RequestID);
  run->Release();
}

DispatcherTable::DispatcherTable(InstanceDispatcher::Options options) : options_(options) {}

DispatcherTable::DispatcherTable(const common::BusContext& ctx)
    : DispatcherTable(InstanceDispatcher::Options{&ctx.Executor(), &ctx.Timers(),
                                                  ctx.GetSettings().dispatchRetryPause}) {}

std::shared_ptr<Dispatcher> DispatcherTable::GetDispatcher(std::string_view instanceID) const {
  const Shard& s = ShardOf(instanceID);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(instanceID);
  return it == s.map.end() ? nullptr : it->second;
}

// Looks under the shared lock first and builds the new dispatcher outside any lock. If another
// thread inserted the ID meanwhile, try_emplace keeps the existing entry and the fresh one is
// dropped.
std::shared_ptr<Dispatcher> DispatcherTable::CreateDispatcher(std::string_view instanceID) {
  if (auto d = GetDispatcher(instanceID)) return d;
  auto fresh = InstanceDispatcher::Create(options_);
  Shard& s = ShardOf(instanceID);
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(std::string(instanceID), std::move(fresh));
  return it->second;
}

// Does not set the exit flag. A holder can go on dispatching to the removed dispatcher unless
// DispatcherExit is called as well.
void DispatcherTable::DeleteDispatcher(std::string_view instanceID) {
  std::shared_ptr<Dispatcher> removed;  // released after the lock
  Shard& s = ShardOf(instanceID);
  std::unique_lock lock(s.mu);
  auto it = s.map.find(instanceID);
  if (it == s.map.end()) return;
  removed = std::move(it->second);
  s.map.erase(it);
}

// Locks one shard at a time, so under concurrent changes the sum need not match any single moment.
std::size_t DispatcherTable::Size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

DispatcherTable& GetDispatchers(common::BusContext& ctx) {
  return ctx.dispatchers.Get([&] { return std::make_shared<DispatcherTable>(ctx); });
}

}  // namespace taskweave::functionbus::proxy::instancemanager::dispatcher
