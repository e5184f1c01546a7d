/*
 * Turns watch events into cached function records and looks them up for readers. Updates and
 * deletes derive the cache key from the slash-separated event key, while Load builds it from its
 * three parts; both end in Join, so a record stored one way is found the other way. ShardOf then
 * picks the map and lock for that key. The free functions forward to one process-wide Cache.
 */
#include "pkg/frontend-invoke/metadata/metadata.h"

#include <functional>
#include <mutex>
#include <vector>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"

namespace taskweave::frontend_invoke::metadata {

using common::logger::GetLogger;

namespace {

std::string Join(std::string_view name, std::string_view tenant, std::string_view version) {
  std::string key;
  key.reserve(name.size() + tenant.size() + version.size() + 2);
  key.append(name).append("-").append(tenant).append("-").append(version);
  return key;
}

}  // namespace

// The leading slash makes part 0 empty.
// "/zd/functions/business/b1/tenant/t1/function/fn/version/1" splits into 11 parts with t1 at 6,
// fn at 8 and 1 at 10, giving "fn-t1-1". A trailing slash would add a twelfth, empty part and
// fail.
Result<std::string> GetFunctionKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = key.find('/', start);
    parts.push_back(key.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 11) return Fail("incorrect etcdKey length");
  return Join(parts[8], parts[6], parts[10]);
}

const Cache::Shard& Cache::ShardOf(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}
Cache::Shard& Cache::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

Status Cache::ProcessUpdate(std::string_view key, std::string_view value) {
  auto cacheKey = GetFunctionKey(key);
  if (!cacheKey) {
    GetLogger().Errorf("get function key by key: %s with error: %s", key, cacheKey.error().Text());
    return Fail(cacheKey.error());
  }
  // Decoding happens before the lock is taken, so readers are not held up by it and a bad value
  // never touches the map.
  auto record = std::make_shared<FunctionMetaData>();
  if (auto st = common::jsoncodec::UnmarshalInto(value, *record); !st) {
    GetLogger().Errorf("failed to unmarshal the etcd event value");
    return Fail(st.error());
  }
  Shard& s = ShardOf(*cacheKey);
  std::unique_lock lock(s.mu);
  // A reader still holding the old record keeps it alive through its shared_ptr and sees no change
  // in it.
  s.entries.insert_or_assign(std::move(*cacheKey), std::move(record));
  return Ok();
}

Status Cache::ProcessDelete(std::string_view key) {
  auto cacheKey = GetFunctionKey(key);
  if (!cacheKey) {
    GetLogger().Errorf("get function key by key: %s with error: %s", key, cacheKey.error().Text());
    return Fail(cacheKey.error());
  }
  Shard& s = ShardOf(*cacheKey);
  std::unique_lock lock(s.mu);
  // Erasing a key that is not cached does nothing and still reports Ok.
  s.entries.erase(*cacheKey);
  return Ok();
}

std::shared_ptr<const FunctionMetaData> Cache::Load(std::string_view name, std::string_view tenant,
                                                    std::string_view version) const {
  const std::string key = Join(name, tenant, version);
  const Shard& s = ShardOf(key);
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(key);
  return it == s.entries.end() ? nullptr : it->second;
}

std::size_t Cache::Size() const {
  std::size_t n = 0;
  // Shards are locked one after another, so under concurrent writes the sum may match no single
  // moment.
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

Cache& GetCache() {
  static Cache* cache = new Cache();
  return *cache;
}
Status ProcessUpdate(std::string_view key, std::string_view value) {
  return GetCache().ProcessUpdate(key, value);
}
Status ProcessDelete(std::string_view key) { return GetCache().ProcessDelete(key); }
std::shared_ptr<const FunctionMetaData> LoadMetaData(std::string_view name, std::string_view tenant,
                                                     std::string_view version) {
  return GetCache().Load(name, tenant, version);
}

}  // namespace taskweave::frontend_invoke::metadata
