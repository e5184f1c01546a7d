/*
 * Gives the three bus_service calls their fallback answer, a status that names the refused method.
 * No request is read and no response is filled; an override in a derived server replaces the
 * answer for its own method alone.
 */
#include "pkg/common/grpc/pb/bus/bus_service_unimplemented.h"

namespace bus_service {

::grpc::Status UnimplementedBusServiceServer::DiscoverFrontend(
    ::grpc::ServerContext* /*context*/, const DiscoverFrontendRequest* /*request*/,
    DiscoverFrontendResponse* /*response*/) {
  // The method name is a literal in each text, so renaming a method means changing it here too.
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "method DiscoverFrontend not implemented");
}

::grpc::Status UnimplementedBusServiceServer::QueryInstance(::grpc::ServerContext* /*context*/,
                                                            const QueryInstanceRequest* /*request*/,
                                                            QueryInstanceResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method QueryInstance not implemented");
}

::grpc::Status UnimplementedBusServiceServer::DiscoverDriver(
    ::grpc::ServerContext* /*context*/, const DiscoverDriverRequest* /*request*/,
    DiscoverDriverResponse* /*response*/) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method DiscoverDriver not implemented");
}

}  // namespace bus_service
