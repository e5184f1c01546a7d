/*
 * Holds the worker manager's function instances in memory and mirrors them to etcd. An add or
 * delete changes the table at once under mu_ and queues the etcd write in writes_ under the
 * instance ID, so operations on one instance reach etcd in order. A write that fails is filed in
 * needRetry_, which the periodic pass replays against the table's current state. At start
 * SyncCache loads the stored instances, waits for their writes, lets Reconcile make etcd match the
 * table and then starts that pass. Both the worker and function-service caches must be filled
 * before it runs.
 */
#include "pkg/worker-manager/cache/instancecache/instancecache.h"

#include <fmt/format.h>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"
#include "pkg/worker-manager/cache/functionservicecache/functionservicecache.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/metrics/metrics.h"
#include "pkg/worker-manager/utils/clients.h"
#include "pkg/worker-manager/utils/kube.h"
#include "pkg/worker-manager/utils/utils.h"
#include "pkg/worker-manager/utils/view.h"

namespace taskweave::worker_manager::cache::instancecache {

namespace {

namespace etcd3 = common::etcd3;
namespace types = common::types;
using common::logger::GetLogger;

// The operation kept in a FailRecord; it tells the retry pass whether to put the record or delete
// it.
constexpr int kWrite = 0;
constexpr int kDelete = 1;
// Splits an instance ID into its three parts, of which the middle one is the worker ID.
constexpr std::string_view kInstanceIDSeparator = "-#-";

// Service "svc" and function "fn" give "0-svc-fn". GenerateFunctionInstanceFromEtcd takes this
// form apart again, so the two must change together.
std::string FunctionSegment(const FunctionKey& k) {
  return fmt::format("0-{}-{}", k.ServiceID, k.FuncName);
}

common::metrics::FunctionInfo Labels(const FunctionKey& k) {
  common::metrics::FunctionInfo f;
  f.FunctionName = FunctionSegment(k);
  f.TenantID = k.TenantID;
  f.BusinessID = k.BusinessID;
  f.Version = k.FuncVersion;
  f.ServiceID = k.ServiceID;
  return f;
}

// Values below 1 count as unset: 0 gives the default, 1 is kept.
double OrDefault(int v, double d) { return v < 1 ? d : v; }

}  // namespace

// The instance ID must stay the last segment, because GenerateBusRouteETCDKey cuts it off the end
// by length. A null instance gives an empty key.
std::string GenerateInstanceETCDKey(const FunctionKey& key, const FunctionInstance* instance) {
  if (instance == nullptr) return {};
  return fmt::format("{}/business/{}/tenant/{}/function/{}/version/{}/{}/{}", kInstancePrefix,
                     key.BusinessID, key.TenantID, FunctionSegment(key),
                     utils::VersionRestore(key.FuncVersion), common::utils::AzEnv(),
                     instance->InstanceID);
}

// Same path as the instance key, but ending in what follows the last separator of the ID:
// "a-#-b-#-c" ends in "c". An ID without a separator, or with nothing after it, has no route and
// gives an empty string, which DeleteRecord takes as nothing to delete.
std::string GenerateBusRouteETCDKey(const FunctionKey& key, const FunctionInstance* instance) {
  if (instance == nullptr) return {};
  const auto sep = instance->InstanceID.rfind("-#-");
  if (sep == std::string::npos || sep + 3 == instance->InstanceID.size()) return {};
  std::string out = GenerateInstanceETCDKey(key, instance);
  // Drops the full ID from the end and keeps the slash before it.
  out.resize(out.size() - instance->InstanceID.size());
  out.append(instance->InstanceID, sep + 3);
  return out;
}

// The stored form of an instance, read back by GenerateFunctionInstanceFromEtcd. Reconcile
// compares the rebuilt instance with the cached one, so a field that their equality covers has to
// be carried in both directions, or the record would look changed at each start.
types::InnerInstanceData InstanceRecord(const FunctionInstance& i) {
  types::InnerInstanceData d;
  d.IP = i.IP;
  // The port names cross over: the record's Port is the gRPC port, and the instance's own Port is
  // stored as P2pPort. The reading side reverses this.
  d.Port = i.GrpcPort;
  d.Status = "ready";
  d.P2pPort = i.Port;
  d.NodeIP = i.NodeIP;
  d.NodeName = i.DeployNode;
  d.Applier = i.Applier;
  d.OwnerIP = i.OwnerIP;
  d.FunctionSignature = i.FuncSig;
  d.Reserved = i.Reserved;
  d.CPU = i.ResourceSpec.CPU;
  d.Memory = i.ResourceSpec.Memory;
  d.GroupID = i.GroupID;
  d.StackID = i.StackID;
  d.CustomResources.insert(i.ResourceSpec.CustomResource.begin(),
                           i.ResourceSpec.CustomResource.end());
  return d;
}

// Rebuilds an instance from its key and record: identity comes from the key, addresses and
// resources from the record. Returns null, after logging, when the ID or the function segment has
// the wrong shape; callers skip such a record.
FunctionInstancePtr GenerateFunctionInstanceFromEtcd(const common::etcdkey::WorkerInstanceKey& key,
                                                     const types::InnerInstanceData& d) {
  const auto parts = common::utils::SplitView(key.Instance, kInstanceIDSeparator);
  if (parts.size() != 3) {
    GetLogger().Errorf("instance ID %s is invalid.", key.Instance);
    return nullptr;
  }
  // The function segment was written as "0-<service>-<name>", whatever the process's
  // composite-name separator is.
  const auto fn = common::utils::SplitView(key.Function, "-");
  // At least three pieces are needed; more are allowed, since a function name may itself contain
  // dashes.
  if (fn.size() < 3 || fn[0] != "0") {
    GetLogger().Errorf("function name %s is invalid. err %s", key.Function,
                       "parsing a function name error");
    return nullptr;
  }
  auto i = std::make_shared<FunctionInstance>();
  i->InstanceID = key.Instance;
  i->WorkerID = std::string(parts[1]);
  i->FuncMeta.BusinessID = key.BusinessID;
  i->FuncMeta.TenantID = key.TenantID;
  i->FuncMeta.ServiceID = std::string(fn[1]);
  // Takes everything after the second dash, dashes included: for "0-svc-my-fn" the offset is 1 + 3
  // + 2 = 6, which leaves "my-fn". The service ID is taken to be free of dashes.
  i->FuncMeta.FuncName = key.Function.substr(fn[0].size() + fn[1].size() + 2);
  i->FuncMeta.FuncVersion = key.Version;
  i->IP = d.IP;
  i->GrpcPort = d.Port;
  i->Port = d.P2pPort;
  i->NodeIP = d.NodeIP;
  i->DeployNode = d.NodeName;
  i->Applier = d.Applier;
  i->OwnerIP = d.OwnerIP;
  i->FuncSig = d.FunctionSignature;
  i->Reserved = d.Reserved;
  i->ResourceSpec.CPU = d.CPU;
  i->ResourceSpec.Memory = d.Memory;
  i->ResourceSpec.CustomResource.insert(d.CustomResources.begin(), d.CustomResources.end());
  i->GroupID = d.GroupID;
  i->StackID = d.StackID;
  return i;
}

// Options left empty fall back to the process-wide services, so a test can replace each one
// separately. The retry pass is built here but started by SyncCache.
GenericInstanceCache::GenericInstanceCache(std::shared_ptr<const etcd3::EtcdClientInterface> etcd,
                                           const etcd3::EtcdConfig& limits, Options options)
    : etcd_(std::move(etcd)), options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &common::concurrency::SystemClock();
  if (options_.timers == nullptr) options_.timers = &common::concurrency::TimerService::Default();
  if (!options_.metric) {
    options_.metric = [](const common::metrics::FunctionInfo& f, std::string_view e) {
      metrics::CalculateFuncInstance(f, e);
    };
  }
  // By default the signal goes to the process-wide function-service cache, whose status task then
  // rewrites the function's instance count.
  if (!options_.statusSignal) options_.statusSignal = functionservicecache::UpdateFunctionStatus;
  if (!options_.functionService) {
    options_.functionService = [](const FunctionKey& k) {
      return functionservicecache::GetFunctionServiceFromCache(k);
    };
  }
  if (!options_.signature) {
    options_.signature = [](const apis::faasfunction::FunctionService& s) {
      return apis::faasfunction::GetFunctionSignature(s);
    };
  }
  // Limits below 1 are treated as unset and become 500 writes per second, a burst of 500 and a
  // wait of 5 seconds.
  limiter_ = std::make_unique<WaitLimiter>(
      OrDefault(limits.LimitRate, 500), static_cast<int>(OrDefault(limits.LimitBurst, 500)),
      std::chrono::seconds(limits.LimitTimeout < 1 ? 5 : limits.LimitTimeout), *options_.clock,
      options_.sleep);
  // The callback uses this object, so the pass has to be stopped before the members go away; the
  // destructor does that.
  retry_ = std::make_unique<utils::PeriodicPass>(
      *options_.timers, writes_, options_.retryPeriod, [this] { RetryFailedOperation(); },
      "instance cache stop");
}

