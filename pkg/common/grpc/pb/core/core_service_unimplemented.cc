/*
 * Supplies the fallback answers of core_service: each method returns an error status at once,
 * without reading its request or touching its response. The methods share no state and do not call
 * one another, so a derived server can override them one at a time, in whatever combination it
 * supports.
 */
#include "pkg/common/grpc/pb/core/core_service_unimplemented.h"

namespace core_service {

::grpc::Status UnimplementedCoreServiceServer::Create(::grpc::ServerContext* /*context*/,
                                                      const CreateRequest* /*request*/,
                                                      CreateResponse* /*response*/) {
  // The client receives this as the final status of the call, with the text as its error message.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Create not implemented");
}

::grpc::Status UnimplementedCoreServiceServer::Invoke(::grpc::ServerContext* /*context*/,
                                                      const InvokeRequest* /*request*/,
                                                      InvokeResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Invoke not implemented");
}

::grpc::Status UnimplementedCoreServiceServer::Terminate(::grpc::ServerContext* /*context*/,
                                                         const TerminateRequest* /*request*/,
                                                         TerminateResponse* /*response*/) {
  // Terminate, Exit and Kill are separate calls: a server that overrides one of them still refuses
  // the other two.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Terminate not implemented");
}

::grpc::Status UnimplementedCoreServiceServer::Exit(::grpc::ServerContext* /*context*/,
                                                    const ExitRequest* /*request*/,
                                                    ExitResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Exit not implemented");
}

::grpc::Status UnimplementedCoreServiceServer::SaveState(::grpc::ServerContext* /*context*/,
                                                         const StateSaveRequest* /*request*/,
                                                         StateSaveResponse* /*response*/) {
  // The text carries the method name, SaveState, although the messages are named the other way
  // round, StateSaveRequest and StateSaveResponse.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method SaveState not implemented");
}

::grpc::Status UnimplementedCoreServiceServer::LoadState(::grpc::ServerContext* /*context*/,
                                                         const StateLoadRequest* /*request*/,
                                                         StateLoadResponse* /*response*/) {
  // Overriding SaveState alone leaves this refusal in place, so a server that should also give
  // state back has to override both.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method LoadState not implemented");
}

::grpc::Status UnimplementedCoreServiceServer::Kill(::grpc::ServerContext* /*context*/,
                                                    const KillRequest* /*request*/,
                                                    KillResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Kill not implemented");
}

}  // namespace core_service
