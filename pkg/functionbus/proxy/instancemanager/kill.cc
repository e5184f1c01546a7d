// Kills and signals: the checks of a kill request, its forward to the target's bus, the stop of
// an instance or of a job's instances, and user signals delivered to a runtime.
#include <utility>

#include "core_service.pb.h"
#include "inner_service.pb.h"
#include "pkg/common/constants/constants.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/bus/grpc/client/internal_client.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/scheduler/localscheduler/grpc/scheduler_service.h"
#include "runtime_rpc.pb.h"
#include "runtime_service.pb.h"

namespace taskweave::functionbus::proxy::instancemanager {

namespace client = bus::grpc::client;
namespace constants = taskweave::common::constants;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
using routemanager::RoutePtr;
using SM = runtime_rpc::StreamingMessage;

namespace {

// Every kill ends in controlSignalHandler, which picks a chain of KillProcessor steps by signal
// number: stop one instance, stop a job, stop the sender, or pass a user signal on. Kill enters it
// for callers of this bus, and HandleForwardKill for requests another bus sent on. sigRoute
// separates local targets from remote ones, which forwardKill hands to the owning bus, whose
// answer is returned. Stops go through exitInstance, which ends the dispatcher, asks the local
// scheduler for the kill and then fails the requests still waiting on the instance.
constexpr int kMinSignal = 1;
constexpr int kMaxSignal = 1024;
constexpr int kKillInstance = 1;
// With this signal the request's instance ID field holds a job ID.
constexpr int kKillJob = 2;
// Here the target is the source itself, and the ID in the request is overwritten.
constexpr int kSelfExit = 3;
// Signals 64 to 1024 go to the runtime; 4 to 63 are in range but have no meaning, so 5 is answered
// as not defined.
constexpr int kMinUserSignal = 64;

core_service::KillResponse Answer(std::int32_t code, std::string message) {
  core_service::KillResponse rsp;
  rsp.set_code(static_cast<::common::ErrorCode>(code));
  rsp.set_message(std::move(message));
  return rsp;
}

// A refused caller and a caller naming a missing instance get this same text, so the answer does
// not tell them apart.
std::string NotFound(const std::string& id) {
  return gofmt::Sprintf("can not find InstanceID(%s), it may be already killed or exited", id);
}

bool SystemCaller(const std::string& id) {
  return id.starts_with("frontend-") || id.starts_with("driver-") ||
         id.starts_with("function-task/");
}

}  // namespace

// The state of one kill request while it passes its steps; once resp is set, later steps do
// nothing.
struct InstanceManager::KillProcessor {
  // The processor lives on the handler's stack, so background tasks must capture a shared pointer
  // to the manager, not this reference.
  InstanceManager& ins;
  // Null until sigRoute finds the route; sendSignal dereferences it and so must come after
  // sigRoute.
  RoutePtr routeInfo;
  // A copy, so the self-exit path can replace the ID without touching the caller's request.
  core_service::KillRequest req;
  // Still empty at the end of a chain means success: done() then returns a default response with
  // code 0 and no message.
  std::optional<core_service::KillResponse> resp;
  std::string srcInstanceID;

  bool isFinished() const { return resp.has_value(); }
  core_service::KillResponse done() const { return resp ? *resp : core_service::KillResponse{}; }

