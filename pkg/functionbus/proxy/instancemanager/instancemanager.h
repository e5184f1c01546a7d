// InstanceManager: the bus's central object. It holds the bus's shared components (route table,
// peer-bus clients, runtime stream client, per-instance dispatchers, futures) and carries every
// request through them: invocations (admission, the callee's dispatcher, a call on its runtime or
// a forward to its bus), call results back to their callers, kills and signals, instance queries
// and frontend and driver discovery, creation and wake-up init calls, exits and recoveries, and
// state saves, loads and checkpoints. It keeps the instances of each deployed function and the
// waiters of running creation init calls, and it is wired into the discovery registry (events),
// the runtime stream client (every request a runtime sends, lost runtimes) and the local
// scheduling service (callbacks).
//
// The components guard themselves; the object adds no lock on the invocation road. Its own two
// tables each have a read-write lock. Background work ("a task of its own") and every blocking
// wait run on the bus context's executor. All calls are safe from any thread. The object must
// outlive the stream client's and servers' calls into it (stop them first). The header carries
// the wire messages of its methods: include it only where the bus is assembled or tested.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bus_service.pb.h"
#include "core_service.pb.h"
#include "inner_service.pb.h"
#include "pkg/common/result/result.h"
#include "pkg/functionbus/bus/grpc/client/runtime_stream.h"
#include "pkg/functionbus/bus/grpc/instance_service.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/common/response.h"
#include "pkg/functionbus/common/schedule_instance_req.h"
#include "pkg/functionbus/proxy/instancemanager/forwarded_calls.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/route_info.h"
#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"

namespace taskweave::common::ratelimit {
class InvokeManager;
}
namespace taskweave::functionbus::bus::grpc::client {
class InternalRPC;
}
namespace taskweave::functionbus::proxy::instancemanager::routemanager {
class RouteManager;
}
namespace taskweave::functionbus::proxy::instancemanager::dispatcher {
class Dispatchers;
}
namespace taskweave::functionbus::utils::futurestore {
class FutureStore;
namespace zdfuture {
class Future;
}
}  // namespace taskweave::functionbus::utils::futurestore
namespace taskweave::functionbus::servicediscovery {
class Registry;
}
namespace taskweave::scheduler::localscheduler::grpc {
class SchedulerService;
}
namespace taskweave::scheduler::localscheduler::instancestatusmanager {
class Manager;
}

