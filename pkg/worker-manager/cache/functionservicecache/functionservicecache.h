// The worker manager's table of function services, one entry per function version, and the
// status task of each function service, which rewrites the function's status record in etcd
// ("Status", "InstanceNum") when it is signalled.
//
// FunctionServiceCache is the object a test builds on its own; the process-wide cache is made
// by InitFunctionServiceCache and reached through the free functions, which report "functionService
// cache is not initialized" until then. The table's lock guards only the table; no etcd call
// runs under it. Every call is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/result/result.h"
#include "pkg/worker-manager/apis/faasfunction/faasfunction.h"
#include "pkg/worker-manager/cache/records.h"

namespace taskweave::worker_manager::cache::functionservicecache {

using apis::faasfunction::FunctionService;

inline constexpr std::string_view kFunctionsPrefix = "/zd/functions";
inline constexpr int kFunctionNotFoundCode = 4024;

// The status record's key: "/repo/FunctionStatus/<b>/<t>//0-<s>-<f>/<version>/", the version
// in its published form ("l.s.t" -> "$latest", leading zeros removed).
std::string FunctionMetadataKeyByCr(std::string_view businessID, std::string_view tenantID,
                                    std::string_view serviceID, std::string_view funcName,
                                    std::string_view version);

// One rewrite of a status record: read, set "Status" and "InstanceNum", write back in a
// transaction on the read's mod revision; up to four tries. Other members keep their values.
// beforeWrite runs between the read and the transaction of each try (tests race it).
void UpdateInstanceNum(const common::etcd3::EtcdClient& client, const std::string& key,
                       std::int64_t minimum, int count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       const std::function<void(int attempt)>& beforeWrite = nullptr);

class FunctionServiceCache {
 public:
  struct Options {
    // The etcd client; empty: the shared one.
    std::function<std::optional<common::etcd3::EtcdClient>()> etcd;
    // The pause between reads of one function; empty: a real sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds callTimeout{5000};
    std::chrono::milliseconds retryPause{24};
    // Work keys and deployment directory of the conversion; empty: the process's.
    apis::faasfunction::WorkKeyLookup keys;
    std::function<std::string()> deployDir;
  };

  FunctionServiceCache() : FunctionServiceCache(Options{}) {}
  explicit FunctionServiceCache(Options options);

  Result<std::vector<FunctionService>> GetAllFunctionServiceFromEtcd() const;
  // ErrFunctionNameNotFound when the key is not cached.
  Result<FunctionServiceObjectPtr> GetFunctionServiceFromCache(const FunctionKey& key) const;
  // Code 4024 "function metadata not found" when the function is absent or etcd unreachable.
  Result<FunctionService> GetFunctionServiceFromEtcd(const FunctionKey& key) const;
  Status PutFunctionService(const FunctionKey& key, FunctionServiceObjectPtr object);
  void DelFunctionServiceFromCache(const FunctionKey& key);
  // Offers one signal to the function's status task; never blocks.
  void UpdateFunctionStatus(const FunctionKey& key);
  // The body of a function's status task: runs until the object's context is cancelled.
  void UpdateFunctionStatusLoop(const FunctionServiceObjectPtr& object,
                                const std::function<int(const FunctionKey&)>& instanceNum) const;

 private:
  std::optional<FunctionService> FromEtcdData(std::string_view data) const;
  std::optional<common::etcd3::EtcdClient> Client() const;

  Options options_;
  mutable std::shared_mutex mu_;
  std::map<FunctionKey, FunctionServiceObjectPtr> functionServiceMap_;
};

// Installs the process-wide cache (empty); later calls keep the first.
void InitFunctionServiceCache(FunctionServiceCache::Options options = {});
// The process-wide cache, or null before InitFunctionServiceCache.
FunctionServiceCache* ProcessFunctionServiceCache();

Result<std::vector<FunctionService>> GetAllFunctionServiceFromEtcd();
Result<FunctionServiceObjectPtr> GetFunctionServiceFromCache(const FunctionKey& key);
Result<FunctionService> GetFunctionServiceFromEtcd(const FunctionKey& key);
Status PutFunctionService(const FunctionKey& key, FunctionServiceObjectPtr object);
void DelFunctionServiceFromCache(const FunctionKey& key);
void UpdateFunctionStatus(const FunctionKey& key);

}  // namespace taskweave::worker_manager::cache::functionservicecache
