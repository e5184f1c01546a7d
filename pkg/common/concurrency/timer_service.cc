#include "pkg/common/concurrency/timer_service.h"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/join_later.h"

namespace taskweave::common::concurrency {

namespace {
constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();
}  // namespace

struct Timer::Entry {
  std::function<void()> fn;
  Clock::Duration period{0};  // > 0 for tickers
  // Guarded by Core::mu.
  Clock::TimePoint deadline{};
  std::uint64_t seq = 0;  // arming order: equal deadlines fire first-armed first
  std::size_t heapIndex = kNotQueued;
};

// An indexed binary min-heap on (deadline, seq): Stop and Reset move or remove a timer in
// O(log n), so idle timers reset per request never pile up stale entries.
struct Timer::Core {
  explicit Core(Clock& c) : clock(c) {}

  Clock& clock;
  std::mutex mu;
  std::condition_variable wake;      // the service thread: earlier deadline or stop
  std::condition_variable finished;  // StopSync waiters: a callback returned
  std::vector<std::shared_ptr<Entry>> heap;
  std::uint64_t nextSeq = 0;
  const Entry* running = nullptr;
  std::thread::id runningThread;
  bool stopped = false;

  static bool Less(const Entry& a, const Entry& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
  }
  void Place(std::size_t i) { heap[i]->heapIndex = i; }
  void Swap(std::size_t i, std::size_t j) {
    std::swap(heap[i], heap[j]);
    Place(i);
    Place(j);
  }
  void SiftUp(std::size_t i) {
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!Less(*heap[i], *heap[parent])) break;
      Swap(i, parent);
      i = parent;
    }
  }
  void SiftDown(std::size_t i) {
    for (;;) {
      std::size_t l = 2 * i + 1, r = l + 1, m = i;
      if (l < heap.size() && Less(*heap[l], *heap[m])) m = l;
      if (r < heap.size() && Less(*heap[r], *heap[m])) m = r;
      if (m == i) return;
      Swap(i, m);
      i = m;
    }
  }
  // Queues or moves e to its (new) deadline; returns true when it became the earliest.
  bool Queue(const std::shared_ptr<Entry>& e) {
    e->seq = nextSeq++;
    if (e->heapIndex == kNotQueued) {
      heap.push_back(e);
      Place(heap.size() - 1);
      SiftUp(heap.size() - 1);
    } else {
      std::size_t i = e->heapIndex;
      SiftUp(i);
      SiftDown(e->heapIndex);
    }
    return e->heapIndex == 0;
  }
  void Remove(Entry& e) {
    std::size_t i = e.heapIndex;
    if (i == kNotQueued) return;
    std::size_t last = heap.size() - 1;
    if (i != last) Swap(i, last);
    heap.pop_back();
    e.heapIndex = kNotQueued;
    if (i < heap.size()) {
      std::shared_ptr<Entry> moved = heap[i];
      SiftUp(i);
      SiftDown(moved->heapIndex);
    }
  }

  // Runs the due callbacks one by one; the lock is released while each runs.
  std::size_t RunDueLocked(std::unique_lock<std::mutex>& lock) {
    std::size_t count = 0;
    while (!stopped && !heap.empty()) {
      Clock::TimePoint now = clock.Now();
      std::shared_ptr<Entry> e = heap.front();
      if (e->deadline > now) break;
      if (e->period > Clock::Duration::zero()) {
        // Next tick on the period grid, skipping ticks already missed.
        Clock::TimePoint next = e->deadline + e->period;
        if (next <= now) next += ((now - next) / e->period + 1) * e->period;
        e->deadline = next;
        Queue(e);
      } else {
        Remove(*e);
      }
      // The decision to fire is taken here, under the lock: a Stop that got the lock first
      // has taken the timer off the heap, so it is not seen here.
      running = e.get();
      runningThread = std::this_thread::get_id();
      lock.unlock();
      try {
        e->fn();
      } catch (...) {
        // A throwing callback must not end the service thread.
      }
      lock.lock();
      running = nullptr;
      finished.notify_all();
      ++count;
    }
    return count;
  }
};

