/*
 * Keeps cached function services, their reserved instance entries, status tasks and instances in
 * line with what is published. Published records enter through SyncFunctionService and
 * AddFunctionService, lookups that miss through GetFunctionService; both paths meet in
 * CreateFunctionService, and Activate turns a merely cached object into a managed one. Comparing
 * specs decides whether a cached object stays or is swapped through UpdateFunctionService. Work on
 * instances that follows an update or a deletion runs as a counted task on the executor, and the
 * destructor drains those tasks. Where locks nest, mu_ comes first, then createMu_, then stateMu_,
 * which guards passive_, loops_ and tasks_.
 */
#include "pkg/worker-manager/functionservicemanager/functionservicemanager.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/jsoncodec/dom.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/secret.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/utils/errors.h"
#include "pkg/worker-manager/utils/utils.h"
#include "pkg/worker-manager/utils/view.h"

namespace taskweave::worker_manager::functionservicemanager {

namespace {

using common::logger::GetLogger;
namespace faas = apis::faasfunction;
namespace fscache = cache::functionservicecache;

constexpr const char* kApplier = "worker-manager";

// Yields the plain text of one encrypted environment value. An empty value is returned as empty
// without asking for a key, and a value that does not decrypt is logged and also comes back empty,
// so the comparison goes on with an empty string in its place.
std::string DecryptBucketValue(const std::string& value, const faas::WorkKeyLookup& keys) {
  if (value.empty()) return {};
  const common::utils::SecretBuffer key(
      keys ? keys(common::crypto::kWorkerValueWorkKey)
           : common::crypto::GetWorkKey(common::crypto::kWorkerValueWorkKey));
  auto plain = common::crypto::Decrypt(value, key.view());
  if (!plain) {
    GetLogger().Errorf("failed to decrypt env/bucket key: %s", plain.error().Text());
    return {};
  }
  return std::move(*plain);
}

// A function service spec as it is compared: encrypted environment values decrypted, layers
// reduced to their three ids.
faas::FunctionServiceSpec ComparedForm(const faas::FunctionServiceSpec& spec,
                                       const faas::WorkKeyLookup& keys) {
  // The work is done on a copy because the caller's spec has to keep its encrypted values. The
  // copy holds plain text, so whoever receives it must pass it to Wipe once it has been used.
  faas::FunctionServiceSpec copy = spec;
  for (faas::EnvVar& e : copy.Configuration.Env) {
    if (e.Name == faas::kEnvironmentKey || e.Name == faas::kBucketKey) {
      e.Value = DecryptBucketValue(e.Value, keys);
    }
  }
  // Layers is optional; an absent list stays absent here, and DeepEqual later treats it like an
  // empty one.
  if (copy.Configuration.Layers) {
    for (faas::Layer& l : *copy.Configuration.Layers) {
      l.BucketURL.clear();
      l.Sha256.clear();
    }
  }
  return copy;
}

// Overwrites the same two values that ComparedForm decrypted; the names tested here and there have
// to stay the same, or a decrypted value would be left behind in memory.
void Wipe(faas::FunctionServiceSpec& spec) {
  for (faas::EnvVar& e : spec.Configuration.Env) {
    if (e.Name == faas::kEnvironmentKey || e.Name == faas::kBucketKey) {
      common::utils::Cleanse(e.Value);
    }
  }
}

// Scalars do not count as empty: "", 0 and false each differ from an absent value.
bool NullOrEmpty(const nlohmann::json& j) {
  return j.is_null() || ((j.is_array() || j.is_object()) && j.empty());
}

// Field by field, element by element, entry by entry; an empty list or map equals an absent one.
bool DeepEqual(const nlohmann::json& a, const nlohmann::json& b) {
  // Emptiness is judged one level deep. {"tags":{}} equals {}, because the missing key is read as
  // null. {"a":{"b":{}}} does not equal {}, because the object under "a" has one entry and is then
  // compared with null.
  if (NullOrEmpty(a) && NullOrEmpty(b)) return true;
  if (a.is_object() && b.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (!DeepEqual(it.value(), other == b.end() ? nlohmann::json() : *other)) return false;
    }
    // The first pass walks the keys of a only, so a key that exists just in b is caught here,
    // unless its value is null or an empty list or map.
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (!a.contains(it.key()) && !NullOrEmpty(it.value())) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    // Lists are compared by position, so the same elements in another order count as a change.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// constinit makes the compiler reject an initialiser that would need to run at start-up, so the
// view is usable even from the constructors of other static objects.
constinit utils::ProcessView<GenericFunctionServiceManager> processView;

}  // namespace

bool CheckFunctionSpecEqual(const faas::FunctionServiceSpec& a, const faas::FunctionServiceSpec& b,
                            const faas::WorkKeyLookup& keys) {
  // Both sides are decrypted first because the comparison is meant to see plain text: a value
  // encrypted anew for the same text must not look like a change and cost the function its
  // instances.
  faas::FunctionServiceSpec x = ComparedForm(a, keys);
  faas::FunctionServiceSpec y = ComparedForm(b, keys);
  nlohmann::json jx = common::jsoncodec::ToJson(x);
  nlohmann::json jy = common::jsoncodec::ToJson(y);
  // The structs can be wiped as soon as the DOMs are built, since the comparison reads the DOMs
  // only.
  Wipe(x);
  Wipe(y);
  // The result is kept in a local so that the DOMs can be wiped after the comparison and before
  // the return.
  const bool equal = DeepEqual(jx, jy);
  // The DOMs hold the plain values too.
  for (nlohmann::json* j : {&jx, &jy}) {
    auto c = j->find("configuration");
    if (c == j->end() || !c->contains("env") || !(*c)["env"].is_array()) continue;
    for (auto& e : (*c)["env"]) {
      // No name is checked here, so plain environment values are wiped along with the decrypted
      // ones. get_ref hands out the string inside the DOM; a copy taken with get would be wiped
      // instead of the original.
      if (e.contains("value") && e["value"].is_string()) {
        common::utils::Cleanse(e["value"].get_ref<std::string&>());
      }
    }
  }
  return equal;
}

GenericFunctionServiceManager::GenericFunctionServiceManager(
    instancemanager::InstanceManager* instances, Options options)
    : instanceManager_(instances),
      cache_(options.cache != nullptr ? options.cache : fscache::ProcessFunctionServiceCache()),
      isLeader_(std::move(options.isLeader)),
      nameSpace_(std::move(options.nameSpace)),
      keys_(std::move(options.keys)),
      reservedInsManager_(std::make_unique<replicasmanager::reservedinstance::Controller>(
          [this](const FunctionKey& key) { return AddReservedInstance(key); },
          std::move(options.controller))) {
  // Runs only after the members are set up, since the controller's callback reaches
  // AddReservedInstance, which uses the cache, the instance manager and the keys.
  // reservedInsManager_ is declared last for the same reason.
  reservedInsManager_->Run();
}

GenericFunctionServiceManager::~GenericFunctionServiceManager() {
  // The controller goes first, so that it stops asking this object for reserved instances while
  // the rest is taken down.
  reservedInsManager_->Stop();
  {
    std::lock_guard lock(stateMu_);
    // Status tasks run until their context is cancelled and are not counted in tasks_, so
    // DrainTasks would not wait for them. Cancelling here lets them end before the executor is
    // stopped.
    for (const auto& [key, ctx] : loops_) ctx.Cancel();
  }
  DrainTasks();
  executor_.Stop();
}

// Runs a short task on the executor and counts it in tasks_ until it has ended. The count goes up
// before the task is handed over, so a DrainTasks called right after Submit already waits for it;
// a task the executor refuses is counted out again.
void GenericFunctionServiceManager::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(stateMu_);
    ++tasks_;
  }
  auto run = [this, task = std::move(task)] {
    task();
    {
      std::lock_guard lock(stateMu_);
      --tasks_;
    }
    drained_.notify_all();
  };
  if (!executor_.Submit(run)) {
    std::lock_guard lock(stateMu_);
    --tasks_;
  }
}

