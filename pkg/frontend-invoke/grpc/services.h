// The gRPC services of the frontend's listener: RuntimeRPC (MessageStream, served by a
// FrontendServer) and RuntimeService (every method answers status 12 "method X not
// implemented"). The services must outlive the gRPC server they are registered on.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace grpc {
class Service;
}

namespace taskweave::frontend_invoke::grpc {

class FrontendServer;

// Whether a MessageStream peer ("ipv4:ip:port" as gRPC names it; authenticated: it showed a
// certificate the listener verified) may open the stream.
using StreamPeerCheck = std::function<bool(std::string_view peer, bool authenticated)>;

// RuntimeService first, then RuntimeRPC. A stream whose peer fails the check is refused with
// status 7 (permission denied) before it reaches the server.
std::vector<std::unique_ptr<::grpc::Service>> NewServices(FrontendServer& server,
                                                          StreamPeerCheck check = nullptr);

}  // namespace taskweave::frontend_invoke::grpc
