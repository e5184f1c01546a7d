// Instance queries (local status, or the owning bus's answer) and the discovery of frontends and
// drivers, which this bus then serves over runtime streams under pseudo-instance IDs.
#include <utility>

#include "bus_service.pb.h"
#include "pkg/common/constants/constants.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/functionbus/bus/grpc/client/internal_client.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/proxy/instancemanager/instancemanager.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"

namespace taskweave::functionbus::proxy::instancemanager {

namespace client = bus::grpc::client;
namespace constants = taskweave::common::constants;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
using routemanager::RouteInfo;

// Answers status queries and takes in frontends and drivers. A query follows the instance's route:
// the local status manager answers when this node owns it, otherwise the owning bus does. An
// unknown instance is an ordinary response with a code, while a failed forward is an error result.
// Discovery builds an ID from the peer's address, returns early if that ID has a stream, and
// otherwise connects and stores a Running route. Its response is empty in every outcome, so
// failures and refusals show in the log alone.
Result<bus_service::QueryInstanceResponse> InstanceManager::QueryInstance(
    const bus_service::QueryInstanceRequest& req) {
  auto& log = logger::GetLogger();
  bus_service::QueryInstanceResponse rsp;
  auto route = route_.GetRoute(req.instanceid());
  if (!route) {
    log.Errorf("get route info failed, logic instanceID: %s, err: %s", req.instanceid(),
               route.error());
    rsp.set_code(static_cast<::common::ErrorCode>(common::ERR_INSTANCE_NOT_FOUND));
    rsp.set_message("instance not found");
    return rsp;
  }
  auto info = QueryInstanceHandler(**route, req);
  if (!info) {
    log.Errorf("failed to query instance info, err: %s", info.error());
    return Fail(info.error());
  }
  return info;
}

Result<bus_service::QueryInstanceResponse> InstanceManager::QueryInstanceHandler(
    const RouteInfo& route, const bus_service::QueryInstanceRequest& req) {
  bus_service::QueryInstanceResponse rsp;
  if (route.DeployedNode == nodeID()) {
    // A status number without a name is reported as "Unknown" rather than as an error.
    auto name = constants::InstanceStatusName(statusManager_.GetInstanceStatus(req.instanceid()));
    rsp.set_status(name ? std::string(*name) : std::string("Unknown"));
    return rsp;
  }
  logger::GetLogger().Infof("non local query, ip:%s", route.DeployedIP);
  // The request goes on unchanged to the node named in the route, with the route's deployed IP
  // given as the address to connect to.
  auto peer = internalRPC_.ForwardQueryInstance(route.DeployedNode, req,
                                                {client::WithLazyConnect(route.DeployedIP, "")});
  if (!peer) {
    logger::GetLogger().Errorf("QueryInstance err: %s", peer.error());
    return Fail(peer.error());
  }
  // The owning bus's code and message go on with its status.
  return peer;
}

Result<bus_service::DiscoverFrontendResponse> InstanceManager::DiscoverFrontend(
    const bus_service::DiscoverFrontendRequest& req) {
  auto& log = logger::GetLogger();
  log.Infof("discover frontend, address: %s:%s", req.frontendip(), req.frontendport());
  if (req.frontendip().empty() || req.frontendport().empty()) {
    log.Errorf("address is empty string");
    return bus_service::DiscoverFrontendResponse{};
  }
  // The port is left out of the ID, so one IP stands for one frontend: while its stream is open, a
  // discovery with another port returns at the next line.
  const std::string id = "frontend-" + req.frontendip();
  if (runtimeRPC_.GetConnect(id)) return bus_service::DiscoverFrontendResponse{};
  RouteInfo r;
  r.DeployedIP = ctx_.Env().HostIP;
  // Naming this node as the owner is what makes results for the frontend come to this bus, which
  // holds its stream.
  r.DeployedNode = nodeID();
  r.RuntimeID = id;
  r.RuntimeIP = req.frontendip();
  r.RuntimePort = req.frontendport();
  r.Status = constants::kInstanceStatusRunning;
  // The frontend sends calls as soon as its stream arrives, and their results reach it through
  // its route: the bus knows the route before it opens the stream. The record goes to etcd once
  // the stream is there, since a stored frontend route without a stream is cleared.
  const bool known = route_.CheckRouteExist(id);
  route_.UpdateRouteInMemory(id, r, false);
  Status st =
      runtimeRPC_.Connect(id, id, "0", client::Address{req.frontendip(), req.frontendport()});
  if (!st) {
    log.Errorf("dest %s address %s can not connect", id,
               req.frontendip() + ":" + req.frontendport());
    // Undoes the early entry after a failed connection, but keeps a route that was there before
    // this call; that is why its presence was looked up before the update.
    if (!known) route_.DeleteRouteInMemory(id);
    return bus_service::DiscoverFrontendResponse{};
  }
  // A failed save is logged and the stream stays open, so the frontend can go on working with this
  // bus.
  if (!route_.UpdateRoute(id, r)) log.Errorf("address can not save");
  return bus_service::DiscoverFrontendResponse{};
}

Result<bus_service::DiscoverDriverResponse> InstanceManager::DiscoverDriver(
    const bus_service::DiscoverDriverRequest& req) {
  auto& log = logger::GetLogger();
  log.Infof("discover driver, address: %s:%s", req.driverip(), req.driverport());
  if (req.driverip().empty() || req.driverport().empty()) {
    log.Errorf("discover driver, address is empty string");
    return bus_service::DiscoverDriverResponse{};
  }
  const std::string id = "driver-" + req.driverip() + "-" + req.driverport();
  if (runtimeRPC_.GetConnect(id)) return bus_service::DiscoverDriverResponse{};
  // A job has one driver: another connected driver keeps it.
  if (!req.jobid().empty()) {
    for (const auto& member : route_.GetJobInstancesMap(req.jobid())) {
      // Skips the driver's own earlier entry and the job's ordinary instances. A member without an
      // open stream does not hold the job, so a new driver can follow one that went away. With an
      // empty job ID the check is left out.
      if (member != id && member.starts_with("driver-") && runtimeRPC_.GetConnect(member)) {
        log.Warnf("refused driver discovery of %s: job %s is held by driver %s", id, req.jobid(),
                  member);
        return bus_service::DiscoverDriverResponse{};
      }
    }
  }
  // Connects before a route is written, so a failed connection leaves nothing to undo.
  Status st = runtimeRPC_.Connect(id, id, "0", client::Address{req.driverip(), req.driverport()});
  if (!st) {
    log.Errorf("dest %s address %s can not connect", id, req.driverip() + ":" + req.driverport());
    return bus_service::DiscoverDriverResponse{};
  }
  RouteInfo r;
  r.DeployedIP = ctx_.Env().HostIP;
  r.DeployedNode = nodeID();
  r.RuntimeID = id;
  r.RuntimeIP = req.driverip();
  r.RuntimePort = req.driverport();
  r.Status = constants::kInstanceStatusRunning;
  // Ties the driver to its job. The check for a connected driver above looks through the job's
  // members, so a driver stored without it could not be found there.
  r.JobID = req.jobid();
  r.IsDriver = true;
  if (!route_.UpdateRoute(id, r)) log.Errorf("address can not save");
  return bus_service::DiscoverDriverResponse{};
}

}  // namespace taskweave::functionbus::proxy::instancemanager
