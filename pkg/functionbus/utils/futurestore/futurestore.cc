#include "pkg/functionbus/utils/futurestore/futurestore.h"

#include <mutex>
#include <utility>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/logger/log.h"

namespace taskweave::functionbus::utils::futurestore {

namespace concurrency = taskweave::common::concurrency;
namespace logger = taskweave::common::logger;

namespace {

constexpr std::size_t kShards = 1024;

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One part of the store, its own removal hook: a future links to its part alone, so requests of
// different parts share no reference count. Everything in a part, the removal links of its
// futures included, is guarded by mu. Lock order: part, then a future's own lock, then the
// timer service.
struct alignas(64) Shard final : zdfuture::RemovalHook, std::enable_shared_from_this<Shard> {
  Shard(concurrency::TimerService& t, concurrency::Clock& c, std::chrono::nanoseconds d)
      : timers(t), clock(c), ttl(d) {}

  void StoreLocked(const std::shared_ptr<zdfuture::Future>& f) {
    f->SetDeleteFromStore(std::weak_ptr<zdfuture::RemovalHook>(weak_from_this()));
  }

  void Unlink(zdfuture::Future& f) {
    auto& l = f.Link();
    if (!l.armed) return;
    (l.prev != nullptr ? l.prev->Link().next : head) = l.next;
    (l.next != nullptr ? l.next->Link().prev : tail) = l.prev;
    l = zdfuture::RemovalLink{};
    --armed;
  }

  // The store no longer keeps f (the caller removes or replaces the map entry).
  void ForgetLocked(zdfuture::Future& f) {
    Unlink(f);
    f.Forgotten();
  }

  void ArmTimerLocked() {
    timerPending = true;
    timer = timers.At(head->Link().deadline, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Expire();
    });
  }

  void ScheduleRemoval(const std::shared_ptr<zdfuture::Future>& f) override {
    std::unique_lock lock(mu);
    auto it = map.find(f->ID());
    if (it == map.end() || it->second != f) return;  // forgotten meanwhile
    auto& l = f->Link();
    if (l.armed) return;  // a later removal would find nothing to do
    l.armed = true;
    l.deadline = clock.Now() + ttl;
    l.prev = tail;
    (tail != nullptr ? tail->Link().next : head) = f.get();
    tail = f.get();
    ++armed;
    if (!timerPending) ArmTimerLocked();
  }

  void DeleteFromStore(const std::shared_ptr<zdfuture::Future>& f) override {
    std::unique_lock lock(mu);
    auto it = map.find(f->ID());
    if (it == map.end() || it->second != f) return;
    ForgetLocked(*f);
    map.erase(it);
  }

  // The part's timer: forgets every future whose time-to-live has passed.
  void Expire() {
    std::vector<std::shared_ptr<zdfuture::Future>> removed;  // released after the lock
    std::unique_lock lock(mu);
    timerPending = false;
    auto now = clock.Now();
    while (head != nullptr && head->Link().deadline <= now) {
      zdfuture::Future* f = head;
      auto it = map.find(f->ID());
      ForgetLocked(*f);
      if (it != map.end() && it->second.get() == f) {
        removed.push_back(std::move(it->second));
        map.erase(it);
      }
    }
    if (head != nullptr) ArmTimerLocked();
  }

  concurrency::TimerService& timers;
  concurrency::Clock& clock;
  const std::chrono::nanoseconds ttl;

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<zdfuture::Future>, Hash, std::equal_to<>> map;
  // Armed futures, earliest deadline first (the time-to-live is constant); each is in map.
  zdfuture::Future* head = nullptr;
  zdfuture::Future* tail = nullptr;
  std::size_t armed = 0;
  concurrency::Timer timer;  // due at head's deadline while timerPending
  bool timerPending = false;
};

}  // namespace

struct FutureStore::Core {
  Core(concurrency::TimerService& t, concurrency::Clock& c, std::chrono::nanoseconds d) {
    for (auto& s : shards) s = std::make_shared<Shard>(t, c, d);
  }
  Shard& ShardOf(std::string_view id) const { return *shards[Hash{}(id) % kShards]; }
  std::array<std::shared_ptr<Shard>, kShards> shards;
};

FutureStore::FutureStore(concurrency::TimerService& timers, concurrency::Clock& clock,
                         std::chrono::nanoseconds ttl)
    : core_(std::make_shared<Core>(timers, clock, ttl)) {}

FutureStore::FutureStore(common::BusContext& ctx)
    : FutureStore(ctx.Timers(), ctx.GetClock(), ctx.GetSettings().futureTTL) {}

FutureStore::~FutureStore() {
  // Stored futures may outlive the store in their holders: unlink them all now.
  for (auto& s : core_->shards) {
    std::unique_lock lock(s->mu);
    (void)s->timer.Stop();
    s->timerPending = false;
    for (auto& [id, f] : s->map) s->ForgetLocked(*f);
    s->map.clear();
  }
}

std::shared_ptr<zdfuture::Future> FutureStore::Get(std::string_view id) const {
  const auto& s = core_->ShardOf(id);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(id);
  return it == s.map.end() ? nullptr : it->second;
}

void FutureStore::Add(std::shared_ptr<zdfuture::Future> f) {
  if (f == nullptr) return;
  std::shared_ptr<zdfuture::Future> replaced;  // released after the lock
  auto& s = core_->ShardOf(f->ID());
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(f->ID(), f);
  if (!inserted && it->second != f) {
    s.ForgetLocked(*it->second);
    replaced = std::exchange(it->second, f);
  }
  s.StoreLocked(f);
}

bool FutureStore::SetIfNotExist(const std::shared_ptr<zdfuture::Future>& f) {
  if (f == nullptr) return false;
  auto& s = core_->ShardOf(f->ID());
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(f->ID(), f);
  if (!inserted) return false;
  s.StoreLocked(f);
  return true;
}

std::int32_t FutureStore::AddRefCount(std::string_view id) {
  {
    const auto& s = core_->ShardOf(id);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(id);
    if (it != s.map.end()) return it->second->AddRefCount();
  }
  logger::GetLogger().Errorf("adds reference count err,futureID: %s", id);
  return -1;
}

void FutureStore::Delete(std::string_view id) {
  auto& log = logger::GetLogger();
  log.Debugf("inMemoryFutureStore deletes the future, id: %s", id);
  bool found = false;
  std::shared_ptr<zdfuture::Future> removed;  // released after the lock
  {
    auto& s = core_->ShardOf(id);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(id);
    if (it != s.map.end()) {
      found = true;
      if (it->second->ReduceRefCount() <= 0) {
        s.ForgetLocked(*it->second);
        removed = std::move(it->second);
        s.map.erase(it);
      }
    }
  }
  if (!found) {
    log.Debugf("deleteFuture, futureID: %s", id);
  } else if (removed != nullptr) {
    log.Debugf("inMemoryFutureStore deletes the future, id: %s", id);
  }
}

std::size_t FutureStore::Size() const {
  std::size_t n = 0;
  for (const auto& s : core_->shards) {
    std::shared_lock lock(s->mu);
    n += s->map.size();
  }
  return n;
}

std::size_t FutureStore::PendingRemovals() const {
  std::size_t n = 0;
  for (const auto& s : core_->shards) {
    std::shared_lock lock(s->mu);
    n += s->armed;
  }
  return n;
}

FutureStore& GetFutureStore(common::BusContext& ctx) {
  return ctx.futureStore.Get([&] { return std::make_shared<FutureStore>(ctx); });
}

}  // namespace taskweave::functionbus::utils::futurestore