// The retry pass is stopped first, because it puts work into writes_; draining then lets the
// queued tasks, which also capture this object, finish while it still exists.
GenericInstanceCache::~GenericInstanceCache() {
  retry_->Stop();
  writes_.Drain();
}

// Nanoseconds since the epoch, unless a test supplies its own clock. The value orders failed
// operations on one instance in File.
std::int64_t GenericInstanceCache::Now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Matches by function key and instance ID, not by pointer, so an instance replaced under the same
// ID still counts as cached. It locks mu_ itself and must not be called with that lock held.
bool GenericInstanceCache::Cached(const FunctionInstance& i) const {
  return GetInstance(i.FuncMeta, i.InstanceID) != nullptr;
}

// Puts the instance's record under its key. A limiter timeout, a serialization error and a failed
// put are all returned as failures, and the caller decides whether to file them for retry.
Status GenericInstanceCache::WriteRecord(const FunctionInstance& i) const {
  const std::string fn = i.FuncMeta.ToAnonymousString();
  // Limits the rate of puts to etcd; deletes do not pass through here, so a burst of adds does not
  // hold them back at the limiter.
  if (auto st = limiter_->Wait(); !st) {
    GetLogger().Debugf("%s wait limiter timeout %d for function %s. err %s", i.InstanceID,
                       limiter_->Timeout().count() / 1000, fn, st.error().Text());
    return st;
  }
  auto value = common::jsoncodec::TryMarshal(InstanceRecord(i));
  if (!value) {
    GetLogger().Errorf("failed to serialize value, error: %s.", value.error().Text());
    return Fail(value.error());
  }
  if (auto st = etcd_->Put(utils::CallContext(options_.callTimeout),
                           GenerateInstanceETCDKey(i.FuncMeta, &i), *value);
      !st) {
    GetLogger().Errorf("failed to put data to etcd, error: %s.", st.error().Text());
    return st;
  }
  GetLogger().Infof("add instance %s of function %s to etcd successfully", i.InstanceID, fn);
  return Ok();
}

