/*
 * Supplies the fallback answers of runtime_service. Each method returns a fixed error status
 * without looking at its arguments, keeps no state and starts no work, so it can be called at any
 * time and from several threads. A derived server overrides the methods that it really serves.
 */
#include "pkg/common/grpc/pb/runtime/runtime_service_unimplemented.h"

namespace runtime_service {

::grpc::Status UnimplementedRuntimeServiceServer::Call(::grpc::ServerContext* /*context*/,
                                                       const CallRequest* /*request*/,
                                                       CallResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Call not implemented");
}

::grpc::Status UnimplementedRuntimeServiceServer::NotifyResult(::grpc::ServerContext* /*context*/,
                                                               const NotifyRequest* /*request*/,
                                                               NotifyResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method NotifyResult not implemented");
}

::grpc::Status UnimplementedRuntimeServiceServer::Checkpoint(::grpc::ServerContext* /*context*/,
                                                             const CheckpointRequest* /*request*/,
                                                             CheckpointResponse* /*response*/) {
  // Checkpoint and Recover are refused independently: a server that overrides only one of them
  // still answers the other with this kind of error.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Checkpoint not implemented");
}

::grpc::Status UnimplementedRuntimeServiceServer::Recover(::grpc::ServerContext* /*context*/,
                                                          const RecoverRequest* /*request*/,
                                                          RecoverResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Recover not implemented");
}

::grpc::Status UnimplementedRuntimeServiceServer::GracefulExit(
    ::grpc::ServerContext* /*context*/, const GracefulExitRequest* /*request*/,
    GracefulExitResponse* /*response*/) {
  // Nothing is stopped here: the caller only gets the error, and the process carries on as before.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method GracefulExit not implemented");
}

::grpc::Status UnimplementedRuntimeServiceServer::Shutdown(::grpc::ServerContext* /*context*/,
                                                           const ShutdownRequest* /*request*/,
                                                           ShutdownResponse* /*response*/) {
  // Does not fall back on GracefulExit, nor the reverse; each needs its own override.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Shutdown not implemented");
}

::grpc::Status UnimplementedRuntimeServiceServer::Heartbeat(::grpc::ServerContext* /*context*/,
                                                            const HeartbeatRequest* /*request*/,
                                                            HeartbeatResponse* /*response*/) {
  // A server without an override is reachable and yet answers with an error, so a caller that
  // accepts only an OK status counts this heartbeat as failed.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Heartbeat not implemented");
}

::grpc::Status UnimplementedRuntimeServiceServer::Signal(::grpc::ServerContext* /*context*/,
                                                         const SignalRequest* /*request*/,
                                                         SignalResponse* /*response*/) {
  // The request is not read, so the signal it carries is dropped and the caller learns of it
  // through the status.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Signal not implemented");
}

}  // namespace runtime_service
