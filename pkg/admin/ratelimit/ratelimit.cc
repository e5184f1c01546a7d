/*
 * Charges a request's weight to three budgets in turn: the tenant's running total, the tenant's
 * day, then the whole service. Each charge is a compare-and-swap that refuses rather than pass the
 * limit, and a later refusal gives back the tenant's running share. Tenant totals sit in sharded
 * hash tables that are copied, extended and published whole, so lookups take no lock while adders
 * queue on the shard's mutex. A timer re-arms itself from one local midnight to the next and
 * zeroes the day totals.
 */
#include "pkg/admin/ratelimit/ratelimit.h"

#include <ctime>
#include <functional>

#include "pkg/common/logger/log.h"

namespace taskweave::admin::ratelimit {
namespace {

std::size_t HashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

constexpr std::string_view kTenantConcurrencyText = "the request concurrency has reached the limit";
constexpr std::string_view kDailyText = "the request has reached limit today";
constexpr std::string_view kSystemConcurrencyText = "the system is busy with concurrency";

}  // namespace

// An open-addressing table of a shard, immutable once published.
struct counter::Table {
  struct Entry {
    std::size_t hash = 0;
    std::string key;
    std::atomic<std::uint64_t>* cell = nullptr;
  };
  std::vector<Entry> slots;  // size a power of two, at most half full
  std::size_t used = 0;

  std::atomic<std::uint64_t>* Find(std::string_view key, std::size_t hash) const {
    if (slots.empty()) return nullptr;
    const std::size_t mask = slots.size() - 1;
    // Linear probing with wrap-around. A null cell marks a free slot and ends the search; one is
    // always found because at least half the slots are free.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Entry& e = slots[i];
      if (e.cell == nullptr) return nullptr;
      if (e.hash == hash && e.key == key) return e.cell;
    }
  }
  void Insert(Entry e) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = e.hash & mask;
    while (slots[i].cell != nullptr) i = (i + 1) & mask;
    slots[i] = std::move(e);
    ++used;
  }
};

counter::counter() = default;
counter::~counter() = default;

counter::Shard& counter::ShardOf(std::string_view key) const {
  return shards_[HashOf(key) % kShards];
}

std::atomic<std::uint64_t>* counter::Find(std::string_view key) const {
  const Table* t = ShardOf(key).table.load(std::memory_order_acquire);
  return t == nullptr ? nullptr : t->Find(key, HashOf(key));
}

std::atomic<std::uint64_t>& counter::Cell(std::string_view key) {
  const std::size_t hash = HashOf(key);
  Shard& s = shards_[hash % kShards];
  if (const Table* t = s.table.load(std::memory_order_acquire)) {
    if (auto* cell = t->Find(key, hash)) return *cell;
  }
  std::lock_guard lock(s.writeMu);
  // Looked up again under the lock: another thread may have added the key since the first look,
  // and a second cell would split the tenant's total.
  const Table* old = s.table.load(std::memory_order_acquire);
  if (old != nullptr) {
    if (auto* cell = old->Find(key, hash)) return *cell;
  }
  const std::size_t used = old == nullptr ? 0 : old->used;
  // The smallest power of two from 8 up that is at most half full after this insert: with 4 keys
  // used, 2 * 5 = 10 gives 16.
  std::size_t size = 8;
  while (size < 2 * (used + 1)) size *= 2;
  auto next = std::make_unique<Table>();
  next->slots.resize(size);
  if (old != nullptr) {
    for (const auto& e : old->slots) {
      if (e.cell != nullptr) next->Insert(e);
    }
  }
  auto& cell = s.cells.emplace_back(0);
  next->Insert(Table::Entry{hash, std::string(key), &cell});
  // Published after the inserts; the release store pairs with the acquire loads, so a reader that
  // sees the pointer sees a filled table.
  s.table.store(next.get(), std::memory_order_release);
  // Readers may still hold the old tables: they stay until the counter goes.
  s.tables.push_back(std::move(next));
  return cell;
}

bool counter::Take(std::string_view key, std::uint64_t weight, std::uint64_t limit) {
  auto& cell = Cell(key);
  std::uint64_t v = cell.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids the overflow that v + weight could have. With limit 10 and
    // weight 3, v = 7 passes and v = 8 is refused. A failed exchange reloads v, so the test runs
    // again on the fresh value.
    if (weight > limit || v > limit - weight) return false;
  } while (!cell.compare_exchange_weak(v, v + weight, std::memory_order_acq_rel,
                                       std::memory_order_relaxed));
  return true;
}

