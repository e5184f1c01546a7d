/*
 * Keeps function services in memory by function key, loads them from etcd and writes each
 * function's instance count and status back there. Records read from etcd are parsed, validated
 * and converted before a caller sees them; reading does not fill the map, which changes only
 * through put and delete. For the status, UpdateFunctionStatus leaves a signal in the function's
 * slot, and UpdateFunctionStatusLoop takes it, counts the instances and calls UpdateInstanceNum.
 * One shared mutex guards the map and is not held during etcd calls. The free functions at the end
 * forward to one process-wide cache, which InitFunctionServiceCache must have created first.
 */
#include "pkg/worker-manager/cache/functionservicecache/functionservicecache.h"

#include <fmt/format.h>

#include <mutex>
#include <stop_token>
#include <thread>

#include "pkg/common/etcdkey/etcdkey.h"
#include "pkg/common/jsoncodec/dom.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metadata/function.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/utils/errors.h"
#include "pkg/worker-manager/utils/utils.h"

namespace taskweave::worker_manager::cache::functionservicecache {

namespace {

namespace etcd3 = common::etcd3;
using common::logger::GetLogger;

// Both limits count the first try, so a status update makes at most four attempts and a read
// three.
constexpr int kStatusTries = 4;
constexpr int kReadTries = 3;

// Log form of a key. The doubled braces print one literal brace, for example "{vqk t1 s f 2}".
std::string FunctionKeyText(const FunctionKey& k) {
  return fmt::format("{{{} {} {} {} {}}}", k.BusinessID, k.TenantID, k.ServiceID, k.FuncName,
                     k.FuncVersion);
}

}  // namespace

std::string FunctionMetadataKeyByCr(std::string_view businessID, std::string_view tenantID,
                                    std::string_view serviceID, std::string_view funcName,
                                    std::string_view version) {
  // The double slash after the tenant and the slash at the end belong to the key. etcd compares
  // keys byte by byte, so tidying them would address another record.
  return fmt::format("/repo/FunctionStatus/{}/{}//0-{}-{}/{}/", businessID, tenantID, serviceID,
                     funcName, utils::VersionRestore(version));
}

// Changes two fields of a stored record by read, modify and conditional write. Status becomes
// "unavailable" only when there is no instance although the minimum is not zero: count 0 with
// minimum 1 is unavailable, count 0 with minimum 0 is available. Failed reads, unreadable records
// and lost races use up an attempt and start over from the read, without a pause. The caller gets
// no result; failures appear only in the log.
void UpdateInstanceNum(const etcd3::EtcdClient& client, const std::string& key,
                       std::int64_t minimum, int count, std::chrono::milliseconds timeout,
                       const std::function<void(int attempt)>& beforeWrite) {
  for (int attempt = 0; attempt < kStatusTries; ++attempt) {
    auto got = client.GetResponse(utils::CallContext(timeout), key);
    if (!got) {
      GetLogger().Warnf("failed to get function metadata :%s", got.error().Text());
      continue;
    }
    // A missing record ends the update at once; it is not created here.
    if (got->kvs.empty()) {
      GetLogger().Errorf("failed to get function metadata, kv is nil: %s",
                         common::etcdkey::AnonymizeTenantFunctionMetadataEtcdKey(key));
      return;
    }
    // The revision must come from the same read as the value, since the transaction below uses it
    // to prove that the value is still current.
    const std::int64_t revision = got->kvs[0].modRevision;
    // Parsed as a generic document rather than a typed record, so the fields not touched here are
    // written back with the rest.
    auto doc = common::jsoncodec::Parse(got->kvs[0].value);
    if (!doc || !doc->is_object()) {
      GetLogger().Warnf("failed to unmarshal function metadata to map :%s",
                        doc ? std::string("the record is not an object") : doc.error().Text());
      continue;
    }
    (*doc)["Status"] = count < 1 && minimum != 0 ? "unavailable" : "available";
    (*doc)["InstanceNum"] = count;
    std::string value;
    common::jsoncodec::AppendJsonValue(value, *doc);
    // Runs between read and write on each attempt that gets this far, so a change made to the key
    // in this hook makes the transaction below fail its compare.
    if (beforeWrite) beforeWrite(attempt);
    etcd3::TxnRequest txn;
    // The put takes effect only if the key still has the revision read above. A plain put would
    // overwrite what another writer stored in between.
    txn.compares.push_back(
        etcd3::Compare::ModRevision(key, etcd3::Compare::Result::kEqual, revision));
    txn.success.push_back(etcd3::Op::Put(key, value));
    auto done = client.Txn(utils::CallContext(timeout), txn);
    // After an error the write may or may not have happened. Trying again is fine either way,
    // because it reads afresh and sets the same two fields to the same values.
    if (!done) {
      GetLogger().Errorf("failed to update function status %v, error: %s", value,
                         done.error().Text());
      continue;
    }
    // The call worked but the compare did not hold: the key was changed or removed since the read.
    // The next attempt picks up the new revision.
    if (!done->succeeded) {
      GetLogger().Errorf("failed to update function status %v retry times %d", value, attempt);
      continue;
    }
    return;
  }
}

FunctionServiceCache::FunctionServiceCache(Options options) : options_(std::move(options)) {}

// The client from the options goes first, else the shared one. The result can be empty, so callers
// check it before use.
std::optional<etcd3::EtcdClient> FunctionServiceCache::Client() const {
  return options_.etcd ? options_.etcd() : utils::GetEtcdSharedClient();
}

// Turns one stored record into a function service in three steps: parse, validate, convert. A
// failure in any of them is logged and gives nullopt, so a partly filled service never leaves this
// method.
std::optional<FunctionService> FunctionServiceCache::FromEtcdData(std::string_view data) const {
  auto m = common::metadata::ParseFunction(data);
  if (!m) {
    GetLogger().Errorf("failed to unmarshal data %s", data);
    return std::nullopt;
  }
  if (auto st = common::metadata::Validate(*m); !st) {
    GetLogger().Errorf("failed to validate function info error %s", st.error().Text());
    return std::nullopt;
  }
  FunctionService s;
  // Looked up at each conversion, not at construction, so a newly published deployment directory
  // applies from the next record on.
  const std::string dir =
      options_.deployDir ? options_.deployDir() : config::PublishedValues()->DeployDir;
  if (auto st = apis::faasfunction::TransferRepoMetaToFunctionService(*m, s, dir, options_.keys);
      !st) {
    GetLogger().Errorf("failed to transfer function info to function service %s",
                       st.error().Text());
    return std::nullopt;
  }
  return s;
}

Result<std::vector<FunctionService>> FunctionServiceCache::GetAllFunctionServiceFromEtcd() const {
  auto client = Client();
  if (!client) {
    GetLogger().Errorf("failed to get etcd client");
    return Fail("failed to get etcd client");
  }
  auto got = client->GetResponse(utils::CallContext(options_.callTimeout), kFunctionsPrefix,
                                 {etcd3::WithPrefix()});
  if (!got) {
    GetLogger().Errorf("failed to connect to etcd, error: %s.", got.error().Text());
    return Fail(got.error());
  }
  std::vector<FunctionService> out;
  // Records that cannot be converted are skipped, so one bad record does not hide the others. The
  // list may thus be shorter than what etcd holds, and no records at all give an empty list, not
  // an error.
  for (const auto& kv : got->kvs) {
    if (auto s = FromEtcdData(kv.value)) out.push_back(std::move(*s));
  }
  return out;
}

// Hands out the stored pointer, not a copy of the object, so holders share it with the cache. A
// later put under the same key replaces the pointer in the map and leaves the one already handed
// out as it was.
Result<FunctionServiceObjectPtr> FunctionServiceCache::GetFunctionServiceFromCache(
    const FunctionKey& key) const {
  std::shared_lock lock(mu_);
  auto it = functionServiceMap_.find(key);
  if (it == functionServiceMap_.end()) return Fail(utils::ErrFunctionNameNotFound());
  return it->second;
}

// Reads one function straight from etcd and does not store it in the cache.
Result<FunctionService> FunctionServiceCache::GetFunctionServiceFromEtcd(
    const FunctionKey& key) const {
  auto client = Client();
  if (!client) return Fail("etcd client is nil");
  // Gives the form "/business/vqk/tenant/t1/function/0-s-f/version/2" after the prefix. The
  // version goes in as it stands, while the status key passes it through VersionRestore.
  const std::string etcdKey =
      fmt::format("{}/business/{}/tenant/{}/function/0-{}-{}/version/{}", kFunctionsPrefix,
                  key.BusinessID, key.TenantID, key.ServiceID, key.FuncName, key.FuncVersion);
  // Only a starting value; the first pass of the loop replaces it.
  Result<etcd3::RangeResponse> got = Fail("no read");
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    got = client->GetResponse(utils::CallContext(options_.callTimeout), etcdKey);
    // Any answer ends the loop, even one without a record; only failed calls are tried again.
    if (got) break;
    if (options_.sleep) {
      options_.sleep(options_.retryPause);
    } else {
      std::this_thread::sleep_for(options_.retryPause);
    }
    GetLogger().Warnf("failed to get function info from etcd with error %s", got.error().Text());
  }
  // A record that exists but cannot be converted gets its own error. A missing record and a read
  // that failed on all tries both reach the not-found code below.
  if (got && !got->kvs.empty()) {
    auto s = FromEtcdData(got->kvs[0].value);
    if (!s) return Fail("failed to convert the stored function metadata");
    return std::move(*s);
  }
  return Fail(
      common::zderror::New(kFunctionNotFoundCode, utils::ErrFunctionMetadataNotFound().Text())
          .AsError());
}

