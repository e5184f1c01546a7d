// Kill, recovery, wake-up and the route-status hook of the scheduler manager.
#include <charconv>

#include "pkg/common/constants/constants.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/scheduler/localscheduler/scheduler_manager.h"

namespace taskweave::scheduler::localscheduler {
namespace {

namespace logger = taskweave::common::logger;
namespace gofmt = taskweave::common::gofmt;
namespace fc = taskweave::functionbus::common;
namespace constants = taskweave::common::constants;
namespace imu = taskweave::functionbus::proxy::instancemanager::utils;
namespace imrm = taskweave::functionbus::proxy::instancemanager::routemanager;

constexpr std::int64_t kShutdownGracePeriod = 30;

// A decimal integer filling the whole text.
std::optional<std::int64_t> ParseInt(const std::string& s) {
  std::int64_t v = 0;
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // from_chars stops at the first character it cannot use, so "12x" gives 12 with p short of the
  // end and is refused here. A value too large for 64 bits sets ec. A leading minus is accepted, a
  // leading plus or blank is not.
  if (ec != std::errc() || p != end || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Turns the route into a kill request for the worker. An error result means that no request could
// be built or no answer came; an answer may still carry success() false, so eviction and the local
// kill test both.
taskweave::Result<schedule::KillInstanceResponse> SchedulerManager::KillThroughScheduler(
    const std::string& instanceID, const RouteInfo& route) {
  auto request = imu::GetKillInstanceReq(route);
  if (!request) return taskweave::Fail("KillInstance request is nil");
  return localScheduler_->KillInstance(instanceID, *request);
}

// Picks one of three ways by the route's DeployedNode: none means clearing records only, this node
// kills here, another node gets the request forwarded. An empty ID or an unknown route is refused
// before anything changes.
CodeMessage SchedulerManager::KillInstance(const std::string& instanceID) {
  auto& log = logger::GetLogger();
  log.Infof("start to kill instance: %s", instanceID);
  if (instanceID.empty()) {
    log.Warnf("instanceID is empty string, no need to kill instance");
    return {fc::ERR_PARAM_INVALID,
            gofmt::Sprintf("instanceID is empty in nodeID: %s", options_.nodeID)};
  }
  if (!route_.CheckRouteExist(instanceID)) {
    return {fc::ERR_INNER_SYSTEM_ERROR,
            gofmt::Sprintf("route of instance(%s) is not found in nodeID:%s", instanceID,
                           options_.nodeID)};
  }
  auto route = route_.GetRoute(instanceID);
  if (!route) {
    log.Errorf("get route info failed, instanceID: %s, err: %s", instanceID, route.error());
    return {fc::ERR_INNER_SYSTEM_ERROR,
            route.error().Text() + gofmt::Sprintf(", nodeID: %s", options_.nodeID)};
  }
  const RouteInfo& r = **route;
  // Without an owner there is no worker to ask and no runtime ID to close by, so removing the
  // records is the whole kill and it succeeds.
  if (r.DeployedNode.empty()) {
    log.Infof("instance %s deployID is empty and clear info", instanceID);
    Clear(instanceID, "", false);
    return {fc::ERR_NONE, {}};
  }
  if (r.DeployedNode == options_.nodeID) {
    log.Infof("kill instance %s on local node", instanceID);
    return KillInstanceOnLocalNode(instanceID, r);
  }
  log.Infof("kill instance %s on remote node", instanceID);
  return KillInstanceOnRemoteNode(instanceID, r.DeployedNode);
}

// A sleeping instance was already stopped by the eviction, so only its records go. Otherwise the
// runtime is asked to shut down, then the worker is told to kill it. The records are cleared even
// when that kill fails: the caller then gets an error and the route is gone as well.
CodeMessage SchedulerManager::KillInstanceOnLocalNode(const std::string& instanceID,
                                                      const RouteInfo& route) {
  auto& log = logger::GetLogger();
  const std::string& runtimeID = route.RuntimeID;
  if (route.Status == constants::kInstanceStatusSleeping) {
    Clear(instanceID, runtimeID, true);
  } else {
    auto shut = options_.runtimeRPC->Shutdown(runtimeID, kShutdownGracePeriod);
    // A failed shutdown is only logged, because the kill request below is sent either way.
    if (!shut) {
      log.Errorf("shutdown instance failed: runtime(%s), err: %s", runtimeID, shut.error());
    } else {
      log.Infof("get shutdown response from runtime(%s):code:%s msg:%s", runtimeID,
                std::to_string(shut->code), shut->message);
    }
    auto resp = KillThroughScheduler(instanceID, route);
    if (!resp) {
      log.Errorf("failed to kill instanceID: %s, err: %s", instanceID, resp.error());
      Clear(instanceID, runtimeID, false);
      return {fc::ERR_INNER_COMMUNICATION,
              resp.error().Text() + gofmt::Sprintf(", instanceID: %s", instanceID)};
    }
    log.Infof("kill instance, logicInstanceID: %s, response: %+v", instanceID, *resp);
    if (!resp->success()) {
      log.Errorf("failed to kill instanceID: %s", instanceID);
      Clear(instanceID, runtimeID, false);
      return {
          fc::ERR_INNER_SYSTEM_ERROR,
          gofmt::Sprintf("failed to kill instanceID: %s in node: %s", instanceID, options_.nodeID)};
    }
    Clear(instanceID, runtimeID, false);
  }
  instancemetrics::ReqEvent del;
  del.Time = std::chrono::system_clock::now();
  del.Type = instancemetrics::kDeleteRecord;
  // Both the sleeping path and the confirmed kill arrive here. A delete event needs no record,
  // hence the null pointer.
  metrics_.HandleMetricsMapEvent(del, instanceID, nullptr);
  return {fc::ERR_NONE, {}};
}

// Leaves this node's own route and records as they are. A transport error becomes
// ERR_INNER_COMMUNICATION, while a nonzero code from the peer is passed on unchanged with the
// target appended: 3003 "busy" from node-2 comes back as 3003 "busy, dst ip:node-2, instanceID:
// k-remote".
CodeMessage SchedulerManager::KillInstanceOnRemoteNode(const std::string& instanceID,
                                                       const std::string& nodeID) {
  auto& log = logger::GetLogger();
  log.Infof("forward kill instance %s request to remote node: %s", instanceID, nodeID);
  auto answer = options_.internalRPC->Terminate(nodeID, instanceID);
  if (!answer) {
    log.Errorf("failed to forward kill instance %s request to remote node %s, err: %s", instanceID,
               nodeID, answer.error());
    return {
        fc::ERR_INNER_COMMUNICATION,
        answer.error().Text() + gofmt::Sprintf(", dst ip:%s, instanceID: %s", nodeID, instanceID)};
  }
  if (answer->Code != 0) {
    log.Errorf("failed to forward kill instance %s, errCode: %d, errMsg: %s", instanceID,
               answer->Code, answer->Message);
    return {answer->Code,
            answer->Message + gofmt::Sprintf(", dst ip:%s, instanceID: %s", nodeID, instanceID)};
  }
  return {fc::ERR_NONE, {}};
}

// Removes the dispatcher, the bus entry, the runtime connection, the route and the saved state.
// With keepBusEntry the callback and the Close are skipped, as for a sleeping instance, whose
// connection DoEvict closed. The saved state goes in both cases, so nothing is left to wake up
// from.
void SchedulerManager::Clear(const std::string& instanceID, const std::string& runtimeID,
                             bool keepBusEntry) {
  dispatchers_.DeleteDispatcher(instanceID);
  if (!keepBusEntry) {
    // The callback may not be registered, so it is tested before the call.
    if (auto cb = GetCallbacks(); cb.deleteInstance) cb.deleteInstance(instanceID);
    options_.runtimeRPC->Close(runtimeID);
  }
  route_.DeleteRoute(instanceID);
  (void)options_.stateStore->Delete(instanceID);
}

// Counts, for each instance this node should be running, how many reports in a row lacked it, and
// clears those that reach the limit. Counting happens under reconcileMu_, clearing after it is
// released.
void SchedulerManager::ReconcileWithAgent(const std::set<std::string>& running) {
  auto& log = logger::GetLogger();
  // Placed before the empty check so that failed deletes are retried on every call, whatever the
  // agent reported.
  route_.RetryFailedDeletes();
  // An empty report does not prove that every instance is gone. It clears nothing and leaves the
  // counts as they were.
  if (running.empty()) return;
  std::vector<std::pair<std::string, std::string>> gone;  // instance and runtime IDs
  {
    std::lock_guard lock(reconcileMu_);
    // Built afresh and swapped in at the end, so an ID not counted this time loses its old count.
    // That is what makes the absences consecutive.
    std::map<std::string, int> absences;
    for (const auto& [instanceID, route] : route_.Routes()) {
      if (!route || route->DeployedNode != options_.nodeID) continue;
      // Callers (frontends, drivers) have routes of their own runtime ID and no agent.
      if (route->RuntimeID.empty() || route->RuntimeID == instanceID) continue;
      // Instances on the worker manager's pool pods are run by workers of their own.
      if (auto owner = route->Options.find(std::string(imrm::kRouteOwnerOption));
          owner != route->Options.end() && owner->second == imrm::kRouteOwnerWorkerManager) {
        continue;
      }
      switch (route->Status) {
        case constants::kInstanceStatusReady:
        case constants::kInstanceStatusRunning:
        case constants::kInstanceStatusIdle:
        case constants::kInstanceStatusFailed:
        case constants::kInstanceStatusExiting:
        case constants::kInstanceStatusExited:
          break;
        default:
          continue;  // being created, asleep or moving: no runtime to expect
      }
      if (running.count(instanceID) != 0) continue;
      auto before = absences_.find(instanceID);
      // A first absence gives 0 + 1 = 1. With a limit of three, the third in a row gives 2 + 1 = 3
      // and the instance is collected instead of counted on.
      const int n = (before == absences_.end() ? 0 : before->second) + 1;
      if (n >= kAgentAbsencesBeforeClear) {
        gone.emplace_back(instanceID, route->RuntimeID);
      } else {
        absences[instanceID] = n;
      }
    }
    absences_.swap(absences);
  }
  // Runs without the lock, because Clear calls out to a registered callback, the runtime RPC and
  // the state store.
  for (const auto& [instanceID, runtimeID] : gone) {
    log.Warnf("instance %s (runtime %s) is no longer run by the worker agent, clear its route",
              instanceID, runtimeID);
    Clear(instanceID, runtimeID, false);
  }
}

// Kills whatever is left of the instance, marks it Failed and schedules it again under the same
// ID. If the Failed status cannot be written, nothing is scheduled; if scheduling fails, the route
// is deleted and the error carries the answer's code and message.
taskweave::Status SchedulerManager::RecoverInstance(const std::string& instanceID) {
  auto& log = logger::GetLogger();
  auto got = route_.GetRoute(instanceID);
  if (!got) return taskweave::Fail(got.error());
  RouteInfo route = **got;
  // A kill error does not stop the recovery, since the instance being recovered may have nothing
  // left to kill.
  if (auto k = KillThroughScheduler(instanceID, route); !k) {
    log.Warnf("failed to kill instanceID: %s, err: %s", instanceID, k.error());
  }
  route.Status = constants::kInstanceStatusFailed;
  if (auto st = route_.UpdateRoute(instanceID, route); !st) {
    log.Warnf("%s", st.error());
    return st;
  }
  const auto answer = ScheduleInstance("recoverFrom", GetScheduleInstanceReq(instanceID, route));
  if (answer.code() == 0) return taskweave::Ok();
  log.Warnf("failed to recover instance(%s), errCode: %d, errMsg: %s", instanceID,
            static_cast<int>(answer.code()), answer.message());
  route_.DeleteRoute(instanceID);
  return taskweave::Fail(
      gofmt::Sprintf("code: %d msg:%s", static_cast<int>(answer.code()), answer.message()));
}

// Rebuilds a create request from the texts kept in the route: CPU "100" becomes 100.0. A CPU or
// memory that is not a whole number, such as "abc" or "1.5", yields nullopt, so no request with a
// missing amount is scheduled.
std::optional<core_service::CreateRequest> SchedulerManager::GetCreateRequestByRouteInfo(
    const RouteInfo& route, const std::string& requestID) {
  auto& log = logger::GetLogger();
  const auto cpu = ParseInt(route.Resource.CPU);
  if (!cpu) {
    log.Warnf("failed to convert string to int for cpu resource, err: %s",
              gofmt::Sprintf("strconv.Atoi: parsing %q: invalid syntax", route.Resource.CPU));
    return std::nullopt;
  }
  const auto memory = ParseInt(route.Resource.Memory);
  if (!memory) {
    log.Warnf("failed to convert string to int for memory resource, err: %s",
              gofmt::Sprintf("strconv.Atoi: parsing %q: invalid syntax", route.Resource.Memory));
    return std::nullopt;
  }
  core_service::CreateRequest create;
  create.set_function(route.FuncKey);
  auto& resources = *create.mutable_schedulingops()->mutable_resources();
  resources["CPU"] = static_cast<float>(*cpu);
  resources["Memory"] = static_cast<float>(*memory);
  create.set_requestid(requestID);
  create.mutable_createoptions()->insert(route.Options.begin(), route.Options.end());
  return create;
}

// Schedules the instance again under its old ID with the resources and options its route
// remembers. A missing route or unreadable resources fail before any deployment; a scheduling
// error is passed on with its own code.
CodeMessage SchedulerManager::WakeUpInstance(const std::string& instanceID,
                                             const std::string& requestID) {
  auto& log = logger::GetLogger();
  log.Infof("start to wake up instance %s", instanceID);
  auto got = route_.GetRoute(instanceID);
  if (!got) {
    log.Errorf("failed to get route info, err: %s", got.error());
    return {fc::ERR_INNER_SYSTEM_ERROR,
            got.error().Text() +
                gofmt::Sprintf(" instanceID: %s, requestID: %s", instanceID, requestID)};
  }
  RouteInfo route = **got;
  auto create = GetCreateRequestByRouteInfo(route, requestID);
  if (!create) {
    log.Errorf("failed to get createRequest by route info for instance: %s, request: %s.",
               instanceID, requestID);
    return {fc::ERR_PARAM_INVALID,
            gofmt::Sprintf("failed to get create request parameter of instanceID:%s, requestID:%s",
                           instanceID, requestID)};
  }
  fc::ScheduleInstanceReq req;
  req.CreateReq = std::make_shared<core_service::CreateRequest>(std::move(*create));
  // Level 0 lets a node without room hand the request to the domain scheduler. In the tests a
  // level 1 request of the same size is refused with 1002 instead.
  req.SourceLevel = 0;
  req.InstanceID = instanceID;
  req.WakeUp = true;
  const auto answer = ScheduleInstance(instanceID, req);
  if (answer.code() != 0) {
    log.Errorf("failed to deploy instance %s, requestID:%s, errCode:%d, errMsg: %s", instanceID,
               requestID, static_cast<int>(answer.code()), answer.message());
    return {static_cast<std::int32_t>(answer.code()), answer.message()};
  }
  // When the instance lands on another node, the route held here still names the old one, and a
  // later KillInstance would look for it locally. Pointing the copy in memory at the new node
  // sends such calls there.
  if (answer.deployid() != options_.nodeID) {
    route.DeployedNode = answer.deployid();
    route.Status = constants::kInstanceStatusRunning;
    route_.UpdateRouteInMemoryByStatus(instanceID, route);
  }
  log.Infof("succeed to wake up instance %s at node id: %s", instanceID, answer.deployid());
  return {fc::ERR_NONE, {}};
}

// Changes the status on a copy of the current route, so the other fields are written back as they
// were read. With inMemoryOnly the stored route keeps its old status, and an unknown instance
// fails in both modes.
taskweave::Status SchedulerManager::UpdateRouteStatus(const std::string& instanceID,
                                                      instancestatusmanager::InstanceStatus status,
                                                      bool inMemoryOnly) {
  auto& log = logger::GetLogger();
  auto got = route_.GetRoute(instanceID);
  if (!got) {
    log.Errorf("failed to get route of instance: %s, err: %s", instanceID, got.error());
    return taskweave::Fail(got.error());
  }
  RouteInfo route = **got;
  route.Status = status;
  if (inMemoryOnly) {
    route_.UpdateRouteInMemory(instanceID, route, false);
    return taskweave::Ok();
  }
  if (auto st = route_.UpdateRoute(instanceID, route); !st) {
    log.Errorf("failed to update route of instance: %s, err: %s", instanceID, st.error());
    return st;
  }
  return taskweave::Ok();
}

}  // namespace taskweave::scheduler::localscheduler
