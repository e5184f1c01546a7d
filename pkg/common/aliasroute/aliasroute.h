// The alias table: the function aliases published under "/zd/aliases", each turning an alias
// URN into a function version URN by smooth weighted round robin over its routing entries.
// Also the alias key parser and the handler of the alias watch's events.
//
// Aliases is safe for concurrent use: lookups, stores and removals go through the table's map;
// each alias's own lock guards its fields and its balancer (every pick holds it exclusively).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/etcd3/context.h"
#include "pkg/common/etcd3/watch.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::etcd3 {
class EtcdClient;
class KeptWatch;
}  // namespace taskweave::common::etcd3

namespace taskweave::common::aliasroute {

inline constexpr std::string_view kAliasPrefix = "/zd/aliases";

struct routingConfig {
  std::string FunctionVersionURN;
  double Weight = 0;
  friend bool operator==(const routingConfig&, const routingConfig&) = default;
};
TW_JSON_RECORD(routingConfig, Field("functionVersionUrn", &routingConfig::FunctionVersionURN),
               Field("weight", &routingConfig::Weight))

// The alias record as the repository publishes it.
struct Alias {
  std::optional<std::vector<routingConfig>> RoutingConfigs;
  std::string AliasURN;
  std::string FunctionURN;
  std::string FunctionVersionURN;
  std::string Name;
  std::string Description;
  std::string FunctionVersion;
  std::string RevisionID;
};
TW_JSON_RECORD(Alias, Field("routingconfig", &Alias::RoutingConfigs),
               Field("aliasUrn", &Alias::AliasURN), Field("functionUrn", &Alias::FunctionURN),
               Field("functionVersionUrn", &Alias::FunctionVersionURN), Field("name", &Alias::Name),
               Field("description", &Alias::Description),
               Field("functionVersion", &Alias::FunctionVersion),
               Field("revisionId", &Alias::RevisionID))

class Aliases {
 public:
  Aliases();
  ~Aliases();
  Aliases(const Aliases&) = delete;
  Aliases& operator=(const Aliases&) = delete;

  // Adds the alias, or updates the one stored under its AliasURN (its rotation restarts).
  void AddAlias(const Alias& alias);
  void RemoveAlias(std::string_view aliasURN);
  // The next function version URN of the alias; empty when unknown or without routing.
  std::string GetFuncVersionURN(std::string_view aliasURN);
  // The table as a JSON object keyed by alias URN (sorted); "{}" when empty.
  std::string String() const;
  std::size_t Size() const;

 private:
  struct Entry;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The concurrent map: shards, so that lookups of different aliases do not share a lock.
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Entry>, Hash, std::equal_to<>> aliasMap;
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(std::string_view urn) { return shards_[Hash{}(urn) % kShards]; }
  std::array<Shard, kShards> shards_;
};

// The process-wide table, used by ProcessAliasEvent.
Aliases& AliasTable();

// Parts 1 to 9 of "/zd/aliases/business/<b>/tenant/<t>/function/<f>/<alias>".
struct AliasKey {
  std::string ProductID;
  std::string AliasSign;
  std::string BusinessSign;
  std::string BusinessID;
  std::string TenantSign;
  std::string TenantID;
  std::string FunctionSign;
  std::string FunctionID;
  std::string AliasName;

  Status ParseFrom(std::string_view key);
};

AliasKey FetchInfoFromAliasKey(std::string_view key);
bool IsAlias(std::string_view key);
std::string BuildURNFromAliasKey(std::string_view key);

// Applies one alias watch event to the table (the process-wide one by default). Only a PUT
// whose value does not decode is an error.
Status ProcessAliasEvent(const etcd3::Event& ev, Aliases& table);
Status ProcessAliasEvent(const etcd3::Event& ev);

// Keeps the table in step with the aliases under prefix: a kept watch (re-opened when it
// closes, with deletions made meanwhile applied) whose alias-key events go to
// ProcessAliasEvent.
std::unique_ptr<etcd3::KeptWatch> WatchAliases(const etcd3::EtcdClient& client,
                                               const etcd3::Context& ctx, std::string prefix,
                                               Aliases& table);

}  // namespace taskweave::common::aliasroute
