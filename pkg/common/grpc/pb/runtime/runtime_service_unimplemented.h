// Server bases of runtime_service: every method that an implementation does not override answers
// UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an empty
// text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "runtime_service.grpc.pb.h"

namespace runtime_service {

class UnimplementedRuntimeServiceServer : public RuntimeService::Service {
 public:
  ::grpc::Status Call(::grpc::ServerContext* context, const CallRequest* request,
                      CallResponse* response) override;
  ::grpc::Status NotifyResult(::grpc::ServerContext* context, const NotifyRequest* request,
                              NotifyResponse* response) override;
  ::grpc::Status Checkpoint(::grpc::ServerContext* context, const CheckpointRequest* request,
                            CheckpointResponse* response) override;
  ::grpc::Status Recover(::grpc::ServerContext* context, const RecoverRequest* request,
                         RecoverResponse* response) override;
  ::grpc::Status GracefulExit(::grpc::ServerContext* context, const GracefulExitRequest* request,
                              GracefulExitResponse* response) override;
  ::grpc::Status Shutdown(::grpc::ServerContext* context, const ShutdownRequest* request,
                          ShutdownResponse* response) override;
  ::grpc::Status Heartbeat(::grpc::ServerContext* context, const HeartbeatRequest* request,
                           HeartbeatResponse* response) override;
  ::grpc::Status Signal(::grpc::ServerContext* context, const SignalRequest* request,
                        SignalResponse* response) override;
};

}  // namespace runtime_service
