#include "pkg/common/concurrency/timer_service.h"

#include <array>
#include <atomic>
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
constexpr std::size_t kHeaps = 8;

// The heap a thread arms its timers in: threads are spread over the heaps in order of their
// first timer.
std::size_t HeapOfThisThread() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t heap = next.fetch_add(1, std::memory_order_relaxed) % kHeaps;
  return heap;
}
}  // namespace

struct Timer::Entry {
  std::function<void()> fn;
  Clock::Duration period{0};  // > 0 for tickers
  std::size_t heap = 0;       // which of the core's heaps; fixed at creation
  // Guarded by that heap's mu.
  Clock::TimePoint deadline{};
  std::uint64_t seq = 0;  // arming order: equal deadlines fire first-armed first
  std::size_t heapIndex = kNotQueued;
};

struct Timer::Core {
  // An indexed binary min-heap on (deadline, seq): Stop and Reset move or remove a timer in
  // O(log n), so idle timers reset per request never pile up stale entries.
  struct alignas(64) Heap {
    std::mutex mu;
    std::condition_variable finished;  // StopSync waiters: a callback of this heap returned
    std::vector<std::shared_ptr<Entry>> entries;
    const Entry* running = nullptr;
    std::thread::id runningThread;

    void Place(std::size_t i) { entries[i]->heapIndex = i; }
    void Swap(std::size_t i, std::size_t j) {
      std::swap(entries[i], entries[j]);
      Place(i);
      Place(j);
    }
    void SiftUp(std::size_t i) {
      while (i > 0) {
        std::size_t parent = (i - 1) / 2;
        if (!Less(*entries[i], *entries[parent])) break;
        Swap(i, parent);
        i = parent;
      }
    }
    void SiftDown(std::size_t i) {
      for (;;) {
        std::size_t l = 2 * i + 1, r = l + 1, m = i;
        if (l < entries.size() && Less(*entries[l], *entries[m])) m = l;
        if (r < entries.size() && Less(*entries[r], *entries[m])) m = r;
        if (m == i) return;
        Swap(i, m);
        i = m;
      }
    }
    // Queues or moves e to its (new) deadline.
    void Queue(const std::shared_ptr<Entry>& e, std::uint64_t seq) {
      e->seq = seq;
      if (e->heapIndex == kNotQueued) {
        entries.push_back(e);
        Place(entries.size() - 1);
        SiftUp(entries.size() - 1);
      } else {
        std::size_t i = e->heapIndex;
        SiftUp(i);
        SiftDown(e->heapIndex);
      }
    }
    void Remove(Entry& e) {
      std::size_t i = e.heapIndex;
      if (i == kNotQueued) return;
      std::size_t last = entries.size() - 1;
      if (i != last) Swap(i, last);
      entries.pop_back();
      e.heapIndex = kNotQueued;
      if (i < entries.size()) {
        std::shared_ptr<Entry> moved = entries[i];
        SiftUp(i);
        SiftDown(moved->heapIndex);
      }
    }
  };

  explicit Core(Clock& c) : clock(c) {}

  static bool Less(const Entry& a, const Entry& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
  }
  static std::int64_t Ticks(Clock::TimePoint t) { return t.time_since_epoch().count(); }

  Clock& clock;
  std::array<Heap, kHeaps> heaps;
  std::atomic<std::uint64_t> nextSeq{0};
  // Read under a heap's lock by the arming calls, set under wakeMu and then every heap's lock.
  std::atomic<bool> stopped{false};
  // The deadline the service thread sleeps towards (its ticks); the lowest value while it looks
  // for the next one, so that an arming then always wakes it.
  std::atomic<std::int64_t> sleepUntil{std::numeric_limits<std::int64_t>::min()};
  std::mutex wakeMu;  // the service thread's sleep
  std::condition_variable wake;
  bool wakeRequested = false;  // guarded by wakeMu
  std::mutex fireMu;           // one firing loop at a time (the thread, or RunDue in tests)

  // Queues e in its heap unless the service stopped; wakes the service thread when e is due
  // before the deadline it sleeps towards. Returns false when stopped.
  // `wasPending` (when given) tells whether e was queued before.
  bool Arm(const std::shared_ptr<Entry>& e, const Clock::Duration* delay,
           bool* wasPending = nullptr) {
    Heap& h = heaps[e->heap];
    Clock::TimePoint deadline;
    {
      std::lock_guard lock(h.mu);
      if (wasPending != nullptr) *wasPending = e->heapIndex != kNotQueued;
      if (stopped.load(std::memory_order_acquire)) return false;
      if (delay != nullptr) e->deadline = clock.Now() + *delay;
      deadline = e->deadline;
      h.Queue(e, nextSeq.fetch_add(1, std::memory_order_relaxed));
    }
    // The load comes after the heap's unlock: a service thread that looked at this heap before
    // the entry was queued has not yet published its new sleep deadline, or has published one
    // that this comparison sees.
    if (Ticks(deadline) < sleepUntil.load(std::memory_order_seq_cst)) {
      {
        std::lock_guard lock(wakeMu);
        wakeRequested = true;
      }
      wake.notify_one();
    }
    return true;
  }