void GenericFunctionServiceManager::DrainTasks() {
  std::unique_lock lock(stateMu_);
  drained_.wait(lock, [&] { return tasks_ == 0; });
}

Status GenericFunctionServiceManager::AddFunctionService(const FunctionService& fs) {
  std::unique_lock lock(mu_);
  const FunctionKey& key = fs.FuncMeta;
  auto cached = cache_->GetFunctionServiceFromCache(key);
  if (!cached) {
    // Only "name not found" leads to a creation. Any other cache error is returned, because
    // creating then could overwrite an entry that does exist.
    if (!(cached.error() == utils::ErrFunctionNameNotFound())) {
      GetLogger().Warnf("failed to add function service %s, err %s", key.ToAnonymousString(),
                        cached.error().Text());
      return Fail(cached.error());
    }
    if (auto st = CreateFunctionService(fs, true); !st) {
      GetLogger().Warnf("failed to create function service %s, err %s", key.ToAnonymousString(),
                        st.error().Text());
      return st;
    }
    return Ok();
  }
  bool wasPassive = false;
  {
    // The lock covers just the erase, as Activate takes stateMu_ itself and std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard state(stateMu_);
    wasPassive = passive_.erase(key) > 0;
  }
  // Activation comes before the comparison, so a function loaded while following gets its
  // controller entry and status task even when its spec is unchanged and the next line returns.
  if (wasPassive) Activate(*cached);
  if (CheckFunctionSpecEqual((*cached)->FuncSvc.Spec, fs.Spec, keys_)) return Ok();
  if (auto st = UpdateFunctionService(*cached, fs); !st) {
    GetLogger().Warnf("failed to update function service %s, err %s", key.ToAnonymousString(),
                      st.error().Text());
    return st;
  }
  return Ok();
}

