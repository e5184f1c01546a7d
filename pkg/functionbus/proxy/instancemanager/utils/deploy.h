// Deploy and kill requests: turns the inputs of an instance creation into the messages the local
// scheduler sends to a worker agent. CheckCreateRequest completes and bounds the scheduling
// options of a create request; GetDeployInstanceReq builds the worker agent's deploy request
// from the function's metadata; GetKillInstanceReq builds a kill request from a route.
//
// The builder keeps no state of its own; its lookups (the registry, the work keys) are safe
// from any task. CheckCreateRequest changes the request it is given, so the caller must not
// share that request meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core_service.pb.h"
#include "pkg/common/metadata/function.h"
#include "pkg/common/result/result.h"
#include "pkg/common/types/worker_bodies.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/route_info.h"
#include "worker_agent_service.pb.h"

namespace taskweave::functionbus::proxy::instancemanager::utils {

// The two lookups of the discovery registry that the builder needs.
class FunctionLookup {
 public:
  virtual ~FunctionLookup() = default;
  // The stored metadata of the function key, or none.
  virtual std::shared_ptr<const taskweave::common::metadata::Function> GetFunctionMeta(
      const std::string& funcKey) = 0;
  // The function's CPU and memory as decimal texts, or none.
  virtual std::optional<taskweave::common::types::InstanceResource> GetFunctionResource(
      const std::string& funcKey) = 0;
};

inline constexpr float kMaxCPU = 16000;
inline constexpr float kMaxMemory = 65536;
inline constexpr float kDefaultCPUAndMemory = 500;

struct DeployOptions {
  std::string hostIP;     // HOST_IP
  std::string grpcPort;   // the bus's gRPC port
  std::string deployDir;  // DEPLOY_DIR
  float minCPU = 300;
  float minMemory = 128;
  // The plain work key of a name (empty when unknown).
  std::function<std::string(std::string_view name)> workKey;

  // HOST_IP and the gRPC port of the context, DEPLOY_DIR and the minimum sizes of the process,
  // the process's work keys.
  static DeployOptions FromContext(const functionbus::common::BusContext& ctx);
};

class RequestBuilder {
 public:
  RequestBuilder(FunctionLookup& registry, DeployOptions options);

  // Replaces the request's scheduling options with checked ones: the function's CPU and
  // memory unless the request names valid ones, the request's custom resources, priority and
  // affinity (its extension is dropped). On an error the request is left as it was.
  taskweave::Status CheckCreateRequest(core_service::CreateRequest& request) const;

  // The worker agent's deploy request for a checked create request. A handler whose entry file
  // would hold a ".." path segment is refused with code 1001.
  taskweave::Result<schedule::DeployInstanceRequest> GetDeployInstanceReq(
      const std::string& instanceID, const core_service::CreateRequest& request) const;

 private:
  taskweave::Result<core_service::SchedulingOptions> InitScheduleOpt(
      const core_service::CreateRequest& request) const;
  taskweave::Status GetEnvInfo(const taskweave::common::metadata::Function& meta,
                               schedule::DeployInstanceRequest& req) const;
  taskweave::Result<std::string> EncryptTrans(std::string_view envKey) const;
  taskweave::Status GetFunDeploySpec(const taskweave::common::metadata::Function& meta,
                                     schedule::FuncDeploySpec& spec) const;

  FunctionLookup& registry_;
  const DeployOptions options_;
};

// Handler, entry file by the runtime's language (the first matching of nodejs, java, python,
// cpp, custom-runtime/http/go).
struct HandlerAndEntryFile {
  std::string Handler;
  std::string EntryFile;
  friend bool operator==(const HandlerAndEntryFile&, const HandlerAndEntryFile&) = default;
};
HandlerAndEntryFile GetHandlerAndEntryFile(std::string_view runtime, std::string_view handler);

// CPU and memory of the checked options cut toward zero; custom entries above 0.
schedule::ResourceMetaData GetResourceMetaData(const core_service::SchedulingOptions& options);

// The kill request of a route; none when the route's CPU or memory is not a number.
std::optional<schedule::KillInstanceRequest> GetKillInstanceReq(
    const routemanager::RouteInfo& route);

}  // namespace taskweave::functionbus::proxy::instancemanager::utils
