// Server bases of inner_service: every method that an implementation does not override answers
// UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an empty
// text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "inner_service.grpc.pb.h"

namespace inner_service {

class UnimplementedInnerServiceServer : public InnerService::Service {
 public:
  ::grpc::Status ForwardRecover(::grpc::ServerContext* context,
                                const ForwardRecoverRequest* request,
                                ForwardRecoverResponse* response) override;
  ::grpc::Status NotifyResult(::grpc::ServerContext* context, const NotifyRequest* request,
                              NotifyResponse* response) override;
  ::grpc::Status ForwardKill(::grpc::ServerContext* context, const ForwardKillRequest* request,
                             ForwardKillResponse* response) override;
  ::grpc::Status ForwardCallResult(::grpc::ServerContext* context,
                                   const ForwardCallResultRequest* request,
                                   ForwardCallResultResponse* response) override;
  ::grpc::Status ForwardInvoke(::grpc::ServerContext* context, const ForwardInvokeRequest* request,
                               ForwardInvokeResponse* response) override;
  ::grpc::Status QueryInstance(::grpc::ServerContext* context,
                               const ::bus_service::QueryInstanceRequest* request,
                               ::bus_service::QueryInstanceResponse* response) override;
};

}  // namespace inner_service
