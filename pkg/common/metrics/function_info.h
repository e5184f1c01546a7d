// The label values of every known function version, per process: the modules record each
// function metadata record they see, look the labels up per invocation (LoadFuncInfo) and take
// them back out when a version is deleted.
//
// FunctionRegistry is the object; the free functions use the process-wide one. Reads take no
// lock and touch no memory that other readers write: each thread keeps copies of the records it
// has read (and of the misses), valid until the registry next changes (a generation number,
// read only by readers). A thread's cache miss reads one of the registry's shards under its
// shared lock. A stored record is never changed (a later record for the key replaces it whole),
// so a reader keeps the record it got. All calls are safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/result/result.h"

namespace taskweave::common::metrics {

struct FunctionInfo {
  std::string FunctionName;  // the composite function name
  std::string TenantID;
  std::string BusinessID;
  std::string Version;
  std::string ServiceID;
  std::string CreateTime;  // "created" of the metadata
  std::string RevisionID;  // "revisionId" of the metadata

  friend bool operator==(const FunctionInfo&, const FunctionInfo&) = default;
};

// "%s-%s-%s" of function name, tenant id and version (always "-").
std::string RegistryKey(std::string_view functionName, std::string_view tenantID,
                        std::string_view version);

struct FetchResult {
  std::shared_ptr<const FunctionInfo> info;  // null when not found
  std::string registryKey;
  Status status;
};

class FunctionRegistry {
 public:
  // Parses the metadata key ("/zd/functions/business/B/tenant/T/function/F/version/V") and value
  // (its "funcMetaData" "revisionId" and "created") and stores the record.
  Status CreateFunctionMetrics(std::string_view etcdKey, std::string_view value);
  // The stored record of a metadata key and its registry key; the entry stays.
  FetchResult FetchFunctionInfo(std::string_view etcdKey) const;
  // The record under a registry key, or null.
  std::shared_ptr<const FunctionInfo> LoadFuncInfo(std::string_view registryKey) const;
  // The stored record of the function, or one with "N/A" creation time and revision id (not
  // stored).
  FunctionInfo FunctionInfoProcess(const FunctionInfo& info) const;
  // Stores a record under its registry key, replacing an earlier one.
  void Store(FunctionInfo info);
  // Removes the entry; true when there was one.
  bool Delete(std::string_view registryKey);
  std::size_t Size() const;
  // A number that grows with every Store and Delete: what was read at one value stays right
  // until it changes.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const FunctionInfo>, Hash, std::equal_to<>> map;
  };
  Shard& ShardOf(std::string_view key) const { return shards_[Hash()(key) % shards_.size()]; }
  std::shared_ptr<const FunctionInfo> LoadShared(std::string_view registryKey) const;

  mutable std::array<Shard, 64> shards_;
  const uint64_t id_;  // names this registry in the threads' caches
  std::atomic<uint64_t> generation_{0};

 public:
  FunctionRegistry();
  ~FunctionRegistry();
  FunctionRegistry(const FunctionRegistry&) = delete;
  FunctionRegistry& operator=(const FunctionRegistry&) = delete;
};

// The process-wide registry.
FunctionRegistry& DefaultFunctionRegistry();

Status CreateFunctionMetrics(std::string_view etcdKey, std::string_view value);
FetchResult FetchFunctionInfo(std::string_view etcdKey);
std::shared_ptr<const FunctionInfo> LoadFuncInfo(std::string_view registryKey);
FunctionInfo FunctionInfoProcess(const FunctionInfo& info);

// The service id of a composite name (part 1 at the name separator), empty (with a warning)
// when it has none.
std::string GetServiceIDFromFuncName(std::string_view name);
// The bare function name of "0<sep>svc<sep>name"; other names unchanged.
std::string GetRealFunctionName(std::string_view name);

}  // namespace taskweave::common::metrics
