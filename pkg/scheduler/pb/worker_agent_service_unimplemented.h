// Server bases of worker_agent_service: every method that an implementation does not override
// answers UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an
// empty text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "worker_agent_service.grpc.pb.h"

namespace schedule {

class UnimplementedWorkerAgentServiceServer : public WorkerAgentService::Service {
 public:
  ::grpc::Status DeployInstance(::grpc::ServerContext* context,
                                const DeployInstanceRequest* request,
                                DeployInstanceResponse* response) override;
  ::grpc::Status KillInstance(::grpc::ServerContext* context, const KillInstanceRequest* request,
                              KillInstanceResponse* response) override;
  ::grpc::Status GetMetrics(::grpc::ServerContext* context, const GetWorkerMetricsRequest* request,
                            GetWorkerMetricsResponse* response) override;
  ::grpc::Status QueryRuntimeException(::grpc::ServerContext* context,
                                       const QueryExceptionRequest* request,
                                       Exception* response) override;
};

}  // namespace schedule
