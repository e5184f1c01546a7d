// Loopback calls against servers built on the service bases: every method of every service that
// an implementation leaves alone answers status 12 with "method <Name> not implemented", and a
// handler failure answers status 2 with the error's text.
#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/common/grpc/pb/bus/bus_service_unimplemented.h"
#include "pkg/common/grpc/pb/core/core_service_unimplemented.h"
#include "pkg/common/grpc/pb/inner/inner_service_unimplemented.h"
#include "pkg/common/grpc/pb/runtime/runtime_service_unimplemented.h"
#include "pkg/common/grpc/pb/runtime_rpc_unimplemented.h"
#include "pkg/common/grpcutil/status.h"
#include "pkg/scheduler/pb/domainscheduler_service_unimplemented.h"
#include "pkg/scheduler/pb/globalscheduler_service_unimplemented.h"
#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "pkg/scheduler/pb/worker_agent_service_unimplemented.h"
#include "pkg/worker/runtime/rpc/pb/specialize_unimplemented.h"

namespace {

namespace gu = taskweave::common::grpcutil;

// One server on 127.0.0.1 with a free port, serving the given services.
class LoopbackServer {
 public:
  // The server keeps the raw service pointers and does not own them, so the services must outlive
  // it. The tests ensure this by declaring them before the LoopbackServer, since locals are
  // destroyed in reverse order.
  explicit LoopbackServer(const std::vector<grpc::Service*>& services) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The builder keeps
    // the address of port_ and fills it in during BuildAndStart, so the value is meaningful only
    // after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (auto* s : services) builder.RegisterService(s);
    server_ = builder.BuildAndStart();
  }
  // Shutdown without a deadline waits for running calls to finish, so handlers are done before the
  // services declared earlier are destroyed.
  ~LoopbackServer() { server_->Shutdown(); }
  int Port() const { return port_; }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                               grpc::InsecureChannelCredentials());
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Calls a method by its path with raw bytes, so one function covers the methods of all ten
// services without their generated stubs. It sends a unary call even to MessageStream, which works
// here because the base ends the call with a status and no message.
grpc::Status GenericCall(grpc::GenericStub& stub, const std::string& path) {
  grpc::ClientContext ctx;
  // Bounds the wait: without a deadline, a server that did not answer would block Next below
  // forever.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::CompletionQueue cq;
  grpc::Slice empty("");  // every request message decodes from no bytes
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&ctx, path, request, &cq);
  // The prepared call does nothing until it is started, and Finish may be requested only after
  // that.
  call->StartCall();
  // Finish just queues the request; response and status are filled in when its tag comes out of
  // the queue. The tag's value does not matter, as a single operation is outstanding.
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Next returns true once the operation completes, also when the call itself failed; the call's
  // outcome is in status.
  EXPECT_TRUE(cq.Next(&tag, &ok));
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

// The method names come from the descriptors, so a method added to one of these services is called
// without editing the loop, and the total at the end then has to be raised.
TEST(Unimplemented, EveryMethodOfEveryServiceAnswersTwelveWithItsName) {
  core_service::UnimplementedCoreServiceServer core;
  runtime_rpc::UnimplementedRuntimeRPCServer stream;
  runtime_service::UnimplementedRuntimeServiceServer runtime;
  bus_service::UnimplementedBusServiceServer bus;
  inner_service::UnimplementedInnerServiceServer inner;
  scheduler::UnimplementedLocalSchedulerServiceServer local;
  schedule::UnimplementedWorkerAgentServiceServer agent;
  scheduler::UnimplementedDomainSchedulerServiceServer domain;
  scheduler::UnimplementedGlobalSchedulerServiceServer global;
  specialize::UnimplementedSpecializeServer specialize;
  LoopbackServer server(
      {&core, &stream, &runtime, &bus, &inner, &local, &agent, &domain, &global, &specialize});
  grpc::GenericStub stub(server.Channel());

  const char* services[] = {
      "core_service.CoreService",         "runtime_rpc.RuntimeRPC",
      "runtime_service.RuntimeService",   "bus_service.BusService",
      "inner_service.InnerService",       "scheduler.LocalSchedulerService",
      "schedule.WorkerAgentService",      "scheduler.DomainSchedulerService",
      "scheduler.GlobalSchedulerService", "specialize.Specialize",
  };
  int methods = 0;
  for (const char* name : services) {
    const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    ASSERT_NE(svc, nullptr) << name;
    for (int i = 0; i < svc->method_count(); ++i) {
      const std::string method = svc->method(i)->name();
      const std::string path = "/" + svc->full_name() + "/" + method;
      grpc::Status st = GenericCall(stub, path);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
      // The text holds the bare method name, not the path: "/core_service.CoreService/Kill"
      // answers "method Kill not implemented".
      EXPECT_EQ(st.error_message(), "method " + method + " not implemented") << path;
      ++methods;
    }
  }
  // In the order of the services array the methods add up as 7 + 1 + 8 + 3 + 6 + 5 + 4 + 6 + 2 + 1
  // = 43.
  EXPECT_EQ(methods, 43);
}

// A server that implements one method and leaves the others to the base.
class FailingCore : public core_service::UnimplementedCoreServiceServer {
 public:
  grpc::Status Create(grpc::ServerContext*, const core_service::CreateRequest* req,
                      core_service::CreateResponse* rsp) override {
    // An unset proto3 string reads as empty, so a default request takes this branch and reaches
    // the client as UNKNOWN with this text.
    if (req->function().empty()) {
      return gu::ErrorStatus(taskweave::Error("invalid length of function"));
    }
    rsp->set_instanceid("ins-" + req->requestid());
    return gu::ToStatus(taskweave::Ok());
  }
};

// Each block has its own ClientContext because a context serves a single call and cannot be
// reused.
TEST(Unimplemented, GeneratedStubsReachOverriddenAndInheritedMethods) {
  FailingCore core;
  LoopbackServer server({&core});
  auto stub = core_service::CoreService::NewStub(server.Channel());

  {
    grpc::ClientContext ctx;
    core_service::CreateRequest req;
    req.set_function("t/f/v");
    req.set_requestid("r1");
    core_service::CreateResponse rsp;
    grpc::Status st = stub->Create(&ctx, req, &rsp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rsp.instanceid(), "ins-r1");
  }
  {
    grpc::ClientContext ctx;
    core_service::CreateResponse rsp;
    grpc::Status st = stub->Create(&ctx, core_service::CreateRequest(), &rsp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "invalid length of function");
  }
  {
    grpc::ClientContext ctx;
    core_service::KillResponse rsp;
    grpc::Status st = stub->Kill(&ctx, core_service::KillRequest(), &rsp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method Kill not implemented");
  }
}

TEST(Unimplemented, AStreamOnABaseServerEndsWithTwelve) {
  runtime_rpc::UnimplementedRuntimeRPCServer stream;
  LoopbackServer server({&stream});
  auto stub = runtime_rpc::RuntimeRPC::NewStub(server.Channel());
  grpc::ClientContext ctx;
  auto call = stub->MessageStream(&ctx);
  runtime_rpc::StreamingMessage msg;
  // Read waits until a message arrives or the stream ends; false means it ended without one. The
  // status becomes available through Finish afterwards.
  EXPECT_FALSE(call->Read(&msg));
  grpc::Status st = call->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method MessageStream not implemented");
}

}  // namespace
