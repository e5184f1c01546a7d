/*
 * Keeps the routes of function instances in a sharded in-memory table and mirrors them to etcd. An
 * update goes to etcd first and reaches memory when that write succeeds; a delete clears memory
 * even when etcd refuses, and the leftover key is kept for a later retry. Each table entry pairs
 * an immutable record with a status gate, which makes status readers wait while an instance is new
 * or failed. A shard lock is taken before the job index lock or a gate's own lock, never after
 * them.
 */
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"

#include <utility>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/utils/etcd.h"
#include "pkg/functionbus/utils/keys.h"
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"

namespace taskweave::functionbus::proxy::instancemanager::routemanager {

namespace constants = taskweave::common::constants;
namespace gofmt = taskweave::common::gofmt;
namespace jsoncodec = taskweave::common::jsoncodec;
namespace logger = taskweave::common::logger;
namespace ism = taskweave::scheduler::localscheduler::instancestatusmanager;

namespace {

constexpr std::string_view kJobPrefix = "job-";

// The bare prefix "job-" passes, while an empty ID or "abc" does not; IDs that fail here are never
// put in the job index.
bool IsJobID(std::string_view jobID) { return jobID.size() >= 4 && jobID.starts_with(kJobPrefix); }

std::string_view Name(InstanceStatus s) { return ism::StatusName(s); }

}  // namespace

// The status gate of one instance: open (readers pass), pending (readers wait) or deleted
// (readers fail). Its own small lock is taken inside a shard lock, or alone by a waiting reader.
class RouteStorage::Publisher {
 public:
  enum State { kPending = 0, kOpen = 1, kDeleted = 2 };

  void Publish() { Move(kPending, kOpen); }
  void Pending() { Move(kOpen, kPending); }
  // Reachable from both other states and final, since Move leaves a gate alone unless it is in the
  // expected state. Waiters are woken so that they fail now instead of sitting out their timeout.
  void Delete() {
    {
      std::lock_guard lock(mu_);
      state_.store(kDeleted, std::memory_order_release);
    }
    cv_.notify_all();
  }
  bool Open() const { return state_.load(std::memory_order_acquire) == kOpen; }
  int Waiters() {
    std::lock_guard lock(mu_);
    return waiters_;
  }

  // Passes when open; waits while pending, at most timeout.
  Status WaitPublish(std::chrono::nanoseconds timeout, std::string_view instanceID) {
    // Fast path without the mutex; the acquire load in Open pairs with the release stores made by
    // Move and Delete.
    if (Open()) return Ok();
    std::unique_lock lock(mu_);
    ++waiters_;
    // The predicate absorbs spurious wakeups, and the mutex is held again on return, so the waiter
    // count below stays guarded. The result is false when the gate is still pending at the
    // timeout.
    bool settled = cv_.wait_for(lock, timeout,
                                [&] { return state_.load(std::memory_order_relaxed) != kPending; });
    --waiters_;
    // Tested before the timeout, because a deleted gate also counts as settled and would otherwise
    // be reported as open.
    if (state_.load(std::memory_order_relaxed) == kDeleted) {
      return Fail("instance has been deleted");
    }
    if (!settled) {
      return Fail(gofmt::Sprintf("timed out waiting for the status of instance(%s)", instanceID));
    }
    return Ok();
  }

