// InstancesStatusMGR: the current status of every instance whose route the bus holds, indexed by
// instance ID and by status, and the idle cycle: a Running instance without a request in flight
// for Settings::idleTime (60 s) is moved to Idle, and back to Running when a request arrives.
// Status changes it decides leave through the route hook that the scheduler manager registers;
// the route table reports every change back through Update.
//
// One read-write lock guards all entries; the hook is always called with it released (it comes
// back into Update on the same task). Idle timers run on the context's timer service; a timer
// that was stopped never acts, even when its expiry had already begun (a generation check under
// the lock). All calls are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/constants/constants.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/common/bus_context.h"

namespace taskweave::scheduler::localscheduler::instancestatusmanager {

using InstanceStatus = taskweave::common::constants::InstanceStatus;

// Changes an instance's route to the status; inMemoryOnly asks not to write etcd.
using UpdateRouteFunc = std::function<taskweave::Status(const std::string& instanceID,
                                                        InstanceStatus status, bool inMemoryOnly)>;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual void Delete(std::string_view instanceID) = 0;
  virtual InstanceStatus GetInstanceStatus(std::string_view instanceID) const = 0;
  virtual std::vector<std::string> GetInstancesIDByStatus(InstanceStatus status) = 0;
  virtual std::string GetMigrationInstance() = 0;
  virtual void NotifyIdleTiming(std::string_view instanceID) = 0;
  virtual void NotifyInstanceToRun(std::string_view instanceID) = 0;
  virtual void RegisterUpdateRouteFunc(UpdateRouteFunc hook) = 0;
  // local: the instance is deployed on this node; fromWatch: the change came from the route
  // watch. A watched echo of a local instance never changes the status held here.
  virtual void Update(std::string_view instanceID, InstanceStatus status, bool local,
                      bool fromWatch) = 0;
};

class InstancesStatusMGR final : public Manager,
                                 public std::enable_shared_from_this<InstancesStatusMGR> {
 public:
  // Make it with std::make_shared: idle timers hold it weakly.
  InstancesStatusMGR(taskweave::common::concurrency::TimerService& timers,
                     std::chrono::nanoseconds idleTime);
  ~InstancesStatusMGR() override;

  void Delete(std::string_view instanceID) override;
  InstanceStatus GetInstanceStatus(std::string_view instanceID) const override;
  std::vector<std::string> GetInstancesIDByStatus(InstanceStatus status) override;
  std::string GetMigrationInstance() override { return {}; }
  void NotifyIdleTiming(std::string_view instanceID) override;
  void NotifyInstanceToRun(std::string_view instanceID) override;
  void RegisterUpdateRouteFunc(UpdateRouteFunc hook) override;
  void Update(std::string_view instanceID, InstanceStatus status, bool local,
              bool fromWatch) override;

 private:
  struct Entry {
    std::string InstanceID;
    InstanceStatus Status = 0;
    taskweave::common::concurrency::Timer idleTimer;
    bool timerPending = false;
    std::uint64_t timerGen = 0;       // the arming the pending timer belongs to
    bool expiring = false;            // an expiry is calling the hook with Idle
    bool runAfterExpiry = false;      // a request arrived meanwhile
    std::list<Entry*>::iterator pos;  // in the list of its status
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void CheckIdleStatus(const std::string& instanceID, std::uint64_t gen);
  // Calls the hook with Running when the entry is Idle; lock released by the caller.
  void WakeIfIdle(std::unique_lock<std::shared_mutex>& lock, const std::string& instanceID);
  void AppendLocked(Entry& e);
  void UnlinkLocked(Entry& e);

  taskweave::common::concurrency::TimerService& timers_;
  const std::chrono::nanoseconds idleTime_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> instanceWithIDMap_;
  std::unordered_map<InstanceStatus, std::list<Entry*>> instanceWithStatusMap_;
  UpdateRouteFunc updateRoute_;
  std::uint64_t nextGen_ = 0;
};

// The status manager of the context, made on first use (empty, no hook).
InstancesStatusMGR& GetManager(taskweave::functionbus::common::BusContext& ctx =
                                   taskweave::functionbus::common::BusContext::Process());

// The name of a status, "Unknown" for a value without one.
std::string_view StatusName(InstanceStatus status);

}  // namespace taskweave::scheduler::localscheduler::instancestatusmanager
