/*
 * Answers the local scheduler's gRPC calls by handing them to one SchedulerService, and runs the
 * listening server around the handlers. A handler in Impl unpacks its request, calls the service,
 * then copies the reply out or turns an error into a gRPC status. Run retries the bind, publishes
 * the bound server in held_ and blocks in Wait. Stop sets stopped_ and takes held_ under the same
 * mutex, so whichever of the two comes second does the shutdown. A process-wide slot with its own
 * mutex holds the server NewServer made last.
 */
#include "pkg/scheduler/localscheduler/grpc/server.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include "localscheduler_service.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/netutil/netutil.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/functionbus/common/peer_address.h"
#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "scheduler_common.pb.h"

namespace taskweave::scheduler::localscheduler::grpc {

namespace concurrency = taskweave::common::concurrency;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
namespace tls = taskweave::common::tls;
namespace fbcommon = taskweave::functionbus::common;
namespace pb = ::scheduler;

class Server::Impl final : public pb::UnimplementedLocalSchedulerServiceServer {
 public:
  // The service must not be null, as it is dereferenced here. An executor given in the options is
  // borrowed and must outlive the server.
  Impl(std::shared_ptr<SchedulerService> service, const ServerOptions& options)
      : service_(*service),
        owner_(std::move(service)),
        options_(options),
        executor_(options.executor ? *options.executor : concurrency::ElasticExecutor::Default()) {}

  ::grpc::Status ForwardSchedule(::grpc::ServerContext*, const pb::ForwardScheduleRequest* request,
                                 pb::ForwardScheduleResponse* response) override {
    // Only the four fields the scheduler knows travel on; metrics and the source name stay here.
    fbcommon::ScheduleInstanceReq req;
    // Copied to the heap because gRPC owns the request only until this handler returns, while req
    // holds the creation request by shared pointer.
    req.CreateReq = std::make_shared<core_service::CreateRequest>(request->createreq());
    req.SourceLevel = request->sourcelevel();
    req.InstanceID = request->instanceid();
    req.WakeUp = request->wakeup();
    *response = service_.ScheduleInstance("", req);
    // A placement the service turns down still returns OK: its code and message travel inside the
    // response.
    return ::grpc::Status::OK;
  }

  ::grpc::Status PullMetrics(::grpc::ServerContext*, const pb::PullMetricsRequest* request,
                             pb::PullMetricsResponse* response) override {
    auto rsp = service_.PullMetrics(*request);
    // An error has no response to carry it, so it becomes an UNKNOWN status with the error's text.
    if (!rsp) return ::grpc::Status(::grpc::StatusCode::UNKNOWN, rsp.error().Text());
    *response = std::move(*rsp);
    return ::grpc::Status::OK;
  }

  ::grpc::Status NotifyLocalScheduler(::grpc::ServerContext*,
                                      const pb::NotifyLocalSchedulerRequest* request,
                                      pb::NotifyLocalSchedulerResponse* response) override {
    auto rsp = service_.NotifyLocalScheduler(*request);
    if (!rsp) return ::grpc::Status(::grpc::StatusCode::UNKNOWN, rsp.error().Text());
    *response = std::move(*rsp);
    return ::grpc::Status::OK;
  }

  ::grpc::Status RegisterWorker(::grpc::ServerContext* context,
                                const pb::RegisterWorkerRequest* request,
                                pb::RegisterWorkerResponse* response) override {
    // A worker agent registers itself: the address it names must be the one it calls from, and
    // the node must be this one.
    const std::string peer = fbcommon::PeerHost(context->peer());
    // Doubles as the verdict: empty means accepted. The address is checked first, so a request
    // wrong on both counts reports only the IP. An empty nodeID in the options turns the node
    // check off.
    std::string bad;
    if (!fbcommon::SameHost(request->ip(), peer)) {
      bad = gofmt::Sprintf("IP(%s) is not the address of the caller", request->ip());
    } else if (!options_.nodeID.empty() && request->nodeid() != options_.nodeID) {
      bad = gofmt::Sprintf("NodeID(%s) is not this node", request->nodeid());
    }
    if (!bad.empty()) {
      logger::GetLogger().Warnf("refused RegisterWorker of %s from %s: %s",
                                request->workeragentid(), peer, bad);
      // A refusal is told in the response under an OK status, so the agent must read the code and
      // not just the status.
      response->set_code(static_cast<::common::ErrorCode>(1001));
      response->set_message(
          gofmt::Sprintf("failed to get valid registerWorkerRequest, error: %s", bad));
      return ::grpc::Status::OK;
    }
    *response = service_.RegisterWorker(*request);
    return ::grpc::Status::OK;
  }

