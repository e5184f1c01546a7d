// The gRPC services of the frontend's listener: RuntimeRPC (MessageStream, served by a
// FrontendServer) and RuntimeService (every method answers status 12 "method X not
// implemented"). The services must outlive the gRPC server they are registered on.
#pragma once

#include <memory>
#include <vector>

namespace grpc {
class Service;
}

namespace taskweave::frontend_invoke::grpc {

class FrontendServer;

// RuntimeService first, then RuntimeRPC.
std::vector<std::unique_ptr<::grpc::Service>> NewServices(FrontendServer& server);

}  // namespace taskweave::frontend_invoke::grpc
