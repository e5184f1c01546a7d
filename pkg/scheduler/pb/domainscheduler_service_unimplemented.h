// Server bases of domainscheduler_service: every method that an implementation does not override
// answers UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an
// empty text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "domainscheduler_service.grpc.pb.h"

namespace scheduler {

class UnimplementedDomainSchedulerServiceServer : public DomainSchedulerService::Service {
 public:
  ::grpc::Status ForwardSchedule(::grpc::ServerContext* context,
                                 const ForwardScheduleRequest* request,
                                 ForwardScheduleResponse* response) override;
  ::grpc::Status PullMetrics(::grpc::ServerContext* context, const PullMetricsRequest* request,
                             PullMetricsResponse* response) override;
  ::grpc::Status QuerySchedulersMetrics(::grpc::ServerContext* context,
                                        const QuerySchedulersMetricsRequest* request,
                                        QuerySchedulersMetricsResponse* response) override;
  ::grpc::Status NotifySchedulerLineage(::grpc::ServerContext* context,
                                        const NotifySchedulerLineageRequest* request,
                                        NotifySchedulerLineageResponse* response) override;
  ::grpc::Status GetNodesResource(::grpc::ServerContext* context,
                                  const GetNodesResourceRequest* request,
                                  GetNodesResourceResponse* response) override;
  ::grpc::Status ReBalance(::grpc::ServerContext* context, const ReBalanceRequest* request,
                           ReBalanceResponse* response) override;
};

}  // namespace scheduler
