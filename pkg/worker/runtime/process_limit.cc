/*
 * Pauses an idle runtime process and recovers it when requests return, by comparing the request
 * count with the last pause state on each timer tick. A tick only queues the work; one runner
 * thread takes the events in turn, sends the messages and stores the outcome in pauseState_, which
 * later ticks read. Settings are loaded once, when the first watch starts. If sends keep failing
 * for reasons other than a time-out, the exit signal is stopped, and the next tick ends the
 * watches.
 */
#include "pkg/worker/runtime/process_limit.h"

#include "pkg/common/logger/log.h"
#include "pkg/worker/config/loader.h"
#include "pkg/worker/rtmgr/messages.h"
#include "pkg/worker/rtmgr/runtime_manager.h"

namespace taskweave::worker::runtime {
namespace {

namespace logger = common::logger;
// Send recognises a time-out by this exact text. With a different wording, time-outs would be
// retried and could end in the exit signal.
constexpr const char* kReadTimeout = "read response timeout";

}  // namespace

ProcessLimit::ProcessLimit(ProcessLimitOptions options) : options_(std::move(options)) {
  if (!options_.timers) options_.timers = &common::concurrency::TimerService::Default();
  if (!options_.metrics) options_.metrics = &ProcessMetrics();
  runner_ = std::jthread([q = events_] {
    while (auto ev = q.Pop()) (*ev)();
  });
}

// The watches stop first so that no tick queues more work; closing the queue then ends the
// runner's loop, which the join relies on.
ProcessLimit::~ProcessLimit() {
  StopWatches();
  events_.Close();
  if (runner_.joinable()) runner_.join();
}

void ProcessLimit::StopWatches() {
  std::vector<common::concurrency::Timer> timers;
  {
    // The timers are stopped outside the lock, because a running Tick may need watchesMu_ and
    // StopSync waits for it.
    std::lock_guard lock(watchesMu_);
    timers.swap(watches_);
  }
  for (auto& t : timers) (void)t.StopSync();
}

std::size_t ProcessLimit::ActiveWatches() const {
  std::lock_guard lock(watchesMu_);
  return watches_.size();
}

bool ProcessLimit::InitProcessLimit() {
  // A failed load isn't tried again: initOK_ stays false and later watches return at once.
  std::call_once(initOnce_, [this] {
    auto conf = options_.workerConfig ? options_.workerConfig() : config::GetWorkerConfig();
    if (!conf) {
      logger::GetLogger().Errorf("config loading error: %s", conf.error().Text());
      (void)options_.exit.Stop();
      return;
    }
    const auto& b = (*conf)->BackgroundProcessLimit;
    enable_ = b.LimitEnable;
    // The setting is in seconds, so 5 becomes 5000 ms; zero or a negative value gives 3000 ms.
    idleTime_ = b.IdleTime > 0 ? std::chrono::milliseconds(b.IdleTime * 1000)
                               : std::chrono::milliseconds(3000);
    retryTimes_ = b.RetryTimes > 0 ? static_cast<int>(b.RetryTimes) : 3;
    initOK_ = true;
  });
  return initOK_;
}

void ProcessLimit::WatchRuntimeRequestCount(rtmgr::RuntimeManager* conn) {
  if (!InitProcessLimit() || !enable_) return;
  auto& log = logger::GetLogger();
  log.Infof("starting to watch runtime request count");
  // The connection is fixed at the start of the watch.
  rtmgr::RuntimeManager* c = (conn != nullptr && conn->Conn()) ? conn : nullptr;
  auto timer = options_.timers->Every(options_.tick, [this, c] { Tick(c); });
  std::lock_guard lock(watchesMu_);
  watches_.push_back(std::move(timer));
}

void ProcessLimit::Tick(rtmgr::RuntimeManager* conn) {
  if (options_.exit.Stopped()) {
    auto& log = logger::GetLogger();
    log.Infof("the runtime processed the exit signal");
    std::vector<common::concurrency::Timer> timers;
    {
      std::lock_guard lock(watchesMu_);
      timers.swap(watches_);
    }
    for (auto& t : timers) (void)t.Stop();  // from the timer thread: no waiting on itself
    log.Infof("stop watching runtime request count");
    return;
  }
  if (conn == nullptr) return;
  const int count = options_.metrics->GetRequestCount();
  const int state = pauseState_.load();
  // After a failed send either branch can apply: a count of 0 asks for a pause again, a count of 2
  // for a recover. In kPauseNone there is nothing to recover from.
  if (count == 0 && state != kPaused) {
    (void)events_.TryPush([this, conn] { ProcessPauseEvent(conn); });
  } else if (count != 0 && state != kResumed && state != kPauseNone) {
    (void)events_.TryPush([this, conn] { ProcessRecoverEvent(conn); });
  }
}

bool ProcessLimit::Send(rtmgr::RuntimeManager* conn, int kind, std::string* err, bool* timedOut) {
  auto r = conn->SendAndWait(static_cast<rtmgr::MessageType>(kind));
  *timedOut = false;
  if (r.Err) {
    *err = r.Err->Text();
    *timedOut = *err == kReadTimeout;
    return false;
  }
  if (r.Code != 0) {
    *err = "code " + std::to_string(r.Code);
    return false;
  }
  return true;
}

void ProcessLimit::ProcessPauseEvent(rtmgr::RuntimeManager* conn) {
  auto& log = logger::GetLogger();
  // The idle wait ends early when the runtime is gone.
  if (options_.exit.WaitFor(idleTime_)) return;
  // A request may have come during the idle wait; the pause is then dropped and the state stays as
  // it was.
  if (options_.metrics->GetRequestCount() != 0) return;
  std::string err;
  bool timedOut = false;
  if (Send(conn, rtmgr::MsgPauseRuntime, &err, &timedOut)) {
    pauseState_.store(kPaused);
    log.Debugf("succeed to pause the runtime process");
    return;
  }
  pauseState_.store(kSendFailed);
  log.Warnf("failed to process pause event and will retry. err: %s", err);
  if (timedOut) return;  // an unanswered pause is no reason to end the worker
  // With 3 retries a pause is sent up to 4 times in all, without a wait in between, before the
  // exit signal is stopped.
  for (int i = 1; i <= retryTimes_; ++i) {
    // Leaving here keeps kSendFailed, so the next tick that still sees requests queues a recover.
    if (options_.metrics->GetRequestCount() != 0) {
      log.Infof("requestCount is not zero and will break pausing runtime");
      return;
    }
    if (Send(conn, rtmgr::MsgPauseRuntime, &err, &timedOut)) {
      pauseState_.store(kPaused);
      log.Debugf("succeed to pause the runtime process");
      return;
    }
    log.Warnf("failed to process pause event, retry %d times, err: %s", i, err);
    if (timedOut) return;
  }
  (void)options_.exit.Stop();
}

// Unlike a pause, a recover is sent at once, with no idle wait and no new look at the count.
void ProcessLimit::ProcessRecoverEvent(rtmgr::RuntimeManager* conn) {
  auto& log = logger::GetLogger();
  std::string err;
  bool timedOut = false;
  if (Send(conn, rtmgr::MsgRecoverRuntime, &err, &timedOut)) {
    pauseState_.store(kResumed);
    log.Debugf("succeed to recover the runtime process");
    return;
  }
  pauseState_.store(kSendFailed);
  log.Warnf("failed to process recover event and will retry. err: %s", err);
  // The state stays kSendFailed, so a later tick decides afresh from the request count.
  if (timedOut) return;
  for (int i = 1; i <= retryTimes_; ++i) {
    if (Send(conn, rtmgr::MsgRecoverRuntime, &err, &timedOut)) {
      pauseState_.store(kResumed);
      log.Debugf("succeed to recover the runtime process");
      return;
    }
    log.Warnf("failed to process recover event, retry %d times, err: %s", i, err);
    if (timedOut) return;
  }
  (void)options_.exit.Stop();
}

ProcessLimit& GlobalProcessLimit() {
  static ProcessLimit* p = new ProcessLimit(ProcessLimitOptions{});  // lives as long as the process
  return *p;
}

}  // namespace taskweave::worker::runtime