// The returned status speaks for the instance's own key alone. A failure to remove the route is
// logged as a warning and does not make the caller retry.
Status GenericInstanceCache::DeleteRecord(const FunctionInstance& i) const {
  if (auto st = etcd_->Delete(utils::CallContext(options_.callTimeout),
                              GenerateInstanceETCDKey(i.FuncMeta, &i));
      !st) {
    GetLogger().Errorf("failed to delete data from etcd, error: %s.", st.error().Text());
    return st;
  }
  GetLogger().Infof("delete instance %s of function %s from etcd successfully", i.InstanceID,
                    i.FuncMeta.ToAnonymousString());
  // The bus's route of the instance goes with it, so that no new call is routed to an instance
  // whose deletion was answered; the bus clears a route left behind by itself later.
  if (const std::string route = GenerateBusRouteETCDKey(i.FuncMeta, &i); !route.empty()) {
    if (auto st = etcd_->Delete(utils::CallContext(options_.callTimeout), route); !st) {
      GetLogger().Warnf("failed to delete the route of instance %s: %s", i.InstanceID,
                        st.error().Text());
    }
  }
  return Ok();
}

// Keeps one record per instance ID, the operation with the latest stamp. With a write stamped 100
// on file, a failed delete stamped 200 takes its place, while one stamped 100 or earlier changes
// nothing.
void GenericInstanceCache::File(FailRecord r) {
  std::lock_guard lock(failMu_);
  auto [it, inserted] = needRetry_.try_emplace(r.instance->InstanceID, r);
  if (!inserted && it->second.timestamp < r.timestamp) {
    it->second.operation = r.operation;
    it->second.timestamp = r.timestamp;
  }
}