  KillProcessor& idValidation() {
    if (isFinished()) return *this;
    if (req.instanceid().empty()) {
      logger::GetLogger().Infof("InstanceID is empty string, no need to signal Instance");
      resp = Answer(common::ERR_PARAM_INVALID, "InstanceID invalid which is empty string");
    }
    return *this;
  }
  // Runs before the status check, and a refusal reads as "not found".
  KillProcessor& authorization() {
    if (isFinished()) return *this;
    if (!ins.mayKill(srcInstanceID, req.instanceid(), req.signal())) {
      logger::GetLogger().Warnf("refused signal %d of instance(%s) from source (%s)", req.signal(),
                                req.instanceid(), srcInstanceID);
      resp = Answer(common::ERR_INSTANCE_NOT_FOUND, NotFound(req.instanceid()));
    }
    return *this;
  }
  KillProcessor& statusValidation() {
    if (isFinished()) return *this;
    auto status = ins.route_.GetStatus(req.instanceid());
    if (!status || *status == constants::kInstanceStatusNotCreated) {
      logger::GetLogger().Errorf("instance(%s) status is not valid for signal %d", req.instanceid(),
                                 req.signal());
      resp = Answer(common::ERR_INSTANCE_NOT_FOUND, NotFound(req.instanceid()));
    }
    return *this;
  }
  // Leaves resp empty only for a target on this node. A remote target always gets an answer here,
  // so the exit or sendSignal step behind it acts on local instances alone.
  KillProcessor& sigRoute() {
    if (isFinished()) return *this;
    auto& log = logger::GetLogger();
    auto route = ins.route_.GetRoute(req.instanceid());
    if (!route) {
      log.Errorf("get route info failed, srcInstanceID: %s, instanceID: %s, signal: %d, err: %s",
                 srcInstanceID, req.instanceid(), req.signal(), route.error());
      resp = Answer(common::ERR_INSTANCE_NOT_FOUND, NotFound(req.instanceid()));
      return *this;
    }
    routeInfo = *route;
    if (routeInfo->DeployedNode == ins.nodeID()) return *this;
    auto forwarded = ins.forwardKill(*routeInfo, req);
    // This branch means that the peer gave no answer; a refusal by the peer arrives as a normal
    // response with its own code.
    if (!forwarded) {
      log.Errorf("forwardKill err: %s", forwarded.error());
      resp =
          Answer(common::ERR_INNER_COMMUNICATION,
                 gofmt::Sprintf("forward kill InstanceID(%s) failed, internal communication err:%s",
                                req.instanceid(), forwarded.error().Text()));
      return *this;
    }
    // The target's bus decided: its code and message are the answer.
    resp = Answer(static_cast<std::int32_t>(forwarded->code()), forwarded->message());
    return *this;
  }
  // The call to the runtime runs in the background, so code 0 means the signal was accepted, not
  // delivered; a failed delivery is only logged.
  KillProcessor& sendSignal() {
    if (isFinished()) return *this;
    auto self = ins.shared_from_this();
    auto route = routeInfo;
    runtime_service::SignalRequest sig;
    sig.set_signal(req.signal());
    sig.set_payload(req.payload());
    (void)ins.Spawn([self, route, sig = std::move(sig), id = req.instanceid()] {
      auto out = self->runtimeRPC_.Signal(route->RuntimeID, sig);
      if (!out) {
        logger::GetLogger().Errorf("Signal instance(%s) runtime(%s) err: %s", id, route->RuntimeID,
                                   out.error());
      }
    });
    return *this;
  }
  // In the background the caller is answered before the stop is done; otherwise the answer waits
  // for exitInstance to return.
  KillProcessor& exit(bool background) {
    if (isFinished()) return *this;
    if (background) {
      auto self = ins.shared_from_this();
      (void)ins.Spawn([self, id = req.instanceid()] { self->exitInstance(id); });
    } else {
      ins.exitInstance(req.instanceid());
    }
    return *this;
  }
  // Fails the requests the sender still owes with the user's payload as the message. It must come
  // before exit, because exitInstance fails them with the general "already exited" text. It sets
  // no resp, so exit still runs.
  KillProcessor& responseErr() {
    if (isFinished()) return *this;
    ins.ProcessUnfinishedReq(srcInstanceID, common::ERR_USER_FUNCTION_EXCEPTION, req.payload());
    return *this;
  }
};

// System callers may signal anything. Others need a route of their own and either the job being
// killed or the target's tenant: from "t1/fn/v1" a signal to another "t1" instance passes, while
// one from "t2/fn/v1" is refused.
bool InstanceManager::mayKill(const std::string& src, const std::string& target, int signal) const {
  if (src.empty()) return false;
  if (SystemCaller(src)) return true;
  auto srcRoute = route_.GetRoute(src);
  if (!srcRoute) return false;
  // The target is a job ID here, so no target route is looked up. The empty check keeps a source
  // without a job from matching an empty target, which the job path does not reject earlier.
  if (signal == kKillJob) return !(*srcRoute)->JobID.empty() && (*srcRoute)->JobID == target;
  auto targetRoute = route_.GetRoute(target);
  if (!targetRoute) return false;
  const std::string tenant = getTenant((*srcRoute)->FuncKey);
  // Without the empty check, two function keys that yield no tenant would count as the same
  // tenant.
  return !tenant.empty() && tenant == getTenant((*targetRoute)->FuncKey);
}

// Refusals come back as a response with a code, not as an error Result.
Result<core_service::KillResponse> InstanceManager::Kill(const std::string& srcInstanceID,
                                                         const core_service::KillRequest& req) {
  auto& log = logger::GetLogger();
  log.Infof("get signal %s, %d, srcInstance:%s", req.instanceid(), req.signal(), srcInstanceID);
  if (req.signal() < kMinSignal || req.signal() > kMaxSignal) {
    log.Errorf("instance(%s) Kill err: The signal(%d) value exceeds the allowed range",
               req.instanceid(), req.signal());
    return Answer(common::ERR_PARAM_INVALID,
                  gofmt::Sprintf("sig(%d) invalid, the value of signal ranges from %d to %d",
                                 req.signal(), kMinSignal, kMaxSignal));
  }
  return controlSignalHandler(req, srcInstanceID);
}

std::shared_ptr<SM> InstanceManager::killAdaptor(const std::string& srcInstanceID, const SM& msg) {
  auto out = std::make_shared<SM>();
  // The reply carries the request's message ID so that the sender can match the two.
  out->set_messageid(msg.messageid());
  auto rsp = Kill(srcInstanceID, msg.killreq());
  if (!rsp) {
    *out->mutable_killrsp() = Answer(common::ERR_INNER_COMMUNICATION, rsp.error().Text());
  } else {
    *out->mutable_killrsp() = std::move(*rsp);
  }
  return out;
}

// The outer instance ID is the source, as forwardKill fills it; the target is inside req.req().
// The range check of Kill is not repeated, so an odd signal falls through to the handler's last
// answer.
Result<inner_service::ForwardKillResponse> InstanceManager::HandleForwardKill(
    const inner_service::ForwardKillRequest& req) {
  logger::GetLogger().Infof("get ForwardKill req id(%s)", req.instanceid());
  core_service::KillResponse k = controlSignalHandler(req.req(), req.instanceid());
  inner_service::ForwardKillResponse rsp;
  rsp.set_code(k.code());
  rsp.set_message(k.message());
  return rsp;
}

core_service::KillResponse InstanceManager::controlSignalHandler(
    const core_service::KillRequest& req, const std::string& srcInstanceID) {
  // Initialized by position, so the field order of KillProcessor matters here.
  KillProcessor p{*this, nullptr, req, std::nullopt, srcInstanceID};
  const int signal = req.signal();
  if (signal == kKillInstance) {
    return p.idValidation().authorization().statusValidation().sigRoute().exit(true).done();
  }
  if (signal == kKillJob) {
    p.authorization();
    if (p.isFinished()) return p.done();
    auto self = shared_from_this();
    (void)Spawn([self, job = req.instanceid()] { self->killAllInstancesInJob(job); });
    // Answered before the job's instances are stopped; failures there reach only the log.
    return core_service::KillResponse{};
  }
  if (signal == kSelfExit) {
    p.req.set_instanceid(srcInstanceID);
    // No authorization or routing, since the sender ends itself. The exit is not in the
    // background, so the scheduler has been asked before the answer goes out.
    return p.idValidation().responseErr().exit(false).done();
  }
  // The upper bound matters for forwarded kills, which did not pass the range check.
  if (signal >= kMinUserSignal && signal <= kMaxSignal) {
    return p.idValidation().authorization().statusValidation().sigRoute().sendSignal().done();
  }
  return Answer(
      common::ERR_PARAM_INVALID,
      gofmt::Sprintf("err: kill instance(%s), sig(%d) is not defined", req.instanceid(), signal));
}

Result<inner_service::ForwardKillResponse> InstanceManager::forwardKill(
    const routemanager::RouteInfo& route, const core_service::KillRequest& req) {
  logger::GetLogger().Infof("non local kill node id:%s ip:%s", route.DeployedNode,
                            route.DeployedIP);
  inner_service::ForwardKillRequest fwd;
  *fwd.mutable_req() = req;
  // The receiving bus authorizes this bus's ID, not the original caller, who was already checked
  // here.
  fwd.set_instanceid(sourceID_);
  fwd.set_runtimeip(route.RuntimeIP);
  fwd.set_runtimeport(route.RuntimePort);
  fwd.set_runtimeid(route.RuntimeID);
  return internalRPC_.ForwardKill(route.DeployedNode, fwd,
                                  {client::WithLazyConnect(route.DeployedIP, "")});
}

void InstanceManager::killAllInstancesInJob(const std::string& jobID) {
  auto& log = logger::GetLogger();
  for (const auto& id : route_.GetJobInstancesMap(jobID)) {
    if (id.size() != 36) continue;  // the driver and other pseudo-instances
    log.Infof("Try to kill instance insID %s of job %s. ", id, jobID);
    Status st = Shutdown(id);
    // One failure does not stop the loop; the remaining instances are still tried.
    if (!st)
      log.Errorf("Kill instance insID %s of job %s failed, error: %s. ", id, jobID, st.error());
  }
}

// A missing scheduler or a failed kill is only logged, and the waiting requests are failed in
// either case, so their callers are not left without an answer.
void InstanceManager::exitInstance(const std::string& instanceID) {
  if (auto d = dispatchers_.GetDispatcher(instanceID)) d->DispatcherExit();
  if (auto* service = scheduler()) {
    common::CodeMessage killed = service->KillInstance(instanceID);
    if (killed.Code != 0) {
      logger::GetLogger().Warnf("failed to kill instance: %s, errCode: %d, errMsg:%s", instanceID,
                                killed.Code, killed.Message);
    }
  } else {
    logger::GetLogger().Warnf("failed to kill instance: %s, errCode: %d, errMsg:%s", instanceID,
                              common::ERR_INNER_SYSTEM_ERROR,
                              "local scheduler service is not ready");
  }
  ProcessUnfinishedReq(instanceID, common::ERR_INSTANCE_NOT_FOUND,
                       gofmt::Sprintf("instance(%s) already exited", instanceID));
}

// An empty, unknown or not yet created instance counts as success, as there is nothing to stop;
// only a failed route lookup after a valid status is an error.
Status InstanceManager::Shutdown(const std::string& instanceID) {
  auto& log = logger::GetLogger();
  if (instanceID.empty()) {
    log.Infof("instanceID is empty string, no need to shutdown");
    return Ok();
  }
  auto status = route_.GetStatus(instanceID);
  if (!status || *status == constants::kInstanceStatusNotCreated) {
    log.Errorf("instance(%s) not created", instanceID);
    return Ok();
  }
  auto route = route_.GetRoute(instanceID);
  if (!route) {
    log.Errorf("get route info failed, instanceID: %s, err: %s", instanceID, route.error());
    return Fail(route.error());
  }
  exitInstance(instanceID);
  return Ok();
}

}  // namespace taskweave::functionbus::proxy::instancemanager
