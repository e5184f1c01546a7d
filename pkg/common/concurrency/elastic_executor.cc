#include "pkg/common/concurrency/elastic_executor.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>

#include "pkg/common/concurrency/cores.h"

namespace taskweave::common::concurrency {

namespace {

// Instrumented code needs more stack than the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif

constexpr std::size_t kMaxShards = 16;

}  // namespace

struct ElasticExecutor::Shard {
  explicit Shard(const Options& o) : options(o) {}

  bool Submit(Task task);
  void Stop();
  bool Spawn();  // with mu held
  void Run();
  void ReapExited();  // without mu
  static void* ThreadMain(void* arg);

  const Options& options;
  mutable std::mutex mu;
  std::condition_variable wake;     // idle threads: a task or the stop
  std::condition_variable allDone;  // Stop: the last thread ended
  std::deque<Task> queue;
  std::size_t threads = 0;  // alive
  std::size_t idle = 0;     // waiting and not yet promised a task
  std::size_t wakeups = 0;  // tasks promised to idle threads
  bool stopped = false;
  std::vector<pthread_t> exited;  // threads that ended, not yet joined
};

namespace {

// The shard whose task the current thread runs, and the shard a submitting thread keeps to.
thread_local const void* tlsRunning = nullptr;
thread_local const ElasticExecutor* tlsHomeExecutor = nullptr;
thread_local std::size_t tlsHomeShard = 0;
std::atomic<std::size_t> nextHome{0};

}  // namespace

ElasticExecutor::ElasticExecutor() : ElasticExecutor(Options{}) {}

ElasticExecutor::ElasticExecutor(Options options) : options_(options) {
  std::size_t n = options_.shards;
  if (n == 0) n = std::clamp<std::size_t>(AllowedCores(), 1, kMaxShards);
  shards_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>(options_));
}

ElasticExecutor::~ElasticExecutor() { Stop(); }

ElasticExecutor::Shard& ElasticExecutor::ShardForCaller() {
  if (tlsHomeExecutor != this) {
    tlsHomeExecutor = this;
    tlsHomeShard = nextHome.fetch_add(1, std::memory_order_relaxed);
  }
  return *shards_[tlsHomeShard % shards_.size()];
}

bool ElasticExecutor::Submit(Task task) {
  // A thread of this executor feeds its own shard.
  for (auto& s : shards_) {
    if (tlsRunning == s.get()) return s->Submit(std::move(task));
  }
  return ShardForCaller().Submit(std::move(task));
}

void ElasticExecutor::Stop() {
  for (auto& s : shards_) s->Stop();
}

std::size_t ElasticExecutor::Threads() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->threads;
  }
  return n;
}

std::size_t ElasticExecutor::IdleThreads() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->idle;
  }
  return n;
}

std::size_t ElasticExecutor::Queued() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->queue.size();
  }
  return n;
}

void ElasticExecutor::ReapExited() {
  for (auto& s : shards_) s->ReapExited();
}

ElasticExecutor& ElasticExecutor::Default() {
  // Never destroyed: tasks may run until the process ends with _Exit. Its threads that ended
  // after idling wait to be joined by a later Submit; an ordinary exit joins them, so that none
  // is left unjoined.
  static ElasticExecutor* executor = [] {
    auto* e = new ElasticExecutor();
    std::atexit([] { Default().ReapExited(); });
    return e;
  }();
  return *executor;
}

bool ElasticExecutor::Shard::Submit(Task task) {
  std::unique_lock lock(mu);
  if (stopped) return false;
  queue.push_back(std::move(task));
  if (idle > 0) {
    --idle;
    ++wakeups;
    lock.unlock();
    wake.notify_one();
  } else if (options.maxThreads == 0 || threads < options.maxThreads) {
    if (!Spawn() && threads == 0) {
      queue.pop_back();  // nobody could ever run it
      return false;
    }
  }
  if (!lock.owns_lock()) lock.lock();
  bool reap = !exited.empty();
  lock.unlock();
  if (reap) ReapExited();
  return true;
}

bool ElasticExecutor::Shard::Spawn() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  std::size_t stack = options.stackSize * kStackFactor;
  if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
    stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  }
  pthread_attr_setstacksize(&attr, stack);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, &Shard::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  ++threads;
  return true;
}

void* ElasticExecutor::Shard::ThreadMain(void* arg) {
  auto* self = static_cast<Shard*>(arg);
  tlsRunning = self;
  self->Run();
  return nullptr;
}

void ElasticExecutor::Shard::Run() {
  std::unique_lock lock(mu);
  for (;;) {
    if (!queue.empty()) {
      Task task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A throwing task must not end the thread.
      }
      task = nullptr;  // its captures are released outside the lock
      lock.lock();
      continue;
    }
    if (stopped) break;
    ++idle;
    bool woken = wake.wait_for(lock, options.keepAlive, [&] { return wakeups > 0 || stopped; });
    if (wakeups > 0) {
      // Submit took this thread off the idle count when it promised the wake-up.
      --wakeups;
      continue;
    }
    --idle;
    if (!woken && queue.empty() && !stopped) break;  // idle for the keep-alive time
  }
  --threads;
  exited.push_back(pthread_self());
  if (threads == 0) allDone.notify_all();
}

void ElasticExecutor::Shard::ReapExited() {
  std::vector<pthread_t> done;
  {
    std::lock_guard lock(mu);
    done.swap(exited);
  }
  for (pthread_t t : done) pthread_join(t, nullptr);
}

void ElasticExecutor::Shard::Stop() {
  std::unique_lock lock(mu);
  stopped = true;
  wake.notify_all();
  if (tlsRunning == this) return;  // a task cannot wait for its own thread
  allDone.wait(lock, [&] { return threads == 0; });
  lock.unlock();
  ReapExited();
}

}  // namespace taskweave::common::concurrency
