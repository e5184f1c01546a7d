// ElasticExecutor: runs submitted tasks on threads that come and go with the load. A task goes
// to an idle thread when there is one; otherwise a new thread is started for it, so a task never
// waits behind tasks that are themselves blocked waiting for work queued after them (which
// deadlocks a pool of fixed size). A thread that stays idle for the keep-alive time ends.
// Threads run on small stacks (256 KiB by default): tasks must not keep large objects on the
// stack.
//
// The executor is split into shards, each with its own queue, lock and threads, so that
// submitters on many cores do not serialise on one lock; a submitting thread keeps to one shard
// (a thread of the executor to its own). Tasks carry no order between each other.
//
// Stop() refuses new tasks, lets the queued ones run and joins every thread. The destructor
// stops. Threads that ended on their own are joined by later calls, never left detached.
// Submit may be called from any thread, also from inside a task; Stop must not wait from inside
// a task (called there, it only refuses new tasks).
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
    // Upper bound of threads per shard; 0 means none. With a bound, tasks beyond it wait in the
    // shard's queue.
    std::size_t maxThreads = 0;
    // Number of shards; 0: one per core the process may use, at most 16.
    std::size_t shards = 0;
  };

  ElasticExecutor();
  explicit ElasticExecutor(Options options);
  ~ElasticExecutor();
  ElasticExecutor(const ElasticExecutor&) = delete;
  ElasticExecutor& operator=(const ElasticExecutor&) = delete;

  // Queues the task for a thread; false (the task dropped) once the executor is stopped, or
  // when no thread exists in the shard and none can be started.
  bool Submit(Task task);

  // Refuses new tasks, runs what is queued and joins all threads. Idempotent.
  void Stop();

  // Threads alive now, those of them waiting for a task, and tasks not yet taken (for tests
  // and metrics; summed over the shards).
  std::size_t Threads() const;
  std::size_t IdleThreads() const;
  std::size_t Queued() const;

  // Joins the threads that ended after idling (otherwise joined by the next Submit to their
  // shard, or by Stop).
  void ReapExited();

  // The process-wide executor; never destroyed. An ordinary exit joins its threads that ended.
  static ElasticExecutor& Default();

 private:
  struct Shard;
  Shard& ShardForCaller();

  const Options options_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace taskweave::common::concurrency
