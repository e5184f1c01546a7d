/*
 * Turns an RPC that a derived server leaves alone into an UNIMPLEMENTED status naming the method;
 * gRPC reaches these bodies through the generated class's virtual functions, so an override
 * replaces the answer and nothing here has to change.
 */
#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"

namespace scheduler {

::grpc::Status UnimplementedLocalSchedulerServiceServer::ForwardSchedule(
    ::grpc::ServerContext* /*context*/, const ForwardScheduleRequest* /*request*/,
    ForwardScheduleResponse* /*response*/) {
  // Neither message is touched: on a failed unary call the client receives the status, not the
  // response.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method ForwardSchedule not implemented");
}

::grpc::Status UnimplementedLocalSchedulerServiceServer::PullMetrics(
    ::grpc::ServerContext* /*context*/, const PullMetricsRequest* /*request*/,
    PullMetricsResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method PullMetrics not implemented");
}

::grpc::Status UnimplementedLocalSchedulerServiceServer::NotifyLocalScheduler(
    ::grpc::ServerContext* /*context*/, const NotifyLocalSchedulerRequest* /*request*/,
    NotifyLocalSchedulerResponse* /*response*/) {
  // The method name is a plain literal, so the compiler does not notice when it drifts from the
  // RPC's name; rename both together.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method NotifyLocalScheduler not implemented");
}

::grpc::Status UnimplementedLocalSchedulerServiceServer::RegisterWorker(
    ::grpc::ServerContext* /*context*/, const RegisterWorkerRequest* /*request*/,
    RegisterWorkerResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method RegisterWorker not implemented");
}

::grpc::Status UnimplementedLocalSchedulerServiceServer::UnregisterWorker(
    ::grpc::ServerContext* /*context*/, const UnregisterWorkerRequest* /*request*/,
    UnregisterWorkerResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method UnregisterWorker not implemented");
}

}  // namespace scheduler
