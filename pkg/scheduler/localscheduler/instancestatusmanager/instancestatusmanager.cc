/*
 * Keeps each instance's status in two indexes, by ID and by status, and moves instances between
 * Running and Idle as requests stop and start. The end of the last request arms a timer; its
 * expiry asks the route hook for Idle, and a new request stops the timer or asks for Running. The
 * hook reports back through Update, which takes the same lock, so the lock is released around each
 * hook call and entries are looked up again afterwards.
 */
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"

#include <mutex>
#include <utility>

#include "pkg/common/logger/log.h"

namespace taskweave::scheduler::localscheduler::instancestatusmanager {

namespace concurrency = taskweave::common::concurrency;
namespace constants = taskweave::common::constants;
namespace logger = taskweave::common::logger;

namespace {
constexpr const char* kNoElement = "there is no element of instance:%s";
}  // namespace

std::string_view StatusName(InstanceStatus status) {
  return constants::InstanceStatusName(status).value_or("Unknown");
}

InstancesStatusMGR::InstancesStatusMGR(concurrency::TimerService& timers,
                                       std::chrono::nanoseconds idleTime)
    : timers_(timers), idleTime_(idleTime) {}

InstancesStatusMGR::~InstancesStatusMGR() {
  // No lock is needed: the last owner is gone, and a timer callback that still fires finds its
  // weak pointer empty.
  for (auto& [id, e] : instanceWithIDMap_) (void)e.idleTimer.Stop();
}

// Files the entry under its current Status, so Status must be set first. The list stores the
// entry's address, which stays valid because unordered_map does not move its elements on a rehash.
void InstancesStatusMGR::AppendLocked(Entry& e) {
  auto& list = instanceWithStatusMap_[e.Status];
  e.pos = list.insert(list.end(), &e);
}

// Must run before Status changes, as Status selects the list that e.pos points into.
void InstancesStatusMGR::UnlinkLocked(Entry& e) {
  auto it = instanceWithStatusMap_.find(e.Status);
  if (it == instanceWithStatusMap_.end()) {
    logger::GetLogger().Warnf("there is no element of instance:%s, status:%d", e.InstanceID,
                              e.Status);
    return;
  }
  it->second.erase(e.pos);
}

void InstancesStatusMGR::Update(std::string_view instanceID, InstanceStatus status, bool local,
                                bool fromWatch) {
  auto& log = logger::GetLogger();
  std::unique_lock lock(mu_);
  auto it = instanceWithIDMap_.find(instanceID);
  if (it == instanceWithIDMap_.end()) {
    Entry& e = instanceWithIDMap_[std::string(instanceID)];
    e.InstanceID = std::string(instanceID);
    e.Status = status;
    AppendLocked(e);
    lock.unlock();
    log.Infof("add instance:%s to instance queue", instanceID);
    return;
  }
  // Comes after the insertion above, so a watched event can still add a local instance that is not
  // known yet.
  if (local && fromWatch) return;
  Entry& e = it->second;
  if (e.Status == status) {
    lock.unlock();
    log.Debugf("current instance Status is same to new status:%s", StatusName(status));
    return;
  }
  InstanceStatus old = e.Status;
  UnlinkLocked(e);
  e.Status = status;
  AppendLocked(e);
  lock.unlock();
  log.Infof("update instance:%s status from %s to %s", instanceID, StatusName(old),
            StatusName(status));
}

void InstancesStatusMGR::Delete(std::string_view instanceID) {
  auto& log = logger::GetLogger();
  log.Infof("remove instance:%s from instance queue", instanceID);
  std::unique_lock lock(mu_);
  auto it = instanceWithIDMap_.find(instanceID);
  if (it == instanceWithIDMap_.end()) {
    lock.unlock();
    log.Warnf(kNoElement, instanceID);
    return;
  }
  // A pending idle timer is left to expire; it then finds no entry.
  UnlinkLocked(it->second);
  instanceWithIDMap_.erase(it);
}

InstanceStatus InstancesStatusMGR::GetInstanceStatus(std::string_view instanceID) const {
  {
    std::shared_lock lock(mu_);
    auto it = instanceWithIDMap_.find(instanceID);
    if (it != instanceWithIDMap_.end()) return it->second.Status;
  }
  logger::GetLogger().Warnf(kNoElement, instanceID);
  return constants::kInstanceStatusNotCreated;
}

std::vector<std::string> InstancesStatusMGR::GetInstancesIDByStatus(InstanceStatus status) {
  std::vector<std::string> out;
  std::unique_lock lock(mu_);
  auto it = instanceWithStatusMap_.find(status);
  if (it == instanceWithStatusMap_.end()) return out;
  out.reserve(it->second.size());
  // IDs are copied, so the result stays usable after the lock is released and entries go.
  for (const Entry* e : it->second) out.push_back(e->InstanceID);
  return out;
}

void InstancesStatusMGR::RegisterUpdateRouteFunc(UpdateRouteFunc hook) {
  std::unique_lock lock(mu_);
  updateRoute_ = std::move(hook);
}

void InstancesStatusMGR::NotifyIdleTiming(std::string_view instanceID) {
  auto& log = logger::GetLogger();
  log.Infof("instance:%s start to idle timing", instanceID);
  std::unique_lock lock(mu_);
  auto it = instanceWithIDMap_.find(instanceID);
  if (it == instanceWithIDMap_.end()) {
    lock.unlock();
    log.Warnf(kNoElement, instanceID);
    return;
  }
  Entry& e = it->second;
  // A timer armed earlier is replaced: only the latest arming may act.
  if (e.timerPending) (void)e.idleTimer.Stop();
  // Stop can come too late for an expiry that is already waiting for the lock, so the callback
  // carries its number and CheckIdleStatus compares it. The counter is shared by the manager: if
  // an ID armed as 7 is deleted, added and armed again as 8, the old expiry does not match.
  std::uint64_t gen = ++nextGen_;
  e.timerGen = gen;
  e.timerPending = true;
  // Armed under the lock, so the callback must not run inside After: it would wait for the same
  // lock.
  e.idleTimer = timers_.After(idleTime_, [weak = weak_from_this(), id = e.InstanceID, gen] {
    if (auto self = weak.lock()) self->CheckIdleStatus(id, gen);
  });
}

void InstancesStatusMGR::CheckIdleStatus(const std::string& instanceID, std::uint64_t gen) {
  auto& log = logger::GetLogger();
  std::unique_lock lock(mu_);
  auto it = instanceWithIDMap_.find(instanceID);
  if (it == instanceWithIDMap_.end()) {
    lock.unlock();
    log.Warnf(kNoElement, instanceID);
    return;
  }
  Entry& e = it->second;
  // Stopped (a request arrived) or replaced by a later arming: this expiry does nothing.
  if (!e.timerPending || e.timerGen != gen) return;
  e.timerPending = false;
  e.idleTimer = {};
  // Just a Running instance may go Idle; one in another status keeps it, and its timer is already
  // cleared.
  if (e.Status != constants::kInstanceStatusRunning || !updateRoute_) return;
  // Set before the lock is released, so a request arriving during the hook is noted in
  // runAfterExpiry rather than judged by a status about to change.
  e.expiring = true;
  e.runAfterExpiry = false;
  // A copy, so that registering another hook meanwhile cannot destroy the one being called.
  UpdateRouteFunc hook = updateRoute_;
  lock.unlock();

  auto st = hook(instanceID, constants::kInstanceStatusIdle, true);
  if (!st) {
    log.Warnf("failed to update route of instance:%s, err: %s", instanceID, st.error());
  } else {
    log.Infof("instance:%s status is changed from Running to Idle", instanceID);
  }

  lock.lock();
  // The old iterator and reference may be dead, as the entry could have been deleted while the
  // hook ran.
  it = instanceWithIDMap_.find(instanceID);
  if (it == instanceWithIDMap_.end()) return;
  it->second.expiring = false;
  bool wake = std::exchange(it->second.runAfterExpiry, false);
  // A request that arrived while the hook ran must not find its instance left Idle.
  if (wake) WakeIfIdle(lock, instanceID);
}

// The cases are tested in order. With a pending timer, stopping it is enough; during an expiry the
// wake-up is left to CheckIdleStatus; otherwise an Idle instance is woken now.
void InstancesStatusMGR::NotifyInstanceToRun(std::string_view instanceID) {
  auto& log = logger::GetLogger();
  log.Infof("notify instance:%s to run", instanceID);
  std::unique_lock lock(mu_);
  auto it = instanceWithIDMap_.find(instanceID);
  if (it == instanceWithIDMap_.end()) {
    lock.unlock();
    log.Warnf(kNoElement, instanceID);
    return;
  }
  Entry& e = it->second;
  if (e.timerPending) {
    (void)e.idleTimer.Stop();
    e.idleTimer = {};
    e.timerPending = false;
    return;
  }
  if (e.expiring) {
    e.runAfterExpiry = true;
    return;
  }
  WakeIfIdle(lock, e.InstanceID);
}

// Expects the lock held and may return with it released, so callers must not touch entries
// afterwards.
void InstancesStatusMGR::WakeIfIdle(std::unique_lock<std::shared_mutex>& lock,
                                    const std::string& instanceID) {
  auto it = instanceWithIDMap_.find(instanceID);
  if (it == instanceWithIDMap_.end() || it->second.Status != constants::kInstanceStatusIdle ||
      !updateRoute_) {
    return;
  }
  UpdateRouteFunc hook = updateRoute_;
  std::string id = instanceID;  // the entry may go while the lock is released
  lock.unlock();
  auto st = hook(id, constants::kInstanceStatusRunning, true);
  if (!st) {
    logger::GetLogger().Warnf("failed to update route of instance:%s, err: %s", id, st.error());
  }
}

InstancesStatusMGR& GetManager(taskweave::functionbus::common::BusContext& ctx) {
  return ctx.statusManager.Get([&] {
    // The shared pointer is required, since NotifyIdleTiming uses weak_from_this for its timers.
    return std::make_shared<InstancesStatusMGR>(ctx.Timers(), ctx.GetSettings().idleTime);
  });
}

}  // namespace taskweave::scheduler::localscheduler::instancestatusmanager
