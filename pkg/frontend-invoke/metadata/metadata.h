// The function metadata cache: the CPU, memory and user type of every published function
// version, filled by the "/zd/functions" watch (one writer) and read by request tasks. A map
// split into shards, each under its own reader/writer lock; records are replaced whole.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"

namespace taskweave::frontend_invoke::metadata {

using common::jsoncodec::Int;

struct ExtendedMetaData {
  std::string UserType;
};
TW_JSON_RECORD(ExtendedMetaData, Field("user_type", &ExtendedMetaData::UserType))

struct ResourceMetaData {
  Int CPU = 0;
  Int Memory = 0;
  std::string CustomResources;
};
TW_JSON_RECORD(ResourceMetaData, Field("cpu", &ResourceMetaData::CPU),
               Field("memory", &ResourceMetaData::Memory),
               Field("customResources", &ResourceMetaData::CustomResources))

struct FunctionMetaData {
  ExtendedMetaData Extended;
  ResourceMetaData Resource;
};
TW_JSON_RECORD(FunctionMetaData, Field("extendedMetaData", &FunctionMetaData::Extended),
               Field("resourceMetaData", &FunctionMetaData::Resource))

class Cache {
 public:
  // Stores the value of a published version's key ("incorrect etcdKey length" for a key that
  // is not 11 parts; a decode error leaves the cache unchanged).
  Status ProcessUpdate(std::string_view key, std::string_view value);
  Status ProcessDelete(std::string_view key);
  std::shared_ptr<const FunctionMetaData> Load(std::string_view name, std::string_view tenant,
                                               std::string_view version) const;
  std::size_t Size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const FunctionMetaData>> entries;
  };
  const Shard& ShardOf(std::string_view key) const;
  Shard& ShardOf(std::string_view key);
  std::array<Shard, kShards> shards_;
};

// "name-tenant-version" of a published version's key.
Result<std::string> GetFunctionKey(std::string_view key);

// The process's cache.
Cache& GetCache();
Status ProcessUpdate(std::string_view key, std::string_view value);
Status ProcessDelete(std::string_view key);
// The record, or none when the version is unknown.
std::shared_ptr<const FunctionMetaData> LoadMetaData(std::string_view name, std::string_view tenant,
                                                     std::string_view version);

}  // namespace taskweave::frontend_invoke::metadata
