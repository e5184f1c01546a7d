#include "pkg/frontend-invoke/instancepool/instance_cache.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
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
  bool valid = true;
  bool timedOut = false;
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

  Result<std::shared_ptr<Instance>> Get() {
    waiting.fetch_add(1, std::memory_order_acq_rel);
    struct Leave {
      std::atomic<int32_t>& n;
      ~Leave() { n.fetch_sub(1, std::memory_order_acq_rel); }
    } leave{waiting};

    std::unique_lock lock(mu);
    if (auto inst = TakeIdleLocked()) return inst;
    auto waiter = std::make_shared<Waiter>();
    auto self = shared_from_this();
    common::concurrency::Timer timer =
        runtime.timers->After(std::chrono::milliseconds(timeoutMs), [self, waiter] {
          std::lock_guard l(self->mu);
          waiter->timedOut = true;
          waiter->cv.notify_one();
          self->room.notify_all();
        });
    while (queue.size() >= queueSize && !waiter->timedOut) room.wait(lock);
    if (!waiter->timedOut) {
      queue.push_back(waiter);
      waiter->cv.wait(lock, [&] { return waiter->instance != nullptr || waiter->timedOut; });
    }
    if (waiter->instance) {
      std::shared_ptr<Instance> inst = std::move(waiter->instance);
      lock.unlock();
      timer.Stop();
      return inst;
    }
    waiter->valid = false;
    return Fail(std::string(kWaitingTimeout));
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
  if (auto fn = Find(funcKey); !fn) {
    cause = Error(fmt::format("no cache was found for function {}", funcKey));
  } else {
    auto got = fn->Get();
    if (got) return got;
    cause = got.error();
  }
  GetLogger().Warnf("failed to get an instance for %s from cache: %s", funcKey, cause.Text());
  auto leased = leases_->Get(requestID, traceID, funcKey);
  if (!leased)
    return Fail(fmt::format("failed to get an instance for {} directly: {}", funcKey,
                            leased.error().Text()));
  std::shared_ptr<Instance> inst = std::move(*leased);
  GetLogger().Infof("received an instance %s from scheduler", inst->ThreadID());
  AddInstance(inst, funcKey);
  return inst;
}

void InstanceCache::AddInstance(const std::shared_ptr<Instance>& inst, std::string_view funcKey) {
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

  std::shared_ptr<Functions> fn = FindOrMake(funcKey);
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
  fn->Pump(w);
  inst->Arm();
}

}  // namespace taskweave::frontend_invoke::instancepool