 private:
  void Move(State from, State to) {
    {
      // The state changes under the mutex so that a waiter cannot check it, miss the notification
      // and then go to sleep.
      std::lock_guard lock(mu_);
      // A deleted gate ignores later moves.
      if (state_.load(std::memory_order_relaxed) != from) return;
      state_.store(to, std::memory_order_release);
    }
    // A move to pending satisfies no waiter, so it wakes nobody.
    if (to == kOpen) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Starts open: an instance whose first record has a status that moves no gate is readable at
  // once.
  std::atomic<int> state_{kOpen};
  int waiters_ = 0;  // guarded by mu_
};

OptFunc WithTransaction(bool transaction) {
  return [transaction](RouteOpt& o) { o.transaction = transaction; };
}

// Updates and deletes both build their key here, so a delete hits the record that the update
// wrote, provided the function key is the same.
std::string RouteKey(std::string_view funcKey, std::string_view instanceID) {
  std::string key(kRouteKeyPrefix);
  key += utils::GetKeyFormat(funcKey, instanceID);
  return key;
}

RouteStorage::RouteStorage(common::BusContext& ctx, ism::Manager& statusManager)
    : ctx_(ctx), statusManager_(statusManager) {}

Status RouteStorage::UpdateRoute(std::string_view instanceID, const RouteInfo& route,
                                 std::initializer_list<OptFunc> opts) {
  auto& log = logger::GetLogger();
  RouteOpt opt;
  // Options run in order, so a later one overrides an earlier one; empty functions are skipped.
  for (const auto& f : opts) {
    if (f) f(opt);
  }
  std::string key = RouteKey(route.FuncKey, instanceID);
  std::string value;
  if (auto encoded = jsoncodec::TryMarshal(route); encoded) {
    value = std::move(*encoded);
  } else {
    log.Errorf("failed to marshal route info :%s", encoded.error());
  }
  log.Debugf("update route %s:%v", key, value);
  Status st = opt.transaction ? utils::TxnPutInEtcd(key, value, ctx_)
                              : utils::PutValueToEtcd(key, value, ctx_);
  // On failure memory keeps its previous route, so this bus does not serve a route that etcd did
  // not accept.
  if (!st) {
    log.Errorf("fail to put route info to ETCD! %s", st.error());
    return st;
  }
  UpdateRouteInMemory(instanceID, route, false);
  log.Infof("update instance route, instanceID: %s, runtimeID: %s, status:%s", instanceID,
            route.RuntimeID, Name(route.Status));
  return Ok();
}

// Called with the shard lock held, so the index changes together with the table entry. The index
// is a set per job, which makes repeated updates of one instance harmless.
void RouteStorage::IndexJobLocked(const RouteInfo& route, std::string_view instanceID) {
  if (!IsJobID(route.JobID)) return;
  std::lock_guard lock(jobMu_);
  auto it = jobInstances_.find(route.JobID);
  if (it == jobInstances_.end())
    it = jobInstances_.emplace(route.JobID, std::set<std::string>{}).first;
  it->second.emplace(instanceID);
}

void RouteStorage::UpdateRouteInMemory(std::string_view instanceID, const RouteInfo& route,
                                       bool fromWatch) {
  if (fromWatch) {
    // The record of a deleted route that etcd kept: the instance is gone all the same.
    std::lock_guard lock(failedDeletesMu_);
    if (failedDeletes_.count(instanceID) != 0) return;
  }
  statusManager_.Update(instanceID, route.Status, route.DeployedNode == ctx_.Env().NodeID,
                        fromWatch);
  // Copied before the shard lock is taken to keep the locked section short. Readers that hold the
  // previous record keep it unchanged.
  auto record = std::make_shared<const RouteInfo>(route);
  {
    Shard& s = ShardOf(instanceID);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(instanceID);
    if (it == s.map.end()) it = s.map.emplace(std::string(instanceID), Entry{}).first;
    Entry& e = it->second;
    e.route = std::move(record);
    // The gate is created once and survives later updates; replacing it would strand readers
    // already waiting on the old one.
    if (e.gate == nullptr) e.gate = std::make_shared<Publisher>();
    IndexJobLocked(route, instanceID);
    // The gate moves in the order the records are stored.
    switch (route.Status) {
      case constants::kInstanceStatusNotCreated:
      case constants::kInstanceStatusRunning:
        e.gate->Publish();
        break;
      case constants::kInstanceStatusNew:
      case constants::kInstanceStatusFailed:
        e.gate->Pending();
        break;
      // Other statuses leave the gate where it was. For example, New closes it, an unlisted status
      // keeps readers waiting, and Running then lets them through.
      default:
        break;
    }
  }
  logger::GetLogger().Debugf("changeStatus status:%s instance:%s", Name(route.Status), instanceID);
}

// Replaces the whole record, not just the status, but never adds an entry: an unknown instance or
// an equal status leaves the table as it is. The status manager is told in either case.
void RouteStorage::UpdateRouteInMemoryByStatus(std::string_view instanceID,
                                               const RouteInfo& route) {
  auto& log = logger::GetLogger();
  statusManager_.Update(instanceID, route.Status, false, false);
  Shard& s = ShardOf(instanceID);
  std::unique_lock lock(s.mu);
  auto it = s.map.find(instanceID);
  if (it == s.map.end()) {
    lock.unlock();
    log.Warnf("no route info of instance: %s in map", instanceID);
    return;
  }
  if (it->second.route->Status == route.Status) {
    lock.unlock();
    log.Warnf("current instance(%s) status is same to updated instance status(%s)", instanceID,
              Name(route.Status));
    return;
  }
  it->second.route = std::make_shared<const RouteInfo>(route);
}

void RouteStorage::DeleteRouteInMemory(std::string_view instanceID) {
  statusManager_.Delete(instanceID);
  // Declared before the lock, so it is destroyed after the unlock and the record is not freed
  // while the shard is blocked.
  Entry removed;  // released after the lock
  Shard& s = ShardOf(instanceID);
  std::unique_lock lock(s.mu);
  auto it = s.map.find(instanceID);
  if (it == s.map.end()) return;
  removed = std::move(it->second);
  s.map.erase(it);
  // Readers blocked in GetStatus wake up and fail. They hold their own reference to the gate, so
  // it outlives the erased entry.
  removed.gate->Delete();
  if (IsJobID(removed.route->JobID)) {
    std::lock_guard jl(jobMu_);
    auto job = jobInstances_.find(removed.route->JobID);
    if (job != jobInstances_.end()) {
      auto inst = job->second.find(std::string(instanceID));
      if (inst != job->second.end()) job->second.erase(inst);
    }
  }
}

void RouteStorage::DeleteRoute(std::string_view instanceID) {
  auto& log = logger::GetLogger();
  log.Debugf("delete route instanceID:%s", instanceID);
  std::string funcKey;
  {
    // The etcd key needs the function key, which is known from the table entry, so it is read
    // before that entry is removed.
    const Shard& s = ShardOf(instanceID);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(instanceID);
    if (it != s.map.end()) funcKey = it->second.route->FuncKey;
  }
  std::string key = RouteKey(funcKey, instanceID);
  if (auto st = utils::DeleteValueInEtcd(key, ctx_); !st) {
    log.Warnf("failed to delete route instance %s, err %s", instanceID, st.error());
    std::lock_guard lock(failedDeletesMu_);
    // The finished key is saved because the function key is lost with the entry. It is recorded
    // before memory is cleared, so that watch updates arriving after the removal are ignored.
    failedDeletes_.insert_or_assign(std::string(instanceID), std::move(key));
  }
  DeleteRouteInMemory(instanceID);
}

void RouteStorage::RetryFailedDeletes() {
  std::vector<std::pair<std::string, std::string>> pending;
  {
    std::lock_guard lock(failedDeletesMu_);
    // Works on a copy so that the lock is not held during etcd calls.
    pending.assign(failedDeletes_.begin(), failedDeletes_.end());
  }
  for (const auto& [instanceID, key] : pending) {
    // A key that fails again stays recorded for the next call.
    if (!utils::DeleteValueInEtcd(key, ctx_)) continue;
    logger::GetLogger().Infof("deleted the route record of instance %s", instanceID);
    std::lock_guard lock(failedDeletesMu_);
    // From here on, watch updates for this instance are accepted again.
    failedDeletes_.erase(instanceID);
  }
}

// Locks one shard at a time, so the result is not a snapshot of a single moment; the records
// themselves stay valid after the locks are gone.
std::vector<std::pair<std::string, RoutePtr>> RouteStorage::Routes() const {
  std::vector<std::pair<std::string, RoutePtr>> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [id, e] : s.map) out.emplace_back(id, e.route);
  }
  return out;
}

