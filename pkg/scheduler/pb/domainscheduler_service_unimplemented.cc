/*
 * Supplies fallback answers for the domain scheduler's RPCs, so a server can implement some of
 * them and still give a caller a clear refusal for the others. Each body returns at once with an
 * UNIMPLEMENTED status that names its method; the bodies share no state and can run concurrently.
 * A derived server's override replaces the matching body through virtual dispatch.
 */
#include "pkg/scheduler/pb/domainscheduler_service_unimplemented.h"

namespace scheduler {

::grpc::Status UnimplementedDomainSchedulerServiceServer::ForwardSchedule(
    ::grpc::ServerContext* /*context*/, const ForwardScheduleRequest* /*request*/,
    ForwardScheduleResponse* /*response*/) {
  // The context, request and response are left untouched, hence the commented-out parameter names,
  // which avoid unused-parameter warnings. The caller learns the outcome from the status alone.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method ForwardSchedule not implemented");
}

::grpc::Status UnimplementedDomainSchedulerServiceServer::PullMetrics(
    ::grpc::ServerContext* /*context*/, const PullMetricsRequest* /*request*/,
    PullMetricsResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method PullMetrics not implemented");
}

::grpc::Status UnimplementedDomainSchedulerServiceServer::QuerySchedulersMetrics(
    ::grpc::ServerContext* /*context*/, const QuerySchedulersMetricsRequest* /*request*/,
    QuerySchedulersMetricsResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method QuerySchedulersMetrics not implemented");
}

::grpc::Status UnimplementedDomainSchedulerServiceServer::NotifySchedulerLineage(
    ::grpc::ServerContext* /*context*/, const NotifySchedulerLineageRequest* /*request*/,
    NotifySchedulerLineageResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method NotifySchedulerLineage not implemented");
}

::grpc::Status UnimplementedDomainSchedulerServiceServer::GetNodesResource(
    ::grpc::ServerContext* /*context*/, const GetNodesResourceRequest* /*request*/,
    GetNodesResourceResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method GetNodesResource not implemented");
}

::grpc::Status UnimplementedDomainSchedulerServiceServer::ReBalance(
    ::grpc::ServerContext* /*context*/, const ReBalanceRequest* /*request*/,
    ReBalanceResponse* /*response*/) {
  // The text spells the method name by hand, so renaming an RPC means changing its message too.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method ReBalance not implemented");
}

}  // namespace scheduler
