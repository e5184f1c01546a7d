/*
 * Runs one gRPC server that plays a domain scheduler and a local scheduler at once. Both service
 * objects hold a reference to the same State, so the script set through the public methods, and
 * the record of what arrived, count for calls on either service. Handlers run on gRPC threads and
 * test code on its own, and the two meet under State's mutex. Handlers that wait release that
 * mutex and look again every few milliseconds for a cancelled call or a stop, so setters can
 * change the script while calls are held.
 */
#include "test/standins/scheduler/domainscheduler.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "domainscheduler_service.grpc.pb.h"
#include "localscheduler_service.grpc.pb.h"
#include "pkg/scheduler/pb/domainscheduler_service_unimplemented.h"
#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "test/standins/grpcserver/grpcserver.h"

namespace taskweave::test::standins::scheduler {

namespace pb = ::scheduler;

::scheduler::SchedulerMetrics Figures(float cpu, float memory, int nodes) {
  pb::SchedulerMetrics m;
  auto& r = *m.mutable_resources();
  // The first pair is spelled out because it alone fixes the list's element type; the braces after
  // it are then converted to that type.
  for (auto [name, v] : {std::pair{"CPU", cpu}, {"Memory", memory}}) {
    pb::ResourceCapacity c;
    c.set_total(v);
    c.set_requestavailable(v);
    r[name] = c;
  }
  m.set_managednodenumber(nodes);
  return m;
}

// The state both services share.
struct State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  ForwardAnswer answer;
  int failNext = 0;
  std::vector<pb::ForwardScheduleRequest> requests;
  std::vector<std::string> callers;
  pb::QuerySchedulersMetricsResponse queryMetrics;
  bool stall = false;
  int metricsQueries = 0;
  pb::SchedulerMetrics metrics;
  bool failPulls = false;
  // Counts down per failed pull. It works beside failPulls, and either one is enough to fail a
  // pull.
  int failPullsLeft = 0;
  std::chrono::milliseconds pullDelay{0};
  int pulls = 0;
  std::vector<std::string> notified;
  int pullsNow = 0;
  int maxPulls = 0;

  // Waits d, or until the call is given up or the stand-in stops; false when it was.
  bool Hold(grpc::ServerContext* ctx, std::unique_lock<std::mutex>& lock,
            std::optional<std::chrono::milliseconds> d) {
    const auto until =
        d ? std::chrono::steady_clock::now() + *d : std::chrono::steady_clock::time_point::max();
    while (!stopping && !ctx->IsCancelled()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      // A cancelled call does not signal cv, so each sleep is capped at 10 ms before IsCancelled
      // is read again. A 25 ms delay takes sleeps of about 10, 10 and 5 ms unless cv is notified
      // in between. The mutex must be held on entry, is free during each sleep and is held again
      // on return.
      cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                            until - now, std::chrono::milliseconds(10)));
    }
    return false;
  }

  grpc::Status Forward(grpc::ServerContext* ctx, const pb::ForwardScheduleRequest* req,
                       pb::ForwardScheduleResponse* resp) {
    std::unique_lock lock(mu);
    // Recorded before any scripted failure. Requests and callers grow under the same lock hold, so
    // entry i of both belongs to the same call.
    requests.push_back(*req);
    auto caller = ctx->client_metadata().find("src_instance_id");
    // Metadata values are not null-terminated, so the length is passed. A call without the key
    // records an empty string, which keeps the two lists aligned.
    callers.emplace_back(caller == ctx->client_metadata().end()
                             ? std::string()
                             : std::string(caller->second.data(), caller->second.size()));
    if (failNext > 0) {
      --failNext;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stand-in domain scheduler failure");
    }
    // Copied because Hold frees the mutex while it waits: a SetAnswer during the delay applies to
    // later calls, not to this one.
    const ForwardAnswer a = answer;
    if (a.noAnswer) {
      Hold(ctx, lock, std::nullopt);
      return grpc::Status(grpc::StatusCode::CANCELLED, "stand-in scheduler never answers");
    }
    if (a.delay.count() > 0 && !Hold(ctx, lock, a.delay)) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "stand-in scheduler stopped");
    }
    resp->set_code(static_cast<::common::ErrorCode>(a.code));
    resp->set_message(a.message);
    resp->set_deployid(a.deployID);
    resp->set_instanceid(a.instanceID.empty() ? req->instanceid() : a.instanceID);
    // Without scripted figures the field stays absent, which differs from being present but empty.
    if (a.confirmed) *resp->mutable_confirmedmetrics() = *a.confirmed;
    return grpc::Status::OK;
  }

  grpc::Status Pull(grpc::ServerContext* ctx, pb::PullMetricsResponse* resp) {
    std::unique_lock lock(mu);
    ++pulls;
    // Pulls can overlap only while Hold releases the mutex, so maxPulls cannot pass 1 unless a
    // pull delay is set. Three pulls arriving within one delay raise pullsNow to 1, 2 and 3 and
    // leave maxPulls at 3. The decrement follows Hold whatever it returns, so a pull cut short is
    // not counted as running for good.
    maxPulls = std::max(maxPulls, ++pullsNow);
    if (pullDelay.count() > 0) Hold(ctx, lock, pullDelay);
    --pullsNow;
    // Read after the delay, so failure settings changed while a pull waits still reach it. After
    // FailNextPulls(2) two pulls fail and the third answers; failures caused by failPulls use up
    // the budget too.
    if (failPulls || failPullsLeft > 0) {
      if (failPullsLeft > 0) --failPullsLeft;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stand-in pull failure");
    }
    *resp->mutable_metrics() = metrics;
    return grpc::Status::OK;
  }
};

