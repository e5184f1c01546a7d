/*
 * Implements the gRPC clients for the domain scheduler and the worker agent, with the factories
 * that build them. A call first obtains a stub through the client's connection pool, which applies
 * the TLS settings, and then runs the RPC under a deadline. Scheduling, deploy, kill and exception
 * calls go through a loop of tries; metrics are asked for once. The domain client folds failures
 * into its answer, while the worker client returns them as errors and can change or forget its
 * address between calls.
 */
#include "pkg/scheduler/localscheduler/grpc/client/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <shared_mutex>

#include "domainscheduler_service.grpc.pb.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "worker_agent_service.grpc.pb.h"

namespace taskweave::scheduler::localscheduler::grpc::client {
namespace {

namespace grpcconn = taskweave::common::grpcconn;
namespace logger = taskweave::common::logger;
namespace gofmt = taskweave::common::gofmt;
namespace view = taskweave::functionbus::proxy::workeragentview;

// Counts all tries, the first included.
constexpr int kTries = 3;
constexpr int kErrInnerCommunication = 3002;
constexpr int kErrInnerSystemError = 3003;

// Gives the text form "rpc error: code = Unavailable desc = ...", used in logs, error values and
// the domain client's answer.
std::string StatusText(const ::grpc::Status& st) {
  return gofmt::GrpcErrorText(static_cast<int>(st.error_code()), st.error_message());
}

// The TLS settings of a dial; with TLS on, an incomplete setting is an error (never plain).
taskweave::Result<grpcconn::TLSConfOptions> DialTLS(const ClientSettings& s) {
  // An absent section and a disabled one are treated alike: default options, which means a plain
  // connection.
  if (!s.tls || !s.tls->TLSEnable) return grpcconn::TLSConfOptions{};
  // Run for its verdict only: the value is dropped, and an error here stops the dial before the
  // pool is asked.
  auto security = grpcconn::BuildSecurityDialOption(*s.tls);
  if (!security) return taskweave::Fail(std::move(security).error());
  return grpcconn::BuildTLSConfOptions(*s.tls);
}

// Turns a time-out into a fixed point in time, so that several tries can share it. The cast is
// needed because the system clock's tick may be coarser than a nanosecond.
std::chrono::system_clock::time_point Deadline(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

class DomainSchedulerClient final : public DomainSchedulerRPC {
 public:
  DomainSchedulerClient(Address address, ClientSettings settings)
      : address_(std::move(address)),
        settings_(std::move(settings)),
        connection_(grpcconn::NewConnections(settings_.dial)) {}

  ::scheduler::ForwardScheduleResponse ForwardSchedule(
      const ::scheduler::ForwardScheduleRequest& request, const Options& opts) override {
    auto& log = logger::GetLogger();
    const grpcconn::Option option = grpcconn::GetOption(opts);
    const std::string& requestID = request.createreq().requestid();
    ::scheduler::ForwardScheduleResponse answer;
    // One stub serves all the tries. A failed dial is therefore not repeated by the loop below;
    // dial retries are the pool's business.
    auto stub = GetClient();
    if (!stub) {
      log.Warnf("failed to get client, requestID: %s, err: %s", requestID, stub.error());
      answer.set_code(static_cast<::common::ErrorCode>(kErrInnerCommunication));
      answer.set_message(stub.error().Text() + ", requestID: " + requestID);
      return answer;
    }
    // Taken after the dial, so connecting does not use it up, but shared by all tries and the
    // pauses between them. With a 5 s time-out, 1 s pauses and tries that fail at once, the third
    // starts about 2 s in and has about 3 s left.
    const auto deadline = Deadline(option.TimeOut);
    ::grpc::Status last;
    bool answered = false;
    for (int i = 0; i < kTries; ++i) {
      ::grpc::ClientContext ctx;
      // A gRPC client context serves a single call, so each try makes its own and gets the common
      // deadline again.
      ctx.set_deadline(deadline);
      ::scheduler::ForwardScheduleResponse resp;
      last = (*stub)->ForwardSchedule(&ctx, request, &resp);
      if (last.ok()) {
        answer = std::move(resp);
        answered = true;
        break;
      }
      log.Errorf("failed to forward schedule to domain scheduler for %d times, error: %s", i,
                 StatusText(last));
      // Also reached after the last try: three failures cost three pauses before the caller gets
      // its answer.
      settings_.sleep(settings_.retryPause);
    }
    if (!answered) {
      log.Errorf(
          "failed to forward schedule to domain scheduler, error: try %d times that have reached "
          "max retry times",
          kTries);
      // The answer carries the status of the third try; the earlier ones are found only in the
      // log.
      answer.set_code(static_cast<::common::ErrorCode>(kErrInnerCommunication));
      answer.set_message(gofmt::Sprintf("%s, dst address:%s:%s, requestID: %s", StatusText(last),
                                        address_.IP, address_.Port, requestID));
    }
    // Covers both the failure built above and a refusal by the domain scheduler itself, such as
    // code 1002, which arrived in a successful RPC and is passed on unchanged and without a retry.
    if (answer.code() != 0) log.Errorf("failed to forward schedule, error: %s", answer.message());
    return answer;
  }

 private:
  taskweave::Result<std::unique_ptr<::scheduler::DomainSchedulerService::Stub>> GetClient() {
    auto& log = logger::GetLogger();
    // The factory checks only the number of colons, so ":80" gets as far as this with an empty IP
    // and is turned down here.
    if (address_.IP.empty() || address_.Port.empty()) {
      log.Errorf("failed to get domain scheduler address: %s:%s", address_.IP, address_.Port);
      return taskweave::Fail("failed to get domain scheduler address");
    }
    auto tls = DialTLS(settings_);
    // A TLS error is carried over into conn without asking the pool, so that one branch below logs
    // and returns both kinds of failure. The final true allows the pool its dial retries.
    taskweave::Result<grpcconn::ClientConn> conn =
        tls ? connection_->LazyGetConnection("DomainScheduler", address_, *tls, true)
            : taskweave::Result<grpcconn::ClientConn>(taskweave::Fail(std::move(tls).error()));
    if (!conn) {
      log.Errorf("Could not get connection of domain scheduler ip:%s port:%s", address_.IP,
                 address_.Port);
      return taskweave::Fail(std::move(conn).error());
    }
    return ::scheduler::DomainSchedulerService::NewStub(*conn);
  }

  const Address address_;
  // Must stay ahead of connection_, whose initializer reads settings_.dial; members are
  // initialized in declaration order.
  const ClientSettings settings_;
  std::unique_ptr<grpcconn::Connections> connection_;
};

// Formats for the shared call loop. Their placeholders must keep its argument order: try number,
// key, error for perTry, and key, error for finalError.
struct OpTexts {
  const char* perTry;
  const char* finalError;
};
constexpr OpTexts kDeployTexts{"failed to deploy instance for %d times, instanceID: %s, err: %s",
                               "failed to deploy instance, instanceID: %s, error: %s"};
constexpr OpTexts kKillTexts{"failed to kill instance for %d times, runtimeID: %s, err: %s",
                             "failed to kill instance, runtimeID: %s, error: %s"};
constexpr OpTexts kQueryTexts{
    "failed to query runtime exception for %d times, runtimeID: %s, err: %s",
    "failed to query runtime exception, runtimeID: %s, error: %s"};

// Client of one worker agent whose address may be empty, given or replaced at run time. An empty
// address means "ask the view at the next call", and the address and pooled connection change
// together under mutex_.
class WorkerAgentClient final : public WorkerAgentRPC {
 public:
  WorkerAgentClient(Address address, ClientSettings settings)
      : settings_(std::move(settings)),
        addr_(std::move(address)),
        connection_(grpcconn::NewConnections(settings_.dial)) {}

  void Close() override {
    logger::GetLogger().Infof("worker agent connection close");
    std::unique_lock lock(mutex_);
    // Applies to a client built with a fixed address too: after Close it takes whatever agent the
    // view names.
    addr_ = Address{};
    connection_->DisConnection("WorkerAgent");
  }

  void UpdateAddress(const Address& address) override {
    logger::GetLogger().Infof("update worker agent address: %s:%s", address.IP, address.Port);
    std::unique_lock lock(mutex_);
    // The pool knows the connection by the name "WorkerAgent", not by address, so the old one has
    // to go before a call can dial the new address.
    connection_->DisConnection("WorkerAgent");
    addr_ = address;
  }

  taskweave::Result<schedule::DeployInstanceResponse> DeployInstance(
      const schedule::DeployInstanceRequest& request, const Options& opts) override {
    // The lambda may capture request by reference because Call runs it only before returning. Log
    // lines of a deploy are keyed by the logic instance ID, those of kill and query by the runtime
    // ID.
    return Call<schedule::DeployInstanceResponse>(
        opts, request.logicinstanceid(), kDeployTexts,
        [&](Stub& stub, ::grpc::ClientContext* ctx, schedule::DeployInstanceResponse* resp) {
          return stub.DeployInstance(ctx, request, resp);
        });
  }

  taskweave::Result<schedule::KillInstanceResponse> KillInstance(
      const schedule::KillInstanceRequest& request, const Options& opts) override {
    return Call<schedule::KillInstanceResponse>(
        opts, request.runtimeid(), kKillTexts,
        [&](Stub& stub, ::grpc::ClientContext* ctx, schedule::KillInstanceResponse* resp) {
          return stub.KillInstance(ctx, request, resp);
        });
  }

  taskweave::Result<schedule::Exception> QueryRuntimeException(
      const schedule::QueryExceptionRequest& request, const Options& opts) override {
    return Call<schedule::Exception>(
        opts, request.runtimeid(), kQueryTexts,
        [&](Stub& stub, ::grpc::ClientContext* ctx, schedule::Exception* resp) {
          return stub.QueryRuntimeException(ctx, request, resp);
        });
  }

  // Does not use Call, so there is no second try, no pause and no log line for a failed RPC. The
  // caller's options are ignored: the time limit is metricsTimeout.
  taskweave::Result<schedule::GetWorkerMetricsResponse> GetMetrics(
      const schedule::GetWorkerMetricsRequest& request, const Options&) override {
    auto stub = GetClient(false);
    if (!stub) return taskweave::Fail(std::move(stub).error());
    ::grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(settings_.metricsTimeout));
    schedule::GetWorkerMetricsResponse resp;
    auto st = (*stub)->GetMetrics(&ctx, request, &resp);
    if (!st.ok()) return taskweave::Fail(StatusText(st));
    return resp;
  }

 private:
  using Stub = schedule::WorkerAgentService::Stub;

  // Shared loop of the three retried operations; rpc performs one try. The result is the first
  // success or the text of the last failure. A refusal at the first try leaves one per-try line
  // and the final line, with no pause.
  template <class Resp, class F>
  taskweave::Result<Resp> Call(const Options& opts, const std::string& key, const OpTexts& texts,
                               F&& rpc) {
    auto& log = logger::GetLogger();
    const grpcconn::Option option = grpcconn::GetOption(opts);
    auto stub = GetClient(true);
    if (!stub) return taskweave::Fail(std::move(stub).error());
    const auto deadline = Deadline(option.TimeOut);
    ::grpc::Status last;
    for (int i = 0; i < kTries; ++i) {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(deadline);
      Resp resp;
      last = rpc(**stub, &ctx, &resp);
      if (last.ok()) return resp;
      log.Errorf(texts.perTry, i, key, StatusText(last));
      // The agent's own refusal (Unknown carries its error) is its answer: asking again gets the
      // same one, a pause later.
      if (last.error_code() == ::grpc::StatusCode::UNKNOWN) break;
      settings_.sleep(settings_.retryPause);
    }
    log.Errorf(texts.finalError, key, StatusText(last));
    return taskweave::Fail(StatusText(last));
  }

  // Finds the address if needed, then dials or reuses the connection. retry tells the pool whether
  // it may repeat a failed dial.
  taskweave::Result<std::unique_ptr<Stub>> GetClient(bool retry) {
    auto& log = logger::GetLogger();
    // Exclusive, since addr_ may be written below. Holding it through the dial keeps Close and
    // UpdateAddress from changing the address halfway.
    std::unique_lock lock(mutex_);
    if (addr_.IP.empty() || addr_.Port.empty()) {
      auto& v = settings_.view ? *settings_.view : view::GetWorkerView();
      const auto found = v.GetLocalWorkerAddr();
      // addr_ stays empty on this path, so the next call asks the view again.
      if (found.IP.empty() || found.Port.empty()) {
        return taskweave::Fail("worker agent address is empty");
      }
      // Kept for later calls: a change in the view goes unnoticed until Close or UpdateAddress.
      addr_ = Address{found.IP, found.Port};
    }
    auto tls = DialTLS(settings_);
    taskweave::Result<grpcconn::ClientConn> conn =
        tls ? connection_->LazyGetConnection("WorkerAgent", addr_, *tls, retry)
            : taskweave::Result<grpcconn::ClientConn>(taskweave::Fail(std::move(tls).error()));
    if (!conn) {
      log.Errorf("Could not get connection of worker agent ip:%s port:%s", addr_.IP, addr_.Port);
      return taskweave::Fail(std::move(conn).error());
    }
    return schedule::WorkerAgentService::NewStub(*conn);
  }

  const ClientSettings settings_;
  std::shared_mutex mutex_;  // guards addr_ and the pooled connection; taken exclusively
  Address addr_;
  std::unique_ptr<grpcconn::Connections> connection_;
};

}  // namespace

// Fills in TLS only. The view stays null, which makes a worker client fall back to the
// process-wide one.
ClientSettings ClientSettings::FromContext(const functionbus::common::BusContext& ctx) {
  ClientSettings s;
  s.tls = ctx.MainConfig().MutualTLSConfig;
  return s;
}

std::unique_ptr<DomainSchedulerRPC> NewDomainSchedulerRPC(const std::string& address,
                                                          ClientSettings settings) {
  const auto colon = address.find(':');
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    return nullptr;
  }
  return std::make_unique<DomainSchedulerClient>(
      Address{address.substr(0, colon), address.substr(colon + 1)}, std::move(settings));
}

std::unique_ptr<WorkerAgentRPC> NewWorkerAgentRPC(ClientSettings settings) {
  return std::make_unique<WorkerAgentClient>(Address{}, std::move(settings));
}

// With an empty ip or port the client behaves like one from NewWorkerAgentRPC and consults the
// view.
std::unique_ptr<WorkerAgentRPC> NewWorkerAgentRPCWithAddr(const std::string& ip,
                                                          const std::string& port,
                                                          ClientSettings settings) {
  return std::make_unique<WorkerAgentClient>(Address{ip, port}, std::move(settings));
}

}  // namespace taskweave::scheduler::localscheduler::grpc::client
