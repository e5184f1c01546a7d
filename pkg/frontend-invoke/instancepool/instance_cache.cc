#include "pkg/frontend-invoke/instancepool/instance_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/common/logger/log.h"
#include "pkg/frontend-invoke/instancepool/throttler.h"

namespace taskweave::frontend_invoke::instancepool {

using common::logger::GetLogger;

namespace {

// One waiting request; guarded by its function's mutex.
struct Waiter {
  std::condition_variable cv;
  std::shared_ptr<Instance> instance;
  uint64_t seq = 0;  // arrival order; the queue is sorted by it
  bool valid = true;
  bool timedOut = false;
  bool again = false;       // waits again after a refused lease
  bool leasesGone = false;  // such a wait ended: the function holds no lease any more
};

struct Worker {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<SlotThrottler> throttler;
  // Requests started through this worker and not ended; shared with the instance's callbacks,
  // which may outlive the worker.
  std::shared_ptr<std::atomic<int32_t>> running = std::make_shared<std::atomic<int32_t>>(0);
  bool idle = false;     // in the idle list, holding one slot
  bool stopped = false;  // guarded by the function's mutex
};

}  // namespace

struct InstanceCache::Functions : std::enable_shared_from_this<Functions> {
  std::string funcKey;
  int64_t timeoutMs = 0;
  std::size_t queueSize = kFunctionQueueSize;
  LeaseRuntime runtime;

  std::mutex mu;
  std::condition_variable room;
  std::deque<std::shared_ptr<Waiter>> queue;
  std::deque<std::shared_ptr<Worker>> idle;
  std::unordered_map<std::string, std::shared_ptr<Worker>> workers;
  std::atomic<int32_t> waiting{0};
  std::atomic<bool> filed{false};  // an instance was filed: Get looks in the cache first
  int leasing = 0;                 // direct leases in progress
  uint64_t lastSeq = 0;
  // How long a refused lease request makes the function count as full: a lease of another
  // frontend may end meanwhile, so the function is asked again at most this often.
  static constexpr int64_t kFullHoldMs = 1000;
  std::string fullWhy;  // the last refusal while full; empty: not known to be full
  common::concurrency::Clock::TimePoint fullUntil{};

  // Hands the worker's free slot on: to the first valid request of the queue, else the worker
  // goes idle. Abandoned entries on the way are dropped and the slot kept. Called under mu.
  // Returns true when the slot was used or parked.
  void PlaceSlotLocked(const std::shared_ptr<Worker>& w) {
    // A discarded lease serves nobody; its release removes the worker.
    if (w->instance->Released()) {
      w->stopped = true;
      return;
    }
    while (!queue.empty()) {
      std::shared_ptr<Waiter> q = std::move(queue.front());
      queue.pop_front();
      room.notify_one();
      if (!q->valid) continue;
      q->instance = w->instance;
      q->cv.notify_one();
      return;
    }
    w->idle = true;
    idle.push_back(w);
  }

  // Takes slots for the worker while there are any and waiting requests to fill them.
  void Pump(const std::shared_ptr<Worker>& w) {
    std::lock_guard lock(mu);
    while (!w->stopped && !w->idle && w->throttler->TryAcquire()) PlaceSlotLocked(w);
  }

  // The slot of the longest idle worker whose lease goes on, or null. Called under mu.
  std::shared_ptr<Instance> TakeIdleLocked() {
    while (!idle.empty()) {
      std::shared_ptr<Worker> w = std::move(idle.front());
      idle.pop_front();
      w->idle = false;
      // A discarded lease keeps its slot until its release removes the worker.
      if (w->instance->Released()) continue;
      std::shared_ptr<Instance> inst = w->instance;
      // The worker goes on: the next slot, if any, for the next request.
      while (!w->stopped && !w->idle && w->throttler->TryAcquire()) PlaceSlotLocked(w);
      return inst;
    }
    return nullptr;
  }

  std::shared_ptr<Instance> TryGet() {
    std::lock_guard lock(mu);
    return TakeIdleLocked();
  }

  enum class End { kInstance, kTimeout, kNothingToWaitFor, kLeasesGone };
  struct Waited {
    End end;
    std::shared_ptr<Instance> instance;
  };