Status FunctionServiceCache::PutFunctionService(const FunctionKey& key,
                                                FunctionServiceObjectPtr object) {
  {
    // The inner block releases the lock before the log call, so readers do not wait for logging.
    std::unique_lock lock(mu_);
    functionServiceMap_[key] = std::move(object);
  }
  GetLogger().Infof("put function service %s to cache", key.ToAnonymousString());
  return Ok();
}

void FunctionServiceCache::DelFunctionServiceFromCache(const FunctionKey& key) {
  {
    std::unique_lock lock(mu_);
    // Erasing an unknown key does nothing. The status loop is not ended by this: it stops when the
    // function's context is cancelled or its slot is closed.
    functionServiceMap_.erase(key);
  }
  GetLogger().Infof("delete function service %s from cache", key.ToAnonymousString());
}

// Asks for a recount without doing it: the work happens in the thread that runs
// UpdateFunctionStatusLoop. An unknown function or one without a slot is only logged.
void FunctionServiceCache::UpdateFunctionStatus(const FunctionKey& key) {
  std::unique_lock lock(mu_);
  auto it = functionServiceMap_.find(key);
  if (it == functionServiceMap_.end()) {
    GetLogger().Warnf("functionService %v cache is not exist.", FunctionKeyText(key));
    return;
  }
  if (!it->second->FunctionStatusCh) {
    GetLogger().Warnf("functionService %v channel is not exist.", FunctionKeyText(key));
    return;
  }
  // A full slot already asks for a recount; a closed one belongs to a deleted function.
  (void)it->second->FunctionStatusCh->Offer(true);
}

