// Reaper: the one collector of this process's children. A thread waits for SIGCHLD on a
// signalfd and, at each signal, drains every ended child: registered children (those started by
// Spawn) get their ExitRecord filled; with `reapUnregistered` any other ended child (a zombie
// left by code that does not wait) is collected too and only counted.
//
// A spawn holds the reaper's gate (shared) from before the clone until the child is registered,
// and a drain holds it exclusively, so a registered child's status is never taken by the
// collection of unregistered children. Group signals are sent under the table lock while the
// leader is uncollected.
//
// SIGCHLD must be blocked in every thread of the process (BlockChildSignal at the top of main);
// Start() blocks it in the calling thread. All calls are safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "pkg/common/childproc/childproc.h"

namespace taskweave::common::childproc {

class Reaper {
 public:
  struct Options {
    bool reapUnregistered = true;
  };
  Reaper();
  explicit Reaper(Options options);
  ~Reaper();  // Stop()
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Starts the collecting thread (idempotent).
  Status Start();
  // Ends the thread; children still running are no longer collected by it.
  void Stop();

  // Children collected that were not registered.
  uint64_t UnregisteredCollected() const { return unregistered_.load(); }

  // Told of every unregistered child collected (its pid, how it ended, its raw wait status),
  // on the reaper thread after each drain, outside the reaper's locks. An empty function
  // removes the observer.
  using UnregisteredObserver = std::function<void(pid_t, const ExitStatus&, int rawStatus)>;
  void SetUnregisteredObserver(UnregisteredObserver observer);
  // Registered children not yet collected.
  std::size_t Pending() const;

  // The process-wide reaper, started on first use, collecting unregistered children too.
  static Reaper& Default();

 private:
  friend Result<Child> Spawn(const SpawnOptions&, Reaper&);
  friend class Child;
  void Register(pid_t pid, std::shared_ptr<ExitRecord> record);
  // Sends sig to the group while `record` is not done; false when it already was.
  bool SignalGroupIfAlive(pid_t pgid, const ExitRecord& record, int sig, int* err);
  void Loop(const std::stop_token& stop);
  void Drain();

  const Options options_;
  std::shared_mutex gate_;  // shared: a spawn in flight; exclusive: a drain
  mutable std::mutex mu_;   // the table
  std::unordered_map<pid_t, std::shared_ptr<ExitRecord>> children_;
  std::atomic<uint64_t> unregistered_{0};
  std::mutex observerMu_;
  std::shared_ptr<const UnregisteredObserver> observer_;
  std::mutex startMu_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::jthread thread_;
};

}  // namespace taskweave::common::childproc