  // Waits for a slot up to `limit`, in arrival order. A first wait joins the back of the queue
  // and gets its place in `seq`. A wait again after a refused lease (`refusal` is its text,
  // logged when it waits) keeps the place it had, and also ends when the function holds no
  // lease and makes none, since then no slot can come; with none to begin with it does not
  // wait at all.
  Waited Wait(std::chrono::milliseconds limit, uint64_t& seq, const std::string* refusal,
              bool log) {
    waiting.fetch_add(1, std::memory_order_acq_rel);
    struct Leave {
      std::atomic<int32_t>& n;
      ~Leave() { n.fetch_sub(1, std::memory_order_acq_rel); }
    } leave{waiting};

    std::unique_lock lock(mu);
    if (auto inst = TakeIdleLocked()) return {End::kInstance, std::move(inst)};
    auto waiter = std::make_shared<Waiter>();
    waiter->again = refusal != nullptr;
    if (waiter->again) {
      if (NoLeasesLocked()) return {End::kNothingToWaitFor, nullptr};
      if (log)
        GetLogger().Warnf("%s; the request waits for a slot of the function's own leases",
                          *refusal);
    }
    if (seq == 0) seq = ++lastSeq;
    waiter->seq = seq;
    auto self = shared_from_this();
    common::concurrency::Timer timer = runtime.timers->After(limit, [self, waiter] {
      std::lock_guard l(self->mu);
      waiter->timedOut = true;
      waiter->cv.notify_one();
      self->room.notify_all();
    });
    while (queue.size() >= queueSize && !waiter->timedOut && !waiter->leasesGone) room.wait(lock);
    if (!waiter->timedOut && !waiter->leasesGone) {
      if (waiter->again) {
        auto at = std::upper_bound(
            queue.begin(), queue.end(), waiter->seq,
            [](uint64_t s, const std::shared_ptr<Waiter>& q) { return s < q->seq; });
        queue.insert(at, waiter);
      } else {
        queue.push_back(waiter);
      }
      waiter->cv.wait(lock, [&] {
        return waiter->instance != nullptr || waiter->timedOut || waiter->leasesGone;
      });
    }
    if (waiter->instance) {
      std::shared_ptr<Instance> inst = std::move(waiter->instance);
      lock.unlock();
      timer.Stop();
      return {End::kInstance, std::move(inst)};
    }
    waiter->valid = false;
    const End end = waiter->leasesGone && !waiter->timedOut ? End::kLeasesGone : End::kTimeout;
    lock.unlock();
    timer.Stop();
    return {end, nullptr};
  }

  // No lease is held and none is being made. Called under mu.
  bool NoLeasesLocked() const { return workers.empty() && leasing == 0; }

  // When no lease is left and none is coming, the requests that wait again after a refused lease
  // wait for nothing: they are woken to lease anew. Called under mu.
  void WakeWhenNoLeasesLocked() {
    if (!NoLeasesLocked()) return;
    for (const auto& q : queue) {
      if (!q->valid || !q->again || q->leasesGone) continue;
      q->leasesGone = true;
      q->cv.notify_one();
    }
    room.notify_all();
  }

  void BeginLease() {
    std::lock_guard lock(mu);
    ++leasing;
  }
  // A direct lease ended; `refusal` is its failure's text, if it failed. A failure while the
  // function holds leases marks it full for kFullHoldMs, or until one of its leases ends.
  void EndLease(const std::string* refusal) {
    std::lock_guard lock(mu);
    --leasing;
    if (refusal != nullptr && !workers.empty()) {
      fullWhy = *refusal;
      fullUntil = runtime.clock->Now() + std::chrono::milliseconds(kFullHoldMs);
    }
    WakeWhenNoLeasesLocked();
  }
  // The refusal's text while the function counts as full (and holds leases), else empty.
  std::string KnownFull() {
    std::lock_guard lock(mu);
    if (fullWhy.empty() || NoLeasesLocked() || runtime.clock->Now() >= fullUntil) return {};
    return fullWhy;
  }