// Serves one function and blocks its thread until that function is cancelled or its slot closed,
// so it needs a thread of its own. Without a client or a slot it returns at once.
void FunctionServiceCache::UpdateFunctionStatusLoop(
    const FunctionServiceObjectPtr& object,
    const std::function<int(const FunctionKey&)>& instanceNum) const {
  auto client = Client();
  if (!client) {
    GetLogger().Errorf("failed to get etcd client");
    return;
  }
  // Copied, because the key stays the same for the whole loop while the object under it may be
  // replaced.
  const FunctionKey fk = object->FuncSvc.FuncMeta;
  const std::string key = FunctionMetadataKeyByCr(fk.BusinessID, fk.TenantID, fk.ServiceID,
                                                  fk.FuncName, fk.FuncVersion);
  if (!object->FunctionStatusCh) return;
  // This copy must refer to the same slot as the one UpdateFunctionStatus offers to; the callback
  // below relies on that too when it closes its own copy to wake Take. If the context is already
  // cancelled, the callback runs during its construction, so the loop does not start to wait on an
  // open slot.
  const auto signals = *object->FunctionStatusCh;
  // The cancellation of the function closes the slot, which ends the wait below.
  std::stop_callback closeOnCancel(object->Ctx.Token(), [signals] { signals.Close(); });
  for (;;) {
    auto signal = signals.Take();
    // The context is checked as well, since a signal left from before the cancellation could still
    // be taken and would start one more write for a deleted function.
    if (!signal || object->Ctx.Done()) {
      GetLogger().Warnf("function %s is deleted, no longer need to update function status",
                        fk.ToAnonymousString());
      signals.Close();
      return;
    }
    // An update stores a new object under the key (same context and signal slot), so the
    // settings are read from what the cache holds now.
    apis::faasfunction::FunctionService svc;
    {
      std::shared_lock lock(mu_);
      auto it = functionServiceMap_.find(fk);
      // Falls back to the object passed in when the key has left the cache. The service is copied
      // under the lock so that counting and the etcd calls below run without it.
      svc = it != functionServiceMap_.end() ? it->second->FuncSvc : object->FuncSvc;
    }
    const std::int64_t minimum = svc.Spec.Configuration.AutoScalerConfig.MinimumScale;
    // Counted after the signal was taken, so a change signalled during the count leaves a new
    // signal and leads to another round.
    const int count = instanceNum(svc.FuncMeta);
    UpdateInstanceNum(*client, key, minimum, count, options_.callTimeout);
    GetLogger().Debugf("succeed to update function status %s instanceNum %d minInsNum %d",
                       fk.ToAnonymousString(), count, minimum);
  }
}

