// The discovery registry: the bus's view of what other components publish in etcd. It keeps the
// metadata of every published function (FuncMeta), the providers registered under
// "/zd/workers" (in practice every node's bus), feeds the route table from the route watch and
// the alias table from the alias watch, and reports events to the instance manager's callback.
//
// The handlers below are what the observers of the notifier (notifier.h) call; each watch calls
// its handlers one event at a time, and different watches run at once. Queries come from any
// thread. FuncMeta is a sharded map of immutable records (a newer version replaces the whole
// entry); Providers is guarded by ProvidersMu, which is held while the peer view is updated
// (lock order: providers, then the peer view). The callback is called without a registry lock.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/common/etcd3/watch.h"
#include "pkg/common/metadata/function.h"
#include "pkg/common/result/result.h"
#include "pkg/common/types/worker_bodies.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/route_info.h"

namespace taskweave::common::aliasroute {
class Aliases;
}
namespace taskweave::functionbus::proxy::instancemanager::routemanager {
class InMemoryRouteManager;
}
namespace taskweave::functionbus::proxy::proxyview {
class ProxyView;
}

namespace taskweave::functionbus::servicediscovery {

using Event = taskweave::common::etcd3::Event;
using RouteInfo = proxy::instancemanager::routemanager::RouteInfo;

inline constexpr std::string_view kWorkersPath = "/zd/workers/business/vqk/tenant";
inline constexpr std::string_view kFunctionsPath = "/zd/functions/business/vqk/tenant";
inline constexpr std::string_view kAliasesPath = "/zd/aliases/business/vqk/tenant";
inline constexpr std::string_view kInstancePath = "/zd/instance/business/vqk/tenant";

// Names of the events handed to the callback.
inline constexpr std::string_view kRouteUpdate = "Route-Upd";
inline constexpr std::string_view kAddInstance = "Add-Ins";
inline constexpr std::string_view kFunctionDelete = "Function-Del";
inline constexpr std::string_view kInstanceDelete = "Instance-Del";

// One registered instance under "/zd/workers".
struct Provider {
  std::string IP;
  std::string Port;
  std::string P2pPort;
  std::string Status;
  std::string NodeIP;
  std::string NodeName;
  std::string OwnerIP;
  std::int64_t CPU = 0;
  std::int64_t Memory = 0;
  bool Reserved = false;
  friend bool operator==(const Provider&, const Provider&) = default;
};

// Payload of "Route-Upd".
struct InstanceRoute {
  std::string InstanceID;
  proxy::instancemanager::routemanager::RouteInfo RouteInfo;
};
// Payload of "Add-Ins".
struct FunctionInstance {
  std::string FunctionKey;
  std::string InstanceID;
};
// Payloads: InstanceRoute, FunctionInstance, std::string (the function key of "Function-Del"),
// std::map<std::string, std::string> ("Instance-Del").
using InstanceManagerCallBack =
    std::function<void(std::string_view event, const std::any& payload)>;

// Side effects on the metric labels of functions; the defaults are the process's.
struct MetricsHooks {
  std::function<taskweave::Status(std::string_view key, std::string_view value)> create;
  std::function<void(std::string_view key)> remove;
};

class Registry {
 public:
  Registry(common::BusContext& ctx, proxy::proxyview::ProxyView& peers,
           taskweave::common::aliasroute::Aliases& aliases, MetricsHooks metrics);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void RegisterInstanceManagerCallBack(InstanceManagerCallBack callback);
  // The route table the route watch feeds; it must outlive the registry's watches.
  void RegisterInstanceRoute(proxy::instancemanager::routemanager::InMemoryRouteManager* route);

  // Function metadata.
  std::shared_ptr<const taskweave::common::metadata::Function> GetFunctionMeta(
      std::string_view functionKey) const;
  std::optional<taskweave::common::types::InstanceResource> GetFunctionResource(
      std::string_view functionKey);
  static bool FuncPathFilter(std::string_view key);
  void UpdateFuncOnObserver(const Event& ev);
  void DeleteFuncOnObserver(const Event& ev);

  // Aliases.
  void CreateAliasOnObserve(const Event& ev);
  void DeleteAliasOnObserve(const Event& ev);

  // Providers.
  static bool WorkerPathFilter(std::string_view key);
  void UpdateProviderOnObserve(const Event& ev);
  void DeleteProviderOnObserve(const Event& ev);
  void SyncedProviderOnObserve(const Event& ev);
  // (NodeIP, NodeName) and (IP, Port) of a provider, or two empty texts.
  std::pair<std::string, std::string> GetDeployedAddress(std::string_view functionKey,
                                                         std::string_view instanceID);
  std::pair<std::string, std::string> GetRuntimeAddress(std::string_view functionKey,
                                                        std::string_view instanceID);
  // The NodeIP of every provider registered under the function key (the buses' own, for
  // checking that a caller is a bus).
  std::vector<std::string> GetProviderNodeIPs(std::string_view functionKey);
  // A copy of one provider (for tests and views).
  std::optional<Provider> GetProvider(std::string_view functionKey, std::string_view instanceID);
  // The provider of an instance whatever its function: a scan over all functions, for the
  // identity check of a caller that has no route.
  std::optional<Provider> FindProvider(std::string_view instanceID);

  // Routes.
  static bool InstanceRoutePathFilter(std::string_view key);
  void UpdateRouteOnObserve(const Event& ev);
  void DeleteRouteOnObserve(const Event& ev);

  // Kept function records (for tests).
  std::size_t FunctionCount() const;

 private:
  using FunctionPtr = std::shared_ptr<const taskweave::common::metadata::Function>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, FunctionPtr, Hash, std::equal_to<>> map;
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(std::string_view key) const { return funcMeta_[Hash{}(key) % kShards]; }

  FunctionPtr LoadFunc(std::string_view key) const;
  void StoreFunc(std::string_view key, FunctionPtr f);
  void checkSynced(std::string_view key, const taskweave::common::metadata::Function& f);
  taskweave::Result<FunctionPtr> tryUpdateFuncMeta(std::string_view functionKey);
  bool updateProviders(std::string_view value, const std::vector<std::string_view>& parts);
  void Notify(std::string_view event, const std::any& payload) const;

  common::BusContext& ctx_;
  proxy::proxyview::ProxyView& peers_;
  taskweave::common::aliasroute::Aliases& aliases_;
  MetricsHooks metrics_;

  mutable std::array<Shard, kShards> funcMeta_;  // FuncMeta
  std::shared_mutex ProvidersMu;
  std::unordered_map<std::string, std::unordered_map<std::string, Provider>> Providers;
  std::atomic<std::shared_ptr<InstanceManagerCallBack>> callback_;
  std::atomic<proxy::instancemanager::routemanager::InMemoryRouteManager*> route_{nullptr};
};

// The process's registry (the process context, peer view and alias table), made once.
Registry& GetRegistry();

// The alias handlers of the process's registry.
void CreateAliasOnObserve(const Event& ev);
void DeleteAliasOnObserve(const Event& ev);

}  // namespace taskweave::functionbus::servicediscovery