  ::grpc::Status UnregisterWorker(::grpc::ServerContext*,
                                  const pb::UnregisterWorkerRequest* request,
                                  pb::UnregisterWorkerResponse*) override {
    // Answered at once; the work goes on in the background and keeps the service alive, as the
    // server may be gone when it runs.
    auto copy = std::make_shared<pb::UnregisterWorkerRequest>(*request);
    // Copied to a local so that the task holds the service itself. Naming owner_ in the lambda
    // would capture `this`, and the Impl may be destroyed before the task runs.
    std::shared_ptr<SchedulerService> service = owner_;
    // When Submit returns false the work runs on this gRPC thread, so the unregistration still
    // happens and the reply waits for it.
    if (!executor_.Submit([service, copy] { service->UnregisterWorker(*copy); })) {
      service->UnregisterWorker(*copy);
    }
    return ::grpc::Status::OK;
  }

 private:
  // Must stay declared before owner_: members initialise in declaration order, and owner_'s
  // initialiser moves from the pointer this one is bound through.
  SchedulerService& service_;
  const std::shared_ptr<SchedulerService> owner_;
  // Refers to the Server's own options_, which is declared ahead of impl_ there and so is
  // destroyed after it.
  const ServerOptions& options_;
  concurrency::ElasticExecutor& executor_;
};

Server::Server(std::shared_ptr<SchedulerService> service, std::string address,
               ServerOptions options)
    : service_(std::move(service)), address_(std::move(address)), options_(std::move(options)) {
  // Built from the members, since the parameters have been moved from and Impl keeps a reference
  // to the options.
  impl_ = std::make_unique<Impl>(service_, options_);
}

// Stop does not wait for Run to return, so a thread inside Run must be joined before the server is
// destroyed.
Server::~Server() { Stop(); }

Status Server::Run() {
  auto& log = logger::GetLogger();
  log.Infof("start to run grpc server, address: %s", address_);
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (options_.tls && options_.tls->TLSEnable) {
    auto c =
        tls::GrpcServerCredentials(tls::NewTLSConfig(tls::BuildServerTLSConfOpts(*options_.tls)));
    // Broken TLS settings end Run with an error; it does not fall back to the insecure
    // credentials.
    if (!c) {
      log.Errorf("failed to listen address %s, error: %s", address_, c.error());
      return Fail(c.error());
    }
    creds = *c;
  }
  taskweave::common::netutil::ListenRetryOptions retry;
  retry.attempts = options_.listenAttempts;
  retry.pause = options_.listenPause;
  retry.stop = stop_.get_token();
  // One listen try, with a fresh builder each time. The lock is dropped while the server is built,
  // so Stop and Port need not wait for a bind.
  auto listen = [&]() -> Result<std::shared_ptr<::grpc::Server>> {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Fail("server stopped");
    }
    ::grpc::ServerBuilder builder;
    // Filled in by BuildAndStart through the pointer given to AddListeningPort; still 0 afterwards
    // if the bind failed.
    int port = 0;
    // A taken address must fail the listen, not be shared.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(address_, creds, &port);
    builder.RegisterService(impl_.get());
    std::shared_ptr<::grpc::Server> s(builder.BuildAndStart());
    if (!s || port == 0)
      return Fail(gofmt::Sprintf("listen tcp %s: bind: address already in use", address_));
    std::lock_guard lock(mu_);
    port_ = port;
    return s;
  };
  auto server = taskweave::common::netutil::TryWithListen(listen, address_, retry);
  if (!server) {
    log.Errorf("failed to listen address %s, error: %s", address_, server.error());
    return Fail(server.error());
  }
  std::shared_ptr<::grpc::Server> s = std::move(*server);
  {
    std::unique_lock lock(mu_);
    // Stop may have run after the bind but before held_ was set. It then found nothing to shut
    // down, so the bound server is shut down here, with the lock released first because Shutdown
    // can block.
    if (stopped_) {
      lock.unlock();
      s->Shutdown();
      return Ok();
    }
    held_ = s;
  }
  // Blocks without mu_, which Stop needs in order to reach the server and end this wait.
  s->Wait();
  return Ok();
}

void Server::Stop() {
  std::shared_ptr<::grpc::Server> s;
  {
    std::lock_guard lock(mu_);
    // Only the first call does the work; a later one returns at once, even while the first is
    // still shutting down.
    if (stopped_) return;
    stopped_ = true;
    s = held_;
  }
  stop_.request_stop();
  // Calls in flight get five seconds to finish before they are cancelled. Done outside mu_, so
  // Port still answers meanwhile.
  if (s) s->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

namespace {
std::mutex processMu;
std::shared_ptr<Server> processServer;
}  // namespace

std::shared_ptr<Server> NewServer(std::shared_ptr<SchedulerService> service, std::string address,
                                  ServerOptions options) {
  auto s = std::make_shared<Server>(std::move(service), std::move(address), std::move(options));
  std::lock_guard lock(processMu);
  // The slot gives up its reference to the earlier server, but other holders keep that one
  // running.
  processServer = s;
  return s;
}

std::shared_ptr<Server> GetServer() {
  std::lock_guard lock(processMu);
  return processServer;
}

// The pointer is borrowed: it stays valid only while the server or another owner keeps the service
// alive.
SchedulerService* GetSchedulerService() {
  auto s = GetServer();
  return s ? s->Service() : nullptr;
}

}  // namespace taskweave::scheduler::localscheduler::grpc
