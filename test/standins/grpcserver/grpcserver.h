// Plain gRPC servers of the stand-ins, on loopback only.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"

namespace grpc {
class Server;
class ServerCredentials;
class Service;
}  // namespace grpc

namespace taskweave::test::standins::grpcserver {

// Serves `service` without TLS on 127.0.0.1:port (0: a free port, written to *boundPort).
// `what` names the stand-in in the error.
Result<std::unique_ptr<grpc::Server>> StartLoopback(grpc::Service* service, int port,
                                                    std::string_view what, int* boundPort);

// The same with several services on one port, served with `creds` when given (TLS).
Result<std::unique_ptr<grpc::Server>> StartLoopback(
    const std::vector<grpc::Service*>& services, int port, std::string_view what, int* boundPort,
    std::shared_ptr<grpc::ServerCredentials> creds = nullptr);

// Ends the server's calls at once and waits for them; the pointer is reset. Null: nothing.
void StopNow(std::unique_ptr<grpc::Server>& server);

}  // namespace taskweave::test::standins::grpcserver