std::size_t GenericInstanceCache::FailedRecords() const {
  std::lock_guard lock(failMu_);
  return needRetry_.size();
}

// Adds the instance, or replaces the one with the same ID, and returns before etcd is written. The
// pointer must not be null. Readers see the instance at once, while the metric, the write and the
// status signal follow in the queued task.
void GenericInstanceCache::AddInstance(FunctionInstancePtr instance) {
  // Stamped when the call is made, not when the queued write runs, so File orders failures by when
  // they were asked for.
  const std::int64_t now = Now();
  {
    std::unique_lock lock(mu_);
    Content& c = record_[instance->FuncMeta];
    auto [it, inserted] = c.instanceMap.try_emplace(instance->InstanceID, instance);
    // A replacement first takes the old instance out of its counter, using the old instance's
    // flag: a normal one replaced by a reserved one moves normal from 1 to 0 and reserved from 0
    // to 1. Without this the counters would drift from the map.
    if (!inserted) {
      (it->second->Reserved ? c.reservedInsNum : c.normalInsNum)--;
      it->second = instance;
    }
    (instance->Reserved ? c.reservedInsNum : c.normalInsNum)++;
  }
  writes_.Enqueue(instance->InstanceID, [this, instance, now] {
    const FunctionKey& k = instance->FuncMeta;
    options_.metric(Labels(k), metrics::kAddAnInstance);
    // Written only while the instance is still cached: a delete queued behind this write, or
    // already done, is never undone by it.
    if (Cached(*instance)) {
      if (auto st = WriteRecord(*instance); !st) {
        GetLogger().Errorf("failed to add instance %s for function %s to cache. err %s",
                           instance->InstanceID, k.ToAnonymousString(), st.error().Text());
        // Left for the retry pass, which checks the table again before writing; the instance stays
        // cached meanwhile.
        File({instance, kWrite, now});
      } else {
        GetLogger().Infof("add instance %s for function %s to cache", instance->InstanceID,
                          k.ToAnonymousString());
      }
    }
    // Sent whether or not the write succeeded, since the count comes from the table and not from
    // the instance's etcd record.
    options_.statusSignal(k);
  });
}

// Removes the instance from the table at once and queues the removal of its etcd record. An
// unknown function or ID ends the call early with no metric, write or signal, so a repeated delete
// is counted once.
void GenericInstanceCache::DelInstance(const FunctionKey& key, const std::string& instanceID) {
  const std::int64_t now = Now();
  FunctionInstancePtr removed;
  {
    std::unique_lock lock(mu_);
    auto c = record_.find(key);
    if (c == record_.end()) return;
    auto it = c->second.instanceMap.find(instanceID);
    if (it == c->second.instanceMap.end()) return;
    // Keeps the instance alive past the erase; the queued task needs its fields to build the keys
    // to delete.
    removed = it->second;
    (removed->Reserved ? c->second.reservedInsNum : c->second.normalInsNum)--;
    c->second.instanceMap.erase(it);
  }
  options_.metric(Labels(key), metrics::kDeleteAnInstance);
  // No check of the table is needed here: if the instance is added again after this delete, its
  // write is queued behind this one and puts the record back.
  writes_.Enqueue(instanceID, [this, removed, key, now] {
    if (auto st = DeleteRecord(*removed); !st) {
      GetLogger().Errorf("failed to delete instance %s for function %s to cache. err %s",
                         removed->InstanceID, key.ToAnonymousString(), st.error().Text());
      File({removed, kDelete, now});
    } else {
      GetLogger().Infof("delete instance %s for function %s to cache", removed->InstanceID,
                        key.ToAnonymousString());
    }
  });
  // Sent without waiting for the etcd delete, because the table already has the new count.
  options_.statusSignal(key);
}

