/*
 * Keeps function records in memory, keyed by function name, tenant and version.
 * CreateFunctionMetrics reads a record out of an etcd key and its JSON value, and Store puts it
 * into a shard guarded by its own mutex. LoadFuncInfo answers from a per-thread cache and goes to
 * the shard on a miss. Store and Delete raise generation_ after changing a shard, which makes each
 * thread drop its cached records at its next lookup. The free functions at the end forward to one
 * process-wide registry.
 */
#include "pkg/common/metrics/function_info.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/common/jsoncodec/jsoncodec.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"

namespace taskweave::common::metrics {
namespace {

// Keeps empty pieces: "/a/b" yields "", "a" and "b". The pieces are views into s and must not
// outlive it.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator would be found at pos each time without moving on, and the loop below would
  // never end.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

// The highest index read from a split key is 10, so this count is checked before any part is used.
constexpr std::size_t kKeyParts = 11;
// A thread's cache that reaches this size is emptied as a whole; there is no eviction of single
// entries.
constexpr std::size_t kThreadCacheEntries = 4096;

// Ids are handed out once and not reused, so a new registry cannot pick up cache entries left
// behind by a destroyed one. They start at 1 because 0 is the default in ThreadCache.
std::atomic<uint64_t> nextRegistryId{1};

// The transparent hash, with std::equal_to<>, lets find take a string_view without building a
// std::string.
struct CacheHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// One thread's copies of the records of one registry.
struct ThreadCache {
  uint64_t registry = 0;
  uint64_t generation = ~uint64_t{0};
  std::unordered_map<std::string, std::shared_ptr<const FunctionInfo>, CacheHash, std::equal_to<>>
      entries;
};

// The reference points into a thread-local vector that a later call may grow or erase from, so it
// must not be kept across another CacheOf call.
ThreadCache& CacheOf(uint64_t registry) {
  thread_local std::vector<ThreadCache> caches;
  if (!caches.empty() && caches.back().registry == registry) return caches.back();
  for (ThreadCache& c : caches) {
    if (c.registry == registry) return c;
  }
  // Registries are few (tests make more): forget the oldest beyond a handful.
  if (caches.size() >= 8) caches.erase(caches.begin());
  caches.push_back(ThreadCache{registry, ~uint64_t{0}, {}});
  return caches.back();
}

std::string Mask(std::string_view tenant) { return urnutils::Anonymize(tenant); }

}  // namespace

std::string RegistryKey(std::string_view functionName, std::string_view tenantID,
                        std::string_view version) {
  std::string key;
  key.reserve(functionName.size() + tenantID.size() + version.size() + 2);
  key.append(functionName).append("-").append(tenantID).append("-").append(version);
  return key;
}

// Nothing is stored until every check has passed, so a malformed event leaves an existing record
// as it was.
Status FunctionRegistry::CreateFunctionMetrics(std::string_view etcdKey, std::string_view value) {
  auto& log = logger::GetLogger();
  std::vector<std::string_view> parts = Split(etcdKey, "/");
  if (parts.size() != kKeyParts) {
    log.Errorf("the etcdKey length (%d) is incorrect", parts.size());
    return Fail("incorrect etcdKey length");
  }
  auto doc = jsoncodec::Parse(value);
  // Valid JSON that is not an object is turned into a failure here, so that the branch below
  // handles both cases.
  if (doc && !doc->is_object()) {
    doc = Fail("json: cannot unmarshal " + std::string(jsoncodec::KindText(*doc)) +
               " into Go value of type map[string]interface {}");
  }
  if (!doc) {
    log.Errorf("failed to unmarshal the etcd event value");
    return Fail(doc.error());
  }
  auto meta = doc->find("funcMetaData");
  if (meta == doc->end() || !meta->is_object()) {
    log.Errorf("failed to change the type of funcMetaData");
    return Fail("cannot change the type of funcMetaData");
  }
  // Both fields must be present and be JSON strings; this is what lets the get<std::string> calls
  // further down succeed.
  auto revision = meta->find("revisionId");
  auto created = meta->find("created");
  if (revision == meta->end() || !revision->is_string() || created == meta->end() ||
      !created->is_string()) {
    log.Errorf("failed to change the type of revisionID or createTime");
    return Fail("cannot change the type of revisionID or createTime");
  }
  FunctionInfo info;
  // In "/1/2/3/4/5/6/7/8/9/10" the leading slash makes part 0 empty, so part n is "n": name "8",
  // tenant "6", business "4", version "10".
  info.FunctionName = parts[8];
  info.TenantID = parts[6];
  info.BusinessID = parts[4];
  info.Version = parts[10];
  urnutils::ComplexFuncName name;
  name.ParseFrom(parts[8]);
  info.ServiceID = name.ServiceID;
  info.CreateTime = created->get<std::string>();
  info.RevisionID = revision->get<std::string>();
  log.Debugf("create function metrics, function name: %s, tenantID: %s, functionVersion: %s",
             info.FunctionName, Mask(info.TenantID), info.Version);
  // Moves info away, so the log line that reads it has to come first.
  Store(std::move(info));
  return Ok();
}

// Only looks the record up; removing it is left to Delete, which takes the returned registryKey.
// When the record is not found the key is still filled in beside the failed status, but a
// malformed etcdKey leaves it empty.
FetchResult FunctionRegistry::FetchFunctionInfo(std::string_view etcdKey) const {
  auto& log = logger::GetLogger();
  std::vector<std::string_view> parts = Split(etcdKey, "/");
  if (parts.size() != kKeyParts) {
    log.Errorf("the etcdKey length (%d) is incorrect", parts.size());
    return FetchResult{nullptr, "", Fail("incorrect etcdKey length")};
  }
  std::string_view tenant = parts[6], name = parts[8], version = parts[10];
  FetchResult out;
  out.registryKey = RegistryKey(name, tenant, version);
  urnutils::ComplexFuncName composite;
  composite.ParseFrom(name);
  log.Debugf("start to delete metrics for function: %s-%s-%s:%s", Mask(tenant), composite.ServiceID,
             name, version);
  out.info = LoadFuncInfo(out.registryKey);
  if (!out.info) {
    log.Errorf("cannot find the stored info of function %s-%s-%s in this component", name,
               Mask(tenant), version);
    out.status =
        Fail("cannot find the stored info of function " + out.registryKey + " in this component");
  }
  return out;
}

FunctionRegistry::FunctionRegistry() : id_(nextRegistryId.fetch_add(1)) {}
FunctionRegistry::~FunctionRegistry() = default;

// Records are const and replaced whole, so the returned pointer stays valid and unchanged after
// the lock is gone, even if the entry is deleted.
std::shared_ptr<const FunctionInfo> FunctionRegistry::LoadShared(
    std::string_view registryKey) const {
  Shard& s = ShardOf(registryKey);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(registryKey);
  return it == s.map.end() ? nullptr : it->second;
}

std::shared_ptr<const FunctionInfo> FunctionRegistry::LoadFuncInfo(
    std::string_view registryKey) const {
  ThreadCache& cache = CacheOf(id_);
  // Must be read before the shard. If a Store lands in between, the entry is filed under the older
  // generation and dropped at the next lookup; read afterwards, an outdated record could pass as
  // current.
  uint64_t generation = generation_.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    cache.entries.clear();
    cache.generation = generation;
  }
  if (auto it = cache.entries.find(registryKey); it != cache.entries.end()) return it->second;
  // A copy of this thread's own, so that readers of a hot record share no reference count.
  std::shared_ptr<const FunctionInfo> shared = LoadShared(registryKey);
  // A miss is cached as a null pointer too, which spares repeated lookups the shard lock until the
  // next change.
  std::shared_ptr<const FunctionInfo> own =
      shared ? std::make_shared<const FunctionInfo>(*shared) : nullptr;
  if (cache.entries.size() >= kThreadCacheEntries) cache.entries.clear();
  cache.entries.emplace(std::string(registryKey), own);
  return own;
}

