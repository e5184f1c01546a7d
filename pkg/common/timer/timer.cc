/*
 * Keeps delayed calls in a min-heap ordered by due second and insertion number, and runs the due
 * ones from Tick. Push and Tick share the heap under one mutex, which Tick releases around each
 * call so that a running function can schedule more. NewTimer builds one process-wide heap with
 * its own ticker, and ProcessTimer hands it out.
 */
#include "pkg/common/timer/timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "pkg/common/logger/log.h"

namespace taskweave::common::timer {

int64_t RealUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void DelayFuncHeap::WarnNotCalled(const char* why) {
  logger::GetLogger().Warnf("failed to executing function ,err: %s", why);
}

void DelayFuncHeap::Push(int64_t delaySeconds, std::function<void()> call) {
  int64_t target = now_() + delaySeconds;
  std::lock_guard lock(mu_);
  heap_.push_back(Info{std::move(call), target, nextSeq_++});
  std::push_heap(heap_.begin(), heap_.end(), Later);
}

std::size_t DelayFuncHeap::Tick() {
  std::size_t count = 0;
  std::unique_lock lock(mu_);
  // The clock is read again for each entry, so calls that fall due or are added as due while
  // others run are taken in the same tick.
  while (!heap_.empty() && heap_.front().target <= now_()) {
    // The entry leaves the heap before it runs, so a call that throws is not tried again.
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    Info info = std::move(heap_.back());
    heap_.pop_back();
    ++count;
    lock.unlock();
    try {
      info.function();
    } catch (const std::exception& e) {
      WarnNotCalled(e.what());
    }
    lock.lock();
  }
  return count;
}

std::size_t DelayFuncHeap::Len() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

concurrency::Timer DelayFuncHeap::StartTicker(concurrency::TimerService& service) {
  return service.Every(std::chrono::seconds(1), [this] { Tick(); });
}

namespace {
std::atomic<DelayFuncHeap*> processTimer{nullptr};
std::atomic<concurrency::TimerService*> processTicker{nullptr};  // reachable; never destroyed
}  // namespace

void NewTimer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Its own service thread, so a slow delayed call never holds up the process's other
    // timers. Never destroyed: the ticker runs until the process ends.
    auto* service = new concurrency::TimerService();
    auto* heap = new DelayFuncHeap();
    processTicker.store(service);
    service->Start();
    heap->StartTicker(*service);
    // Stored last with release order: whoever loads the pointer also sees the finished heap.
    processTimer.store(heap, std::memory_order_release);
  });
}

DelayFuncHeap* ProcessTimer() { return processTimer.load(std::memory_order_acquire); }

}  // namespace taskweave::common::timer