// Callers hold mu_, either for writing or for reading together with createMu_, so one key is not
// created twice. The object is complete before it is stored, and a failed store leaves neither a
// controller entry nor a passive_ record.
Status GenericFunctionServiceManager::CreateFunctionService(const FunctionService& fs, bool lead) {
  const FunctionKey& key = fs.FuncMeta;
  auto object = std::make_shared<cache::FunctionServiceObject>();
  object->FunctionSignature = faas::GetFunctionSignature(fs, keys_);
  object->FuncSvc = fs;
  if (auto st = cache_->PutFunctionService(key, object); !st) {
    GetLogger().Errorf("failed to put function service %s to cache", key.ToAnonymousString());
    return st;
  }
  if (lead) {
    Activate(object);
  } else {
    std::lock_guard state(stateMu_);
    passive_.insert(key);
  }
  GetLogger().Infof("create function service %s", key.ToAnonymousString());
  return Ok();
}

void GenericFunctionServiceManager::Activate(const FunctionServiceObjectPtr& object) {
  const FunctionKey& key = object->FuncSvc.FuncMeta;
  reservedInsManager_->AddReservedInstanceManagement(
      key, {object->Ctx, object->FuncSvc.Spec.Configuration.AutoScalerConfig});
  {
    std::lock_guard state(stateMu_);
    loops_.insert_or_assign(key, object->Ctx);
  }
  auto* cache = cache_;
  auto* instances = instanceManager_;
  // Runs until the function service's context is cancelled.
  if (!executor_.Submit([cache, instances, object] {
        cache->UpdateFunctionStatusLoop(
            object, [instances](const FunctionKey& k) { return instances->GetInstanceNum(k); });
      })) {
    GetLogger().Errorf("failed to start the status task of function %s", key.ToAnonymousString());
  }
  // Signals the status once, so a first record is written without waiting for an instance to
  // change.
  cache_->UpdateFunctionStatus(key);
}

