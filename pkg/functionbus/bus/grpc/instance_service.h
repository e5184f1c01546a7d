// InstanceService: what the bus's gRPC server asks of the instance manager, and ExtensionMeta,
// the caller identity the server reads from a call. The instance manager implements the
// interface; every method may run on any thread and concurrently.
#pragma once

#include <memory>
#include <string>

#include "pkg/common/result/result.h"

namespace core_service {
class ExitResponse;
class InvokeRequest;
class InvokeResponse;
class KillRequest;
class KillResponse;
class StateLoadRequest;
class StateLoadResponse;
class StateSaveRequest;
class StateSaveResponse;
}  // namespace core_service
namespace inner_service {
class ForwardCallResultRequest;
class ForwardCallResultResponse;
class ForwardInvokeRequest;
class ForwardInvokeResponse;
class ForwardKillRequest;
class ForwardKillResponse;
class ForwardRecoverRequest;
class ForwardRecoverResponse;
class NotifyRequest;
class NotifyResponse;
}  // namespace inner_service
namespace bus_service {
class DiscoverDriverRequest;
class DiscoverDriverResponse;
class DiscoverFrontendRequest;
class DiscoverFrontendResponse;
class QueryInstanceRequest;
class QueryInstanceResponse;
}  // namespace bus_service

namespace taskweave::functionbus::bus::grpc {

// The caller of a call: the calling instance ("src_instance_id"; empty when the call has no
// verified caller) and the object ID the caller chose for the result ("return_obj_id").
struct ExtensionMeta {
  std::string SrcInstanceID;
  std::string ReturnObjID;
};

class InstanceService {
 public:
  virtual ~InstanceService() = default;

  virtual Result<bus_service::DiscoverDriverResponse> DiscoverDriver(
      const bus_service::DiscoverDriverRequest& req) = 0;
  virtual Result<bus_service::DiscoverFrontendResponse> DiscoverFrontend(
      const bus_service::DiscoverFrontendRequest& req) = 0;
  virtual Result<core_service::ExitResponse> ExitInstance(const std::string& instanceID) = 0;
  virtual Result<inner_service::ForwardCallResultResponse> HandleForwardCallResult(
      const inner_service::ForwardCallResultRequest& req) = 0;
  // The request is taken over (its invocation moves on into the call).
  virtual Result<inner_service::ForwardInvokeResponse> HandleForwardInvoke(
      const ExtensionMeta& meta, inner_service::ForwardInvokeRequest&& req) = 0;
  virtual Result<inner_service::ForwardKillResponse> HandleForwardKill(
      const inner_service::ForwardKillRequest& req) = 0;
  virtual Result<inner_service::ForwardRecoverResponse> HandleForwardRecover(
      const inner_service::ForwardRecoverRequest& req) = 0;
  virtual Result<inner_service::NotifyResponse> HandleNotify(
      const inner_service::NotifyRequest& req) = 0;
  // The request is taken over (its arguments move on into the call); null answers 1001. wait:
  // answer after the callee accepted the call (streams), else at once.
  virtual Result<core_service::InvokeResponse> InvokerInstance(
      const ExtensionMeta& meta, std::shared_ptr<core_service::InvokeRequest> req, bool wait) = 0;
  virtual Result<core_service::KillResponse> Kill(const std::string& srcInstanceID,
                                                  const core_service::KillRequest& req) = 0;
  virtual Result<core_service::StateLoadResponse> LoadState(
      const std::string& srcInstanceID, const core_service::StateLoadRequest& req) = 0;
  virtual Result<bus_service::QueryInstanceResponse> QueryInstance(
      const bus_service::QueryInstanceRequest& req) = 0;
  virtual void RegisterFuncToScheduler() = 0;
  virtual Result<core_service::StateSaveResponse> SaveState(
      const std::string& srcInstanceID, const core_service::StateSaveRequest& req) = 0;
};

}  // namespace taskweave::functionbus::bus::grpc