// Ignores the gate: a route is returned even while its status is pending.
Result<RoutePtr> RouteStorage::GetRoute(std::string_view instanceID) const {
  {
    const Shard& s = ShardOf(instanceID);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(instanceID);
    if (it != s.map.end()) return it->second.route;
  }
  return Fail(gofmt::Sprintf("no route of InstanceID (%s)", instanceID));
}

bool RouteStorage::CheckRouteExist(std::string_view instanceID) const {
  {
    const Shard& s = ShardOf(instanceID);
    std::shared_lock lock(s.mu);
    if (s.map.find(instanceID) != s.map.end()) return true;
  }
  logger::GetLogger().Errorf("no route of InstanceID (%s)", instanceID);
  return false;
}

// Never waits for the gate. An empty result means either that the instance is unknown or that its
// gate is not open.
std::optional<InstanceStatus> RouteStorage::PeekStatus(std::string_view instanceID) const {
  const Shard& s = ShardOf(instanceID);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(instanceID);
  if (it == s.map.end() || !it->second.gate->Open()) return std::nullopt;
  return it->second.route->Status;
}

// Answers at once when the gate is open; otherwise waits for it, up to the configured timeout, and
// then looks the route up again.
Result<InstanceStatus> RouteStorage::GetStatus(std::string_view instanceID) const {
  auto& log = logger::GetLogger();
  const Shard& s = ShardOf(instanceID);
  std::shared_ptr<Publisher> gate;
  {
    std::shared_lock lock(s.mu);
    auto it = s.map.find(instanceID);
    if (it == s.map.end()) {
      lock.unlock();
      log.Errorf("no route publisher of InstanceID (%s)", instanceID);
      return Fail(gofmt::Sprintf("no route of instance(%s)", instanceID));
    }
    // An open gate passes at once: the stored status is the answer.
    if (it->second.gate->Open()) return it->second.route->Status;
    // The gate is copied out so that the wait happens without the shard lock; holding it would
    // block the very update that opens the gate.
    gate = it->second.gate;
  }
  if (auto st = gate->WaitPublish(ctx_.GetSettings().statusWaitTimeout, instanceID); !st) {
    return Fail(st.error());
  }
  {
    // The record may have been replaced or removed during the wait. If New turned to Running, this
    // returns Running; if Failed followed before this lock, it returns Failed.
    std::shared_lock lock(s.mu);
    auto it = s.map.find(instanceID);
    if (it != s.map.end()) return it->second.route->Status;
  }
  log.Errorf("no route of InstanceID (%s)", instanceID);
  return Fail(gofmt::Sprintf("no route of instance(%s)", instanceID));
}

// Returns a copy, so the caller can delete the instances while walking through it without
// disturbing the index.
std::set<std::string> RouteStorage::GetJobInstancesMap(std::string_view jobID) const {
  auto& log = logger::GetLogger();
  if (!IsJobID(jobID)) {
    log.Warnf("invalid jobID %s, skip killing all other instances with the same jobID! ", jobID);
    return {};
  }
  {
    std::lock_guard lock(jobMu_);
    auto it = jobInstances_.find(jobID);
    if (it != jobInstances_.end()) return it->second;
  }
  log.Warnf("no value with key %s was found in jobID-instanceIDs map! ", jobID);
  return {};
}

int RouteStorage::GateWaiters(std::string_view instanceID) const {
  const Shard& s = ShardOf(instanceID);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(instanceID);
  return it == s.map.end() ? 0 : it->second.gate->Waiters();
}

// The storage is obtained through the bus context and is built with the status manager of that
// same context.
RouteStorage& GetRouteStorage(common::BusContext& ctx) {
  return ctx.routeStorage.Get(
      [&] { return std::make_shared<RouteStorage>(ctx, ism::GetManager(ctx)); });
}

}  // namespace taskweave::functionbus::proxy::instancemanager::routemanager
