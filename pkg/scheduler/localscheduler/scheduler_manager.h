// SchedulerManager: the one object through which the function bus reaches the node's local
// scheduler (it implements SchedulerService). It turns create requests into running instances
// (route, dispatcher, placement through the LocalScheduler, the bus's init call), kills, recovers
// and wakes instances, changes route statuses for the instance status manager, and puts idle
// instances to sleep when the node's memory runs short.
//
// The bus's runtime streams, peer buses and state store reach it through the small interfaces
// below; the bus's init call, notification and instance removal are the three callbacks. The
// manager takes no lock of its own beyond the one guarding the callbacks and its task count:
// the route table, futures, dispatchers, status manager and metrics guard themselves.
// Background creations run as tasks on the context's executor; the destructor waits for them.
// All calls are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_service.pb.h"
#include "pkg/common/result/result.h"
#include "pkg/common/types/schedule_config.h"
#include "pkg/common/utils/schedule_opt.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/common/schedule_instance_req.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"
#include "pkg/functionbus/proxy/instancemanager/instancefuture/instancefuture.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/proxy/instancemanager/utils/deploy.h"
#include "pkg/functionbus/proxy/workeragentview/workeragentview.h"
#include "pkg/scheduler/common/callbacks.h"
#include "pkg/scheduler/localscheduler/grpc/scheduler_service.h"
#include "pkg/scheduler/localscheduler/instancemetrics/instancemetrics.h"
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"
#include "pkg/scheduler/localscheduler/local_scheduler.h"

namespace taskweave::scheduler::localscheduler {

using RouteInfo = functionbus::proxy::instancemanager::routemanager::RouteInfo;
using CodeMessage = functionbus::common::CodeMessage;

// The answer of a runtime to a shutdown or a checkpoint request.
struct RuntimeAnswer {
  std::int32_t code = 0;
  std::string message;
  std::string state;  // the checkpointed state
};

// The streams to the node's language runtimes.
class RuntimeStreams {
 public:
  virtual ~RuntimeStreams() = default;
  virtual taskweave::Result<RuntimeAnswer> Shutdown(const std::string& runtimeID,
                                                    std::int64_t gracePeriodSecond) = 0;
  virtual taskweave::Result<RuntimeAnswer> Checkpoint(const std::string& runtimeID,
                                                      const std::string& checkpointID) = 0;
  virtual void Close(const std::string& runtimeID) = 0;
};

// The buses of other nodes.
class PeerBuses {
 public:
  virtual ~PeerBuses() = default;
  // Terminate carrying only the instance ID, to the bus of the node.
  virtual taskweave::Result<CodeMessage> Terminate(const std::string& nodeID,
                                                   const std::string& instanceID) = 0;
};

// Instance state entries, keyed by instance ID.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual taskweave::Status Put(const std::string& instanceID, const std::string& state) = 0;
  virtual taskweave::Status Delete(const std::string& instanceID) = 0;
};

// The checks and builders of create requests (the bus's request builder implements it).
class DeployRequests {
 public:
  virtual ~DeployRequests() = default;
  virtual taskweave::Status CheckCreateRequest(core_service::CreateRequest& request) const = 0;
  virtual taskweave::Result<schedule::DeployInstanceRequest> GetDeployInstanceReq(
      const std::string& instanceID, const core_service::CreateRequest& request) const = 0;
};
// An adapter over the bus's request builder (which must outlive it).
std::unique_ptr<DeployRequests> DeployRequestsOf(
    const functionbus::proxy::instancemanager::utils::RequestBuilder& builder);

struct SchedulerManagerOptions {
  functionbus::common::BusContext* ctx = nullptr;  // null: the process's
  // Null: the context's objects.
  functionbus::proxy::instancemanager::routemanager::RouteManager* route = nullptr;
  functionbus::proxy::instancemanager::dispatcher::Dispatchers* dispatchers = nullptr;
  functionbus::proxy::instancemanager::instancefuture::FutureManager* futures = nullptr;
  instancestatusmanager::Manager* statusManager = nullptr;
  instancemetrics::InstanceInvocationMetricsMap* metrics = nullptr;
  functionbus::proxy::workeragentview::WorkerAgentView* view = nullptr;
  // Required.
  RuntimeStreams* runtimeRPC = nullptr;
  PeerBuses* internalRPC = nullptr;
  StateStore* stateStore = nullptr;
  const DeployRequests* requests = nullptr;

  std::string nodeIP;  // HOST_IP
  std::string nodeID;  // NODE_ID
  // The bus's shared schedule section; the defaults are written into it.
  taskweave::common::types::ScheduleConfig* scheduleConfig = nullptr;
  std::string localSchedulerPort;
  std::string globalSchedulerPort;

  // The node's local scheduler; null: NewScheduler over localOptions (whose addresses, mode,
  // context objects and eviction callback the manager fills in).
  std::shared_ptr<Scheduler> localScheduler;
  LocalSchedulerOptions localOptions;
};

class SchedulerManager final : public grpc::SchedulerService {
 public:
  explicit SchedulerManager(SchedulerManagerOptions options);
  ~SchedulerManager() override;  // waits for the background creations
  SchedulerManager(const SchedulerManager&) = delete;
  SchedulerManager& operator=(const SchedulerManager&) = delete;

