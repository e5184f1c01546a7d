// Server bases of localscheduler_service: every method that an implementation does not override
// answers UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an
// empty text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "localscheduler_service.grpc.pb.h"

namespace scheduler {

class UnimplementedLocalSchedulerServiceServer : public LocalSchedulerService::Service {
 public:
  ::grpc::Status ForwardSchedule(::grpc::ServerContext* context,
                                 const ForwardScheduleRequest* request,
                                 ForwardScheduleResponse* response) override;
  ::grpc::Status PullMetrics(::grpc::ServerContext* context, const PullMetricsRequest* request,
                             PullMetricsResponse* response) override;
  ::grpc::Status NotifyLocalScheduler(::grpc::ServerContext* context,
                                      const NotifyLocalSchedulerRequest* request,
                                      NotifyLocalSchedulerResponse* response) override;
  ::grpc::Status RegisterWorker(::grpc::ServerContext* context,
                                const RegisterWorkerRequest* request,
                                RegisterWorkerResponse* response) override;
  ::grpc::Status UnregisterWorker(::grpc::ServerContext* context,
                                  const UnregisterWorkerRequest* request,
                                  UnregisterWorkerResponse* response) override;
};

}  // namespace scheduler
