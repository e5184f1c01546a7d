/*
 * Turns etcd watch events into in-memory lookups and callback events. A function's tenant, name
 * and version, taken from fixed slash positions of an event key or from the URN in its record, are
 * joined as "tenant/name/version", the form that function records and providers are both looked up
 * by. A put is decoded and checked before any state changes, so a malformed record leaves what was
 * stored. Resource queries fall back to a direct etcd read on a miss. The route table has to be
 * registered before route events arrive, since an event that finds none is dropped.
 */
#include "pkg/functionbus/servicediscovery/registry.h"

#include <map>
#include <mutex>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/metrics/function_info.h"
#include "pkg/common/types/registrations.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/utils.h"
#include "pkg/functionbus/config/config.h"
#include "pkg/functionbus/metrics/metrics.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/proxy/proxyview/proxyview.h"
#include "pkg/functionbus/utils/etcd.h"
#include "pkg/functionbus/utils/keys.h"

namespace taskweave::functionbus::servicediscovery {

namespace aliasroute = taskweave::common::aliasroute;
namespace gofmt = taskweave::common::gofmt;
namespace jsoncodec = taskweave::common::jsoncodec;
namespace logger = taskweave::common::logger;
namespace metadata = taskweave::common::metadata;
namespace types = taskweave::common::types;
namespace urnutils = taskweave::common::urnutils;
namespace routemanager = proxy::instancemanager::routemanager;

namespace {

// Keys start with a slash, so part 0 is empty:
// "/zd/functions/business/vqk/tenant/t1/function/fn/version/v1" splits into 11 parts with the
// tenant at 6, the name at 8 and the version at 10. An instance key adds two more segments, which
// puts the instance ID at 12.
constexpr std::size_t kFuncKeyParts = 11;
constexpr std::size_t kInstanceKeyParts = 13;

// The parts are views into the caller's key, so that text must outlive them; handlers copy what
// they keep into a std::string.
std::vector<std::string_view> Parts(std::string_view key) {
  return taskweave::common::utils::SplitView(key, "/");
}

std::string Join3(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + 2);
  out.append(a).append("/").append(b).append("/").append(c);
  return out;
}

// The function key of a 13-part instance key (parts 6, 8 and 10), empty with 10 parts or fewer.
std::string InstanceFuncKey(const std::vector<std::string_view>& parts) {
  if (parts.size() <= 10) return {};
  return Join3(parts[6], parts[8], parts[10]);
}

// An empty result means the key is too short to name an instance; the route handlers stop on it.
std::string_view InstanceIDOf(const std::vector<std::string_view>& parts) {
  return parts.size() >= kInstanceKeyParts ? parts[12] : std::string_view();
}

// rfind with position 0 can match at the start alone, so this is a prefix test:
// "0/function-task/$latest" passes and "10/fn/v1" does not.
bool IsTenantZero(std::string_view functionKey) { return functionKey.rfind("0/", 0) == 0; }

}  // namespace

// Keeps references to the context, the peer view and the alias table, so all three must outlive
// the registry.
Registry::Registry(common::BusContext& ctx, proxy::proxyview::ProxyView& peers,
                   aliasroute::Aliases& aliases, MetricsHooks metrics)
    : ctx_(ctx), peers_(peers), aliases_(aliases), metrics_(std::move(metrics)) {
  Providers.reserve(16);
}

Registry::~Registry() = default;

// An empty callback is stored as a null pointer, which unregisters the current one. The swap is
// atomic and may happen while events are being delivered.
void Registry::RegisterInstanceManagerCallBack(InstanceManagerCallBack callback) {
  callback_.store(callback ? std::make_shared<InstanceManagerCallBack>(std::move(callback))
                           : nullptr);
}

void Registry::RegisterInstanceRoute(routemanager::InMemoryRouteManager* route) {
  route_.store(route);
}

// The loaded shared_ptr keeps the callback alive for the whole call, even if another thread
// replaces it meanwhile. Without a callback the event is dropped, not queued.
void Registry::Notify(std::string_view event, const std::any& payload) const {
  if (auto cb = callback_.load(); cb && *cb) (*cb)(event, payload);
}

// ---- function metadata ----

Registry::FunctionPtr Registry::LoadFunc(std::string_view key) const {
  // The returned pointer shares ownership, so a caller can go on reading its record after the
  // entry is replaced or erased.
  Shard& s = ShardOf(key);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  return it == s.map.end() ? nullptr : it->second;
}

