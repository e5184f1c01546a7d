/*
 * Plays the global scheduler for tests with a single object that is both the gRPC service and the
 * store of its script and records. Test code sets answers and reads copies of the recorded
 * requests, while handlers on gRPC threads use the same fields; one mutex guards them all. Each
 * handler records its request, then spends the failure budget if there is any, and otherwise
 * copies the scripted answer.
 */
#include "test/standins/scheduler/globalscheduler.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <mutex>

#include "pkg/scheduler/pb/globalscheduler_service_unimplemented.h"
#include "test/standins/grpcserver/grpcserver.h"

namespace taskweave::test::standins::scheduler {

struct GlobalSchedulerStandin::Impl final
    : public ::scheduler::UnimplementedGlobalSchedulerServiceServer {
  mutable std::mutex mu;
  std::string leaderAddress;
  // One budget for both registration calls: after FailNext(2), one local and one domain
  // registration fail and the third call of either kind answers.
  int failNext = 0;
  std::vector<::scheduler::RegisterLocalSchedulerRequest> requests;
  ::scheduler::RegisterDomainSchedulerResponse domainAnswer;
  std::vector<::scheduler::RegisterDomainSchedulerRequest> domainRequests;
  // As a member of the service object it is destroyed before the service base class, so the server
  // is gone before the object it calls into.
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status RegisterLocalScheduler(grpc::ServerContext*,
                                      const ::scheduler::RegisterLocalSchedulerRequest* req,
                                      ::scheduler::RegisterLocalSchedulerResponse* resp) override {
    std::lock_guard lock(mu);
    // Stored ahead of the failure check, so a caller's retries show up as separate entries.
    requests.push_back(*req);
    if (failNext > 0) {
      --failNext;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stand-in global scheduler failure");
    }
    resp->set_leaderaddress(leaderAddress);
    return grpc::Status::OK;
  }

  grpc::Status RegisterDomainScheduler(
      grpc::ServerContext*, const ::scheduler::RegisterDomainSchedulerRequest* req,
      ::scheduler::RegisterDomainSchedulerResponse* resp) override {
    std::lock_guard lock(mu);
    domainRequests.push_back(*req);
    if (failNext > 0) {
      --failNext;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stand-in global scheduler failure");
    }
    *resp = domainAnswer;
    return grpc::Status::OK;
  }
};

GlobalSchedulerStandin::GlobalSchedulerStandin(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

GlobalSchedulerStandin::~GlobalSchedulerStandin() { Stop(); }

Result<std::unique_ptr<GlobalSchedulerStandin>> GlobalSchedulerStandin::Start(int port) {
  auto impl = std::make_unique<Impl>();
  auto server = grpcserver::StartLoopback(impl.get(), port, "global scheduler", &impl->port);
  if (!server) return Fail(server.error());
  impl->server = std::move(*server);
  return std::unique_ptr<GlobalSchedulerStandin>(new GlobalSchedulerStandin(std::move(impl)));
}

int GlobalSchedulerStandin::Port() const { return impl_->port; }

void GlobalSchedulerStandin::Stop() { grpcserver::StopNow(impl_->server); }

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
  // Returns a copy made under the lock, so the caller can walk it while new registrations arrive.
  return impl_->requests;
}

}  // namespace taskweave::test::standins::scheduler

namespace taskweave::test::standins::scheduler {

void GlobalSchedulerStandin::SetDomainAnswer(::scheduler::RegisterDomainSchedulerResponse answer) {
  std::lock_guard lock(impl_->mu);
  impl_->domainAnswer = std::move(answer);
}

std::vector<::scheduler::RegisterDomainSchedulerRequest> GlobalSchedulerStandin::DomainRequests()
    const {
  std::lock_guard lock(impl_->mu);
  return impl_->domainRequests;
}

}  // namespace taskweave::test::standins::scheduler
