/*
 * Carries a lease from Arm to its end and counts the requests served under it. Timer firings
 * decide the next step under the mutex, while Retain and Release make their blocking calls outside
 * it through the runtime's run. A good retain schedules the next one; an idle instance, a failed
 * retain or a missed deadline leads to the release point, and Discard goes to Release directly.
 * The ended flag and the generation number, both guarded by the mutex, keep late timers and late
 * answers from reviving a lease.
 */
#include "pkg/frontend-invoke/instancepool/instance.h"

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/logger/log.h"

namespace taskweave::frontend_invoke::instancepool {

namespace concurrency = common::concurrency;
using common::logger::GetLogger;

const LeaseRuntime& DefaultLeaseRuntime() {
  static const LeaseRuntime* runtime =
      new LeaseRuntime{&concurrency::SystemClock(), &concurrency::TimerService::Default(),
                       [](std::function<void()> fn) {
                         // When the executor turns the work down it runs right here, so a retain
                         // or release is not dropped. That is why fn is not moved into Submit.
                         if (!concurrency::ElasticExecutor::Default().Submit(fn)) fn();
                       }};
  return *runtime;
}

// ---- counter ----

void MetricsCounter::Record(std::string_view requestID, bool start) {
  // The map is keyed by the hash of the id, so the id text need not be kept. A second start with
  // the same id overwrites the first time.
  const uint64_t key = std::hash<std::string_view>{}(requestID);
  // Read before the lock is taken, so waiting for the mutex does not distort the measured time.
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (start) {
    if (starts_.empty()) starts_.reserve(64);
    starts_[key] = now;
    return;
  }
  auto it = starts_.find(key);
  // An end with no recorded start is logged and left out of the count.
  if (it == starts_.end()) {
    GetLogger().Errorf("failed to get the starting info of request %s", requestID);
    return;
  }
  ++count_;
  // Each duration is cut to whole milliseconds before it is added: two requests of 1.9 ms add 2 in
  // total, a mean of 1.
  totalMs_ += std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second).count();
  starts_.erase(it);
}

// Requests of 100, 120 and 141 ms report 3 and 361 / 3 = 120. The start times are kept, so a
// request that spans a report counts in the window where it ends.
InstanceProcessMetrics MetricsCounter::ReportMetrics() {
  std::lock_guard lock(mu_);
  InstanceProcessMetrics m;
  if (count_ > 0) {
    m.ProcReqNum = count_;
    m.AvgProcTime = totalMs_ / count_;
  } else {
    m.ProcReqNum = 0;
    m.AvgProcTime = -1;
  }
  count_ = 0;
  totalMs_ = 0;
  return m;
}

void MetricsCounter::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  starts_.clear();
}

// ---- instance ----

Instance::Instance(std::string id, std::string threadID, int64_t leaseSpanMs,
                   std::shared_ptr<LeaseManager> leaseManager, const LeaseRuntime& runtime)
    : id_(std::move(id)),
      threadID_(std::move(threadID)),
      leaseSpanMs_(leaseSpanMs),
      leaseManager_(std::move(leaseManager)),
      runtime_(runtime),
      counter_(*runtime.clock) {}

std::shared_ptr<Instance> Instance::Create(std::string id, std::string threadID,
                                           int64_t leaseSpanMs,
                                           std::shared_ptr<LeaseManager> leaseManager,
                                           const LeaseRuntime& runtime) {
  // The constructor is private, which rules out make_shared. Ownership by shared_ptr is required
  // because the timers and queued calls use weak_from_this and shared_from_this.
  return std::shared_ptr<Instance>(new Instance(std::move(id), std::move(threadID), leaseSpanMs,
                                                std::move(leaseManager), runtime));
}

Instance::~Instance() { timer_.Stop(); }

void Instance::SetMetricsCallback(std::function<void(const InstanceProcessMetrics&)> fn) {
  metricsCallback_ = std::move(fn);
}
void Instance::AddReleaseCallback(Callback fn) { releaseCallbacks_.push_back(std::move(fn)); }
void Instance::AddRequestStartCallback(RequestCallback fn) {
  startCallbacks_.push_back(std::move(fn));
}
void Instance::AddRequestEndCallback(RequestCallback fn) { endCallbacks_.push_back(std::move(fn)); }
void Instance::AddReleaseCheck(std::function<bool()> fn) {
  releaseChecks_.push_back(std::move(fn));
}

void Instance::Arm() {
  const auto now = runtime_.clock->Now();
  const auto span = std::chrono::milliseconds(leaseSpanMs_);
  std::lock_guard lock(mu_);
  releaseAt_ = now + span;
  // With a span of 500 ms the retain point falls at 480 ms and the release time at 500 ms.
  ScheduleLocked(now + span - kRetainAhead, Point::kRetain);
}

// The caller must hold mu_. Raising the generation first disarms a callback that Stop comes too
// late to prevent, and the weak pointer keeps a pending timer from prolonging the instance's life.
void Instance::ScheduleLocked(TimePoint at, Point point) {
  const uint64_t gen = ++generation_;
  timer_.Stop();
  std::weak_ptr<Instance> weak = weak_from_this();
  timer_ = runtime_.timers->At(at, [weak, gen, point] {
    if (auto self = weak.lock()) self->OnTimer(gen, point);
  });
}