  CodeMessage KillInstance(const std::string& instanceID) override;
  taskweave::Result<::scheduler::NotifyLocalSchedulerResponse> NotifyLocalScheduler(
      const ::scheduler::NotifyLocalSchedulerRequest& req) override;
  taskweave::Result<::scheduler::PullMetricsResponse> PullMetrics(
      const ::scheduler::PullMetricsRequest& req) override;
  taskweave::Result<std::string> QueryRuntimeException(const std::string& runtimeID) override;
  taskweave::Status RecoverInstance(const std::string& instanceID) override;
  void RegisterDeleteInstanceFunc(common::DeleteInstance fn) override;
  void RegisterInitCallFunc(common::InitCall fn) override;
  void RegisterNotifyRuntimeFunc(common::NotifyRuntime fn) override;
  ::scheduler::RegisterWorkerResponse RegisterWorker(
      const ::scheduler::RegisterWorkerRequest& req) override;
  ::scheduler::ForwardScheduleResponse ScheduleInstance(
      const std::string& srcInstanceID,
      const functionbus::common::ScheduleInstanceReq& req) override;
  void UnregisterWorker(const ::scheduler::UnregisterWorkerRequest& req) override;
  CodeMessage WakeUpInstance(const std::string& instanceID, const std::string& requestID) override;

  // The status manager's route hook.
  taskweave::Status UpdateRouteStatus(const std::string& instanceID,
                                      instancestatusmanager::InstanceStatus status,
                                      bool inMemoryOnly);
  // The eviction callback of the local scheduler.
  taskweave::Status EvictInstance(float memory);
  // The local scheduler's report of the instances its worker agent runs (after each poll).
  // An instance of this node whose route is settled (created, not asleep or moving) and that
  // the agent has not reported in kAgentAbsencesBeforeClear polls in a row is gone: its
  // runtime died while no one watched it (for example while this bus was down), so its route,
  // record and entries are cleared. A report without any instance clears nothing (an agent
  // that lost its list). Route records that etcd refused to delete are tried again.
  void ReconcileWithAgent(const std::set<std::string>& running);

  Scheduler& GetLocalScheduler() const { return *localScheduler_; }
  // Waits until no background creation is running.
  void WaitTasks();

 private:
  struct DoSchedulerResult {
    std::int32_t errCode = 0;
    std::string errMsg;
    std::string deployID;
    // The runtime this placement deployed on this node (none when it deployed none).
    std::optional<RouteInfo> deployedRoute;
  };
  struct Callbacks {
    common::InitCall initCall;
    common::NotifyRuntime notifyRuntime;
    common::DeleteInstance deleteInstance;
  };

  DoSchedulerResult DoSchedule(
      const std::shared_ptr<functionbus::utils::futurestore::zdfuture::Future>& future,
      const functionbus::common::ScheduleInstanceReq& req,
      const taskweave::common::utils::ScheduleOpt& opt, const std::string& instanceID,
      const std::string& jobID);
  RouteInfo GenRouteInfo(const schedule::DeployInstanceResponse& resp,
                         const taskweave::common::utils::ScheduleOpt& opt,
                         const functionbus::common::ScheduleInstanceReq& req,
                         const std::string& instanceID, const std::string& jobID);
  ::scheduler::ForwardScheduleResponse GenScheduleResp(
      const std::string& instanceID, const functionbus::common::ScheduleInstanceReq& req,
      const DoSchedulerResult& result);
  void WaitCreateDone(const std::string& srcInstanceID, const std::string& funcKey,
                      const std::string& instanceID,
                      const std::shared_ptr<functionbus::utils::futurestore::zdfuture::Future>& f);
  std::shared_ptr<functionbus::utils::futurestore::zdfuture::Future> NewFuture(
      const std::string& requestID, taskweave::Status& err);

  CodeMessage KillInstanceOnLocalNode(const std::string& instanceID, const RouteInfo& route);
  CodeMessage KillInstanceOnRemoteNode(const std::string& instanceID, const std::string& nodeID);
  void Clear(const std::string& instanceID, const std::string& runtimeID, bool keepBusEntry);
  std::optional<core_service::CreateRequest> GetCreateRequestByRouteInfo(
      const RouteInfo& route, const std::string& requestID);
  taskweave::Result<schedule::KillInstanceResponse> KillThroughScheduler(
      const std::string& instanceID, const RouteInfo& route);

  taskweave::Status DoEvict(const std::string& instanceID);
  taskweave::Status CheckPoint(const std::string& runtimeID, const std::string& instanceID);
  void RollBackRoute(const std::string& instanceID, const RouteInfo& route);
  std::vector<std::string> SortIdleInstances(
      std::vector<instancemetrics::InvocationMetrics> metrics) const;

  Callbacks GetCallbacks() const;
  void RunTask(std::function<void()> fn);

  SchedulerManagerOptions options_;
  functionbus::common::BusContext& ctx_;
  functionbus::proxy::instancemanager::routemanager::RouteManager& route_;
  functionbus::proxy::instancemanager::dispatcher::Dispatchers& dispatchers_;
  functionbus::proxy::instancemanager::instancefuture::FutureManager& futures_;
  instancestatusmanager::Manager& statusManager_;
  instancemetrics::InstanceInvocationMetricsMap& metrics_;
  std::shared_ptr<Scheduler> localScheduler_;

  mutable std::mutex callbackMu_;
  Callbacks callbacks_;

  static constexpr int kAgentAbsencesBeforeClear = 3;
  std::mutex reconcileMu_;
  std::map<std::string, int> absences_;  // instance ID: polls in a row without it

  std::mutex taskMu_;
  std::condition_variable taskCv_;
  int tasks_ = 0;
};

// The manager as the bus's scheduling service.
std::unique_ptr<SchedulerManager> NewService(SchedulerManagerOptions options);

// A creation request rebuilt from a stored route (recovery): source level 1, wake-up set.
functionbus::common::ScheduleInstanceReq GetScheduleInstanceReq(const std::string& instanceID,
                                                                const RouteInfo& route);

// True for an ID of 1 to 63 characters from [A-Za-z0-9._-] that starts with a letter or digit.
bool ValidDesignatedInstanceID(std::string_view id);

}  // namespace taskweave::scheduler::localscheduler
