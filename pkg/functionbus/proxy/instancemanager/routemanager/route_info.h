// RouteInfo: the route record of one function instance, as every bus writes it to etcd and
// reads it back (where the instance runs, which function it belongs to, its resources and its
// status). A plain value; the route table hands records out as shared immutable values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/constants/constants.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/types/worker_bodies.h"

namespace taskweave::functionbus::proxy::instancemanager::routemanager {

inline constexpr std::string_view kTwJsonPackage = "routemanager";

struct RouteInfo {
  std::string DeployedIP;
  std::string DeployedNode;  // node ID of the owning bus
  std::string RuntimeID;
  std::string RuntimeIP;
  std::string RuntimePort;
  std::string FuncKey;  // tenant/function/version
  taskweave::common::types::InstanceResource Resource;
  taskweave::common::constants::InstanceStatus Status = 0;
  std::optional<std::vector<std::string>> Labels;  // absent is written as null
  std::string JobID;                               // left out when empty
  std::map<std::string, std::string> Options;      // left out when empty
  bool IsDriver = false;

  friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};
TW_JSON_RECORD(RouteInfo, Field("deployedIP", &RouteInfo::DeployedIP),
               Field("deployedNode", &RouteInfo::DeployedNode),
               Field("runtimeID", &RouteInfo::RuntimeID), Field("runtimeIP", &RouteInfo::RuntimeIP),
               Field("runtimePort", &RouteInfo::RuntimePort), Field("funcKey", &RouteInfo::FuncKey),
               Field("resource", &RouteInfo::Resource), Field("status", &RouteInfo::Status),
               Field("labels", &RouteInfo::Labels), Field("jobID", &RouteInfo::JobID, kOmitEmpty),
               Field("Options", &RouteInfo::Options, kOmitEmpty),
               Field("isDriver", &RouteInfo::IsDriver))

// The option that names who placed an instance: routes of instances that the worker manager
// loaded into its pool pods carry kRouteOwnerWorkerManager; their workers are not agents of the
// node's local scheduler, which therefore leaves them alone.
inline constexpr std::string_view kRouteOwnerOption = "owner";
inline constexpr std::string_view kRouteOwnerWorkerManager = "worker-manager";

// The root of the route keys in etcd.
inline constexpr std::string_view kRouteKeyPrefix = "/zd/instance/business/vqk/tenant/";

}  // namespace taskweave::functionbus::proxy::instancemanager::routemanager
