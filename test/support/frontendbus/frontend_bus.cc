/*
 * Brings up a frontend gRPC server, a fake bus and a notifier, then has the notifier announce the
 * frontend so that the bus dials back. Start gives up at the first step that fails, and the
 * destructor then tears down whatever was built, which is why it checks its members for null.
 */
#include "test/support/frontendbus/frontend_bus.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/frontend-invoke/grpc/services.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"

namespace taskweave::test::support::frontendbus {

Result<std::unique_ptr<FrontendBus>> FrontendBus::Start(fakebus::Options bus) {
  std::unique_ptr<FrontendBus> f(new FrontendBus());
  f->server_ = std::make_unique<frontend_invoke::grpc::FrontendServer>(
      frontend_invoke::grpc::StreamOptions{std::chrono::seconds(30)});
  f->services_ = frontend_invoke::grpc::NewServices(*f->server_);
  int port = 0;
  ::grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  // RegisterService keeps just the raw pointer, so services_ must own these objects for as long as
  // grpcServer_ runs.
  for (auto& s : f->services_) b.RegisterService(s.get());
  f->grpcServer_ = b.BuildAndStart();
  if (!f->grpcServer_ || port == 0) return Fail("frontend gRPC server did not start");
  auto started = fakebus::FakeBus::Start(std::move(bus));
  if (!started) return Fail(started.error());
  f->bus_ = std::move(*started);
  frontend_invoke::notifybus::Settings ns;
  ns.nodeID = "node-1";
  ns.frontendIP = "127.0.0.1";
  // BuildAndStart filled in the port, so the notifier can be set up only after it.
  ns.frontendPort = std::to_string(port);
  f->notifier_ = std::make_unique<frontend_invoke::notifybus::Notifier>(ns);
  f->notifier_->DiscoverFrontend("node-1", f->bus_->Address());
  if (!f->bus_->WaitStreams(1)) return Fail("the fake bus opened no stream");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The bus may count its stream before the frontend has made it current, so this polls the
  // frontend's end for up to ten seconds.
  while (f->server_->Current() == nullptr) {
    if (std::chrono::steady_clock::now() > until) return Fail("no current bus stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f;
}

FrontendBus::~FrontendBus() {
  if (notifier_) notifier_->Stop();
  bus_.reset();
  if (server_) (void)server_->Close();
  if (grpcServer_)
    grpcServer_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace taskweave::test::support::frontendbus