  // The earliest pending deadline over every heap, and which heap holds it.
  bool Earliest(Clock::TimePoint& at, std::size_t& heap) {
    const Entry* best = nullptr;
    Clock::TimePoint bestAt{};
    std::uint64_t bestSeq = 0;
    for (std::size_t i = 0; i < kHeaps; ++i) {
      std::lock_guard lock(heaps[i].mu);
      if (heaps[i].entries.empty()) continue;
      const Entry& front = *heaps[i].entries.front();
      if (best == nullptr || front.deadline < bestAt ||
          (front.deadline == bestAt && front.seq < bestSeq)) {
        best = &front;
        bestAt = front.deadline;
        bestSeq = front.seq;
        heap = i;
      }
    }
    at = bestAt;
    return best != nullptr;
  }

  // Runs the due callbacks one by one, earliest first; no lock is held while each runs.
  std::size_t RunDue() {
    std::lock_guard firing(fireMu);
    std::size_t count = 0;
    while (!stopped.load(std::memory_order_acquire)) {
      Clock::TimePoint at;
      std::size_t which = 0;
      if (!Earliest(at, which)) break;
      Clock::TimePoint now = clock.Now();
      if (at > now) break;
      Heap& h = heaps[which];
      std::unique_lock lock(h.mu);
      // Stopped or moved since it was seen: look again.
      if (h.entries.empty() || stopped.load(std::memory_order_acquire)) continue;
      std::shared_ptr<Entry> e = h.entries.front();
      if (e->deadline > now) continue;
      if (e->period > Clock::Duration::zero()) {
        // Next tick on the period grid, skipping ticks already missed.
        Clock::TimePoint next = e->deadline + e->period;
        if (next <= now) next += ((now - next) / e->period + 1) * e->period;
        e->deadline = next;
        h.Queue(e, nextSeq.fetch_add(1, std::memory_order_relaxed));
      } else {
        h.Remove(*e);
      }
      // The decision to fire is taken here, under the heap's lock: a Stop that got the lock
      // first has taken the timer off the heap, so it is not seen here.
      h.running = e.get();
      h.runningThread = std::this_thread::get_id();
      lock.unlock();
      try {
        e->fn();
      } catch (...) {
        // A throwing callback must not end the service thread.
      }
      lock.lock();
      h.running = nullptr;
      lock.unlock();
      h.finished.notify_all();
      ++count;
    }
    return count;
  }

  // The service thread: fires what is due, then sleeps until the next deadline or a wake.
  void Serve() {
    for (;;) {
      {
        std::lock_guard lock(wakeMu);
        if (stopped.load(std::memory_order_acquire)) return;
        wakeRequested = false;
      }
      sleepUntil.store(std::numeric_limits<std::int64_t>::min(), std::memory_order_seq_cst);
      Clock::TimePoint at;
      std::size_t which = 0;
      const bool any = Earliest(at, which);
      if (any && at <= clock.Now()) {
        RunDue();
        continue;
      }
      sleepUntil.store(any ? Ticks(at) : std::numeric_limits<std::int64_t>::max(),
                       std::memory_order_seq_cst);
      std::unique_lock lock(wakeMu);
      auto woken = [&] { return wakeRequested || stopped.load(std::memory_order_acquire); };
      if (any) {
        wake.wait_for(lock, at - clock.Now(), woken);
      } else {
        wake.wait(lock, woken);
      }
    }
  }
};

bool Timer::Stop() const {
  if (!core_) return false;
  auto& h = core_->heaps[entry_->heap];
  std::lock_guard lock(h.mu);
  bool pending = entry_->heapIndex != kNotQueued;
  h.Remove(*entry_);
  return pending;
}

bool Timer::StopSync() const {
  if (!core_) return false;
  auto& h = core_->heaps[entry_->heap];
  std::unique_lock lock(h.mu);
  bool pending = entry_->heapIndex != kNotQueued;
  h.Remove(*entry_);
  h.finished.wait(lock, [&] {
    return h.running != entry_.get() || h.runningThread == std::this_thread::get_id();
  });
  return pending;
}

bool Timer::Reset(Clock::Duration delay) const {
  if (!core_) return false;
  bool pending = false;
  (void)core_->Arm(entry_, &delay, &pending);
  return pending;
}

bool Timer::Pending() const {
  if (!core_) return false;
  std::lock_guard lock(core_->heaps[entry_->heap].mu);
  return entry_->heapIndex != kNotQueued;
}

TimerService::TimerService(Clock& clock) : core_(std::make_shared<Timer::Core>(clock)) {}

TimerService::~TimerService() { Stop(); }

void TimerService::Start() {
  std::lock_guard lock(core_->wakeMu);
  if (thread_.joinable() || core_->stopped.load()) return;
  thread_ = std::thread([core = core_] { core->Serve(); });
}

void TimerService::Stop() {
  // Past the lock only locals are used: a Stop from a callback may meet the destructor's, which
  // frees the service as soon as it has the lock.
  const std::shared_ptr<Timer::Core> core = core_;
  std::thread thread;
  {
    std::lock_guard lock(core->wakeMu);
    if (core->stopped.load()) return;
    core->stopped.store(true);
    thread = std::move(thread_);
  }
  for (auto& h : core->heaps) {
    std::lock_guard lock(h.mu);
    for (auto& e : h.entries) {
      e->heapIndex = kNotQueued;
    }
    h.entries.clear();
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
  e->heap = HeapOfThisThread();
  (void)core_->Arm(e, nullptr);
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
  e->heap = HeapOfThisThread();
  (void)core_->Arm(e, &period);
  return Timer(core_, std::move(e));
}

std::size_t TimerService::RunDue() { return core_->RunDue(); }

std::size_t TimerService::PendingCount() const {
  std::size_t n = 0;
  for (auto& h : core_->heaps) {
    std::lock_guard lock(h.mu);
    n += h.entries.size();
  }
  return n;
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
