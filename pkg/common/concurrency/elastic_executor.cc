#include "pkg/common/concurrency/elastic_executor.h"

#include <climits>
#include <utility>

namespace taskweave::common::concurrency {

namespace {

// The executor whose task the current thread is running, if any.
thread_local const ElasticExecutor* tlsCurrent = nullptr;

// Instrumented code needs more stack than the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif

}  // namespace

ElasticExecutor::ElasticExecutor() : ElasticExecutor(Options{}) {}

ElasticExecutor::ElasticExecutor(Options options) : options_(options) {}

ElasticExecutor::~ElasticExecutor() { Stop(); }

bool ElasticExecutor::Submit(Task task) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(task));
  if (idle_ > 0) {
    --idle_;
    ++wakeups_;
    lock.unlock();
    wake_.notify_one();
  } else if (options_.maxThreads == 0 || threads_ < options_.maxThreads) {
    if (!SpawnLocked() && threads_ == 0) {
      // Nobody could ever run it.
      queue_.pop_back();
      return false;
    }
  }
  bool reap = !exited_.empty();
  if (lock.owns_lock()) lock.unlock();
  if (reap) ReapExited();
  return true;
}

bool ElasticExecutor::SpawnLocked() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  std::size_t stack = options_.stackSize * kStackFactor;
  if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
    stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  }
  pthread_attr_setstacksize(&attr, stack);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, &ElasticExecutor::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  ++threads_;
  return true;
}

void* ElasticExecutor::ThreadMain(void* arg) {
  auto* self = static_cast<ElasticExecutor*>(arg);
  tlsCurrent = self;
  self->Run();
  return nullptr;
}

void ElasticExecutor::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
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
    if (stopped_) break;
    ++idle_;
    bool woken = wake_.wait_for(lock, options_.keepAlive, [&] { return wakeups_ > 0 || stopped_; });
    if (wakeups_ > 0) {
      // Submit took this thread off the idle count when it promised the wake-up.
      --wakeups_;
      continue;
    }
    --idle_;
    if (!woken && queue_.empty() && !stopped_) break;  // idle for the keep-alive time
  }
  --threads_;
  exited_.push_back(pthread_self());
  if (threads_ == 0) allDone_.notify_all();
}

void ElasticExecutor::ReapExited() {
  std::vector<pthread_t> done;
  {
    std::lock_guard lock(mu_);
    done.swap(exited_);
  }
  for (pthread_t t : done) pthread_join(t, nullptr);
}

void ElasticExecutor::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  wake_.notify_all();
  if (tlsCurrent == this) return;  // a task cannot wait for its own thread
  allDone_.wait(lock, [&] { return threads_ == 0; });
  lock.unlock();
  ReapExited();
}

std::size_t ElasticExecutor::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t ElasticExecutor::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

std::size_t ElasticExecutor::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

ElasticExecutor& ElasticExecutor::Default() {
  // Never destroyed: tasks may run until the process ends with _Exit.
  static ElasticExecutor* executor = new ElasticExecutor();
  return *executor;
}

}  // namespace taskweave::common::concurrency