// Replaces whatever is stored, with no comparison, unlike checkSynced.
void Registry::StoreFunc(std::string_view key, FunctionPtr f) {
  Shard& s = ShardOf(key);
  std::unique_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) {
    s.map.emplace(std::string(key), std::move(f));
  } else {
    it->second = std::move(f);
  }
}

// Shards are locked one after another, so under concurrent updates the sum may match no single
// moment.
std::size_t Registry::FunctionCount() const {
  std::size_t n = 0;
  for (auto& s : funcMeta_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

bool Registry::FuncPathFilter(std::string_view key) {
  auto parts = Parts(key);
  return parts.size() == kFuncKeyParts && parts[2] == "functions" && parts[7] == "function" &&
         parts[9] == "version";
}

// Compares and replaces under one exclusive lock, so two updates of the same key cannot
// interleave. Memory, CPU, concurrency and the code object ID decide: a record that differs in its
// handler alone is discarded and readers keep getting the old pointer. A further field whose
// change must reach readers has to be added to this comparison.
void Registry::checkSynced(std::string_view key, const metadata::Function& f) {
  Shard& s = ShardOf(key);
  std::unique_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) {
    s.map.emplace(std::string(key), std::make_shared<const metadata::Function>(f));
    return;
  }
  const metadata::Function& old = *it->second;
  if (old.ResourceMetaData.Memory == f.ResourceMetaData.Memory &&
      old.ResourceMetaData.CPU == f.ResourceMetaData.CPU &&
      old.ExtendedMetaData.InstanceMetaData.ConcurrentNum ==
          f.ExtendedMetaData.InstanceMetaData.ConcurrentNum &&
      old.CodeMetaData.S3MetaData.ObjectID == f.CodeMetaData.S3MetaData.ObjectID) {
    return;  // nothing that matters to the bus changed: the stored record stays
  }
  it->second = std::make_shared<const metadata::Function>(f);
}

// Checks decoding, URN format, nonzero concurrency and a present version, and returns at the first
// failure. A refused update therefore leaves the earlier record and the metrics as they were.
void Registry::UpdateFuncOnObserver(const Event& ev) {
  auto& log = logger::GetLogger();
  auto f = metadata::ParseFunction(ev.Value);
  if (!f) {
    // The key, never the value: the record carries environment and tracing secrets.
    log.Errorf("failed to unmarshal function update event%s : %s", ev.Key, f.error());
    return;
  }
  const std::string& urnText = f->FuncMetaData.FunctionVersionURN;
  auto urn = urnutils::GetFunctionInfo(urnText);
  if (!urn) {
    log.Errorf("URN %s in wrong format: %s", urnText, urn.error());
    return;
  }
  const auto concurrentNum = f->ExtendedMetaData.InstanceMetaData.ConcurrentNum;
  if (concurrentNum == 0) {
    log.Warnf("invalid ConcurrentNum %d", concurrentNum);
    return;
  }
  if (urn->Version.empty()) {
    log.Errorf("no version in FunctionVersionURN %s", urnText);
    return;
  }
  // The hook's status is ignored, so a metrics failure does not keep the record from being stored.
  // The hook runs for each accepted event, even when checkSynced then finds nothing to replace.
  if (metrics_.create) (void)metrics_.create(ev.Key, ev.Value);
  // The map key comes from the URN inside the record, whereas deletion builds it from the event
  // key; both must name the same tenant, function and version for the deletion to find the entry.
  const std::string key = Join3(urn->TenantID, urn->Name, urn->Version);
  log.Infof("update function meta, concurrentNum of %s is %d, cpu is %d and memory is %d",
            urnutils::AnonymizeTenantKey(key), concurrentNum, f->ResourceMetaData.CPU,
            f->ResourceMetaData.Memory);
  checkSynced(key, *f);
}

// Works from the key alone. The callback is told even when no record was stored, so listeners have
// to cope with a function they do not know.
void Registry::DeleteFuncOnObserver(const Event& ev) {
  auto parts = Parts(ev.Key);
  if (parts.size() != kFuncKeyParts) return;
  if (metrics_.remove) metrics_.remove(ev.Key);
  std::string key = Join3(parts[6], parts[8], parts[10]);
  {
    // The inner scope releases the shard before Notify, so the callback can query this registry
    // without deadlocking.
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    if (auto it = s.map.find(key); it != s.map.end()) s.map.erase(it);
  }
  Notify(kFunctionDelete, std::any(std::move(key)));
}

// Answers from memory and returns null on a miss; unlike GetFunctionResource it does not ask etcd.
std::shared_ptr<const metadata::Function> Registry::GetFunctionMeta(
    std::string_view functionKey) const {
  auto f = LoadFunc(functionKey);
  if (!f) {
    logger::GetLogger().Errorf("function meta data is not exist for functionKey: %s",
                               urnutils::AnonymizeTenantKey(functionKey));
  }
  return f;
}

namespace {
types::InstanceResource formatInstanceResource(const metadata::Function& f) {
  types::InstanceResource r;
  r.CPU = std::to_string(f.ResourceMetaData.CPU);
  r.Memory = std::to_string(f.ResourceMetaData.Memory);
  return r;
}
}  // namespace

// Rebuilds the etcd key from the function key, so "t1/fn/v1" is read at kFunctionsPath +
// "/t1/function/fn/version/v1". No shard lock is held during that read. The result is stored, so
// the next query for the key is answered from memory.
taskweave::Result<Registry::FunctionPtr> Registry::tryUpdateFuncMeta(std::string_view functionKey) {
  auto parts = Parts(functionKey);
  if (parts.size() < 3) {
    return Fail(gofmt::Sprintf("unable to extract etcdKey(%s) from funcKey", functionKey));
  }
  std::string etcdKey = std::string(kFunctionsPath) + "/" + std::string(parts[0]) + "/function/" +
                        std::string(parts[1]) + "/version/" + std::string(parts[2]);
  auto value = utils::GetValueFromEtcd(etcdKey, ctx_);
  if (!value) return Fail(std::move(value).error());
  auto f = metadata::ParseFunction(*value);
  if (!f) {
    logger::GetLogger().Errorf("CPU and Memory is not exist for functionKey: %s, err: %s",
                               urnutils::AnonymizeTenantKey(functionKey), f.error());
    return Fail(std::move(f).error());
  }
  auto stored = std::make_shared<const metadata::Function>(std::move(*f));
  StoreFunc(functionKey, stored);
  return stored;
}

// A hit costs a shard lookup, a miss an etcd read on the calling thread. Failures are not
// remembered, so a key that etcd cannot supply is looked up again on each call.
std::optional<types::InstanceResource> Registry::GetFunctionResource(std::string_view functionKey) {
  if (auto f = LoadFunc(functionKey)) return formatInstanceResource(*f);
  auto f = tryUpdateFuncMeta(functionKey);
  if (!f) {
    logger::GetLogger().Errorf("CPU and Memory is not exist for functionKey: %s, err: %s",
                               urnutils::AnonymizeTenantKey(functionKey), f.error());
    return std::nullopt;
  }
  return formatInstanceResource(**f);
}

// ---- aliases ----

void Registry::CreateAliasOnObserve(const Event& ev) {
  auto alias = jsoncodec::Unmarshal<aliasroute::Alias>(ev.Value);
  if (!alias) {
    logger::GetLogger().Errorf("failed to unmarshal alias on observe");
    return;
  }
  aliases_.AddAlias(*alias);
}

void Registry::DeleteAliasOnObserve(const Event& ev) {
  // The alias is identified by the URN built from the event key; the event's value is not read.
  aliases_.RemoveAlias(aliasroute::BuildURNFromAliasKey(ev.Key));
}

void CreateAliasOnObserve(const Event& ev) { GetRegistry().CreateAliasOnObserve(ev); }
void DeleteAliasOnObserve(const Event& ev) { GetRegistry().DeleteAliasOnObserve(ev); }

// ---- providers ----

bool Registry::WorkerPathFilter(std::string_view key) {
  auto parts = Parts(key);
  return parts.size() == kInstanceKeyParts && parts[2] == "workers" && parts[7] == "function" &&
         parts[9] == "version";
}

namespace {

// Returns nothing for a record that fails a check: undecodable text, a NodeIP that is no IP
// address, a bad P2pPort such as 70000, or negative resources. Zero CPU or memory passes.
std::optional<types::InnerInstanceData> convertEvent(std::string_view value) {
  auto& log = logger::GetLogger();
  auto data = jsoncodec::Unmarshal<types::InnerInstanceData>(value);
  if (!data) {
    log.Warnf("failed to unmarshal data: %s", data.error());
    return std::nullopt;
  }
  // checkWatchEvent
  if (!config::IsIPAddress(data->NodeIP)) {
    log.Warnf("invalid watch event ip %s", data->NodeIP);
    return std::nullopt;
  }
  if (!utils::CheckPort(data->P2pPort)) {
    log.Warnf("invalid watch event p2pPort %s", data->P2pPort);
    return std::nullopt;
  }
  if (data->CPU < 0 || data->Memory < 0) {
    log.Warnf("invalid cpu %d or memory %d", data->CPU, data->Memory);
    return std::nullopt;
  }
  return std::move(*data);
}

// Bus registrations, those of tenant 0, keep the zero defaults for CPU, memory and Reserved even
// when the record supplies values.
Provider makeProvider(const types::InnerInstanceData& d, std::string_view functionKey) {
  Provider p{d.IP, d.Port, d.P2pPort, d.Status, d.NodeIP, d.NodeName, d.OwnerIP};
  if (!IsTenantZero(functionKey)) {
    p.CPU = d.CPU;
    p.Memory = d.Memory;
    p.Reserved = d.Reserved;
  }
  return p;
}

}  // namespace

bool Registry::updateProviders(std::string_view value, const std::vector<std::string_view>& parts) {
  auto data = convertEvent(value);
  if (!data) return false;
  const std::string instanceID(InstanceIDOf(parts));
  const std::string functionKey = InstanceFuncKey(parts);
  // Taken after decoding, so readers do not wait while JSON is parsed.
  std::unique_lock lock(ProvidersMu);
  auto& providers = Providers[functionKey];
  if (providers.empty()) providers.reserve(16);
  // try_emplace keeps an existing entry, so the first record of an instance stays until a delete
  // event removes it; a repeated put with another IP has no effect here.
  providers.try_emplace(instanceID, makeProvider(*data, functionKey));
  // Runs for known instances too, so each valid put of a bus passes its addresses on to the peer
  // view.
  if (IsTenantZero(functionKey)) {
    peers_.SetProxyAddr(data->NodeIP, data->NodeName, data->P2pPort, data->GrpcPort);
  }
  logger::GetLogger().Infof(
      "succeed to update providers, functionKey: %s instanceID: %s nodeIP: %s ownerIP: %s cpu %d "
      "memory %d reserved %t ",
      urnutils::AnonymizeTenantKey(functionKey), instanceID, data->NodeIP, data->OwnerIP, data->CPU,
      data->Memory, data->Reserved);
  return true;
}

void Registry::UpdateProviderOnObserve(const Event& ev) {
  if (!updateProviders(ev.Value, Parts(ev.Key))) {
    logger::GetLogger().Errorf("failed to Update provider key: %s", ev.Key);
  }
}

void Registry::DeleteProviderOnObserve(const Event& ev) {
  auto parts = Parts(ev.Key);
  // Reported before the lock is taken and before the lookup, so the callback also hears of
  // instances that were not held, and may still find the provider in the registry while it runs.
  // Keys of another length send nothing.
  if (parts.size() == kInstanceKeyParts) {
    std::map<std::string, std::string> payload{{"TenantID", std::string(parts[6])},
                                               {"FunctionName", std::string(parts[8])},
                                               {"FunctionVersion", std::string(parts[10])},
                                               {"InstanceID", std::string(parts[12])}};
    Notify(kInstanceDelete, std::any(std::move(payload)));
  }
  const std::string functionKey = InstanceFuncKey(parts);
  const std::string instanceID(InstanceIDOf(parts));
  std::unique_lock lock(ProvidersMu);
  auto fit = Providers.find(functionKey);
  if (fit == Providers.end()) return;
  auto iit = fit->second.find(instanceID);
  if (iit == fit->second.end()) return;
  // The message reads the entry, so it has to come before the erase that invalidates iit.
  logger::GetLogger().Infof(
      "succeed to delete or disable worker, functionKey: %s, instanceID: %s,nodeIP: %s, "
      "ownerIP: %s",
      urnutils::AnonymizeTenantKey(functionKey), instanceID, iit->second.NodeIP,
      iit->second.OwnerIP);
  fit->second.erase(iit);
  // Dropping the emptied inner map keeps functions without providers from piling up in the outer
  // one.
  if (fit->second.empty()) Providers.erase(fit);
}

void Registry::SyncedProviderOnObserve(const Event& ev) {
  logger::GetLogger().Infof("providers sync successfully for the first time, time: %s", ev.Value);
}

std::optional<Provider> Registry::GetProvider(std::string_view functionKey,
                                              std::string_view instanceID) {
  std::shared_lock lock(ProvidersMu);  // a lookup: peer calls read it on every call
  auto fit = Providers.find(std::string(functionKey));
  if (fit == Providers.end()) return std::nullopt;
  auto iit = fit->second.find(std::string(instanceID));
  if (iit == fit->second.end()) return std::nullopt;
  return iit->second;
}

// Does one hash lookup per function, so the cost grows with the number of functions. If two
// functions hold the same instance ID, whichever the unordered map visits first is returned.
std::optional<Provider> Registry::FindProvider(std::string_view instanceID) {
  const std::string id(instanceID);
  std::shared_lock lock(ProvidersMu);
  for (const auto& [key, providers] : Providers) {
    if (auto it = providers.find(id); it != providers.end()) return it->second;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> Registry::GetDeployedAddress(std::string_view functionKey,
                                                                 std::string_view instanceID) {
  auto p = GetProvider(functionKey, instanceID);
  if (!p) return {};
  return {p->NodeIP, p->NodeName};
}

// Gives one entry per provider in no fixed order, so a node that hosts several instances appears
// several times.
std::vector<std::string> Registry::GetProviderNodeIPs(std::string_view functionKey) {
  std::vector<std::string> ips;
  std::shared_lock lock(ProvidersMu);
  auto it = Providers.find(std::string(functionKey));
  if (it == Providers.end()) return ips;
  ips.reserve(it->second.size());
  for (const auto& [id, p] : it->second) ips.push_back(p.NodeIP);
  return ips;
}

std::pair<std::string, std::string> Registry::GetRuntimeAddress(std::string_view functionKey,
                                                                std::string_view instanceID) {
  auto p = GetProvider(functionKey, instanceID);
  if (!p) return {};
  return {p->IP, p->Port};
}

// ---- routes ----

bool Registry::InstanceRoutePathFilter(std::string_view key) {
  // Looser than WorkerPathFilter: it checks the length and part 2, not the words at 7 and 9.
  auto parts = Parts(key);
  return parts.size() == kInstanceKeyParts && parts[2] == "instance";
}

// Calls the route table before the callback, so the table has been handed the new route by the
// time a listener reacts. Status 1 sends Add-Ins alone; status 3 sends Route-Upd and then Add-Ins.
void Registry::UpdateRouteOnObserve(const Event& ev) {
  auto& log = logger::GetLogger();
  log.Debugf("get route update event key:%s val:%s", ev.Key, ev.Value);
  auto parts = Parts(ev.Key);
  const std::string instanceID(InstanceIDOf(parts));
  log.Debugf("UpdateRouteOnObserve instanceID:%s", instanceID);
  if (instanceID.empty()) return;
  auto* route = route_.load();
  if (!route) {
    log.Warnf("route was not registered to handle route Event, ins(%s)", instanceID);
    return;
  }
  auto info = jsoncodec::Unmarshal<RouteInfo>(ev.Value);
  if (!info) {
    log.Warnf("failed to unmarshal RouteInfo data: %s", info.error());
    return;
  }
  route->UpdateRouteInMemory(instanceID, *info, true);
  // Skips building the payloads when nobody listens. Notify loads the callback again, so one
  // removed in between is handled.
  if (!callback_.load()) return;
  if (info->Status == taskweave::common::constants::InstanceStatus(3)) {
    Notify(kRouteUpdate, std::any(InstanceRoute{instanceID, *info}));
  }
  Notify(kAddInstance, std::any(FunctionInstance{InstanceFuncKey(parts), instanceID}));
}

void Registry::DeleteRouteOnObserve(const Event& ev) {
  auto& log = logger::GetLogger();
  log.Debugf("get route delete event key:%s val:%s", ev.Key, ev.Value);
  // The temporary vector is gone after this line, but the view points into ev.Key and its text is
  // copied here.
  const std::string instanceID(InstanceIDOf(Parts(ev.Key)));
  if (instanceID.empty()) return;
  auto* route = route_.load();
  if (!route) {
    log.Warnf("route was not registered to handle route Event, ins(%s)", instanceID);
    return;
  }
  log.Infof("Delete RouteInfo of InstanceID: %s", instanceID);
  route->DeleteRouteInMemory(instanceID);
}

Registry& GetRegistry() {
  // Initialised once even with concurrent first callers, and allocated without a matching delete,
  // so the registry's destructor does not run at process exit.
  static Registry* registry = new Registry(
      common::BusContext::Process(), proxy::proxyview::DefaultProxyView(), aliasroute::AliasTable(),
      MetricsHooks{[](std::string_view key, std::string_view value) {
                     return taskweave::common::metrics::CreateFunctionMetrics(key, value);
                   },
                   [](std::string_view key) { metrics::DeleteFunctionMetrics(key); }});
  return *registry;
}

}  // namespace taskweave::functionbus::servicediscovery
