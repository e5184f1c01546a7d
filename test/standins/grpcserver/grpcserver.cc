#include "test/standins/grpcserver/grpcserver.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>

namespace taskweave::test::standins::grpcserver {

Result<std::unique_ptr<grpc::Server>> StartLoopback(grpc::Service* service, int port,
                                                    std::string_view what, int* boundPort) {
  return StartLoopback(std::vector<grpc::Service*>{service}, port, what, boundPort);
}

Result<std::unique_ptr<grpc::Server>> StartLoopback(
    const std::vector<grpc::Service*>& services, int port, std::string_view what, int* boundPort,
    std::shared_ptr<grpc::ServerCredentials> creds) {
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port),
                     creds ? std::move(creds) : grpc::InsecureServerCredentials(), boundPort);
  for (auto* service : services) b.RegisterService(service);
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  // boundPort is read here, so it must not be null; it holds 0 when the bind failed.
  if (!server || *boundPort == 0) {
    return Fail("stand-in " + std::string(what) + " failed to listen on port " +
                std::to_string(port));
  }
  return server;
}

void StopNow(std::unique_ptr<grpc::Server>& server) {
  if (!server) return;
  // A deadline of now cancels pending calls; without one, Shutdown would wait for them to end.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  server.reset();
}

}  // namespace taskweave::test::standins::grpcserver