// Returns null when the function or the ID is unknown. The shared pointer stays valid for the
// caller even if the instance is deleted afterwards.
FunctionInstancePtr GenericInstanceCache::GetInstance(const FunctionKey& key,
                                                      const std::string& instanceID) const {
  std::shared_lock lock(mu_);
  auto c = record_.find(key);
  if (c == record_.end()) return nullptr;
  auto it = c->second.instanceMap.find(instanceID);
  return it == c->second.instanceMap.end() ? nullptr : it->second;
}

// The table is keyed by function, so this looks into one function after another until the ID is
// found; GetInstance is the cheaper call when the key is known.
FunctionInstancePtr GenericInstanceCache::GetInstanceByID(const std::string& instanceID) const {
  std::shared_lock lock(mu_);
  for (const auto& [k, c] : record_) {
    if (auto it = c.instanceMap.find(instanceID); it != c.instanceMap.end()) return it->second;
  }
  return nullptr;
}

// Only the service and the name are compared, so the result spans businesses, tenants and
// versions. An empty funcName selects every function of the service.
std::vector<FunctionInstancePtr> GenericInstanceCache::GetInstanceByServiceID(
    const std::string& serviceID, const std::string& funcName) const {
  std::shared_lock lock(mu_);
  std::vector<FunctionInstancePtr> out;
  for (const auto& [k, c] : record_) {
    if (k.ServiceID != serviceID || (!funcName.empty() && k.FuncName != funcName)) continue;
    for (const auto& [id, i] : c.instanceMap) out.push_back(i);
  }
  return out;
}

// An unknown function gives an empty list, the same answer as a function with no instances.
std::vector<FunctionInstancePtr> GenericInstanceCache::GetInstanceList(
    const FunctionKey& key) const {
  std::shared_lock lock(mu_);
  std::vector<FunctionInstancePtr> out;
  if (auto c = record_.find(key); c != record_.end()) {
    for (const auto& [id, i] : c->second.instanceMap) out.push_back(i);
  }
  return out;
}

std::vector<FunctionInstancePtr> GenericInstanceCache::GetAllInstances() const {
  std::shared_lock lock(mu_);
  std::vector<FunctionInstancePtr> out;
  for (const auto& [key, c] : record_) {
    for (const auto& [id, i] : c.instanceMap) out.push_back(i);
  }
  return out;
}

// Adds the two counters instead of measuring the map, so AddInstance and DelInstance must change
// counter and map under the same exclusive lock.
int GenericInstanceCache::GetInstanceNum(const FunctionKey& key) const {
  std::shared_lock lock(mu_);
  auto c = record_.find(key);
  return c == record_.end() ? 0 : c->second.normalInsNum + c->second.reservedInsNum;
}

// Returns copies, unlike the other lists, so the result shares no instance objects with the table.
std::vector<FunctionInstance> GenericInstanceCache::GetInstancesByOwnerIP(
    const std::string& ownerIP) const {
  std::shared_lock lock(mu_);
  std::vector<FunctionInstance> out;
  for (const auto& [k, c] : record_) {
    for (const auto& [id, i] : c.instanceMap) {
      if (i->OwnerIP == ownerIP) out.push_back(*i);
    }
  }
  return out;
}

int GenericInstanceCache::GetReservedInstancesNum(const FunctionKey& key) const {
  std::shared_lock lock(mu_);
  auto c = record_.find(key);
  return c == record_.end() ? 0 : c->second.reservedInsNum;
}

