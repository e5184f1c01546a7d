// A frontend's bus stream end to end for tests and benchmarks: a FrontendServer serving
// RuntimeRPC on 127.0.0.1, a fake bus (test/support/fakebus) and a bus notifier that asks the
// bus to open its stream to the frontend. Start returns once the stream is current; the
// destructor stops the notifier, the bus, the stream and the gRPC server in that order.
#pragma once

#include <memory>
#include <vector>

#include "pkg/common/result/result.h"
#include "test/support/fakebus/fake_bus.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace taskweave::frontend_invoke::grpc {
class FrontendServer;
}
namespace taskweave::frontend_invoke::notifybus {
class Notifier;
}

namespace taskweave::test::support::frontendbus {

class FrontendBus {
 public:
  static Result<std::unique_ptr<FrontendBus>> Start(fakebus::Options bus = {});
  ~FrontendBus();
  FrontendBus(const FrontendBus&) = delete;
  FrontendBus& operator=(const FrontendBus&) = delete;

  frontend_invoke::grpc::FrontendServer& Server() { return *server_; }
  fakebus::FakeBus& Bus() { return *bus_; }

 private:
  FrontendBus() = default;
  std::unique_ptr<frontend_invoke::grpc::FrontendServer> server_;
  std::vector<std::unique_ptr<::grpc::Service>> services_;
  std::unique_ptr<::grpc::Server> grpcServer_;
  std::unique_ptr<fakebus::FakeBus> bus_;
  std::unique_ptr<frontend_invoke::notifybus::Notifier> notifier_;
};

}  // namespace taskweave::test::support::frontendbus
