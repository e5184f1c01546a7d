/*
 * Keeps, per function, a list of idle instances from oldest to newest, an index from instance ID
 * to list position, and a loop that counts notifications. Reclaiming an instance appends it and
 * posts a notification; a timer wait takes one notification at a time and ends by terminating the
 * front of the list. Recovery and function deletion remove instances through the index and take a
 * pending notification back. The private helpers rely on the caller holding mu_, except WaitEnded,
 * which takes it because it starts from the timer.
 */
#include "pkg/worker-manager/cache/instancecache/reclaim.h"

#include <utility>

#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/config/config.h"

namespace taskweave::worker_manager::cache::instancecache {

namespace {
using common::logger::GetLogger;
}  // namespace

std::chrono::seconds ConfiguredIdleTime() {
  auto cfg = config::GetConfig();
  if (!cfg || cfg->IdleWorkerTimeout < 1) {
    return kDefaultIdleTime;
  }
  return std::chrono::seconds(cfg->IdleWorkerTimeout);
}

ReclaimInstanceCache::ReclaimInstanceCache(int size, DeleteInstanceHandler delInsHdr,
                                           common::concurrency::TimerService& timers,
                                           std::chrono::milliseconds termTime)
    : termTime_(termTime), size_(size), delInsHdr_(std::move(delInsHdr)), timers_(timers) {}

ReclaimInstanceCache::~ReclaimInstanceCache() {
  std::vector<common::concurrency::Timer> timers;
  {
    // Setting stopped_ under the lock keeps a WaitEnded that is still running from arming a timer
    // that this copy would miss.
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (const auto& loop : loops_) {
      timers.push_back(loop->timer);
    }
  }
  for (const auto& t : timers) {
    // Done without the lock: WaitEnded needs mu_, so a stop that waited for it while holding mu_
    // could never finish.
    t.StopSync();
  }
}

void ReclaimInstanceCache::ReclaimInstance(const FunctionInstancePtr& ins) {
  std::lock_guard lock(mu_);
  const FunctionKey& key = ins->FuncMeta;
  auto loopIt = termChan_.find(key);
  if (loopIt == termChan_.end()) {
    auto loop = std::make_shared<TermLoop>();
    // loops_ keeps the loop after DeleteFunction drops it from termChan_, so the destructor can
    // still reach its timer.
    loops_.push_back(loop);
    loopIt = termChan_.emplace(key, loop).first;
    recordMap_[key];
    buffer_[key];
  }
  auto& list = buffer_[key];
  // Making room first keeps the list at size_ or below: with size 10, the eleventh instance pushes
  // out the first.
  if (static_cast<int>(list.size()) >= size_) {
    TerminateFront(key);
  }
  list.push_back(ins);
  // List iterators stay valid while other elements come and go, so the index can erase from the
  // middle without a search.
  recordMap_[key][ins->InstanceID] = std::prev(list.end());
  Notify(key, loopIt->second);
}

void ReclaimInstanceCache::Notify(const FunctionKey& key, const LoopPtr& loop) {
  // The notification being waited for is no longer counted here. With size 2, one can be waiting
  // and two pending; a fourth is dropped.
  if (loop->pending >= size_) {
    GetLogger().Warnf("ignoring notification of terminate loop");
    return;
  }
  ++loop->pending;
  if (!loop->waiting) {
    Arm(key, loop);
  }
}

// Takes one notification and starts its wait. The caller holds the lock.
void ReclaimInstanceCache::Arm(const FunctionKey& key, const LoopPtr& loop) {
  if (stopped_) {
    return;
  }
  --loop->pending;
  loop->waiting = true;
  // The loop owns its timer, and with it this callback: the callback holds the loop weakly, or
  // the two would keep each other alive after the cache is gone.
  loop->timer = timers_.After(termTime_, [this, key, weak = std::weak_ptr<TermLoop>(loop)] {
    if (LoopPtr l = weak.lock()) WaitEnded(key, l);
  });
}

// Waits of one loop run one after another: three instances reclaimed together with a 300 s wait
// leave after 300, 600 and 900 s. An empty list makes the termination a no-op, but the next
// pending notification is still taken.
void ReclaimInstanceCache::WaitEnded(const FunctionKey& key, const LoopPtr& loop) {
  std::lock_guard lock(mu_);
  TerminateFront(key);
  loop->waiting = false;
  if (loop->pending > 0) {
    Arm(key, loop);
  } else if (loop->closed) {
    GetLogger().Warnf("terminate channel for function %v is closed", key.ToAnonymousString());
  }
}

void ReclaimInstanceCache::TerminateFront(const FunctionKey& key) {
  auto it = buffer_.find(key);
  if (it == buffer_.end()) {
    GetLogger().Warnf("function %s doesn't exist in reclaim cache", key.ToAnonymousString());
    return;
  }
  if (it->second.empty()) {
    return;
  }
  // This copy keeps the instance alive past pop_front, for the handler call.
  FunctionInstancePtr ins = it->second.front();
  GetLogger().Infof("start to terminate instance: %s of function: %v", ins->InstanceID,
                    key.ToAnonymousString());
  recordMap_[key].erase(ins->InstanceID);
  it->second.pop_front();
  delInsHdr_(ins);
}

// With nothing pending, the notification was already taken by the running wait. That wait is not
// cancelled and ends on whichever instance is then oldest. The caller must hold its own pointer to
// the instance, since the list's one is erased here.
void ReclaimInstanceCache::DelFromTermLoop(const FunctionKey& key, const std::string& instanceID) {
  auto rec = recordMap_.find(key);
  if (rec == recordMap_.end()) {
    return;
  }
  auto loop = termChan_.find(key);
  if (loop != termChan_.end()) {
    if (loop->second->pending > 0) {
      --loop->second->pending;
    } else if (loop->second->closed) {
      GetLogger().Warnf("terminate channel for function %s is closed", key.ToAnonymousString());
    } else {
      GetLogger().Warnf("terminate channel for function %s is empty", key.ToAnonymousString());
    }
  }
  auto elem = rec->second.find(instanceID);
  if (elem != rec->second.end()) {
    buffer_[key].erase(elem->second);
    rec->second.erase(elem);
  }
}

FunctionInstancePtr ReclaimInstanceCache::RecoverInstance(
    const FunctionKey& key, const Resource& /*resources*/,
    const std::vector<std::string>& targetNodes) {
  GetLogger().Debugf("start to recover instance for function %s", key.ToAnonymousString());
  std::lock_guard lock(mu_);
  auto rec = recordMap_.find(key);
  if (rec == recordMap_.end() || rec->second.empty()) {
    return nullptr;
  }
  FunctionInstancePtr chosen;
  for (const auto& node : targetNodes) {
    for (const auto& [id, elem] : rec->second) {
      if ((*elem)->DeployNode == node) {
        chosen = *elem;
        // Leaves only the inner loop, so a later target node with a match replaces an earlier
        // choice.
        break;
      }
    }
  }
  if (chosen == nullptr) {
    auto& list = buffer_[key];
    if (list.empty()) {
      return nullptr;
    }
    chosen = list.back();
  }
  DelFromTermLoop(key, chosen->InstanceID);
  GetLogger().Debugf("recover instance %s for function %s", chosen->InstanceID,
                     key.ToAnonymousString());
  return chosen;
}

void ReclaimInstanceCache::DeleteFunction(const FunctionKey& key) {
  std::lock_guard lock(mu_);
  auto loop = termChan_.find(key);
  if (loop != termChan_.end()) {
    loop->second->closed = true;
  }
  auto buf = buffer_.find(key);
  if (buf != buffer_.end()) {
    // A copy, because DelFromTermLoop erases from the list being walked.
    std::vector<FunctionInstancePtr> idle(buf->second.begin(), buf->second.end());
    for (const auto& ins : idle) {
      DelFromTermLoop(key, ins->InstanceID);
      delInsHdr_(ins);
    }
  }
  recordMap_.erase(key);
  buffer_.erase(key);
  termChan_.erase(key);
}

std::size_t ReclaimInstanceCache::IdleCount(const FunctionKey& key) const {
  std::lock_guard lock(mu_);
  auto it = buffer_.find(key);
  return it == buffer_.end() ? 0 : it->second.size();
}

}  // namespace taskweave::worker_manager::cache::instancecache