// Replays the filed operations once each, bringing etcd in line with what the table says now and
// not with what it said when the operation failed.
void GenericInstanceCache::RetryFailedOperation() {
  std::map<std::string, FailRecord> records;
  {
    std::lock_guard lock(failMu_);
    // Works on a copy so that failMu_ is free during the etcd calls; a queued write that fails
    // meanwhile needs it in File.
    records = needRetry_;
  }
  for (const auto& [id, r] : records) {
    // Through the instance's queue, after anything queued for it before.
    const bool settled = writes_.RunAndWait(id, [&] {
      // Looked up inside the queued task, so earlier operations on this instance have run. A filed
      // delete is dropped if the instance is cached again, and a filed write is dropped if it is
      // gone; both count as settled without a call to etcd.
      const bool cached = Cached(*r.instance);
      if (r.operation == kDelete) return cached || DeleteRecord(*r.instance);
      return !cached || WriteRecord(*r.instance);
    });
    // Stays on file and is tried again in the next pass.
    if (!settled) continue;
    std::lock_guard lock(failMu_);
    auto it = needRetry_.find(id);
    // Erased only if it is still the record that was replayed. If a write stamped 100 succeeds
    // while a delete stamped 200 has been filed in its place, the newer record must survive for
    // the next pass.
    if (it != needRetry_.end() && it->second.timestamp == r.timestamp &&
        it->second.operation == r.operation) {
      needRetry_.erase(it);
    }
  }
}

// Makes etcd match the table, with the table winning. With a and b cached and b and c stored, a is
// written, b is written only if it differs, and c is deleted. If the stored list cannot be read,
// nothing is compared and the answer is still Ok.
Status GenericInstanceCache::Reconcile() {
  auto got = etcd_->GetResponse(utils::CallContext(options_.callTimeout), kInstancePrefix,
                                {etcd3::WithPrefix()});
  if (!got) {
    GetLogger().Errorf("failed to connect to etcd, error: %s.", got.error().Text());
    GetLogger().Errorf("failed to get instance list from etcd, error: %s.", got.error().Text());
    return Ok();
  }
  std::map<std::string, FunctionInstancePtr> stored;
  for (const auto& kv : got->kvs) {
    common::etcdkey::WorkerInstanceKey key;
    if (auto st = key.ParseFrom(kv.key); !st) {
      GetLogger().Errorf("invalid worker instance key: %s", st.error().Text());
      continue;
    }
    // Keys of tenant "0" are left out of the comparison, so they are not deleted below for being
    // absent from the table.
    if (key.TenantID == "0") continue;
    types::InnerInstanceData d;
    // A record that cannot be decoded counts as not stored: it is overwritten if its instance is
    // cached and otherwise left in place.
    if (!common::jsoncodec::UnmarshalInto(kv.value, d)) continue;
    if (auto i = GenerateFunctionInstanceFromEtcd(key, d)) stored[i->InstanceID] = i;
  }
  // Held to the end of the function, so adds and deletes wait until the etcd calls below are done.
  // Nothing called from here may lock mu_ again, which rules out Cached and the getters.
  std::shared_lock lock(mu_);
  std::map<std::string, FunctionInstancePtr> cached;
  for (const auto& [k, c] : record_) {
    for (const auto& [id, i] : c.instanceMap) cached[id] = i;
  }
  // Used in the log lines alone; it takes no part in the comparison.
  const std::string now =
      fmt::format("{}", std::chrono::system_clock::now().time_since_epoch().count());
  for (const auto& [id, i] : cached) {
    auto s = stored.find(id);
    if (s == stored.end()) {
      GetLogger().Debugf("cold start, time %s, register worker instance %s", now, id);
    } else if (!(*s->second == *i)) {
      GetLogger().Debugf("cold start, time %s, register(update) worker instance %s", now, id);
    } else {
      continue;
    }
    // Written directly and not through writes_. The first failure ends the run and leaves the
    // remaining instances as they are.
    if (auto st = WriteRecord(*i); !st) {
      GetLogger().Errorf("failed to sync cache and etcd, error: %s.", st.error().Text());
      return st;
    }
  }
  // What is left was stored but not taken into the table, for example because SyncCache found its
  // worker gone or its function changed. DeleteRecord removes the bus route along with it.
  for (const auto& [id, i] : stored) {
    if (cached.contains(id)) continue;
    if (auto st = DeleteRecord(*i); !st) {
      GetLogger().Errorf("failed to sync cache and etcd, error: %s.", st.error().Text());
      return st;
    }
  }
  return Ok();
}

