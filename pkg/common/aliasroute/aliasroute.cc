/*
 * Turns alias records into rotations over function versions and keeps them current from etcd
 * events. WatchAliases passes PUT and DELETE events with a well-formed alias key to
 * ProcessAliasEvent, which stores the decoded record or removes the one whose URN the key spells;
 * GetFuncVersionURN then picks from that record's balancer. Where a shard lock and an entry lock
 * are held together, the shard lock is taken first, and new code must keep that order.
 */
#include "pkg/common/aliasroute/aliasroute.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

#include "pkg/common/etcd3/kept_watch.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/loadbalance/loadbalance.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::aliasroute {

namespace lb = common::loadbalance;
namespace logger = common::logger;

namespace utils = taskweave::common::utils;

namespace {

// weight × 100 cut towards zero, with values beyond the integer range held at its ends.
int64_t BalancerWeight(double weight) {
  // For example, 0.7 gives 70, and 0.005 gives 0.5, which is cut to 0.
  const double w = weight * 100;
  // The checks precede the cast because converting NaN or an out-of-range double to an integer is
  // undefined, and NaN would slip past both comparisons. The bound 9.2e18 lies just under 2^63, so
  // whatever passes fits.
  if (std::isnan(w)) return 0;
  if (w >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (w <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(w);
}

}  // namespace

struct Aliases::Entry {
  mutable std::shared_mutex m;
  Alias alias;
  std::unique_ptr<lb::LoadBalance> lb = lb::LBFactory(0);

  // Rebuilds the rotation from the routing entries; the caller holds m exclusively.
  void ResetRR() {
    // Clearing first means an alias without routing ends with an empty balancer, and its picks
    // then give an empty string.
    lb->RemoveAll();
    if (!alias.RoutingConfigs) return;
    for (const auto& rc : *alias.RoutingConfigs) lb->Add(rc, BalancerWeight(rc.Weight));
  }
};

Aliases::Aliases() = default;
Aliases::~Aliases() = default;

void Aliases::AddAlias(const Alias& alias) {
  Shard& shard = ShardOf(alias.AliasURN);
  auto update = [&alias](Entry& e) {
    std::unique_lock entryLock(e.m);
    e.alias = alias;
    e.ResetRR();
  };
  {
    // A known alias needs only the shared shard lock, since the map itself does not change;
    // lookups of other aliases in the shard go on meanwhile.
    std::shared_lock lock(shard.mu);
    auto it = shard.aliasMap.find(alias.AliasURN);
    if (it != shard.aliasMap.end()) {
      update(*it->second);
      return;
    }
  }
  auto entry = std::make_shared<Entry>();
  // No entry lock is needed here: nothing else can reach the entry until it is in the map.
  entry->alias = alias;
  entry->ResetRR();
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.aliasMap.try_emplace(alias.AliasURN, entry);
  // Stored meanwhile by another task: update that one, as the lookup above would have.
  if (!inserted) update(*it->second);
}

void Aliases::RemoveAlias(std::string_view aliasURN) {
  Shard& shard = ShardOf(aliasURN);
  std::unique_lock lock(shard.mu);
  auto it = shard.aliasMap.find(aliasURN);
  if (it != shard.aliasMap.end()) shard.aliasMap.erase(it);
}

std::string Aliases::GetFuncVersionURN(std::string_view aliasURN) {
  std::shared_ptr<Entry> entry;
  {
    Shard& shard = ShardOf(aliasURN);
    std::shared_lock lock(shard.mu);
    auto it = shard.aliasMap.find(aliasURN);
    if (it == shard.aliasMap.end()) return {};
    // The shared pointer keeps the entry alive after the shard lock is dropped, so a RemoveAlias
    // in between cannot free it during the pick.
    entry = it->second;
  }
  std::unique_lock lock(entry->m);
  lb::Node node = entry->lb->Next("", false);
  const auto* rc = node.As<routingConfig>();
  return rc ? rc->FunctionVersionURN : std::string();
}

std::string Aliases::String() const {
  std::map<std::string, Alias> all;
  for (const auto& shard : shards_) {
    // One shard is locked at a time, so under concurrent changes the text need not match the table
    // at any single moment.
    std::shared_lock lock(shard.mu);
    for (const auto& [urn, entry] : shard.aliasMap) {
      std::shared_lock entryLock(entry->m);
      all.emplace(urn, entry->alias);
    }
  }
  auto text = jsoncodec::TryMarshal(all);
  return text ? *text : std::string();
}

std::size_t Aliases::Size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.aliasMap.size();
  }
  return n;
}

