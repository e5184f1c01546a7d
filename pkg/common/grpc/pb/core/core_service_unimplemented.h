// Server bases of core_service: every method that an implementation does not override answers
// UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an empty
// text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "core_service.grpc.pb.h"

namespace core_service {

class UnimplementedCoreServiceServer : public CoreService::Service {
 public:
  ::grpc::Status Create(::grpc::ServerContext* context, const CreateRequest* request,
                        CreateResponse* response) override;
  ::grpc::Status Invoke(::grpc::ServerContext* context, const InvokeRequest* request,
                        InvokeResponse* response) override;
  ::grpc::Status Terminate(::grpc::ServerContext* context, const TerminateRequest* request,
                           TerminateResponse* response) override;
  ::grpc::Status Exit(::grpc::ServerContext* context, const ExitRequest* request,
                      ExitResponse* response) override;
  ::grpc::Status SaveState(::grpc::ServerContext* context, const StateSaveRequest* request,
                           StateSaveResponse* response) override;
  ::grpc::Status LoadState(::grpc::ServerContext* context, const StateLoadRequest* request,
                           StateLoadResponse* response) override;
  ::grpc::Status Kill(::grpc::ServerContext* context, const KillRequest* request,
                      KillResponse* response) override;
};

}  // namespace core_service