void counter::Release(std::string_view key, std::uint64_t weight) {
  if (weight == 0) return;
  if (auto* cell = Find(key)) cell->fetch_sub(weight, std::memory_order_acq_rel);
}

void counter::ResetAll() {
  for (Shard& s : shards_) {
    // Keeps Cell from growing the deque during the walk. A Take on an existing cell needs no lock
    // and may land before or after the zeroing.
    std::lock_guard lock(s.writeMu);
    for (auto& cell : s.cells) cell.exchange(0, std::memory_order_acq_rel);
  }
}

std::uint64_t counter::Value(std::string_view key) const {
  auto* cell = Find(key);
  return cell == nullptr ? 0 : cell->load();
}

std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // to_time_t may round up: step back to the second that holds now.
  if (std::chrono::system_clock::from_time_t(t) > now) --t;
  std::tm lt{};
  localtime_r(&t, &lt);
  // mktime normalises an overflowing day, so 31 December plus one becomes 1 January.
  lt.tm_mday += 1;
  lt.tm_hour = 0;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  // Lets mktime work out whether summer time holds at that midnight, which may differ from now.
  lt.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&lt));
}

limiter::limiter(const Values& cfg, common::concurrency::TimerService& timers, WallClock wall)
    : cfg_(cfg), scheduler_(timers), wall_(std::move(wall)) {
  if (!wall_) wall_ = [] { return std::chrono::system_clock::now(); };
  std::lock_guard lock(timerMu_);
  ArmDaily(NextLocalMidnight(wall_()));
}

limiter::~limiter() {
  common::concurrency::Timer t;
  {
    std::lock_guard lock(timerMu_);
    stopped_ = true;
    t = daily_;
  }
  // Called without timerMu_, which a running OnDaily needs; stopped_ is already set, so that run
  // cannot arm a new timer.
  t.StopSync();
}

// Callers hold timerMu_, which guards daily_. A midnight already past gives a zero delay.
void limiter::ArmDaily(std::chrono::system_clock::time_point midnight) {
  auto delay = midnight - wall_();
  if (delay < std::chrono::system_clock::duration::zero()) delay = {};
  daily_ = scheduler_.After(std::chrono::duration_cast<common::concurrency::Clock::Duration>(delay),
                            [this, midnight] { OnDaily(midnight); });
}

void limiter::OnDaily(std::chrono::system_clock::time_point midnight) {
  const auto now = wall_();
  std::lock_guard lock(timerMu_);
  if (stopped_) return;
  if (now < midnight) {  // the steady clock ran ahead of the calendar: wait for the rest
    ArmDaily(midnight);
    return;
  }
  tenantDaily_.ResetAll();
  ArmDaily(NextLocalMidnight(now));
}

TakeResult limiter::Take(std::string_view tenant, std::uint64_t weight) {
  if (!tenantConcurrent_.Take(tenant, weight, cfg_.concurrentTokenOfTenant)) {
    return {kTenantConcurrencyCode, kTenantConcurrencyText};
  }
  if (!tenantDaily_.Take(tenant, weight, cfg_.dailyTokenOfTenant)) {
    tenantConcurrent_.Release(tenant, weight);
    return {kDailyCode, kDailyText};
  }
  const std::uint64_t limit = cfg_.totalConcurrentToken;
  std::uint64_t v = current_.load(std::memory_order_relaxed);
  do {
    if (weight > limit || v > limit - weight) {
      // The day's charge stays: a refused request still counts against the tenant's day.
      tenantConcurrent_.Release(tenant, weight);
      return {kSystemConcurrencyCode, kSystemConcurrencyText};
    }
  } while (!current_.compare_exchange_weak(v, v + weight, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
  return {};
}

// For a weight that Take accepted, once: the subtractions have no floor. The day's charge stays.
void limiter::Release(std::string_view tenant, std::uint64_t weight) {
  if (weight == 0) return;
  tenantConcurrent_.Release(tenant, weight);
  current_.fetch_sub(weight, std::memory_order_acq_rel);
}

}  // namespace taskweave::admin::ratelimit
