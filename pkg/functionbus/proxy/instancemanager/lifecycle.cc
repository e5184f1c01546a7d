// Exits, shutdowns and recoveries: an instance's own exit request, lost runtimes handed to the
// local scheduler, driver disconnections, and saved state restored into a runtime.
#include <utility>

#include "core_service.pb.h"
#include "inner_service.pb.h"
#include "pkg/common/constants/constants.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcutil/error_code.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/bus/grpc/client/options.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/scheduler/localscheduler/grpc/scheduler_service.h"
#include "runtime_rpc.pb.h"
#include "runtime_service.pb.h"

namespace taskweave::functionbus::proxy::instancemanager {

namespace client = bus::grpc::client;
namespace constants = taskweave::common::constants;
namespace gofmt = taskweave::common::gofmt;
namespace grpcutil = taskweave::common::grpcutil;
namespace logger = taskweave::common::logger;
using routemanager::RouteInfo;
using SM = runtime_rpc::StreamingMessage;

namespace {

// Ends instances and brings them back. An exit request, called directly or sent over the stream,
// starts a background stop with startExit and then closes the runtime's stream. Recovery runs in a
// fixed order for both forwarded requests and local routes: load the saved state, reconnect the
// runtime, send it a Recover call. For lost peers, recoverInstance drops a frontend's route and
// gives other IDs to the scheduler, while driverDisconnection stops the driver's job before
// dropping its route.
inner_service::ForwardRecoverResponse Recovered(std::int32_t code, std::string message) {
  inner_service::ForwardRecoverResponse rsp;
  rsp.set_code(static_cast<::common::ErrorCode>(code));
  rsp.set_message(std::move(message));
  return rsp;
}

}  // namespace

// Falls back to the instance ID both when there is no route and when the route has no runtime ID.
std::string InstanceManager::streamIDOf(const std::string& instanceID) const {
  if (auto route = route_.GetRoute(instanceID); route && !(*route)->RuntimeID.empty()) {
    return (*route)->RuntimeID;
  }
  return instanceID;  // frontends and drivers: the stream is kept under their own ID
}

// Returns at once; the checks run in the spawned task and their outcome is only logged, so callers
// cannot learn whether the exit took place.
void InstanceManager::startExit(const std::string& instanceID) {
  auto self = shared_from_this();
  (void)Spawn([self, instanceID] {
    auto& log = logger::GetLogger();
    if (instanceID.empty()) {
      log.Infof("srcInstanceID is empty string, no need to exit Instance");
      return;
    }
    auto status = self->route_.GetStatus(instanceID);
    if (!status || *status == constants::kInstanceStatusNotCreated) {
      log.Errorf("instance(%s) not created", instanceID);
      return;
    }
    auto route = self->route_.GetRoute(instanceID);
    if (!route) {
      log.Errorf("get route info failed, instanceID: %s, err: %s", instanceID, route.error());
      return;
    }
    // exitInstance works through this node's scheduler, so an instance placed elsewhere is left
    // alone with a warning.
    if ((*route)->DeployedNode == self->nodeID()) {
      self->exitInstance(instanceID);
    } else {
      log.Warnf("instance was not deployed in current node, instanceID: %s", instanceID);
    }
  });
}

// The response is the same for an unknown or empty ID, as startExit reports nothing back.
Result<core_service::ExitResponse> InstanceManager::ExitInstance(const std::string& instanceID) {
  logger::GetLogger().Infof("receive exit request of instance (%s)", instanceID);
  // Looked up before startExit: if the route went away during the exit, streamIDOf would fall back
  // to the instance ID and the wrong stream would be closed.
  const std::string streamID = streamIDOf(instanceID);
  startExit(instanceID);
  // For an empty instance ID the stream ID may be empty too, so there is nothing to close.
  if (!instanceID.empty()) runtimeRPC_.Close(streamID);
  return core_service::ExitResponse{};
}

// Returns null because the reply is handed to SendAndClose here, unlike killAdaptor, which returns
// its reply.
std::shared_ptr<SM> InstanceManager::exitAdaptor(const std::string& srcInstanceID, const SM& msg) {
  logger::GetLogger().Infof("receive exit request of instance (%s)", srcInstanceID);
  // Resolved before the exit starts, as in ExitInstance, while the route is still there.
  const std::string streamID = streamIDOf(srcInstanceID);
  startExit(srcInstanceID);
  SM reply;
  reply.set_messageid(msg.messageid());
  // Selects the exit response as the message body; the call is needed although the body has no
  // fields set.
  reply.mutable_exitrsp();
  // The reply goes out before the stream closes, so the exiting runtime gets it.
  runtimeRPC_.SendAndClose(streamID, std::move(reply), client::DefaultCallTimeout(ctx_));
  return nullptr;
}

// A frontend is not recovered: its route is deleted and nothing else happens.
void InstanceManager::recoverInstance(const std::string& instanceID) {
  if (instanceID.starts_with("frontend")) {
    route_.DeleteRoute(instanceID);
    return;
  }
  auto* service = scheduler();
  // A missing scheduler is turned into a failed Status, so both kinds of failure reach the same
  // log line.
  Status st = service ? service->RecoverInstance(instanceID)
                      : Status(Fail("local scheduler service is not ready"));
  if (!st)
    logger::GetLogger().Errorf("failed to recovering instance(%s) : %s", instanceID, st.error());
}

void InstanceManager::driverDisconnection(const std::string& instanceID) {
  auto route = route_.GetRoute(instanceID);
  if (!route) return;
  // Runs to its end before the route is deleted. The driver's own ID is skipped there by its
  // length, and a peer that is not a driver loses only its route.
  if ((*route)->IsDriver) killAllInstancesInJob((*route)->JobID);
  route_.DeleteRoute(instanceID);
}

// The connection is registered under the runtime ID, which later Recover calls use to reach it.
// The tenant comes from the function key.
Status InstanceManager::reconnectInstance(const std::string& runtimeID,
                                          const std::string& instanceID, const std::string& funcKey,
                                          const std::string& runtimeIP,
                                          const std::string& runtimePort) {
  Status st = runtimeRPC_.Connect(runtimeID, instanceID, getTenant(funcKey),
                                  client::Address{runtimeIP, runtimePort});
  if (!st) logger::GetLogger().Warnf("err: %s", st.error());
  return st;
}

// Failures are reported as a code in the response, not as an error Result.
Result<inner_service::ForwardRecoverResponse> InstanceManager::HandleForwardRecover(
    const inner_service::ForwardRecoverRequest& req) {
  auto& log = logger::GetLogger();
  const std::string& id = req.instanceid();
  log.Infof("get HandleForwardRecover req instanceID(%s)", id);
  // The state is read first, so without it the runtime is neither connected nor called.
  auto state = storeGet(id);
  if (!state) {
    log.Warnf("failed to GetState: %s", state.error());
    return Recovered(common::ERR_INNER_SYSTEM_ERROR,
                     state.error().Text() + gofmt::Sprintf("instanceID: %s", id));
  }
  // Must succeed before Recover is sent, since that call names only the runtime ID and no address.
  if (Status st = reconnectInstance(req.runtimeid(), id, req.function(), req.runtimeip(),
                                    req.runtimeport());
      !st) {
    log.Warnf("instance(%s) connect to %s:%s recover failed:%s", id, nodeID(), req.runtimeid(),
              st.error());
    return Recovered(common::ERR_INNER_COMMUNICATION, st.error().Text());
  }
  runtime_service::RecoverRequest recover;
  recover.set_state(std::move(*state));
  auto rsp = runtimeRPC_.Recover(req.runtimeid(), recover);
  if (!rsp) {
    log.Warnf("failed to Recover Instance(%s) Runtime(%s): %s", id, req.runtimeid(), rsp.error());
    return Recovered(common::ERR_INNER_COMMUNICATION, rsp.error().Text());
  }
  // The runtime did answer, so its code and message are logged here and returned to the sender
  // below.
  if (rsp->code() != 0) {
    log.Warnf("failed to Recover Instance(%s) Runtime(%s) code:%s, msg:%s", id, req.runtimeid(),
              grpcutil::ErrorCodeName(rsp->code()), rsp->message());
  }
  // The stored callback holds only a weak pointer, so a registered checkpoint does not keep the
  // manager alive; once the manager is gone, the callback does nothing.
  std::weak_ptr<InstanceManager> weak = weak_from_this();
  registerCheckpoint(id, [weak, id, runtimeID = req.runtimeid()] {
    if (auto self = weak.lock()) self->checkpointCallback(id, runtimeID);
  });
  return Recovered(rsp->code(), rsp->message());
}

// Takes the address, function key and options from the route instead of a request, and returns a
// Status, so a nonzero code from the runtime becomes an error.
Status InstanceManager::recoverInLocal(const std::string& instanceID, const RouteInfo& route) {
  auto& log = logger::GetLogger();
  log.Infof("start to recover instance:%s in node id:%s ip:%s", instanceID, route.DeployedNode,
            route.DeployedIP);
  auto state = storeGet(instanceID);
  if (!state) {
    log.Warnf("failed to Get State for recovering instance(%s) : %s", instanceID, state.error());
    return Fail(state.error());
  }
  if (Status st = reconnectInstance(route.RuntimeID, instanceID, route.FuncKey, route.RuntimeIP,
                                    route.RuntimePort);
      !st) {
    log.Warnf("instance:%s recover failed: reconnect runtime(%s:%s) failed, err: %s", instanceID,
              route.DeployedNode, route.RuntimeID, st.error());
    return st;
  }
  runtime_service::RecoverRequest recover;
  recover.set_state(std::move(*state));
  // The map in the fresh request is empty, so each option of the route is copied; insert would not
  // overwrite a key already there.
  recover.mutable_createoptions()->insert(route.Options.begin(), route.Options.end());
  auto rsp = runtimeRPC_.Recover(route.RuntimeID, recover);
  // No answer from the runtime at all; an answer that reports a failure is handled further down by
  // its code.
  if (!rsp) {
    log.Warnf("instance(%s) recover failed: send Recover req to runtime(%s:%s) failed: %s",
              instanceID, route.DeployedNode, route.RuntimeID, rsp.error());
    return Fail(rsp.error());
  }
  if (rsp->code() == 0) return Ok();
  Error err(gofmt::Sprintf(
      "instance(%s) recover failed: Recover rsp of runtime(%s:%s) code:%s, msg:%s", instanceID,
      route.DeployedNode, route.RuntimeID, grpcutil::ErrorCodeName(rsp->code()), rsp->message()));
  log.Warnf("%s", err);
  return Fail(std::move(err));
}

}  // namespace taskweave::functionbus::proxy::instancemanager