// A stored record wins over the fields passed in. Without one, the result is built from info, with
// the service id taken from the name and "N/A" for creation time and revision.
FunctionInfo FunctionRegistry::FunctionInfoProcess(const FunctionInfo& info) const {
  if (auto stored = LoadFuncInfo(RegistryKey(info.FunctionName, info.TenantID, info.Version))) {
    return *stored;
  }
  logger::GetLogger().Warnf("failed to load function info of %s-%s-%s", info.FunctionName,
                            Mask(info.TenantID), info.Version);
  FunctionInfo out;
  out.FunctionName = info.FunctionName;
  out.TenantID = info.TenantID;
  out.BusinessID = info.BusinessID;
  out.Version = info.Version;
  out.ServiceID = GetServiceIDFromFuncName(info.FunctionName);
  out.CreateTime = "N/A";
  out.RevisionID = "N/A";
  return out;
}

void FunctionRegistry::Store(FunctionInfo info) {
  // The key has to be built before info is moved into the record on the next line.
  std::string key = RegistryKey(info.FunctionName, info.TenantID, info.Version);
  auto record = std::make_shared<const FunctionInfo>(std::move(info));
  Shard& s = ShardOf(key);
  {
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(std::move(key), std::move(record));
  }
  // Raised only after the map holds the new record; the other way round, a thread could cache the
  // old record under the new generation and keep it. It empties the caches for all keys of this
  // registry, not just this one.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// An unknown key returns false and leaves generation_ alone, so the caches survive.
bool FunctionRegistry::Delete(std::string_view registryKey) {
  Shard& s = ShardOf(registryKey);
  {
    std::unique_lock lock(s.mu);
    auto it = s.map.find(registryKey);
    if (it == s.map.end()) return false;
    s.map.erase(it);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

// Locks one shard at a time, so under concurrent writes the sum may match no single moment.
std::size_t FunctionRegistry::Size() const {
  std::size_t n = 0;
  for (Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

FunctionRegistry& DefaultFunctionRegistry() {
  // Allocated once and never freed, so it remains usable by threads and destructors that still run
  // at process exit.
  static FunctionRegistry* registry = new FunctionRegistry();
  return *registry;
}

Status CreateFunctionMetrics(std::string_view etcdKey, std::string_view value) {
  return DefaultFunctionRegistry().CreateFunctionMetrics(etcdKey, value);
}
FetchResult FetchFunctionInfo(std::string_view etcdKey) {
  return DefaultFunctionRegistry().FetchFunctionInfo(etcdKey);
}
std::shared_ptr<const FunctionInfo> LoadFuncInfo(std::string_view registryKey) {
  return DefaultFunctionRegistry().LoadFuncInfo(registryKey);
}
FunctionInfo FunctionInfoProcess(const FunctionInfo& info) {
  return DefaultFunctionRegistry().FunctionInfoProcess(info);
}

// Needs at least three pieces: with "@" as separator, "0@svc@fn" gives "svc", while "svc@fn" gives
// an empty string and a warning.
std::string GetServiceIDFromFuncName(std::string_view name) {
  std::vector<std::string_view> parts = Split(name, urnutils::Separator());
  if (parts.size() > 2) return std::string(parts[1]);
  logger::GetLogger().Warnf("funcName %s doesn't contain a serviceID", name);
  return {};
}

std::string GetRealFunctionName(std::string_view name) {
  const std::string& sep = urnutils::Separator();
  // With "@" as separator, "0@svc@fn" has the prefix "0@svc@" and yields "fn". A plain "fn" has no
  // service id, does not start with the resulting "0@@", and is returned whole.
  std::string prefix = "0" + sep + GetServiceIDFromFuncName(name) + sep;
  if (name.starts_with(prefix)) return std::string(name.substr(prefix.size()));
  return std::string(name);
}

}  // namespace taskweave::common::metrics
