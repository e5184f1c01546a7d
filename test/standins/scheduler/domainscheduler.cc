#include "test/standins/scheduler/domainscheduler.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "pkg/scheduler/pb/domainscheduler_service_unimplemented.h"

namespace taskweave::test::standins::scheduler {

struct DomainSchedulerStandin::Impl final
    : public ::scheduler::UnimplementedDomainSchedulerServiceServer {
  mutable std::mutex mu;
  ForwardAnswer answer;
  int failNext = 0;
  std::vector<::scheduler::ForwardScheduleRequest> requests;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status ForwardSchedule(grpc::ServerContext*, const ::scheduler::ForwardScheduleRequest* req,
                               ::scheduler::ForwardScheduleResponse* resp) override {
    std::lock_guard lock(mu);
    requests.push_back(*req);
    if (failNext > 0) {
      --failNext;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stand-in domain scheduler failure");
    }
    resp->set_code(static_cast<::common::ErrorCode>(answer.code));
    resp->set_message(answer.message);
    resp->set_deployid(answer.deployID);
    resp->set_instanceid(req->instanceid());
    return grpc::Status::OK;
  }
};

DomainSchedulerStandin::DomainSchedulerStandin(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

DomainSchedulerStandin::~DomainSchedulerStandin() { Stop(); }

Result<std::unique_ptr<DomainSchedulerStandin>> DomainSchedulerStandin::Start(int port) {
  auto impl = std::make_unique<Impl>();
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                     &impl->port);
  b.RegisterService(impl.get());
  impl->server = b.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return Fail("stand-in domain scheduler failed to listen on port " + std::to_string(port));
  }
  return std::unique_ptr<DomainSchedulerStandin>(new DomainSchedulerStandin(std::move(impl)));
}

int DomainSchedulerStandin::Port() const { return impl_->port; }

void DomainSchedulerStandin::Stop() {
  if (!impl_->server) return;
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->server.reset();
}

void DomainSchedulerStandin::SetAnswer(ForwardAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = std::move(answer);
}

void DomainSchedulerStandin::FailNext(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->failNext = n;
}

std::vector<::scheduler::ForwardScheduleRequest> DomainSchedulerStandin::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace taskweave::test::standins::scheduler