// Fills the table from etcd at start. A failed read or a null worker cache ends the call before
// anything is loaded; a missing stop signal is noticed after the load, so the table is then filled
// but neither the reconciliation nor the retry pass runs.
Status GenericInstanceCache::SyncCache(workercache::GenericWorkerCache* workers,
                                       std::optional<common::concurrency::StopSignal> stop) {
  auto got = etcd_->GetResponse(utils::CallContext(options_.callTimeout), kInstancePrefix,
                                {etcd3::WithPrefix()});
  if (!got) {
    GetLogger().Errorf("failed to connect to etcd, error: %s.", got.error().Text());
    return Fail(got.error());
  }
  if (workers == nullptr) {
    GetLogger().Errorf("failed to get worker cache.");
    return Fail("failed to get worker cache");
  }
  for (const auto& kv : got->kvs) {
    common::etcdkey::WorkerInstanceKey key;
    // The function bus writes under the same prefix: a key of another shape is skipped.
    if (auto st = key.ParseFrom(kv.key); !st) {
      GetLogger().Errorf("invalid worker instance key: %s", st.error().Text());
      continue;
    }
    if (key.TenantID == "0") continue;
    const std::string pod = utils::GetPodNameFromInstanceID(key.Instance);
    // An instance whose worker is unknown is not loaded. The worker cache therefore has to be
    // complete by now, or records of live instances would be dropped here and deleted by
    // Reconcile.
    if (workers->GetWorker(pod) == nullptr) {
      GetLogger().Debugf("worker %s not exist for instance %s", pod, key.Instance);
      continue;
    }
    types::InnerInstanceData d;
    if (!common::jsoncodec::UnmarshalInto(kv.value, d)) {
      GetLogger().Errorf("failed to unmarshal inner instance. %s", kv.value);
      continue;
    }
    auto i = GenerateFunctionInstanceFromEtcd(key, d);
    if (!i) {
      GetLogger().Errorf("failed to generate function instance.");
      continue;
    }
    auto svc = options_.functionService(i->FuncMeta);
    // The stored signature must match that of the function as it is cached now; an instance
    // created from an earlier definition is left out, as is one whose function is not cached.
    if (!svc || !*svc || i->FuncSig != options_.signature((*svc)->FuncSvc)) {
      GetLogger().Debugf("function %s not exist for instance %s", i->FuncMeta.ToAnonymousString(),
                         i->InstanceID);
      continue;
    }
    // Takes the normal path, so each loaded instance is also written back to etcd, counted in the
    // metric and signalled to its function's status task.
    AddInstance(i);
    workers->AddInstanceToWorker(*i, false);
  }
  if (!stop) {
    GetLogger().Errorf("stop ch is nil.");
    return Fail("stop ch is nil");
  }
  // The loaded instances' writes go first, so the reconciliation compares with them written.
  writes_.Drain();
  (void)Reconcile();
  // Started last, so the pass does not run during the load; writes that failed until now wait in
  // needRetry_ for it.
  retry_->Start(*stop);
  return Ok();
}

namespace {
// constinit guarantees compile-time initialization, so the view can be used from other static
// initializers whatever their order.
constinit utils::ProcessView<GenericInstanceCache> processView;
}  // namespace

GenericInstanceCache* ProcessInstanceCache() { return processView.Get(); }
void SetProcessInstanceCache(GenericInstanceCache* cache) { processView.Set(cache); }
void ClearProcessInstanceCache(const GenericInstanceCache* cache) { processView.Clear(cache); }

}  // namespace taskweave::worker_manager::cache::instancecache
