/*
 * Refuses the global scheduler's two registration RPCs with an UNIMPLEMENTED status naming the
 * method, for servers that do not override them.
 */
#include "pkg/scheduler/pb/globalscheduler_service_unimplemented.h"

namespace scheduler {

::grpc::Status UnimplementedGlobalSchedulerServiceServer::RegisterLocalScheduler(
    ::grpc::ServerContext* /*context*/, const RegisterLocalSchedulerRequest* /*request*/,
    RegisterLocalSchedulerResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method RegisterLocalScheduler not implemented");
}

::grpc::Status UnimplementedGlobalSchedulerServiceServer::RegisterDomainScheduler(
    ::grpc::ServerContext* /*context*/, const RegisterDomainSchedulerRequest* /*request*/,
    RegisterDomainSchedulerResponse* /*response*/) {
  // Nothing is recorded and the response stays as it was passed in, so the caller must treat the
  // domain scheduler as unregistered.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method RegisterDomainScheduler not implemented");
}

}  // namespace scheduler
