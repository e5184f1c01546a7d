// The route table of a bus: every function instance the bus knows, with a status gate per
// instance that lets a reader of the status wait while the instance is still being created.
// Routes that this node changes are written to etcd first and to memory after the write
// succeeded (UpdateRoute); routes from the route watch are applied to memory only.
//
// The table is split into shards by instance ID, each under its own read-write lock; records go
// out as shared immutable values. The status manager is called before a shard lock is taken,
// never while one is held. A gate is held by shared pointer: a reader waiting on a gate whose
// route is deleted (and perhaps replaced) wakes with "instance has been deleted". A reader waits
// at most Settings::statusWaitTimeout. All calls are safe from any thread.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/common/constants/constants.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/route_info.h"

namespace taskweave::scheduler::localscheduler::instancestatusmanager {
class Manager;
}

namespace taskweave::functionbus::proxy::instancemanager::routemanager {

using InstanceStatus = taskweave::common::constants::InstanceStatus;
using RoutePtr = std::shared_ptr<const RouteInfo>;

// The options of one UpdateRoute call.
struct RouteOpt {
  bool transaction = false;  // write only when the key does not exist yet
};
using OptFunc = std::function<void(RouteOpt&)>;
OptFunc WithTransaction(bool transaction);

// What the route watch feeds.
class InMemoryRouteManager {
 public:
  virtual ~InMemoryRouteManager() = default;
  virtual void DeleteRouteInMemory(std::string_view instanceID) = 0;
  virtual void UpdateRouteInMemory(std::string_view instanceID, const RouteInfo& route,
                                   bool fromWatch) = 0;
  virtual void UpdateRouteInMemoryByStatus(std::string_view instanceID, const RouteInfo& route) = 0;
};

class RouteManager : public InMemoryRouteManager {
 public:
  virtual bool CheckRouteExist(std::string_view instanceID) const = 0;
  virtual void DeleteRoute(std::string_view instanceID) = 0;
  virtual std::set<std::string> GetJobInstancesMap(std::string_view jobID) const = 0;
  virtual taskweave::Result<RoutePtr> GetRoute(std::string_view instanceID) const = 0;
  virtual taskweave::Result<InstanceStatus> GetStatus(std::string_view instanceID) const = 0;
  // The status when GetStatus would answer it without waiting; else none (by default none).
  virtual std::optional<InstanceStatus> PeekStatus(std::string_view) const { return std::nullopt; }
  virtual taskweave::Status UpdateRoute(std::string_view instanceID, const RouteInfo& route,
                                        std::initializer_list<OptFunc> opts = {}) = 0;
  // Every route in memory, by instance ID (a snapshot; not for hot paths).
  virtual std::vector<std::pair<std::string, RoutePtr>> Routes() const { return {}; }
  // Tries again the etcd deletions of routes that DeleteRoute could not delete there.
  virtual void RetryFailedDeletes() {}
};

// The etcd key of an instance's route.
std::string RouteKey(std::string_view funcKey, std::string_view instanceID);

class RouteStorage final : public RouteManager {
 public:
  RouteStorage(common::BusContext& ctx,
               taskweave::scheduler::localscheduler::instancestatusmanager::Manager& statusManager);

  bool CheckRouteExist(std::string_view instanceID) const override;
  void DeleteRoute(std::string_view instanceID) override;
  void DeleteRouteInMemory(std::string_view instanceID) override;
  std::set<std::string> GetJobInstancesMap(std::string_view jobID) const override;
  taskweave::Result<RoutePtr> GetRoute(std::string_view instanceID) const override;
  taskweave::Result<InstanceStatus> GetStatus(std::string_view instanceID) const override;
  std::optional<InstanceStatus> PeekStatus(std::string_view instanceID) const override;
  taskweave::Status UpdateRoute(std::string_view instanceID, const RouteInfo& route,
                                std::initializer_list<OptFunc> opts = {}) override;
  void UpdateRouteInMemory(std::string_view instanceID, const RouteInfo& route,
                           bool fromWatch) override;
  void UpdateRouteInMemoryByStatus(std::string_view instanceID, const RouteInfo& route) override;
  std::vector<std::pair<std::string, RoutePtr>> Routes() const override;
  // A route whose record etcd refused to delete is gone from memory at once; its record is
  // deleted by a later retry, and until then the route watch does not bring it back.
  void RetryFailedDeletes() override;

  // Readers waiting on the instance's gate (for tests).
  int GateWaiters(std::string_view instanceID) const;

 private:
  class Publisher;
  struct Entry {
    RoutePtr route;
    std::shared_ptr<Publisher> gate;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map;
  };
  static constexpr std::size_t kShards = 1024;
  Shard& ShardOf(std::string_view id) { return shards_[Hash{}(id) % kShards]; }
  const Shard& ShardOf(std::string_view id) const { return shards_[Hash{}(id) % kShards]; }
  void IndexJobLocked(const RouteInfo& route, std::string_view instanceID);

  common::BusContext& ctx_;
  taskweave::scheduler::localscheduler::instancestatusmanager::Manager& statusManager_;
  std::array<Shard, kShards> shards_;
  // Job ID to its instances; only routes with a "job-" job are indexed. Taken inside a shard
  // lock, never the other way round.
  mutable std::mutex jobMu_;
  std::unordered_map<std::string, std::set<std::string>, Hash, std::equal_to<>> jobInstances_;
  // Instance ID to the etcd key of a route whose record is still to be deleted.
  mutable std::mutex failedDeletesMu_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> failedDeletes_;
};

// The route table of the context (over its status manager), made on first use.
RouteStorage& GetRouteStorage(common::BusContext& ctx = common::BusContext::Process());

}  // namespace taskweave::functionbus::proxy::instancemanager::routemanager
