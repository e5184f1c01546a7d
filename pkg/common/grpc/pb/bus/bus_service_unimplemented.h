// Server bases of bus_service: every method that an implementation does not override answers
// UNIMPLEMENTED with "method <Name> not implemented" (the generated bases answer with an empty
// text). Servers derive from these instead of the generated Service classes.

#pragma once

#include "bus_service.grpc.pb.h"

namespace bus_service {

class UnimplementedBusServiceServer : public BusService::Service {
 public:
  ::grpc::Status DiscoverFrontend(::grpc::ServerContext* context,
                                  const DiscoverFrontendRequest* request,
                                  DiscoverFrontendResponse* response) override;
  ::grpc::Status QueryInstance(::grpc::ServerContext* context, const QueryInstanceRequest* request,
                               QueryInstanceResponse* response) override;
  ::grpc::Status DiscoverDriver(::grpc::ServerContext* context,
                                const DiscoverDriverRequest* request,
                                DiscoverDriverResponse* response) override;
};

}  // namespace bus_service