Aliases& AliasTable() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static Aliases* table = new Aliases();
  return *table;
}

Status AliasKey::ParseFrom(std::string_view key) {
  auto parts = utils::SplitView(key, "/");
  // A key starts with a slash, so part 0 is empty and nine named parts follow. The check comes
  // before any field is set.
  if (parts.size() != 10) {
    return Fail("failed to parse an alias key " + std::string(key) + ", incorrect length");
  }
  ProductID = parts[1];
  AliasSign = parts[2];
  BusinessSign = parts[3];
  BusinessID = parts[4];
  TenantSign = parts[5];
  TenantID = parts[6];
  FunctionSign = parts[7];
  FunctionID = parts[8];
  AliasName = parts[9];
  return Ok();
}

AliasKey FetchInfoFromAliasKey(std::string_view key) {
  // A bad key is only logged: callers get empty fields, which IsAlias rejects and
  // BuildURNFromAliasKey turns into "zd:cn:::function:".
  AliasKey k;
  if (auto st = k.ParseFrom(key); !st) {
    logger::GetLogger().Errorf("error while parsing an URN: %s", st.error().Text());
    return AliasKey{};
  }
  return k;
}

bool IsAlias(std::string_view key) {
  AliasKey k = FetchInfoFromAliasKey(key);
  if (k.AliasSign == "aliases" && k.TenantSign == "tenant" && k.FunctionSign == "function") {
    return true;
  }
  logger::GetLogger().Warnf("the aliasKey %s is in the wrong format", key);
  return false;
}

std::string BuildURNFromAliasKey(std::string_view key) {
  AliasKey k = FetchInfoFromAliasKey(key);
  urnutils::BaseURN u{"zd", "cn", k.BusinessID, k.TenantID, "function", k.FunctionID, k.AliasName};
  return u.String();
}

Status ProcessAliasEvent(const etcd3::Event& ev, Aliases& table) {
  auto& log = logger::GetLogger();
  switch (ev.Type) {
    case etcd3::Event::PUT: {
      auto alias = jsoncodec::Unmarshal<Alias>(ev.Value);
      if (!alias) {
        log.Errorf("failed to unmarshal alias event, err: %s", alias.error().Text());
        return Fail(alias.error());
      }
      // Stored under the URN in the record, whereas a DELETE is matched by the URN built from its
      // key; the two meet only when both spell the same URN.
      table.AddAlias(*alias);
      return Ok();
    }
    case etcd3::Event::DELETE:
      table.RemoveAlias(BuildURNFromAliasKey(ev.Key));
      return Ok();
    case etcd3::Event::ERROR:
      log.Warnf("etcd error event: %s", ev.Value);
      return Ok();
    default:
      log.Warnf("unsupported event: %s", ev.Value);
      return Ok();
  }
}

Status ProcessAliasEvent(const etcd3::Event& ev) { return ProcessAliasEvent(ev, AliasTable()); }

std::unique_ptr<etcd3::KeptWatch> WatchAliases(const etcd3::EtcdClient& client,
                                               const etcd3::Context& ctx, std::string prefix,
                                               Aliases& table) {
  // The callback holds a reference to table, so the table must outlive the watch.
  return etcd3::KeptWatch::Start(
      client, ctx, std::move(prefix), true, [&table](const etcd3::Event& ev) {
        // Only these two types are held to the key format; others go straight to
        // ProcessAliasEvent, which logs them. It logs a decode failure too, so its result is
        // dropped here.
        const bool keyed = ev.Type == etcd3::Event::PUT || ev.Type == etcd3::Event::DELETE;
        if (keyed && !IsAlias(ev.Key)) return;
        (void)ProcessAliasEvent(ev, table);
      });
}

}  // namespace taskweave::common::aliasroute
