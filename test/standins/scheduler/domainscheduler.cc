#include "test/standins/scheduler/domainscheduler.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <condition_variable>

#include "pkg/scheduler/pb/domainscheduler_service_unimplemented.h"
#include "test/standins/grpcserver/grpcserver.h"

namespace taskweave::test::standins::scheduler {

struct DomainSchedulerStandin::Impl final
    : public ::scheduler::UnimplementedDomainSchedulerServiceServer {
  mutable std::mutex mu;
  ForwardAnswer answer;
  int failNext = 0;
  std::vector<::scheduler::ForwardScheduleRequest> requests;
  std::vector<std::string> callers;
  ::scheduler::QuerySchedulersMetricsResponse metrics;
  bool stall = false;
  int metricsQueries = 0;
  mutable std::condition_variable cv;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status ForwardSchedule(grpc::ServerContext* ctx,
                               const ::scheduler::ForwardScheduleRequest* req,
                               ::scheduler::ForwardScheduleResponse* resp) override {
    std::lock_guard lock(mu);
    requests.push_back(*req);
    auto caller = ctx->client_metadata().find("src_instance_id");
    callers.emplace_back(caller == ctx->client_metadata().end()
                             ? std::string()
                             : std::string(caller->second.data(), caller->second.size()));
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

  grpc::Status QuerySchedulersMetrics(grpc::ServerContext* ctx,
                                      const ::scheduler::QuerySchedulersMetricsRequest*,
                                      ::scheduler::QuerySchedulersMetricsResponse* resp) override {
    std::unique_lock lock(mu);
    ++metricsQueries;
    cv.notify_all();
    while (stall && !ctx->IsCancelled()) cv.wait_for(lock, std::chrono::milliseconds(5));
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "stalled");
    *resp = metrics;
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

std::vector<std::string> DomainSchedulerStandin::Callers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->callers;
}

void DomainSchedulerStandin::SetMetrics(::scheduler::QuerySchedulersMetricsResponse metrics) {
  std::lock_guard lock(impl_->mu);
  impl_->metrics = std::move(metrics);
}

void DomainSchedulerStandin::SetMetricsStall(bool stall) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = stall;
  impl_->cv.notify_all();
}

int DomainSchedulerStandin::MetricsQueries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->metricsQueries;
}

bool DomainSchedulerStandin::WaitMetricsQueries(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->metricsQueries >= n; });
}

}  // namespace taskweave::test::standins::scheduler