bool Timer::Stop() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  bool pending = entry_->heapIndex != kNotQueued;
  core_->Remove(*entry_);
  return pending;
}

bool Timer::StopSync() const {
  if (!core_) return false;
  std::unique_lock lock(core_->mu);
  bool pending = entry_->heapIndex != kNotQueued;
  core_->Remove(*entry_);
  core_->finished.wait(lock, [&] {
    return core_->running != entry_.get() || core_->runningThread == std::this_thread::get_id();
  });
  return pending;
}

bool Timer::Reset(Clock::Duration delay) const {
  if (!core_) return false;
  std::unique_lock lock(core_->mu);
  bool pending = entry_->heapIndex != kNotQueued;
  if (core_->stopped) return pending;
  entry_->deadline = core_->clock.Now() + delay;
  bool earliest = core_->Queue(entry_);
  lock.unlock();
  if (earliest) core_->wake.notify_one();
  return pending;
}

bool Timer::Pending() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  return entry_->heapIndex != kNotQueued;
}

TimerService::TimerService(Clock& clock) : core_(std::make_shared<Timer::Core>(clock)) {}

TimerService::~TimerService() { Stop(); }

void TimerService::Start() {
  std::lock_guard lock(core_->mu);
  if (thread_.joinable() || core_->stopped) return;
  thread_ = std::thread([core = core_] {
    std::unique_lock lock(core->mu);
    while (!core->stopped) {
      if (core->heap.empty()) {
        core->wake.wait(lock);
        continue;
      }
      Clock::Duration wait = core->heap.front()->deadline - core->clock.Now();
      if (wait > Clock::Duration::zero()) {
        core->wake.wait_for(lock, wait);
        continue;
      }
      core->RunDueLocked(lock);
    }
  });
}

void TimerService::Stop() {
  // Past the lock only locals are used: a Stop from a callback may meet the destructor's, which
  // frees the service as soon as it has the lock.
  const std::shared_ptr<Timer::Core> core = core_;
  std::thread thread;
  {
    std::lock_guard lock(core->mu);
    if (core->stopped) return;
    core->stopped = true;
    for (auto& e : core->heap) {
      e->heapIndex = kNotQueued;
    }
    core->heap.clear();
    thread = std::move(thread_);
  }
  core->wake.notify_all();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      JoinLater(std::move(thread));
    } else {
      thread.join();
    }
  }
}

Timer TimerService::At(Clock::TimePoint deadline, std::function<void()> fn) {
  auto e = std::make_shared<Timer::Entry>();
  e->fn = std::move(fn);
  e->deadline = deadline;
  std::unique_lock lock(core_->mu);
  if (core_->stopped) return Timer(core_, std::move(e));
  bool earliest = core_->Queue(e);
  lock.unlock();
  if (earliest) core_->wake.notify_one();
  return Timer(core_, std::move(e));
}

Timer TimerService::After(Clock::Duration delay, std::function<void()> fn) {
  return At(core_->clock.Now() + delay, std::move(fn));
}

Timer TimerService::Every(Clock::Duration period, std::function<void()> fn) {
  if (period <= Clock::Duration::zero()) period = Clock::Duration(1);
  auto e = std::make_shared<Timer::Entry>();
  e->fn = std::move(fn);
  e->period = period;
  e->deadline = core_->clock.Now() + period;
  std::unique_lock lock(core_->mu);
  if (core_->stopped) return Timer(core_, std::move(e));
  bool earliest = core_->Queue(e);
  lock.unlock();
  if (earliest) core_->wake.notify_one();
  return Timer(core_, std::move(e));
}

std::size_t TimerService::RunDue() {
  std::unique_lock lock(core_->mu);
  return core_->RunDueLocked(lock);
}

std::size_t TimerService::PendingCount() const {
  std::lock_guard lock(core_->mu);
  return core_->heap.size();
}

TimerService& TimerService::Default() {
  // Never destroyed: its thread may be in use until the process ends with _Exit.
  static TimerService* service = [] {
    auto* s = new TimerService();
    s->Start();
    return s;
  }();
  return *service;
}

}  // namespace taskweave::common::concurrency
