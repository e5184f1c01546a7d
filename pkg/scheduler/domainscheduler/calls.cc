// The calls a domain scheduler makes to its members and its parent: PullMetrics with a deadline
// of its own, and ForwardSchedule retried on transport errors until its tries or the caller's
// deadline run out. Level-1 members are local schedulers, higher members domain schedulers.
#include <grpcpp/grpcpp.h>

#include <thread>

#include "domainscheduler_service.grpc.pb.h"
#include "localscheduler_service.grpc.pb.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/logger/log.h"
#include "pkg/scheduler/common/pbmap.h"
#include "pkg/scheduler/domainscheduler/scheduler.h"

namespace taskweave::scheduler::domainscheduler {

namespace concurrency = taskweave::common::concurrency;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
namespace sc = taskweave::scheduler::common;

namespace {

std::string StatusText(const ::grpc::Status& st) {
  return gofmt::GrpcErrorText(static_cast<int>(st.error_code()), st.error_message());
}

DialFunc DialWith(const Settings& s) {
  return [tls = s.mutualTLS, dial = s.dial](const std::string& address,
                                            const concurrency::StopSignal* stop) {
    if (!stop) return sc::DialConnectionWithRetry(address, tls, dial);
    sc::DialRetryOptions options = dial;
    options.cancelled = [given = dial.cancelled, stop] {
      return stop->Stopped() || (given && given());
    };
    options.sleep = [stop](std::chrono::nanoseconds pause) { (void)stop->WaitFor(pause); };
    return sc::DialConnectionWithRetry(address, tls, options);
  };
}

template <class Service>
PullMetricsFunc PullWith() {
  return [](const ClientConn& conn, Deadline deadline) -> Result<MemberMetrics> {
    auto stub = Service::NewStub(conn);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    pb::PullMetricsResponse rsp;
    const auto st = stub->PullMetrics(&ctx, pb::PullMetricsRequest{}, &rsp);
    if (!st.ok()) return Fail(StatusText(st));
    return sc::GetMetricsFormPbMap(rsp.metrics());
  };
}

template <class Service>
ForwardScheduleFunc ForwardWith(const Settings& s, DialFunc dial) {
  return [tries = s.forwardTries, pause = s.forwardPause, dial = std::move(dial)](
             const ClientConn& given, const std::string& address,
             const pb::ForwardScheduleRequest& request,
             Deadline deadline) -> Result<pb::ForwardScheduleResponse> {
    auto& log = logger::GetLogger();
    ClientConn conn = given;
    if (!conn) {
      // A connection of this call only; it closes when the call ends.
      auto dialed = dial(address, nullptr);
      if (!dialed) {
        log.Errorf("failed to dial address %s, error: %s", address, dialed.error());
        return Fail(std::move(dialed).error());
      }
      conn = std::move(*dialed);
    }
    auto stub = Service::NewStub(conn);
    Error last("no forwarding attempt made");
    for (int attempt = 0; attempt < tries; ++attempt) {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(deadline);
      pb::ForwardScheduleResponse rsp;
      const auto st = stub->ForwardSchedule(&ctx, request, &rsp);
      if (st.ok()) return rsp;
      last = Error(StatusText(st));
      log.Errorf("failed to forward schedule to %s, error: %s", address, last);
      // The retries end with the caller's deadline.
      if (std::chrono::system_clock::now() + pause >= deadline) break;
      std::this_thread::sleep_for(pause);
    }
    return Fail(std::move(last));
  };
}

// Members of the kind served by Member; the parent is always a domain scheduler.
template <class Member>
Handlers HandlersOf(const Settings& settings, std::string pullFailureFormat) {
  Handlers h;
  h.dialFunc = DialWith(settings);
  h.pullMetricsFunc = PullWith<Member>();
  h.downForwardScheduleFunc = ForwardWith<Member>(settings, h.dialFunc);
  h.upForwardScheduleFunc = ForwardWith<pb::DomainSchedulerService>(settings, h.dialFunc);
  h.pullFailureFormat = std::move(pullFailureFormat);
  return h;
}

}  // namespace

Handlers LocalSchedulerHandlers(const Settings& settings) {
  return HandlersOf<pb::LocalSchedulerService>(
      settings, "failed to pull metrics from local scheduler %s, error: %s");
}

Handlers DomainSchedulerHandlers(const Settings& settings) {
  return HandlersOf<pb::DomainSchedulerService>(
      settings, "failed to pull metrics from domain scheduler %s, error: %s");
}

}  // namespace taskweave::scheduler::domainscheduler
