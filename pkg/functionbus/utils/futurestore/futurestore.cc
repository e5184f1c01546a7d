#include "pkg/functionbus/utils/futurestore/futurestore.h"

#include <mutex>
#include <utility>

#include "pkg/common/logger/log.h"

namespace taskweave::functionbus::utils::futurestore {

namespace concurrency = taskweave::common::concurrency;
namespace logger = taskweave::common::logger;

namespace {

constexpr std::size_t kShards = 64;

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct FutureStore::Core final : zdfuture::RemovalHook, std::enable_shared_from_this<Core> {
  Core(concurrency::TimerService& t, std::chrono::nanoseconds d) : timers(t), ttl(d) {}

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<zdfuture::Future>, Hash, std::equal_to<>> map;
  };

  Shard& ShardOf(std::string_view id) { return shards[Hash{}(id) % kShards]; }
  const Shard& ShardOf(std::string_view id) const { return shards[Hash{}(id) % kShards]; }

  // Stores f under the shard lock (lock order: shard, then the future).
  void StoreLocked(const std::shared_ptr<zdfuture::Future>& f) {
    f->SetDeleteFromStore(std::weak_ptr<zdfuture::RemovalHook>(weak_from_this()));
  }

  void DeleteFromStore(const std::shared_ptr<zdfuture::Future>& f) override {
    Shard& s = ShardOf(f->ID());
    std::unique_lock lock(s.mu);
    auto it = s.map.find(f->ID());
    if (it == s.map.end() || it->second != f) return;
    s.map.erase(it);
    f->Forgotten();
  }

  concurrency::Timer ScheduleRemoval(std::weak_ptr<zdfuture::Future> f) override {
    return timers.After(ttl, [f = std::move(f)] {
      auto future = f.lock();
      if (future == nullptr) return;  // nobody holds it any more, so no store does either
      auto hook = future->DeleteFromStore();
      if (hook != nullptr) hook->DeleteFromStore(future);
    });
  }

  concurrency::TimerService& timers;
  const std::chrono::nanoseconds ttl;
  std::array<Shard, kShards> shards;
};

FutureStore::FutureStore(concurrency::TimerService& timers, std::chrono::nanoseconds ttl)
    : core_(std::make_shared<Core>(timers, ttl)) {}

FutureStore::FutureStore(common::BusContext& ctx)
    : FutureStore(ctx.Timers(), ctx.GetSettings().futureTTL) {}

FutureStore::~FutureStore() {
  // Stored futures may outlive the store in their holders: cancel their removals now.
  for (auto& s : core_->shards) {
    std::unique_lock lock(s.mu);
    for (auto& [id, f] : s.map) f->Forgotten();
    s.map.clear();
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
  auto& s = core_->ShardOf(f->ID());
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(f->ID(), f);
  if (!inserted && it->second != f) {
    it->second->Forgotten();
    it->second = f;
  }
  core_->StoreLocked(f);
}

bool FutureStore::SetIfNotExist(const std::shared_ptr<zdfuture::Future>& f) {
  if (f == nullptr) return false;
  auto& s = core_->ShardOf(f->ID());
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(f->ID(), f);
  if (!inserted) return false;
  core_->StoreLocked(f);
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
  bool removed = false;
  {
    auto& s = core_->ShardOf(id);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(id);
    if (it != s.map.end()) {
      found = true;
      if (it->second->ReduceRefCount() <= 0) {
        removed = true;
        it->second->Forgotten();
        s.map.erase(it);
      }
    }
  }
  if (!found) {
    log.Debugf("deleteFuture, futureID: %s", id);
  } else if (removed) {
    log.Debugf("inMemoryFutureStore deletes the future, id: %s", id);
  }
}

std::size_t FutureStore::Size() const {
  std::size_t n = 0;
  for (const auto& s : core_->shards) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

FutureStore& GetFutureStore(common::BusContext& ctx) {
  return ctx.futureStore.Get([&] { return std::make_shared<FutureStore>(ctx); });
}

}  // namespace taskweave::functionbus::utils::futurestore