Status GenericFunctionServiceManager::UpdateFunctionService(const FunctionServiceObjectPtr& object,
                                                            const FunctionService& fs) {
  const FunctionKey& key = fs.FuncMeta;
  // Readers hold the cached object without a lock: the new pair goes into a new object that
  // keeps the function's context and status slot.
  auto updated = std::make_shared<cache::FunctionServiceObject>(*object);
  updated->FunctionSignature = faas::GetFunctionSignature(fs, keys_);
  updated->FuncSvc = fs;
  // If the store fails, the old object stays cached and neither the controller nor the instances
  // are touched.
  if (auto st = cache_->PutFunctionService(key, updated); !st) {
    GetLogger().Errorf("failed to put function %s into cache", key.ToAnonymousString());
    return st;
  }
  if (auto stored = cache_->GetFunctionServiceFromCache(key); !stored) {
    GetLogger().Debugf("failed to get function service %s from cache", key.ToAnonymousString());
  } else {
    reservedInsManager_->UpdateReservedInstanceManagement(
        key, {(*stored)->Ctx, (*stored)->FuncSvc.Spec.Configuration.AutoScalerConfig});
  }
  // Runs as a task because the caller holds mu_ for writing, and terminating instances here would
  // block lookups meanwhile. Capturing this is fine as long as the destructor drains the tasks.
  Submit([this, updated] { CleanOldInstances(updated); });
  GetLogger().Infof("function %s has been updated", key.ToAnonymousString());
  return Ok();
}

void GenericFunctionServiceManager::CleanOldInstances(const FunctionServiceObjectPtr& object) {
  const FunctionKey& key = object->FuncSvc.FuncMeta;
  auto list = instanceManager_->GetAllInstances(key);
  int cleaned = 0;
  for (const auto& ins : list) {
    // A new code location or tag alters the spec but not the signature, so nothing is removed
    // then; a new handler alters both, and instances with the old signature go.
    if (ins->FuncSig == object->FunctionSignature) continue;
    instancemanager::ScaleDownRequest req;
    req.FuncSvc = object->FuncSvc;
    req.Ctx = object->Ctx;
    req.InstanceID = ins->InstanceID;
    req.Applier = kApplier;
    req.ForceDelete = true;
    // One failure does not stop the others; the instance is only missing from the cleaned count.
    if (auto [terminated, st] = instanceManager_->TerminateInstance(req); !st) {
      GetLogger().Warnf("failed to terminate instance %s of function %s", ins->InstanceID,
                        key.ToAnonymousString());
      continue;
    }
    ++cleaned;
  }
  GetLogger().Infof("%d old instances in total, and cleaned %d of them", list.size(), cleaned);
}

Status GenericFunctionServiceManager::DeleteFunctionService(const FunctionKey& key) {
  std::unique_lock lock(mu_);
  auto cached = cache_->GetFunctionServiceFromCache(key);
  if (!cached) {
    GetLogger().Errorf("failed to get legacy function service %s while deleting",
                       key.ToAnonymousString());
    return Fail(cached.error());
  }
  reservedInsManager_->DelReservedInstanceManagement(key);
  // Out of the cache first: a status signal from now on finds no function and is dropped, and
  // no lookup hands out the object whose context is about to end.
  cache_->DelFunctionServiceFromCache(key);
  (*cached)->CancelFunc();
  GetLogger().Infof("all operations have been canceled for legacy function %s",
                    key.ToAnonymousString());
  {
    std::lock_guard state(stateMu_);
    passive_.erase(key);
    loops_.erase(key);
  }
  auto* instances = instanceManager_;
  // Captures the key by value, since the caller's reference may be gone when the task runs.
  Submit([instances, key] { instances->HandleFunctionDelete(key); });
  GetLogger().Infof("legacy function service %s has been deleted successfully",
                    key.ToAnonymousString());
  return Ok();
}

Result<FunctionServiceObjectPtr> GenericFunctionServiceManager::GetFunctionService(
    const FunctionKey& key) {
  // The read lock is held to the end, so no add or delete can slip in between the miss and the
  // creation, while lookups of cached functions go on.
  std::shared_lock lock(mu_);
  if (auto cached = cache_->GetFunctionServiceFromCache(key)) return *cached;
  // One creation per function: a second caller that waited here finds the first's object.
  std::lock_guard creating(createMu_);
  if (auto cached = cache_->GetFunctionServiceFromCache(key)) return *cached;
  auto fs = cache_->GetFunctionServiceFromEtcd(key);
  if (!fs) return Fail(fs.error());
  if (auto st = CreateFunctionService(*fs, Leads()); !st) return Fail(st.error());
  return cache_->GetFunctionServiceFromCache(key);
}

