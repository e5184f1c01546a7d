// Server bases of globalscheduler_service: every method that an implementation does not override
// answers UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an
// empty text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "globalscheduler_service.grpc.pb.h"

namespace scheduler {

class UnimplementedGlobalSchedulerServiceServer : public GlobalSchedulerService::Service {
 public:
  ::grpc::Status RegisterLocalScheduler(::grpc::ServerContext* context,
                                        const RegisterLocalSchedulerRequest* request,
                                        RegisterLocalSchedulerResponse* response) override;
  ::grpc::Status RegisterDomainScheduler(::grpc::ServerContext* context,
                                         const RegisterDomainSchedulerRequest* request,
                                         RegisterDomainSchedulerResponse* response) override;
};

}  // namespace scheduler