// ForwardSchedule and PullMetrics of either service over the shared state.
template <class Base>
struct Member : public Base {
  explicit Member(State& s) : s(s) {}
  grpc::Status ForwardSchedule(grpc::ServerContext* ctx, const pb::ForwardScheduleRequest* req,
                               pb::ForwardScheduleResponse* resp) override {
    return s.Forward(ctx, req, resp);
  }
  grpc::Status PullMetrics(grpc::ServerContext* ctx, const pb::PullMetricsRequest*,
                           pb::PullMetricsResponse* resp) override {
    return s.Pull(ctx, resp);
  }
  State& s;
};

// A domain scheduler also answers the frontend's metrics queries.
struct DomainMember final : public Member<pb::UnimplementedDomainSchedulerServiceServer> {
  using Member::Member;
  grpc::Status QuerySchedulersMetrics(grpc::ServerContext* ctx,
                                      const pb::QuerySchedulersMetricsRequest*,
                                      pb::QuerySchedulersMetricsResponse* resp) override {
    std::unique_lock lock(s.mu);
    ++s.metricsQueries;
    // Counted and announced before the stall, so WaitMetricsQueries can see a query that is still
    // being held.
    s.cv.notify_all();
    while (s.stall && !s.stopping && !ctx->IsCancelled()) {
      s.cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    // Being still stalled here means the loop ended through a stop or a cancelled call; once the
    // switch is off the query answers normally.
    if (s.stall) return grpc::Status(grpc::StatusCode::CANCELLED, "stalled");
    *resp = s.queryMetrics;
    return grpc::Status::OK;
  }
};

// A local scheduler also hears the address of its domain scheduler.
struct LocalMember final : public Member<pb::UnimplementedLocalSchedulerServiceServer> {
  using Member::Member;
  grpc::Status NotifyLocalScheduler(grpc::ServerContext*,
                                    const pb::NotifyLocalSchedulerRequest* req,
                                    pb::NotifyLocalSchedulerResponse*) override {
    std::lock_guard lock(s.mu);
    s.notified.push_back(req->address());
    return grpc::Status::OK;
  }
};

struct DomainSchedulerStandin::Impl {
  State state;
  DomainMember domain{state};
  LocalMember local{state};
  // Members are destroyed in reverse order, so the server goes before the services it calls.
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

DomainSchedulerStandin::DomainSchedulerStandin(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

DomainSchedulerStandin::~DomainSchedulerStandin() { Stop(); }

Result<std::unique_ptr<DomainSchedulerStandin>> DomainSchedulerStandin::Start(int port) {
  auto impl = std::make_unique<Impl>();
  // Both services share one server and therefore one port, so the same address works for either
  // role.
  auto server = grpcserver::StartLoopback({&impl->domain, &impl->local}, port, "scheduler member",
                                          &impl->port);
  if (!server) return Fail(server.error());
  impl->server = std::move(*server);
  return std::unique_ptr<DomainSchedulerStandin>(new DomainSchedulerStandin(std::move(impl)));
}

int DomainSchedulerStandin::Port() const { return impl_->port; }

void DomainSchedulerStandin::Stop() {
  {
    // The flag is set and announced before the server is stopped, so that held handlers return
    // instead of keeping their calls open. No method clears it again.
    std::lock_guard lock(impl_->state.mu);
    impl_->state.stopping = true;
  }
  impl_->state.cv.notify_all();
  grpcserver::StopNow(impl_->server);
}

void DomainSchedulerStandin::SetAnswer(ForwardAnswer answer) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.answer = std::move(answer);
}

void DomainSchedulerStandin::FailNext(int n) {
  std::lock_guard lock(impl_->state.mu);
  // Replaces what is left of the budget and does not add to it: FailNext(3) followed at once by
  // FailNext(1) fails one call.
  impl_->state.failNext = n;
}

std::vector<::scheduler::ForwardScheduleRequest> DomainSchedulerStandin::Requests() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.requests;
}

void DomainSchedulerStandin::SetMetrics(::scheduler::SchedulerMetrics metrics) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.metrics = std::move(metrics);
}

void DomainSchedulerStandin::FailPulls(bool fail) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.failPulls = fail;
}

void DomainSchedulerStandin::FailNextPulls(int n) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.failPullsLeft = n;
}

void DomainSchedulerStandin::SetPullDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.pullDelay = delay;
}

std::vector<std::string> DomainSchedulerStandin::Notified() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.notified;
}

int DomainSchedulerStandin::Pulls() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.pulls;
}

std::vector<std::string> DomainSchedulerStandin::Callers() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.callers;
}

void DomainSchedulerStandin::SetQueryMetrics(::scheduler::QuerySchedulersMetricsResponse metrics) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.queryMetrics = std::move(metrics);
}

void DomainSchedulerStandin::SetMetricsStall(bool stall) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.stall = stall;
  // Wakes stalled queries at once when the switch goes off, ahead of their next 5 ms look.
  impl_->state.cv.notify_all();
}

int DomainSchedulerStandin::MetricsQueries() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.metricsQueries;
}

bool DomainSchedulerStandin::WaitMetricsQueries(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->state.mu);
  return impl_->state.cv.wait_for(lock, timeout, [&] { return impl_->state.metricsQueries >= n; });
}

int DomainSchedulerStandin::MaxConcurrentPulls() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.maxPulls;
}

}  // namespace taskweave::test::standins::scheduler
