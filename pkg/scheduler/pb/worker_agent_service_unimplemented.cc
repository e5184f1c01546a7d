/*
 * Gives the worker agent's RPCs a default answer of UNIMPLEMENTED plus the method name, which a
 * derived server replaces by overriding the virtual function. The namespace is schedule, not
 * scheduler as for the global and local scheduler services.
 */
#include "pkg/scheduler/pb/worker_agent_service_unimplemented.h"

namespace schedule {

::grpc::Status UnimplementedWorkerAgentServiceServer::DeployInstance(
    ::grpc::ServerContext* /*context*/, const DeployInstanceRequest* /*request*/,
    DeployInstanceResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method DeployInstance not implemented");
}

::grpc::Status UnimplementedWorkerAgentServiceServer::KillInstance(
    ::grpc::ServerContext* /*context*/, const KillInstanceRequest* /*request*/,
    KillInstanceResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method KillInstance not implemented");
}

::grpc::Status UnimplementedWorkerAgentServiceServer::GetMetrics(
    ::grpc::ServerContext* /*context*/, const GetWorkerMetricsRequest* /*request*/,
    GetWorkerMetricsResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method GetMetrics not implemented");
}

::grpc::Status UnimplementedWorkerAgentServiceServer::QueryRuntimeException(
    ::grpc::ServerContext* /*context*/, const QueryExceptionRequest* /*request*/,
    Exception* /*response*/) {
  // This RPC fills an Exception message as its normal response, so the missing method is reported
  // through the status and the Exception stays as it was passed in.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method QueryRuntimeException not implemented");
}

}  // namespace schedule