  void RemoveWorker(const std::string& threadID) {
    std::lock_guard lock(mu);
    auto it = workers.find(threadID);
    if (it == workers.end()) return;
    std::shared_ptr<Worker> w = it->second;
    w->stopped = true;
    if (w->idle) {
      for (auto i = idle.begin(); i != idle.end(); ++i)
        if (*i == w) {
          idle.erase(i);
          break;
        }
      w->idle = false;
    }
    workers.erase(it);
    fullWhy.clear();  // a lease ended: the scheduler may have room again
    WakeWhenNoLeasesLocked();
  }
};

int64_t CapacityFromMetrics(int64_t current, int64_t slaQuotaMs, const InstanceProcessMetrics& m) {
  if (m.ProcReqNum == 0 || m.AvgProcTime == 0) return current;
  if (m.AvgProcTime < 0) return current;
  const int64_t c = slaQuotaMs / m.AvgProcTime;
  return c < 1 ? 1 : c;
}

InstanceCache::InstanceCache(std::shared_ptr<InstanceProvider> leases, CacheOptions options)
    : leases_(std::move(leases)), options_(std::move(options)) {}

InstanceCache::~InstanceCache() = default;

std::shared_ptr<InstanceCache::Functions> InstanceCache::Find(std::string_view funcKey) const {
  const Shard& s = shards_[Hash{}(funcKey) % kShards];
  std::shared_lock lock(s.mu);
  auto it = s.map.find(funcKey);
  return it == s.map.end() ? nullptr : it->second;
}

std::shared_ptr<InstanceCache::Functions> InstanceCache::FindOrMake(std::string_view funcKey) {
  Shard& s = shards_[Hash{}(funcKey) % kShards];
  std::unique_lock lock(s.mu);
  auto it = s.map.find(funcKey);
  if (it != s.map.end()) return it->second;
  auto fn = std::make_shared<Functions>();
  fn->funcKey = std::string(funcKey);
  fn->timeoutMs = options_.slaQuotaMs;
  fn->queueSize = options_.queueSize;
  fn->runtime = options_.runtime;
  s.map.emplace(fn->funcKey, fn);
  return fn;
}

std::size_t InstanceCache::Size(std::string_view funcKey) const {
  auto fn = Find(funcKey);
  if (!fn) return 0;
  std::lock_guard lock(fn->mu);
  return fn->workers.size();
}

std::size_t InstanceCache::QueueLength(std::string_view funcKey) const {
  auto fn = Find(funcKey);
  if (!fn) return 0;
  std::lock_guard lock(fn->mu);
  return fn->queue.size();
}

int64_t InstanceCache::Capacity(std::string_view funcKey, std::string_view threadID) const {
  auto fn = Find(funcKey);
  if (!fn) return -1;
  std::lock_guard lock(fn->mu);
  auto it = fn->workers.find(std::string(threadID));
  return it == fn->workers.end() ? -1 : it->second->throttler->Capacity();
}

std::shared_ptr<Instance> InstanceProvider::TryGet(std::string_view) { return nullptr; }

std::shared_ptr<Instance> InstanceCache::TryGet(std::string_view funcKey) {
  auto fn = Find(funcKey);
  return fn ? fn->TryGet() : nullptr;
}

void InstanceProvider::InstanceGone(std::string_view, std::string_view) {}

void InstanceCache::InstanceGone(std::string_view funcKey, std::string_view instanceID) {
  auto fn = Find(funcKey);
  if (!fn) return;
  std::vector<std::shared_ptr<Instance>> gone;
  {
    std::lock_guard lock(fn->mu);
    for (const auto& [threadID, w] : fn->workers) {
      if (w->instance->InstanceID() == instanceID) gone.push_back(w->instance);
    }
  }
  // Outside the function's lock: the release callbacks take it.
  for (const auto& inst : gone) {
    GetLogger().Infof("the route of instance %s is gone, its lease %s ends", instanceID,
                      inst->ThreadID());
    inst->Discard();
  }
}

Result<std::shared_ptr<Instance>> InstanceCache::Get(std::string_view requestID,
                                                     std::string_view traceID,
                                                     std::string_view funcKey) {
  Error cause;
  uint64_t seq = 0;  // the request's place in the function's queue, once it has one
  std::shared_ptr<Functions> fn = Find(funcKey);
  if (!fn || !fn->filed.load(std::memory_order_acquire)) {
    cause = Error(fmt::format("no cache was found for function {}", funcKey));
  } else {
    auto got = fn->Wait(std::chrono::milliseconds(fn->timeoutMs), seq, nullptr, false);
    if (got.instance) return std::move(got.instance);
    cause = Error(std::string(kWaitingTimeout));
  }
  if (!fn) fn = FindOrMake(funcKey);
  // A refused lease does not fail the request while the function holds leases of its own: it
  // waits again for one of their slots (the frontend keeps those leases while requests wait, so
  // one comes as soon as a call ends), keeping its place, up to busyWaitMs in all. When the
  // function's last lease goes during that wait, it leases anew, up to kLeaseAttempts times.
  // After a refusal the function counts as full for a while (Functions::kFullHoldMs): requests
  // whose quota ends then wait again at once, without a lease request that would be refused.
  constexpr int kLeaseAttempts = 3;
  std::optional<common::concurrency::Clock::TimePoint> until;
  for (int attempts = 0;;) {
    std::string failed = fn->KnownFull();
    const bool asked = failed.empty();
    if (asked) {
      GetLogger().Warnf("failed to get an instance for %s from cache: %s", funcKey, cause.Text());
      fn->BeginLease();
      auto leased = leases_->Get(requestID, traceID, funcKey);
      if (leased) {
        std::shared_ptr<Instance> inst = std::move(*leased);
        GetLogger().Infof("received an instance %s from scheduler", inst->ThreadID());
        AddInstance(inst, fn);
        fn->EndLease(nullptr);
        return inst;
      }
      failed = fmt::format("failed to get an instance for {} directly: {}", funcKey,
                           leased.error().Text());
      fn->EndLease(&failed);
      if (++attempts == kLeaseAttempts) return Fail(std::move(failed));
    }
    const common::concurrency::Clock::TimePoint now = options_.runtime.clock->Now();
    if (!until) until = now + std::chrono::milliseconds(options_.busyWaitMs);
    if (now >= *until) return Fail(std::move(failed));
    auto got = fn->Wait(std::chrono::ceil<std::chrono::milliseconds>(*until - now), seq, &failed,
                        /*log=*/asked);
    switch (got.end) {
      case Functions::End::kInstance:
        return std::move(got.instance);
      case Functions::End::kLeasesGone:
        cause = Error(std::string("the function's last lease ended"));
        continue;
      case Functions::End::kNothingToWaitFor:
      case Functions::End::kTimeout:
        return Fail(std::move(failed));
    }
  }
}

void InstanceCache::AddInstance(const std::shared_ptr<Instance>& inst,
                                const std::shared_ptr<Functions>& fn) {
  // The throttler of the instance: capacity 1, taken by the current request.
  auto thr = std::make_shared<SlotThrottler>();
  const int64_t sla = options_.slaQuotaMs;
  std::weak_ptr<SlotThrottler> thrWeak = thr;
  inst->SetMetricsCallback([thrWeak, sla](const InstanceProcessMetrics& m) {
    if (auto t = thrWeak.lock()) t->UpdateCapacity(CapacityFromMetrics(t->Capacity(), sla, m));
  });
  inst->AddReleaseCallback([thr] { thr->UpdateCapacity(0); });
  inst->AddRequestEndCallback([thr](const RequestTraceInfo&) { thr->Release(); });
  (void)thr->TryAcquire();

  auto w = std::make_shared<Worker>();
  w->instance = inst;
  w->throttler = thr;
  std::weak_ptr<Functions> fnWeak = fn;
  std::weak_ptr<Worker> wWeak = w;
  thr->SetSlotHook([fnWeak, wWeak] {
    auto f = fnWeak.lock();
    auto wk = wWeak.lock();
    if (f && wk) f->Pump(wk);
  });
  auto running = w->running;
  inst->AddRequestStartCallback(
      [running](const RequestTraceInfo&) { running->fetch_add(1, std::memory_order_acq_rel); });
  inst->AddRequestEndCallback(
      [running](const RequestTraceInfo&) { running->fetch_sub(1, std::memory_order_acq_rel); });
  inst->AddReleaseCheck([running] { return running->load(std::memory_order_acquire) < 1; });
  inst->AddReleaseCheck([fnWeak] {
    auto f = fnWeak.lock();
    return !f || f->waiting.load(std::memory_order_acquire) < 1;
  });
  const std::string threadID = inst->ThreadID();
  inst->AddReleaseCallback([fnWeak, threadID] {
    if (auto f = fnWeak.lock()) f->RemoveWorker(threadID);
  });
  {
    std::lock_guard lock(fn->mu);
    fn->workers[threadID] = w;
  }
  fn->filed.store(true, std::memory_order_release);
  fn->Pump(w);
  inst->Arm();
}

}  // namespace taskweave::frontend_invoke::instancepool
