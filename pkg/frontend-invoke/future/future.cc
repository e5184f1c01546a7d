/*
 * Hands the outcome of an asynchronous invocation from the thread that finishes it to the query
 * that asks for it, and tracks running invocations by id. Complete and OnDone meet under the
 * future's lock, and whichever comes second runs the continuation after letting the lock go. An
 * id's future and status hash to the same shard, so Clean can drop both under one pair of locks.
 * Cleaner repeats that on a timer, and GetManager serves the installed manager or a fallback.
 */
#include "pkg/frontend-invoke/future/future.h"

#include <chrono>
#include <vector>

#include "pkg/frontend-invoke/constant/config.h"

namespace taskweave::frontend_invoke::future {

namespace concurrency = common::concurrency;

void Future::Complete(Status err, common::httpserver::Response response,
                      concurrency::Clock::TimePoint at) {
  Continuation waiter;
  {
    std::lock_guard lock(mu_);
    // The first outcome wins; a later Complete changes nothing and runs no continuation.
    if (done_) return;
    err_ = std::move(err);
    response_ = std::move(response);
    time_ = at;
    done_ = true;
    waiter = std::move(waiter_);
    waiter_ = nullptr;
  }
  // Runs with the lock released, so the continuation may call Done or OnDone on this future
  // without deadlock.
  if (waiter) waiter(*this);
}

std::uint64_t Future::OnDone(Continuation fn) {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = ++ticket_;
    if (!done_) {
      // A second registration replaces the waiter and outdates its ticket: after tickets 1 and 2,
      // Unwait(1) returns false and leaves the second waiter in place.
      waiter_ = std::move(fn);
      return ticket;
    }
  }
  fn(*this);
  return ticket;
}

bool Future::Unwait(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  if (done_ || ticket != ticket_ || !waiter_) return false;
  waiter_ = nullptr;
  return true;
}

bool Future::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Manager::Manager(concurrency::Clock::Duration lifetime, concurrency::Clock& clock)
    : lifetime_(lifetime), clock_(clock) {}

std::shared_ptr<RequestStatus> Manager::AddRequestStatus(std::string_view id) {
  // The status and the copy of its id in one allocation.
  struct Owned {
    RequestStatus status;
    std::string id;
  };
  auto owned = std::make_shared<Owned>();
  owned->id.assign(id);
  // The aliasing pointer owns the whole Owned block, so the id that the map key views lives as
  // long as the status.
  std::shared_ptr<RequestStatus> status(owned, &owned->status);
  AddRequestStatusView(owned->id, status);
  return status;
}

void Manager::AddRequestStatusView(std::string_view stableID,
                                   std::shared_ptr<RequestStatus> status) {
  Shard& s = ShardOf(stableID);
  std::shared_ptr<RequestStatus> replaced;  // freed outside the lock
  std::lock_guard lock(s.nextLock);
  auto it = s.requests.find(stableID);
  // The key views the replaced entry's id: the new entry brings its own.
  if (it != s.requests.end()) {
    replaced = std::move(it->second);
    s.requests.erase(it);
  }
  s.requests.emplace(stableID, std::move(status));
}

namespace {

// Takes the entry of the id out of the map, under its lock.
template <class Map>
typename Map::mapped_type TakeOut(std::mutex& mu, Map& map, std::string_view id) {
  std::lock_guard lock(mu);
  auto it = map.find(id);
  if (it == map.end()) return nullptr;
  // The value is held in v while the node is erased, since a status key may view memory that the
  // value owns.
  auto v = std::move(it->second);
  map.erase(it);
  return v;
}

}  // namespace

std::shared_ptr<RequestStatus> Manager::GetRequestStatus(std::string_view id) {
  Shard& s = ShardOf(id);
  return TakeOut(s.nextLock, s.requests, id);
}

void Manager::RemoveRequestStatus(std::string_view id, const RequestStatus* status) {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.nextLock);
  auto it = s.requests.find(id);
  // The pointer check keeps a newer invocation's status that was filed under the same id.
  if (it != s.requests.end() && it->second.get() == status) s.requests.erase(it);
}

void Manager::AddFuture(std::string_view id, std::shared_ptr<Future> future) {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.futureLock);
  s.futures.insert_or_assign(std::string(id), std::move(future));
}

std::shared_ptr<Future> Manager::GetFuture(std::string_view id) {
  Shard& s = ShardOf(id);
  return TakeOut(s.futureLock, s.futures, id);
}

std::size_t Manager::Clean() {
  const auto now = clock_.Now();
  std::size_t dropped = 0;
  // The replies are freed outside the locks.
  std::vector<std::shared_ptr<Future>> gone;
  for (Shard& s : shards_) {
    std::scoped_lock lock(s.futureLock, s.nextLock);
    for (auto it = s.futures.begin(); it != s.futures.end();) {
      Future& f = *it->second;
      // Strictly older: with a lifetime of 1200 s, a future that ended 1 s after one clean is 1199
      // s old at the next, stays, and goes at the one after.
      if (f.Done() && now - f.Time() > lifetime_) {
        s.requests.erase(it->first);
        gone.push_back(std::move(it->second));
        it = s.futures.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  }
  return dropped;
}

bool Manager::HasFuture(std::string_view id) {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.futureLock);
  return s.futures.find(id) != s.futures.end();
}

std::size_t Manager::FutureCount() const {
  std::size_t n = 0;
  // Shards are locked one at a time, so the sum is no snapshot while other threads add or take.
  for (auto& s : shards_) {
    std::lock_guard lock(const_cast<std::mutex&>(s.futureLock));
    n += s.futures.size();
  }
  return n;
}

std::size_t Manager::StatusCount() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(const_cast<std::mutex&>(s.nextLock));
    n += s.requests.size();
  }
  return n;
}

Cleaner::Cleaner(Manager& manager, concurrency::TimerService& timers)
    : manager_(manager), timers_(timers) {}

void Cleaner::Start() { Run(); }

void Cleaner::Run() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  manager_.Clean();
  // The flag is read again because Stop may have set it during the clean. Setting next_ under the
  // same lock lets Stop see the new timer.
  std::lock_guard lock(mu_);
  if (!stopped_) next_ = timers_.After(manager_.Lifetime(), [this] { Run(); });
}

void Cleaner::Stop() {
  concurrency::Timer next;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Copied out so that StopSync can wait without mu_, which a Run in progress needs to finish.
    next = next_;
  }
  // Waits for a clean running on the timer thread; a clean that rescheduled before the flag was
  // set left its timer in next_, stopped here.
  (void)next.StopSync();
}

concurrency::Clock::Duration ConfiguredLifetime(std::int64_t respTimeoutSeconds) {
  return std::chrono::seconds(respTimeoutSeconds > 0 ? respTimeoutSeconds : 1200);
}

namespace {

std::atomic<Manager*> running{nullptr};

}  // namespace

Manager& GetManager() {
  if (Manager* m = running.load(std::memory_order_acquire)) return *m;
  static Manager* fallback = [] {
    const auto& http = constant::GetConfig().HTTP;
    return new Manager(ConfiguredLifetime(http ? http->RespTimeout : 0));
  }();
  return *fallback;
}

void UseManager(Manager* manager) { running.store(manager, std::memory_order_release); }

void ClearManager(const Manager* manager) {
  Manager* expected = const_cast<Manager*>(manager);
  // Clears the slot only if it still holds this manager, so a late stop leaves a newer one
  // installed.
  running.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace taskweave::frontend_invoke::future