namespace taskweave::functionbus::proxy::instancemanager {

using StreamingMessage = bus::grpc::client::StreamingMessage;
using FuturePtr = std::shared_ptr<functionbus::utils::futurestore::zdfuture::Future>;

// The components the manager works with. All but registry must be set and outlive it.
struct Components {
  common::BusContext* ctx = nullptr;
  bus::grpc::client::InternalRPC* internalRPC = nullptr;
  bus::grpc::client::RuntimeStreamRPC* runtimeRPC = nullptr;
  routemanager::RouteManager* route = nullptr;
  dispatcher::Dispatchers* dispatchers = nullptr;
  functionbus::utils::futurestore::FutureStore* futures = nullptr;
  // The instance state store; null: none, and every state operation fails with
  // "StateClient is nil".
  std::shared_ptr<storage::StoreProvider> stateStore;
  // Where the query reads the status of a local instance.
  taskweave::scheduler::localscheduler::instancestatusmanager::Manager* statusManager = nullptr;
  // The discovery registry: events come from it and provider addresses are read from it. Null:
  // no registry (tests).
  servicediscovery::Registry* registry = nullptr;
  // The local scheduling service; empty: the process's local scheduling server's.
  std::function<taskweave::scheduler::localscheduler::grpc::SchedulerService*()> scheduler;
  // The per-tenant invoke limiter; null: the process's.
  taskweave::common::ratelimit::InvokeManager* limiter = nullptr;
};

// "function-task/" and the node ID: how a bus names itself toward its peers.
std::string BusSourceID(std::string_view nodeID);
// The tenant of a function key "tenant/function/version"; empty for other forms.
std::string getTenant(std::string_view funcKey);

class InstanceManager final : public bus::grpc::InstanceService,
                              public bus::grpc::client::UnfinishedReqHandler,
                              public std::enable_shared_from_this<InstanceManager> {
 public:
  // Builds the manager and wires it into the registry and the runtime stream client.
  static std::shared_ptr<InstanceManager> NewInstanceService(Components components);
  ~InstanceManager() override;

  // InstanceService.
  Result<bus_service::DiscoverDriverResponse> DiscoverDriver(
      const bus_service::DiscoverDriverRequest& req) override;
  Result<bus_service::DiscoverFrontendResponse> DiscoverFrontend(
      const bus_service::DiscoverFrontendRequest& req) override;
  Result<core_service::ExitResponse> ExitInstance(const std::string& instanceID) override;
  Result<inner_service::ForwardCallResultResponse> HandleForwardCallResult(
      const inner_service::ForwardCallResultRequest& req) override;
  Result<inner_service::ForwardInvokeResponse> HandleForwardInvoke(
      const bus::grpc::ExtensionMeta& meta, inner_service::ForwardInvokeRequest&& req) override;
  Result<inner_service::ForwardKillResponse> HandleForwardKill(
      const inner_service::ForwardKillRequest& req) override;
  Result<inner_service::ForwardRecoverResponse> HandleForwardRecover(
      const inner_service::ForwardRecoverRequest& req) override;
  Result<inner_service::NotifyResponse> HandleNotify(
      const inner_service::NotifyRequest& req) override;
  Result<core_service::InvokeResponse> InvokerInstance(
      const bus::grpc::ExtensionMeta& meta, std::shared_ptr<core_service::InvokeRequest> req,
      bool wait) override;
  Result<core_service::KillResponse> Kill(const std::string& srcInstanceID,
                                          const core_service::KillRequest& req) override;
  Result<core_service::StateLoadResponse> LoadState(
      const std::string& srcInstanceID, const core_service::StateLoadRequest& req) override;
  Result<bus_service::QueryInstanceResponse> QueryInstance(
      const bus_service::QueryInstanceRequest& req) override;
  void RegisterFuncToScheduler() override;
  Result<core_service::StateSaveResponse> SaveState(
      const std::string& srcInstanceID, const core_service::StateSaveRequest& req) override;

  // UnfinishedReqHandler.
  void CleanUnfinishedReq(const std::string& requestID, const std::string& dstInstanceID) override;
  void ProcessUnfinishedReq(const std::string& instanceID, int errorCode,
                            const std::string& message) override;
  Result<std::string> QueryUnfinishedReqException(const std::string& runtimeID) override;
  void RecordUnfinishedReq(const std::string& requestID, const std::string& senderID,
                           const std::string& dstInstanceID) override;

  // Events of the discovery registry.
  void RegistryCallback(std::string_view event, const std::any& payload);
  // Every request a runtime, frontend or driver sends on its stream; the message is taken over
  // (an invocation's arguments move on from it).
  std::shared_ptr<StreamingMessage> StreamAdaptor(const std::string& srcInstanceID,
                                                  const std::string& tenant, StreamingMessage msg);
  // The requests of the invocation road, taken on the stream's read completion: an invokeReq,
  // answered from the completion of its call, and a callResultReq for a caller's stream on this
  // node, answered from the caller's notifyRsp. False (the message untouched) for every other
  // request, which StreamAdaptor then serves on the executor.
  bool AsyncStreamAdaptor(const std::string& srcInstanceID, const std::string& tenant,
                          StreamingMessage& msg, bus::grpc::client::StreamReply reply);

  // Routes a call result to the instance waiting for it.
  Result<core_service::CallResultAck> CallResult(const core_service::CallResult& req);
  // The request's future and whether this call made it.
  std::pair<FuturePtr, bool> newFuture(const std::string& requestID);
  // Sends the outcome of a request to the runtime of the instance that made it.
  Status notifyRuntime(const std::string& srcInstanceID, const std::string& funcKey,
                       const std::string& requestID, const common::Response& rsp);
  // Stops an instance of this node: its dispatcher refuses work, the scheduler kills it, and
  // the requests it still owes are answered with 1003.
  void exitInstance(const std::string& instanceID);
  // exitInstance after checking the instance's status and route (the stop of a job).
  Status Shutdown(const std::string& instanceID);
  // Stops every UUID-shaped instance of the job.
  void killAllInstancesInJob(const std::string& jobID);
  void TryConnect(const std::string& instanceID, const routemanager::RouteInfo& route);
  void clearFrontendConnect(const std::string& instanceID);

  // The function-to-instances table.
  void addDeployedFunction(const std::string& funcKey, const std::string& instanceID);
  void deleteDeployedFunction(const std::string& funcKey);
  void deleteInstance(const std::string& instanceID);
  std::optional<std::vector<std::string>> getFunctionBasedInstances(
      const std::string& funcKey) const;

  // The init call the local scheduling service runs after a deploy (a creation: a call marked as
  // creation, the runtime's call result, the first checkpoint, the Running route) or for a
  // wake-up (the saved state restored into the runtime). Blocks the calling task, at most about
  // twice the call time-out after the runtime was reached.
  common::CodeMessage initCall(const std::string& instanceID, const routemanager::RouteInfo& route,
                               const common::ScheduleInstanceReq& req);
  // Sends the init call; the answer only acknowledges it.
  common::CodeMessage doInitCall(const std::string& runtimeID, const std::string& senderID,
                                 const std::string& instanceID,
                                 const common::ScheduleInstanceReq& req);
  // Callbacks of the runtime stream client: a lost runtime to recover, a driver whose stream
  // ended.
  void recoverInstance(const std::string& instanceID);
  void driverDisconnection(const std::string& instanceID);
  // Restores the saved state into the instance's runtime on this node (wake-up).
  Status recoverInLocal(const std::string& instanceID, const routemanager::RouteInfo& route);
  Status reconnectInstance(const std::string& runtimeID, const std::string& instanceID,
                           const std::string& funcKey, const std::string& runtimeIP,
                           const std::string& runtimePort);
  // Takes a checkpoint from the runtime and stores it; failures are only logged.
  void checkpointCallback(const std::string& instanceID, const std::string& runtimeID);
  // Hands the instance's dispatcher its checkpoint function.
  void registerCheckpoint(const std::string& instanceID, std::function<void()> checkpoint);

  // The rendezvous of one running creation init call (defined in initcall.cc).
  struct createSyncCh;

  class Key {
    friend class InstanceManager;
    Key() = default;
  };
  InstanceManager(Key, Components components);

 private:
  struct Invocation;
  struct KillProcessor;

  std::shared_ptr<StreamingMessage> rateLimit(const std::string& tenant,
                                              const StreamingMessage& msg);
  std::shared_ptr<StreamingMessage> invokeAdaptor(const std::string& srcInstanceID,
                                                  StreamingMessage& msg);
  std::shared_ptr<StreamingMessage> callResultAdaptor(const std::string& srcInstanceID,
                                                      const StreamingMessage& msg);
  std::shared_ptr<StreamingMessage> killAdaptor(const std::string& srcInstanceID,
                                                const StreamingMessage& msg);
  std::shared_ptr<StreamingMessage> createAdaptor(const std::string& srcInstanceID,
                                                  const StreamingMessage& msg);
  std::shared_ptr<StreamingMessage> saveStateAdaptor(const std::string& srcInstanceID,
                                                     const StreamingMessage& msg);
  std::shared_ptr<StreamingMessage> loadStateAdaptor(const std::string& srcInstanceID,
                                                     const StreamingMessage& msg);
  // ExitInstance of a stream's instance: the exitRsp is queued before the stream closes.
  std::shared_ptr<StreamingMessage> exitAdaptor(const std::string& srcInstanceID,
                                                const StreamingMessage& msg);
  // The checks of an exit and the exit itself, on a task of their own.
  void startExit(const std::string& instanceID);
  // The ID under which the instance's stream is kept: its route's runtime ID, else its own.
  std::string streamIDOf(const std::string& instanceID) const;
  common::CodeMessage initCallForCreating(const std::string& instanceID,
                                          routemanager::RouteInfo& route,
                                          const common::ScheduleInstanceReq& req);
  common::CodeMessage initCallForWakeUp(const std::string& instanceID,
                                        routemanager::RouteInfo& route,
                                        const common::ScheduleInstanceReq& req);
  // False when no init call waits under the result's sender ID.
  bool deliverInitCallResult(const core_service::CallResult& result);
  void removeCreateSyncCh(const std::string& senderID, const std::shared_ptr<createSyncCh>& ch);
  Status storePut(const std::string& key, const std::string& value) const;
  Result<std::string> storeGet(const std::string& key) const;
  // The invocation road, one asynchronous implementation for every caller: the stream's read
  // completion answers from the completion that ends the call; a blocking caller (the core
  // service, a forwarded call, the executor's adaptor) waits on it from outside.
  // The callbacks are templates (defined and used in invoke.cc), so that the road's closures
  // nest into the one function the future keeps.
  // Checks the callee's route: a refusal is returned at once and `done`, called as
  // done(core_service::InvokeResponse&&), is left untouched; else the call starts and `done`,
  // taken over, gets the answer (the return object's ID or the failure).
  template <class InvokeDone>
  std::optional<core_service::InvokeResponse> invokeInstance(const std::string& srcInstanceID,
                                                             std::string returnObjID,
                                                             core_service::InvokeRequest&& req,
                                                             InvokeDone& done);
  // Takes or joins the request's future, starts the tries when it made it, and hands the
  // outcome to done(std::int32_t code, std::string message) once the future is set and has left
  // the table.
  template <class Outcome>
  void joinInvocation(const std::string& srcInstanceID, std::string returnObjID,
                      core_service::InvokeRequest&& req, Outcome done);
  void invoke(const std::string& srcInstanceID, std::string returnObjID,
              core_service::InvokeRequest&& req, const FuturePtr& future);
  // One try: a running instance of this node is called from the admitting thread, ending on the
  // runtime's answer; the rest (a status being published, waking a sleeping instance,
  // forwarding to another bus) runs on the executor (executeWaiting). `done` runs once.
  void execute(const std::shared_ptr<Invocation>& inv, std::function<void(Status)> done);
  void executeWaiting(const std::shared_ptr<Invocation>& inv, std::function<void(Status)> done);
  void localCall(const std::shared_ptr<Invocation>& inv, const routemanager::RouteInfo& route,
                 std::function<void(Status)> done);
  // Takes the reply and the message's id over only when it takes the result (true).
  bool callResultAdaptorAsync(const std::string& srcInstanceID, StreamingMessage& msg,
                              bus::grpc::client::StreamReply& reply);
  Status forwardInvoke(const std::shared_ptr<Invocation>& inv,
                       const routemanager::RouteInfo& route);
  Result<core_service::CallResultAck> forwardCallResult(const core_service::CallResult& req);
  // Answers the callers of the calls forwarded to the bus of a node that has left.
  void answerCallsOfLostBus(const std::string& node);
  // Counts an invocation's result in the bus metrics under the function of the reporting
  // instance (a creation's init call is no invocation).
  void countResult(const std::string& srcInstanceID, const core_service::CallResult& result);
  Result<inner_service::ForwardKillResponse> forwardKill(const routemanager::RouteInfo& route,
                                                         const core_service::KillRequest& req);
  core_service::KillResponse controlSignalHandler(const core_service::KillRequest& req,
                                                  const std::string& srcInstanceID);
  bool mayKill(const std::string& srcInstanceID, const std::string& targetID, int signal) const;
  Result<bus_service::QueryInstanceResponse> QueryInstanceHandler(
      const routemanager::RouteInfo& route, const bus_service::QueryInstanceRequest& req);
  bool Spawn(std::function<void()> fn) const;
  taskweave::scheduler::localscheduler::grpc::SchedulerService* scheduler() const;
  const std::string& nodeID() const { return ctx_.Env().NodeID; }

  common::BusContext& ctx_;
  routemanager::RouteManager& route_;
  bus::grpc::client::InternalRPC& internalRPC_;
  bus::grpc::client::RuntimeStreamRPC& runtimeRPC_;
  dispatcher::Dispatchers& dispatchers_;
  functionbus::utils::futurestore::FutureStore& futures_;
  taskweave::scheduler::localscheduler::instancestatusmanager::Manager& statusManager_;
  servicediscovery::Registry* registry_;
  std::function<taskweave::scheduler::localscheduler::grpc::SchedulerService*()> scheduler_;
  taskweave::common::ratelimit::InvokeManager& limiter_;
  const std::shared_ptr<storage::StoreProvider> stateStore_;
  const std::string sourceID_;  // BusSourceID of this node
  // Forwarded invocations whose outcome the callee's bus still owes.
  ForwardedCalls forwarded_;

  // funcBasedInstances.
  mutable std::shared_mutex funcMu_;
  std::unordered_map<std::string, std::vector<std::string>> function_;
  std::unordered_map<std::string, std::string> instance_;

  // createSyncChMap.
  mutable std::shared_mutex createMu_;
  std::unordered_map<std::string, std::shared_ptr<createSyncCh>> initCallRespCh_;
};

}  // namespace taskweave::functionbus::proxy::instancemanager
