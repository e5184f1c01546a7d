/*
 * Supplies the fallback answers of inner_service, one fixed error status for each method.
 * Requests, responses and contexts are left unnamed because nothing uses them, and a derived
 * server replaces an answer by overriding that method.
 */
#include "pkg/common/grpc/pb/inner/inner_service_unimplemented.h"

namespace inner_service {

::grpc::Status UnimplementedInnerServiceServer::ForwardRecover(
    ::grpc::ServerContext* /*context*/, const ForwardRecoverRequest* /*request*/,
    ForwardRecoverResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method ForwardRecover not implemented");
}

::grpc::Status UnimplementedInnerServiceServer::NotifyResult(::grpc::ServerContext* /*context*/,
                                                             const NotifyRequest* /*request*/,
                                                             NotifyResponse* /*response*/) {
  // NotifyRequest and NotifyResponse are the types of this namespace; runtime_service has a
  // NotifyResult of its own, and overriding one does not affect the other.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method NotifyResult not implemented");
}

::grpc::Status UnimplementedInnerServiceServer::ForwardKill(::grpc::ServerContext* /*context*/,
                                                            const ForwardKillRequest* /*request*/,
                                                            ForwardKillResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method ForwardKill not implemented");
}

::grpc::Status UnimplementedInnerServiceServer::ForwardCallResult(
    ::grpc::ServerContext* /*context*/, const ForwardCallResultRequest* /*request*/,
    ForwardCallResultResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method ForwardCallResult not implemented");
}

::grpc::Status UnimplementedInnerServiceServer::ForwardInvoke(
    ::grpc::ServerContext* /*context*/, const ForwardInvokeRequest* /*request*/,
    ForwardInvokeResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method ForwardInvoke not implemented");
}

::grpc::Status UnimplementedInnerServiceServer::QueryInstance(
    ::grpc::ServerContext* /*context*/, const ::bus_service::QueryInstanceRequest* /*request*/,
    ::bus_service::QueryInstanceResponse* /*response*/) {
  // The messages belong to bus_service, so they need the qualified names here and in the header.
  // The answer has the same text as the bus_service method of this name, so the text alone does
  // not tell a client which service refused.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method QueryInstance not implemented");
}

}  // namespace inner_service