Status GenericFunctionServiceManager::SyncFunctionService() {
  auto all = cache_->GetAllFunctionServiceFromEtcd();
  if (!all) {
    GetLogger().Errorf("failed to get function service from etcd: %s", all.error().Text());
    return Fail(all.error());
  }
  std::set<FunctionKey> published;
  for (const FunctionService& fs : *all) {
    // AddFunctionService takes mu_ for writing, so the loop must run without it. A failure returns
    // before the clean-up below, which therefore never works from a partial published set.
    if (auto st = AddFunctionService(fs); !st) {
      GetLogger().Errorf("failed to create function service %s: %s",
                         fs.FuncMeta.ToAnonymousString(), st.error().Text());
      return st;
    }
    published.insert(fs.FuncMeta);
  }
  // What this replica loaded while it followed and is no longer published would never see its
  // deletion: it leaves the cache.
  std::unique_lock lock(mu_);
  std::set<FunctionKey> gone;
  {
    std::lock_guard state(stateMu_);
    for (const auto& key : passive_) {
      if (!published.contains(key)) gone.insert(key);
    }
    // Erased in a second loop, because erasing from the set while iterating over it would
    // invalidate the iterator.
    for (const auto& key : gone) passive_.erase(key);
  }
  for (const auto& key : gone) {
    // Fetched before the removal, as the context can only be cancelled through the object.
    auto cached = cache_->GetFunctionServiceFromCache(key);
    cache_->DelFunctionServiceFromCache(key);
    if (cached) (*cached)->CancelFunc();
  }
  return Ok();
}

Status GenericFunctionServiceManager::AddReservedInstance(const FunctionKey& key) {
  auto cached = cache_->GetFunctionServiceFromCache(key);
  if (!cached) {
    GetLogger().Errorf("failed to get function service %s error %s", key.ToAnonymousString(),
                       cached.error().Text());
    return Fail(cached.error());
  }
  const FunctionServiceObjectPtr& object = *cached;
  const faas::ConfigurationSpec& cfg = object->FuncSvc.Spec.Configuration;
  // Parsed before a request is built, so a malformed value such as "gpu=1" fails without any
  // placement being attempted.
  auto custom = utils::StringToMap(cfg.Resource.CustomResources);
  if (!custom) {
    GetLogger().Errorf("failed to parse custom resource %s with error: %s",
                       cfg.Resource.CustomResources, custom.error().Text());
    return Fail(custom.error());
  }
  instancemanager::ScaleUpRequest req;
  req.Ctx = object->Ctx;
  req.FuncKey = object->FuncSvc.FuncMeta;
  req.FuncSig = faas::GetFunctionSignature(object->FuncSvc, keys_);
  req.Namespace = nameSpace_ ? nameSpace_() : config::PublishedValues()->NameSpace;
  req.Applier = kApplier;
  req.Language = cfg.Runtime.Language;
  req.ResourceSpec.CPU = cfg.Resource.CPU;
  req.ResourceSpec.Memory = cfg.Resource.Memory;
  // The outer result says whether parsing worked, the inner optional whether there are custom
  // resources at all.
  if (*custom) req.ResourceSpec.CustomResource = std::move(**custom);
  req.ForceDeploy = cfg.UserType == "vip";
  req.Reserved = true;
  if (auto made = instanceManager_->ScheduleInstance(req, object->FuncSvc); !made) {
    GetLogger().Errorf("failed to schedule reserved instance for function %s",
                       key.ToAnonymousString());
    return Fail(made.error());
  }
  return Ok();
}

GenericFunctionServiceManager* ProcessFunctionServiceManager() { return processView.Get(); }
void SetProcessFunctionServiceManager(GenericFunctionServiceManager* manager) {
  processView.Set(manager);
}
void ClearProcessFunctionServiceManager(const GenericFunctionServiceManager* manager) {
  processView.Clear(manager);
}

}  // namespace taskweave::worker_manager::functionservicemanager
