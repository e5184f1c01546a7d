#include "test/standins/scheduler/globalscheduler.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <mutex>

#include "pkg/scheduler/pb/globalscheduler_service_unimplemented.h"

namespace taskweave::test::standins::scheduler {

struct GlobalSchedulerStandin::Impl final
    : public ::scheduler::UnimplementedGlobalSchedulerServiceServer {
  mutable std::mutex mu;
  std::string leaderAddress;
  int failNext = 0;
  std::vector<::scheduler::RegisterLocalSchedulerRequest> requests;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status RegisterLocalScheduler(grpc::ServerContext*,
                                      const ::scheduler::RegisterLocalSchedulerRequest* req,
                                      ::scheduler::RegisterLocalSchedulerResponse* resp) override {
    std::lock_guard lock(mu);
    requests.push_back(*req);
    if (failNext > 0) {
      --failNext;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stand-in global scheduler failure");
    }
    resp->set_leaderaddress(leaderAddress);
    return grpc::Status::OK;
  }
};

GlobalSchedulerStandin::GlobalSchedulerStandin(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

GlobalSchedulerStandin::~GlobalSchedulerStandin() { Stop(); }

Result<std::unique_ptr<GlobalSchedulerStandin>> GlobalSchedulerStandin::Start(int port) {
  auto impl = std::make_unique<Impl>();
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                     &impl->port);
  b.RegisterService(impl.get());
  impl->server = b.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return Fail("stand-in global scheduler failed to listen on port " + std::to_string(port));
  }
  return std::unique_ptr<GlobalSchedulerStandin>(new GlobalSchedulerStandin(std::move(impl)));
}

int GlobalSchedulerStandin::Port() const { return impl_->port; }

void GlobalSchedulerStandin::Stop() {
  if (!impl_->server) return;
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->server.reset();
}

void GlobalSchedulerStandin::SetLeaderAddress(std::string address) {
  std::lock_guard lock(impl_->mu);
  impl_->leaderAddress = std::move(address);
}

void GlobalSchedulerStandin::FailNext(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->failNext = n;
}

std::vector<::scheduler::RegisterLocalSchedulerRequest> GlobalSchedulerStandin::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace taskweave::test::standins::scheduler