void Instance::OnTimer(uint64_t generation, Point point) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || ended_) return;
    switch (point) {
      case Point::kRetain:
        // The release checks run here with mu_ held, so a check must not call a method that locks
        // it, such as LastMetrics or Discard.
        if (CanRelease()) {
          GetLogger().Warnf("there is no need to retain the instance %s", id_);
          // From here the lease runs out: the release point does not look at CanRelease again,
          // even if a request starts in the last 20 ms.
          ScheduleLocked(releaseAt_, Point::kRelease);
          return;
        }
        // For a 500 ms span the retain starts at 480 ms and its deadline is at 980 ms. Saving the
        // new generation lets Retain tell whether this deadline is still the current timer when
        // the answer comes.
        ScheduleLocked(runtime_.clock->Now() + std::chrono::milliseconds(leaseSpanMs_),
                       Point::kRetainDeadline);
        retainGeneration_ = generation_;
        break;
      case Point::kRetainDeadline:
        GetLogger().Errorf("failed to retain the instance: %s", "no answer within the lease span");
        ScheduleLocked(releaseAt_, Point::kRelease);
        return;
      case Point::kRelease:
        // Set under the lock, so a Discard arriving now returns early and does not start a second
        // Release.
        ended_ = true;
        break;
    }
  }
  // The strong reference keeps the instance alive until the queued call has run. Dispatch happens
  // after mu_ is freed because run may execute inline, and Retain and Release both lock mu_.
  auto self = shared_from_this();
  if (point == Point::kRetain) {
    runtime_.run([self] { self->Retain(); });
  } else {
    GetLogger().Warnf("the lease of instance %s expired", id_);
    runtime_.run([self] { self->Release(); });
  }
}

// Reading the counter also resets it, so the figures are taken once and passed to both the
// callback and the lease manager.
InstanceProcessMetrics Instance::TakeReport() {
  InstanceProcessMetrics m = counter_.ReportMetrics();
  if (metricsCallback_) metricsCallback_(m);
  return m;
}

void Instance::Retain() {
  const InstanceProcessMetrics m = TakeReport();
  Status st = leaseManager_->RetainInstance(threadID_, m, std::chrono::milliseconds(leaseSpanMs_));
  const auto now = runtime_.clock->Now();
  std::lock_guard lock(mu_);
  // Ended meanwhile, or the deadline has passed and the lease is ending: the answer is late.
  if (ended_ || generation_ != retainGeneration_) return;
  if (!st) {
    GetLogger().Errorf("failed to retain the instance: %s", st.error().Text());
    ScheduleLocked(releaseAt_, Point::kRelease);
    return;
  }
  const auto span = std::chrono::milliseconds(leaseSpanMs_);
  // The new span counts from the answer, not from the request: answered at 490 ms with a 500 ms
  // span, the lease ends at 990 ms and the next retain is at 970 ms.
  releaseAt_ = now + span;
  ScheduleLocked(now + span - kRetainAhead, Point::kRetain);
}

void Instance::Release() {
  GetLogger().Warnf("began to release the instance %s", id_);
  // The last report has to be taken before the counter is stopped, and it is stored ahead of the
  // callbacks so that they can read it through LastMetrics.
  const InstanceProcessMetrics m = TakeReport();
  counter_.Stop();
  {
    std::lock_guard lock(mu_);
    lastMetrics_ = m;
    ended_ = true;
    ++generation_;
    timer_.Stop();
  }
  // Published before the callbacks run, so new requests are already refused by then. The callbacks
  // run without mu_, last registered first.
  released_.store(1, std::memory_order_release);
  for (auto it = releaseCallbacks_.rbegin(); it != releaseCallbacks_.rend(); ++it) (*it)();
  // A failure is just logged; on this side the lease has ended either way.
  if (Status st =
          leaseManager_->ReleaseInstance(threadID_, m, std::chrono::milliseconds(leaseSpanMs_));
      !st)
    GetLogger().Errorf("failed to release the instance %s: %s", id_, st.error().Text());
}

void Instance::Discard() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    ++generation_;
    timer_.Stop();
  }
  // Set here rather than left to Release, which may wait in the executor while StartRequest must
  // already refuse.
  released_.store(1, std::memory_order_release);
  GetLogger().Warnf("the instance %s is gone, its lease ends", id_);
  auto self = shared_from_this();
  runtime_.run([self] { self->Release(); });
}

InstanceProcessMetrics Instance::LastMetrics() const {
  std::lock_guard lock(mu_);
  return lastMetrics_;
}

Status Instance::StartRequest(std::string_view requestID, std::string_view traceID) {
  // A refused start changes no count and runs no callback, so it must not be paired with
  // EndRequest.
  if (Released()) return Fail(std::string(kInstanceReleased));
  inFlight_.fetch_add(1, std::memory_order_acq_rel);
  counter_.Record(requestID, true);
  // Holds views of the caller's strings; a callback that needs the ids later has to copy them.
  const RequestTraceInfo info{requestID, traceID};
  for (auto it = startCallbacks_.rbegin(); it != startCallbacks_.rend(); ++it) (*it)(info);
  return Ok();
}

void Instance::EndRequest(std::string_view requestID, std::string_view traceID) {
  // Lowered before the end callbacks, so they see the count without this request. It drops even
  // after the counter was stopped, when Record ignores the end.
  inFlight_.fetch_sub(1, std::memory_order_acq_rel);
  counter_.Record(requestID, false);
  const RequestTraceInfo info{requestID, traceID};
  for (auto it = endCallbacks_.rbegin(); it != endCallbacks_.rend(); ++it) (*it)(info);
}

// The checks are consulted only when nothing is in flight, and the first false one ends the
// search. With no checks registered, being idle is enough.
bool Instance::CanRelease() const {
  if (inFlight_.load(std::memory_order_acquire) > 0) return false;
  for (auto it = releaseChecks_.rbegin(); it != releaseChecks_.rend(); ++it)
    if (!(*it)()) return false;
  return true;
}

}  // namespace taskweave::frontend_invoke::instancepool
