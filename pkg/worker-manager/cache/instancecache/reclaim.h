// Idle instances kept for reuse: a terminated ordinary instance keeps its worker pod and waits
// here for the next cold start of its function version. An instance idle for the idle time, one
// pushed out of a full list or one whose function is deleted goes to the delete-instance
// handler, which removes its worker. The cache lives only in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/worker-manager/cache/records.h"

namespace taskweave::worker_manager::cache::instancecache {

// Called, under the reclaim cache's lock, with each instance that leaves the cache other than
// by recovery; it must not call back into the reclaim cache.
using DeleteInstanceHandler = std::function<void(const FunctionInstancePtr&)>;

// The idle time when the configuration names none of at least one second.
inline constexpr std::chrono::seconds kDefaultIdleTime{300};

// idleWorkerTimeout seconds from the process configuration, 300 s when unreadable or below 1.
std::chrono::seconds ConfiguredIdleTime();

class ReclaimInstanceCache {
 public:
  // Each function's terminate task runs on `timers` (started by the caller): one wait of
  // `termTime` per pending notification, each ending with the termination of the oldest idle
  // instance.
  ReclaimInstanceCache(int size, DeleteInstanceHandler delInsHdr,
                       common::concurrency::TimerService& timers,
                       std::chrono::milliseconds termTime = ConfiguredIdleTime());
  ~ReclaimInstanceCache();
  ReclaimInstanceCache(const ReclaimInstanceCache&) = delete;
  ReclaimInstanceCache& operator=(const ReclaimInstanceCache&) = delete;

  void ReclaimInstance(const FunctionInstancePtr& ins);
  // An idle instance of the function: the one on the last target node that has one, else the
  // most recently reclaimed. The resources do not affect the choice.
  FunctionInstancePtr RecoverInstance(const FunctionKey& key, const Resource& resources,
                                      const std::vector<std::string>& targetNodes);
  // Hands every idle instance of the function to the handler and forgets the function.
  void DeleteFunction(const FunctionKey& key);

  // Idle instances of the function (for tests and metrics).
  std::size_t IdleCount(const FunctionKey& key) const;

 private:
  // One function's notification queue and terminate task: `pending` notifications wait, at most
  // `size`; the task waits termTime for each in turn.
  struct TermLoop {
    int pending = 0;
    bool closed = false;
    bool waiting = false;
    common::concurrency::Timer timer;
  };
  using LoopPtr = std::shared_ptr<TermLoop>;

  void Notify(const FunctionKey& key, const LoopPtr& loop);
  void Arm(const FunctionKey& key, const LoopPtr& loop);
  void WaitEnded(const FunctionKey& key, const LoopPtr& loop);
  void TerminateFront(const FunctionKey& key);
  void DelFromTermLoop(const FunctionKey& key, const std::string& instanceID);

  mutable std::mutex mu_;
  std::map<FunctionKey, std::list<FunctionInstancePtr>> buffer_;
  std::map<FunctionKey, std::map<std::string, std::list<FunctionInstancePtr>::iterator>> recordMap_;
  std::map<FunctionKey, LoopPtr> termChan_;
  std::vector<LoopPtr> loops_;  // every loop started, stopped at destruction
  bool stopped_ = false;
  const std::chrono::milliseconds termTime_;
  const int size_;
  const DeleteInstanceHandler delInsHdr_;
  common::concurrency::TimerService& timers_;
};

}  // namespace taskweave::worker_manager::cache::instancecache
