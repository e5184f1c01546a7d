/*
 * Compares each idle function's reserved count with its minimum on a timer tick and schedules what
 * is missing. Pass marks an entry busy and submits SyncReservedInstance, which fans the placements
 * out on the same executor, waits for them and hands the entry back through Finish. The map, the
 * settings and the run counter are guarded by mu_, while counting and placing run without it.
 * Finish signals idle_, on which updates, WaitIdle and Stop wait.
 */
#include "pkg/worker-manager/replicasmanager/reservedinstance/reservedinstance.h"

#include <latch>
#include <utility>

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"

namespace taskweave::worker_manager::replicasmanager::reservedinstance {

namespace {

using common::logger::GetLogger;

// Looks the cache up at each call, not once at construction. Without a cache the count is 0, so a
// minimum of 3 asks for 3 placements.
std::function<int(const FunctionKey&)> ProcessReservedNum() {
  return [](const FunctionKey& key) {
    auto* cache = cache::instancecache::ProcessInstanceCache();
    return cache == nullptr ? 0 : cache->GetReservedInstancesNum(key);
  };
}

}  // namespace

Controller::Controller(ScheduleFunc scheduleInstance, Options options)
    : scheduleInstance_(std::move(scheduleInstance)),
      timers_(options.timers != nullptr ? *options.timers
                                        : common::concurrency::TimerService::Default()),
      period_(options.period),
      reservedNum_(options.reservedNum ? std::move(options.reservedNum) : ProcessReservedNum()) {}

Controller::~Controller() { Stop(); }

void Controller::Run() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  GetLogger().Infof("start reserved instance controller loop");
  ticker_ = timers_.Every(period_, [this] { Pass(); });
}

void Controller::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set under mu_, so a pass that gets the lock later sees it and submits nothing. The lock is
    // let go before StopSync so that such a pass can finish.
    stopped_ = true;
  }
  (void)ticker_.StopSync();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }
  tasks_.Stop();
  if (started_) GetLogger().Warnf("reserved instance controller stop, close loop now");
}

void Controller::AddLocked(const FunctionKey& key, const Attr& attr) {
  auto entry = std::make_shared<Entry>();
  entry->attr = attr;
  functions_[key] = std::move(entry);
  GetLogger().Debugf("function %s reserved instance management is added, new config %+v",
                     key.ToAnonymousString(), common::jsoncodec::Marshal(attr.AutoScalerConfig));
}

void Controller::AddReservedInstanceManagement(const FunctionKey& key, const Attr& attr) {
  std::lock_guard lock(mu_);
  AddLocked(key, attr);
}

void Controller::UpdateReservedInstanceManagement(const FunctionKey& key, const Attr& attr) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked up again in each round: the wait lets go of mu_, and the entry may be deleted or
    // replaced meanwhile.
    auto it = functions_.find(key);
    if (it == functions_.end()) {
      GetLogger().Warnf("function %s reserved instance management is not exist",
                        key.ToAnonymousString());
      AddLocked(key, attr);
      return;
    }
    // Reset in each round, because a failed exchange writes the value it found (1) into idle, and
    // the next exchange would then match a busy entry.
    std::int64_t idle = 0;
    if (it->second->status.compare_exchange_strong(idle, 1)) {
      it->second->attr = attr;
      it->second->status.store(0);
      GetLogger().Debugf("function %s reserved instance management is updated, new config %+v",
                         key.ToAnonymousString(),
                         common::jsoncodec::Marshal(attr.AutoScalerConfig));
      return;
    }
    // A synchronisation of the function runs; its end wakes this wait.
    idle_.wait(lock);
  }
}

void Controller::DelReservedInstanceManagement(const FunctionKey& key) {
  std::lock_guard lock(mu_);
  // A running synchronisation is not cancelled: it shares ownership of the entry and still ends
  // through Finish.
  functions_.erase(key);
  GetLogger().Debugf("function %s reserved instance management is delete", key.ToAnonymousString());
}

void Controller::Pass() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (auto it = functions_.begin(); it != functions_.end();) {
    const FunctionKey& key = it->first;
    const EntryPtr entry = it->second;
    if (entry->attr.Context.Done()) {
      // Logged before the erase, which destroys the map node that key refers to.
      GetLogger().Warnf("function %s is deleted, close controller loop now",
                        key.ToAnonymousString());
      it = functions_.erase(it);
      continue;
    }
    std::int64_t idle = 0;
    if (entry->status.compare_exchange_strong(idle, 1)) {
      // Copied while mu_ is held, since the task runs without it; a later update therefore counts
      // only from the next synchronisation.
      const std::int64_t minimum = entry->attr.AutoScalerConfig.MinimumScale;
      ++running_;
      if (!tasks_.Submit(
              [this, key, entry, minimum] { SyncReservedInstance(key, entry, minimum); })) {
        // No task means no Finish, so both marks are undone here; otherwise the function would
        // stay busy and Stop would wait forever.
        --running_;
        entry->status.store(0);
      }
    }
    ++it;
  }
}

void Controller::SyncReservedInstance(const FunctionKey& key, const EntryPtr& entry,
                                      std::int64_t minimumScale) {
  // With a minimum of 3 and a count of 1, missing is 2 and the latch starts at 2. With a count of
  // 5 it is -2 and nothing is placed.
  const int current = reservedNum_(key);
  const std::int64_t missing = minimumScale - current;
  if (missing > 0) {
    std::atomic<bool> failed{false};
    std::latch done(missing);
    for (std::int64_t i = 0; i < missing; ++i) {
      // The task refers to locals of this frame, which stay valid because done.wait() returns only
      // after the last count_down. The failure is stored before counting down, so the check after
      // the wait sees it.
      const bool queued = tasks_.Submit([&] {
        if (!scheduleInstance_(key)) failed.store(true);
        done.count_down();
      });
      if (!queued) {
        // A refused placement must count down too, or the wait would never end.
        failed.store(true);
        done.count_down();
      }
    }
    done.wait();
    if (failed.load()) {
      GetLogger().Errorf(
          "failed to synchronize reserved instance num from %d to %d for function %s", current,
          minimumScale, key.ToAnonymousString());
    } else {
      GetLogger().Infof("succeed to schedule reserved instances from %d to %d for function %s",
                        current, minimumScale, key.ToAnonymousString());
    }
  }
  Finish(entry);
}

void Controller::Finish(const EntryPtr& entry) {
  {
    std::lock_guard lock(mu_);
    entry->status.store(0);
    --running_;
  }
  // Wakes all waiters because their conditions differ: an update wants one entry idle, Stop and
  // WaitIdle want running_ at 0.
  idle_.notify_all();
}

bool Controller::Registered(const FunctionKey& key) const {
  std::lock_guard lock(mu_);
  return functions_.contains(key);
}

std::int64_t Controller::SyncStatus(const FunctionKey& key) const {
  std::lock_guard lock(mu_);
  auto it = functions_.find(key);
  return it == functions_.end() ? -1 : it->second->status.load();
}

void Controller::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace taskweave::worker_manager::replicasmanager::reservedinstance
