// ElasticExecutor: runs submitted tasks on a pool that grows and shrinks with the load. A task
// goes to an idle thread when there is one; otherwise a new thread is started for it, so a task
// never waits behind tasks that are themselves blocked waiting for work queued after them (which
// deadlocks a pool of fixed size). A thread that stays idle for the keep-alive time ends.
// Threads run on small stacks (256 KiB by default): tasks must not keep large objects on the
// stack.
//
// Stop() refuses new tasks, lets the queued ones run and joins every thread. The destructor
// stops. Threads that ended on their own are joined by later calls, never left detached.
// Submit may be called from any thread, also from inside a task; Stop must not be called from
// inside a task.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace taskweave::common::concurrency {

class ElasticExecutor {
 public:
  using Task = std::function<void()>;

  struct Options {
    std::size_t stackSize = 256 * 1024;
    // How long an idle thread waits for a task before it ends.
    std::chrono::milliseconds keepAlive{30000};
    // Upper bound of threads; 0 means none. With a bound, tasks beyond it wait in the queue.
    std::size_t maxThreads = 0;
  };

  ElasticExecutor();
  explicit ElasticExecutor(Options options);
  ~ElasticExecutor();
  ElasticExecutor(const ElasticExecutor&) = delete;
  ElasticExecutor& operator=(const ElasticExecutor&) = delete;

  // Queues the task for a thread; false (the task dropped) once the executor is stopped, or
  // when no thread exists and none can be started.
  bool Submit(Task task);

  // Refuses new tasks, runs what is queued and joins all threads. Idempotent.
  void Stop();

  // Threads alive now, and those of them waiting for a task (for tests and metrics).
  std::size_t Threads() const;
  std::size_t IdleThreads() const;
  // Tasks queued and not yet taken by a thread.
  std::size_t Queued() const;

  // The process-wide executor; never destroyed.
  static ElasticExecutor& Default();

 private:
  static void* ThreadMain(void* arg);
  void Run();
  // Starts one thread; false when the system refuses. Called with mu_ held.
  bool SpawnLocked();
  // Joins threads that have ended on their own. Called without mu_.
  void ReapExited();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // idle threads: a task or the stop
  std::condition_variable allDone_;  // Stop: the last thread ended
  std::deque<Task> queue_;
  std::size_t threads_ = 0;  // alive
  std::size_t idle_ = 0;     // waiting and not yet promised a task
  std::size_t wakeups_ = 0;  // tasks promised to idle threads
  bool stopped_ = false;
  std::vector<pthread_t> exited_;  // pthread ids of threads that ended, not yet joined
};

}  // namespace taskweave::common::concurrency
