#include "test/standins/scheduler/domainscheduler.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "pkg/scheduler/pb/domainscheduler_service_unimplemented.h"
#include "test/standins/grpcserver/grpcserver.h"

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
  auto server = grpcserver::StartLoopback(impl.get(), port, "domain scheduler", &impl->port);
  if (!server) return Fail(server.error());
  impl->server = std::move(*server);
  return std::unique_ptr<DomainSchedulerStandin>(new DomainSchedulerStandin(std::move(impl)));
}

int DomainSchedulerStandin::Port() const { return impl_->port; }

void DomainSchedulerStandin::Stop() { grpcserver::StopNow(impl_->server); }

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