namespace {

// Guards only the pointer below; the cache has its own lock for its content.
std::mutex processMu;
// Set once and not deleted or replaced afterwards, which is why Installed can return it for use
// outside the lock.
FunctionServiceCache* processCache = nullptr;

FunctionServiceCache* Installed() {
  std::lock_guard lock(processMu);
  return processCache;
}

constexpr std::string_view kNotInitialized = "functionService cache is not initialized";

}  // namespace

// The first call wins; the options of later calls are dropped. Test and creation happen under one
// lock, so two threads starting together cannot create two caches.
void InitFunctionServiceCache(FunctionServiceCache::Options options) {
  std::lock_guard lock(processMu);
  if (processCache == nullptr) processCache = new FunctionServiceCache(std::move(options));
}

// Null until InitFunctionServiceCache has run, so callers must check it.
FunctionServiceCache* ProcessFunctionServiceCache() { return Installed(); }

Result<std::vector<FunctionService>> GetAllFunctionServiceFromEtcd() {
  auto* c = Installed();
  if (c == nullptr) return Fail(std::string(kNotInitialized));
  return c->GetAllFunctionServiceFromEtcd();
}

// Before initialization this returns an error with a text of its own, distinct from the
// name-not-found error for a key that is not cached.
Result<FunctionServiceObjectPtr> GetFunctionServiceFromCache(const FunctionKey& key) {
  auto* c = Installed();
  if (c == nullptr) {
    GetLogger().Errorf("functionService cache is not initialized.");
    return Fail(std::string(kNotInitialized));
  }
  return c->GetFunctionServiceFromCache(key);
}

Result<FunctionService> GetFunctionServiceFromEtcd(const FunctionKey& key) {
  auto* c = Installed();
  if (c == nullptr) return Fail(std::string(kNotInitialized));
  return c->GetFunctionServiceFromEtcd(key);
}

Status PutFunctionService(const FunctionKey& key, FunctionServiceObjectPtr object) {
  auto* c = Installed();
  if (c == nullptr) {
    GetLogger().Errorf("functionService cache is not initialized.");
    return Fail(std::string(kNotInitialized));
  }
  return c->PutFunctionService(key, std::move(object));
}

// With no return value, a call before initialization can only be logged and has no other effect.
void DelFunctionServiceFromCache(const FunctionKey& key) {
  auto* c = Installed();
  if (c == nullptr) {
    GetLogger().Errorf("functionService cache is not initialized.");
    return;
  }
  c->DelFunctionServiceFromCache(key);
}

// A signal sent before initialization is dropped, not kept for later.
void UpdateFunctionStatus(const FunctionKey& key) {
  auto* c = Installed();
  if (c == nullptr) {
    GetLogger().Errorf("functionService cache is not initialized.");
    return;
  }
  c->UpdateFunctionStatus(key);
}

}  // namespace taskweave::worker_manager::cache::functionservicecache
