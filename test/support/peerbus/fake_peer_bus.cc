/*
 * Runs a gRPC server on loopback that stands in for a peer: it records the calls it handles and
 * answers with a status the test picks. Inner and Core receive the RPCs and pass them to
 * Impl::Record, leaving the response message untouched. Record stores the call, then applies the
 * delay and status last set through SetDelay and SetFailure. Start creates the services before the
 * server that uses them, and Shutdown ends the server while they still exist.
 */
#include "test/support/peerbus/fake_peer_bus.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <mutex>
#include <thread>

#include "pkg/common/grpc/pb/core/core_service_unimplemented.h"
#include "pkg/common/grpc/pb/inner/inner_service_unimplemented.h"

namespace taskweave::test::support::peerbus {

// State shared by the test's thread and gRPC's handler threads. mu guards calls, delay and
// failure; port and the services are set in Start, before the test gets the object.
struct FakePeerBus::Impl {
  mutable std::mutex mu;
  std::vector<RecordedCall> calls;
  std::chrono::milliseconds delay{0};
  ::grpc::Status failure = ::grpc::Status::OK;
  int port = 0;
  std::unique_ptr<::grpc::Service> inner;  // declared before the server, which goes first
  std::unique_ptr<::grpc::Service> core;
  std::unique_ptr<::grpc::Server> server;

  ::grpc::Status Record(::grpc::ServerContext* ctx, std::string method,
                        const google::protobuf::Message& req) {
    RecordedCall call;
    call.method = std::move(method);
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      // Drops pseudo-headers and the keys that gRPC itself adds, so that a test sees what the
      // caller attached: "grpc-timeout" is skipped, "authorization" is kept.
      if (key.empty() || key[0] == ':' || key.rfind("grpc-", 0) == 0 || key == "user-agent") {
        continue;
      }
      call.metadata.emplace(std::move(key), std::string(v.data(), v.size()));
    }
    // Kept as text so that one record type serves requests of every message type.
    call.request = req.ShortDebugString();
    std::chrono::milliseconds wait;
    ::grpc::Status status;
    {
      // The call is recorded before the wait, so one whose caller gives up during the delay still
      // shows in Calls(). Delay and status are copied out because sleeping with mu held would
      // block other handlers and the test's own calls.
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
      wait = delay;
      status = failure;
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);  // a slow peer, on purpose
    return status;
  }
};

namespace {

// Each override records the request under the bare RPC name, which is what a test finds in
// RecordedCall::method. An RPC without an override here goes to the base class and leaves no
// record, so a new one to be watched needs its own override.
class Inner final : public inner_service::UnimplementedInnerServiceServer {
 public:
  explicit Inner(FakePeerBus::Impl* impl) : impl_(impl) {}
  ::grpc::Status ForwardRecover(::grpc::ServerContext* c,
                                const inner_service::ForwardRecoverRequest* r,
                                inner_service::ForwardRecoverResponse*) override {
    return impl_->Record(c, "ForwardRecover", *r);
  }
  ::grpc::Status NotifyResult(::grpc::ServerContext* c, const inner_service::NotifyRequest* r,
                              inner_service::NotifyResponse*) override {
    return impl_->Record(c, "NotifyResult", *r);
  }
  ::grpc::Status ForwardKill(::grpc::ServerContext* c, const inner_service::ForwardKillRequest* r,
                             inner_service::ForwardKillResponse*) override {
    return impl_->Record(c, "ForwardKill", *r);
  }
  ::grpc::Status ForwardCallResult(::grpc::ServerContext* c,
                                   const inner_service::ForwardCallResultRequest* r,
                                   inner_service::ForwardCallResultResponse*) override {
    return impl_->Record(c, "ForwardCallResult", *r);
  }
  ::grpc::Status ForwardInvoke(::grpc::ServerContext* c,
                               const inner_service::ForwardInvokeRequest* r,
                               inner_service::ForwardInvokeResponse*) override {
    return impl_->Record(c, "ForwardInvoke", *r);
  }
  ::grpc::Status QueryInstance(::grpc::ServerContext* c, const bus_service::QueryInstanceRequest* r,
                               bus_service::QueryInstanceResponse*) override {
    return impl_->Record(c, "QueryInstance", *r);
  }

 private:
  // Points back at the Impl that owns this service; a shared_ptr here would form a cycle and
  // neither would be freed.
  FakePeerBus::Impl* impl_;
};

// Records into the same list as Inner, so Calls() shows the order of calls across both services.
class Core final : public core_service::UnimplementedCoreServiceServer {
 public:
  explicit Core(FakePeerBus::Impl* impl) : impl_(impl) {}
  ::grpc::Status Invoke(::grpc::ServerContext* c, const core_service::InvokeRequest* r,
                        core_service::InvokeResponse*) override {
    return impl_->Record(c, "Invoke", *r);
  }
  ::grpc::Status Kill(::grpc::ServerContext* c, const core_service::KillRequest* r,
                      core_service::KillResponse*) override {
    return impl_->Record(c, "Kill", *r);
  }
  ::grpc::Status Terminate(::grpc::ServerContext* c, const core_service::TerminateRequest* r,
                           core_service::TerminateResponse*) override {
    return impl_->Record(c, "Terminate", *r);
  }

 private:
  FakePeerBus::Impl* impl_;
};

}  // namespace

Result<std::unique_ptr<FakePeerBus>> FakePeerBus::Start() {
  std::unique_ptr<FakePeerBus> bus(new FakePeerBus());
  bus->impl_ = std::make_shared<Impl>();
  bus->impl_->inner = std::make_unique<Inner>(bus->impl_.get());
  bus->impl_->core = std::make_unique<Core>(bus->impl_.get());
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system choose; BuildAndStart writes the chosen number to impl_->port, which
  // stays 0 when the bind fails.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &bus->impl_->port);
  builder.RegisterService(bus->impl_->inner.get());
  builder.RegisterService(bus->impl_->core.get());
  bus->impl_->server = builder.BuildAndStart();
  // Returning here destroys bus, whose Shutdown accepts a server that was never created.
  if (!bus->impl_->server || bus->impl_->port == 0) {
    return Fail("fake peer bus: cannot listen on 127.0.0.1");
  }
  return bus;
}

FakePeerBus::~FakePeerBus() { Shutdown(); }

// May be called more than once: after the reset, a later call such as the destructor's returns at
// once. Running calls get 5 seconds before they are cancelled, but a handler asleep in Record is
// not woken, so a longer delay holds the shutdown up.
void FakePeerBus::Shutdown() {
  if (!impl_ || !impl_->server) return;
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  impl_->server->Wait();
  impl_->server.reset();
}

// Still answers after Shutdown, since only the server is reset; a test can use it to dial a peer
// that is gone.
std::string FakePeerBus::Port() const { return std::to_string(impl_->port); }

std::vector<RecordedCall> FakePeerBus::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

// Applies to calls recorded from now on; a handler already asleep keeps the wait it copied.
void FakePeerBus::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

// code is a gRPC status number: 14 makes later calls fail as UNAVAILABLE, 0 makes them succeed
// again. Failed calls are recorded too.
void FakePeerBus::SetFailure(int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->failure = ::grpc::Status(static_cast<::grpc::StatusCode>(code), std::move(message));
}

}  // namespace taskweave::test::support::peerbus
