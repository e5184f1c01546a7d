// TaskGroup: background tasks that their owner can wait for, typically in its destructor before
// the state the tasks use goes away. Tasks run on an executor (the process's by default) and
// carry no order between each other. Go and Wait may be called from any thread; Wait must not be
// called from inside one of the group's tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

#include "pkg/common/concurrency/elastic_executor.h"

namespace taskweave::common::concurrency {

class TaskGroup {
 public:
  explicit TaskGroup(ElasticExecutor& executor = ElasticExecutor::Default())
      : executor_(executor) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task; false (the task dropped) when the executor refuses it.
  bool Go(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    // The task and what it captured are gone before Finish, so Wait also covers their
    // destruction; Finish runs even when the task throws (the executor survives that).
    const bool submitted = executor_.Submit([this, task = std::move(task)]() mutable {
      const FinishOnExit done{this};
      const std::function<void()> run = std::move(task);
      run();
    });
    if (!submitted) Finish();
    return submitted;
  }

  // Waits until every task started so far (and those they started in the group) has ended.
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
  }

  std::size_t Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  void Finish() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) done_.notify_all();
  }

  struct FinishOnExit {
    TaskGroup* group;
    ~FinishOnExit() { group->Finish(); }
  };

  ElasticExecutor& executor_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::size_t running_ = 0;
};

}  // namespace taskweave::common::concurrency
