/*
 * Serves a domain scheduler over gRPC and keeps it registered with the global scheduler. NewServer
 * settles config and credentials first, then builds the member manager, then the Service that
 * hands incoming calls to it. Start runs registration on its own thread beside the listen, so
 * leader and members can reach the manager both from the registration answer and from
 * NotifySchedulerLineage. The flag runStop_ ends the retry loops, while mu_ guards the server
 * handle, port, registration thread and registered flag. Stop may run at any point of Start, so
 * both check runStop_ under mu_ before publishing anything.
 */
#include "pkg/scheduler/domainscheduler/server.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include "domainscheduler_service.grpc.pb.h"
#include "globalscheduler_service.grpc.pb.h"
#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpcconn/grpcconn.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/scheduler/common/utils.h"

namespace taskweave::scheduler::domainscheduler {

namespace concurrency = taskweave::common::concurrency;
namespace gofmt = taskweave::common::gofmt;
namespace grpcconn = taskweave::common::grpcconn;
namespace grpcutil = taskweave::common::grpcutil;
namespace logger = taskweave::common::logger;
namespace tls = taskweave::common::tls;

namespace {

constexpr char kNotGlobalScheduler[] = "caller is not the global scheduler";

// True when the verified client certificate names the identity as a DNS name or common name.
bool CallerIs(const ::grpc::ServerContext& context, const std::string& identity) {
  // A peer the transport did not authenticate has no identity, so it fails here before its
  // properties are read.
  const auto auth = context.auth_context();
  if (!auth || !auth->IsPeerAuthenticated()) return false;
  for (const char* property : {"x509_subject_alternative_name", "x509_common_name"}) {
    for (const auto& value : auth->FindPropertyValues(property)) {
      // The comparison is exact and case-sensitive, over pointer and length because the property
      // value is a string_ref; a wildcard name is not expanded.
      if (std::string_view(value.data(), value.size()) == identity) return true;
    }
  }
  return false;
}

}  // namespace

// gRPC runs these handlers on several threads at once. The class takes no lock because it holds no
// changing state of its own and the scheduler's calls may come from any thread.
class Server::Service final : public pb::DomainSchedulerService::Service {
 public:
  Service(BaseScheduler& scheduler, const config::DomainSchedulerConfig& config,
          std::chrono::nanoseconds forwardTimeout)
      : scheduler_(scheduler), config_(config), forwardTimeout_(forwardTimeout) {}

  ::grpc::Status ForwardSchedule(::grpc::ServerContext* context,
                                 const pb::ForwardScheduleRequest* request,
                                 pb::ForwardScheduleResponse* response) override {
    // Each forwarding attempt gets what remains of this call's time.
    Deadline deadline = context->deadline();
    // gRPC reports a call without a deadline as the largest time point, which would leave the
    // forwarding attempts unbounded. With the default forwardTimeout of 900 s, such a call
    // arriving at 12:00:00 gets 12:15:00; a call with its own deadline keeps it.
    const auto fallback =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(forwardTimeout_);
    if (deadline == Deadline::max()) deadline = fallback;
    auto answer = scheduler_.forwardSchedule(*request, deadline);
    if (!answer) return ::grpc::Status(::grpc::StatusCode::UNKNOWN, answer.error().Text());
    *response = std::move(*answer);
    return ::grpc::Status::OK;
  }

  ::grpc::Status PullMetrics(::grpc::ServerContext*, const pb::PullMetricsRequest*,
                             pb::PullMetricsResponse* response) override {
    *response->mutable_metrics() = scheduler_.selfMetrics();
    return ::grpc::Status::OK;
  }

  ::grpc::Status QuerySchedulersMetrics(::grpc::ServerContext*,
                                        const pb::QuerySchedulersMetricsRequest*,
                                        pb::QuerySchedulersMetricsResponse* response) override {
    *response->mutable_self() = scheduler_.selfMetrics();
    // The self figures and the member figures come from two separate calls, each locking on its
    // own, so a pull in between can make them differ slightly. The returned map is a temporary
    // that lives until the loop ends, which is why its values can be moved out.
    auto& members = *response->mutable_subdomainschedulers();
    for (auto& [name, m] : scheduler_.subdomainSchedulersMetrics()) members[name] = std::move(m);
    return ::grpc::Status::OK;
  }

  ::grpc::Status NotifySchedulerLineage(::grpc::ServerContext* context,
                                        const pb::NotifySchedulerLineageRequest* request,
                                        pb::NotifySchedulerLineageResponse*) override {
    auto& log = logger::GetLogger();
    // Only the global scheduler changes the tree; with TLS on its certificate tells it apart.
    if (config_.MutualTLSConfig.TLSEnable && !CallerIs(*context, config_.GlobalSchedulerIdentity)) {
      log.Warnf("refused NotifySchedulerLineage from %s: %s", context->peer(), kNotGlobalScheduler);
      return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, kNotGlobalScheduler);
    }
    const std::string& name = request->name();
    const std::string& address = request->address();
    switch (request->operationtype()) {
      case pb::NotifySchedulerLineageRequest::ADD:
        // The result of addMember is dropped and its first dial runs later as a task, so an OK
        // answer does not mean the member is reachable.
        log.Infof("global scheduler notify add member %s %s", name, address);
        (void)scheduler_.addMember(name, address);
        return ::grpc::Status::OK;
      case pb::NotifySchedulerLineageRequest::DELETE:
        log.Infof("global scheduler notify delete member %s %s", name, address);
        if (auto st = scheduler_.deleteMember(name, address); !st) {
          return ::grpc::Status(::grpc::StatusCode::UNKNOWN, st.error().Text());
        }
        return ::grpc::Status::OK;
      case pb::NotifySchedulerLineageRequest::UPDATE:
        log.Infof("global scheduler notify update self leader %s %s", name, address);
        // Only the address takes effect; the name serves the log line alone.
        scheduler_.updateSelfLeader(address);
        return ::grpc::Status::OK;
      default:
        return ::grpc::Status(::grpc::StatusCode::UNKNOWN, "unknown operation");
    }
  }

  ::grpc::Status GetNodesResource(::grpc::ServerContext*, const pb::GetNodesResourceRequest*,
                                  pb::GetNodesResourceResponse*) override {
    return ::grpc::Status::OK;
  }

  ::grpc::Status ReBalance(::grpc::ServerContext*, const pb::ReBalanceRequest*,
                           pb::ReBalanceResponse*) override {
    return ::grpc::Status::OK;
  }

 private:
  // Both references point into objects the Server holds, so the scheduler and the config must
  // outlive this service.
  BaseScheduler& scheduler_;
  const config::DomainSchedulerConfig& config_;
  const std::chrono::nanoseconds forwardTimeout_;
};

// Fails with nothing started when the level, the config or the TLS setting is bad. The unnamed
// string parameter is ignored.
Result<std::unique_ptr<Server>> NewServer(std::string name, std::string address, std::int64_t level,
                                          std::string globalSchedulerAddress, std::string,
                                          concurrency::StopSignal stop, ServerOptions options) {
  auto& log = logger::GetLogger();
  if (level < 1) return Fail("level must be 1 or greater");
  std::unique_ptr<Server> s(new Server());
  s->name_ = name.empty() ? kDefaultName : std::move(name);
  s->address_ = std::move(address);
  s->globalSchedulerAddress_ = std::move(globalSchedulerAddress);
  // A config given in the options wins, and configPath is then not read. The path must be used
  // before options is moved into the server below.
  config::ConfigPtr conf = options.config;
  if (!conf) {
    auto loaded = config::InitConfig(options.configPath);
    if (!loaded) {
      log.Errorf("Failed to initialize domain scheduler config, error: %s", loaded.error());
      return Fail(std::move(loaded).error());
    }
    conf = *loaded;
  }
  s->config_ = conf;
  s->options_ = std::move(options);

  // The transport before anything starts, so that a bad TLS setting leaves nothing running.
  const auto& mtls = conf->MutualTLSConfig;
  if (mtls.TLSEnable) {
    log.Infof("the mutual TLS config switch is on, will initialize a server with credentials");
    auto creds = tls::GrpcServerCredentials(tls::NewTLSConfig(tls::BuildServerTLSConfOpts(mtls)));
    if (!creds) {
      log.Errorf("Failed to initialize domain scheduler config, error: %s", creds.error());
      return Fail(std::move(creds).error());
    }
    s->credentials_ = std::move(*creds);
  } else {
    log.Warnf(
        "the mutual TLS config switch is off: the domain scheduler %s serves plain text and "
        "cannot tell the global scheduler from any other caller of NotifySchedulerLineage",
        s->name_);
    s->credentials_ = ::grpc::InsecureServerCredentials();
  }

  // The copy takes its TLS setting from the config, replacing whatever the caller put there, so
  // that member connections follow the same switch as the listener.
  Settings settings = s->options_.settings;
  settings.mutualTLS = mtls;
  const auto lvl = static_cast<std::int32_t>(level);
  // The level picks the kind of member: at 1 they are local schedulers, while at 3 they are domain
  // schedulers of level 2.
  if (level == 1) {
    s->domainScheduler_ =
        std::make_unique<LocalSchedulerMgr>(s->name_, s->address_, lvl, std::move(stop), settings);
  } else {
    s->domainScheduler_ =
        std::make_unique<DomainSchedulerMgr>(s->name_, s->address_, lvl, std::move(stop), settings);
  }
  s->service_ =
      std::make_unique<Server::Service>(*s->domainScheduler_, *conf, settings.forwardTimeout);
  return s;
}

Server::~Server() { Stop(); }

// Returns once the server listens; Wait does the blocking. A stop during the attempts yields Ok
// without a server, and only running out of attempts is an error. A failed registration does not
// show here, only in Registered().
Status Server::Start() {
  auto& log = logger::GetLogger();
  // 1. Registration proceeds beside serving.
  {
    std::lock_guard lock(mu_);
    // A second Start must not launch a second thread. Stop sets runStop_ before it takes mu_, so
    // either this check sees the flag or Stop finds the thread and joins it.
    if (!registration_.joinable() && !runStop_.Stopped()) {
      registration_ = std::jthread([this] {
        // The pause waits on the stop signal rather than sleeping, so Stop need not sit out a
        // registration pause.
        auto sleep = [this](std::chrono::nanoseconds d) { runStop_.WaitFor(d); };
        (void)scheduler::common::ExecWithRetry(
            [this]() -> Status {
              if (runStop_.Stopped()) return Ok();  // ends the retries
              return registerOnce();
            },
            options_.registerPause, options_.registerTries, sleep);
      });
    }
  }
  // 2., 3. Listen.
  std::shared_ptr<::grpc::Server> server;
  std::string lastError;
  for (int attempt = 0; attempt < options_.listenAttempts; ++attempt) {
    if (runStop_.Stopped()) return Ok();
    ::grpc::ServerBuilder builder;
    int port = 0;
    // A taken address must fail the listen, not be shared.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // The port variable receives the port really bound and stays 0 on failure. An address ending
    // in ":0" lets the system choose, and Port() then tells which one it was.
    builder.AddListeningPort(address_, credentials_, &port);
    builder.RegisterService(service_.get());
    server = builder.BuildAndStart();
    if (server && port != 0) {
      std::lock_guard lock(mu_);
      port_ = port;
      break;
    }
    if (server) server->Shutdown();
    server.reset();
    lastError = gofmt::Sprintf("listen tcp %s: bind: address already in use", address_);
    log.Warnf("failed to listen address %s, error: %s", address_, lastError);
    runStop_.WaitFor(options_.listenPause);
  }
  if (!server) {
    if (runStop_.Stopped()) return Ok();
    log.Errorf("failed to listen address %s for %d times, error: %s", address_,
               options_.listenAttempts, lastError);
    return Fail(lastError);
  }
  {
    // Stop may have run after the listen succeeded and found server_ still null; without this
    // second check the new server would keep running with nobody to shut it down. The lock is
    // released first because Shutdown can block.
    std::unique_lock lock(mu_);
    if (runStop_.Stopped()) {
      lock.unlock();
      server->Shutdown();
      return Ok();
    }
    server_ = server;
  }
  // 4. Serve.
  log.Debugf("succeed to listen address %s", address_);
  return Ok();
}

void Server::Wait() {
  std::shared_ptr<::grpc::Server> server;
  {
    // The handle is copied so that mu_ is free during the blocking wait; otherwise Stop could not
    // take the lock to end it. Without a server, Wait returns at once.
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (server) server->Wait();
}

void Server::Stop(std::chrono::milliseconds grace) {
  // The signal comes first, so that Start and the registration thread begin no new work while the
  // handles are collected.
  runStop_.Stop();
  std::shared_ptr<::grpc::Server> server;
  std::jthread registration;
  {
    std::lock_guard lock(mu_);
    server = server_;
    // The thread is moved out and joined without the lock, since registerOnce takes mu_ to set its
    // flag and a join under the lock would deadlock. A repeated Stop finds nothing left to join.
    registration = std::move(registration_);
  }
  // Calls in flight may finish within the grace period and are then cancelled; with 2000 ms they
  // get two more seconds.
  if (server) server->Shutdown(std::chrono::system_clock::now() + grace);
  // An attempt under way is not interrupted, so this join can last about as long as
  // registerTimeout.
  if (registration.joinable()) registration.join();
  // The manager stops last because both the handlers and the registration thread use it. It is
  // null when NewServer failed early and the destructor runs this.
  if (domainScheduler_) domainScheduler_->Stop();
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

bool Server::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

Status Server::registerOnce() {
  auto& log = logger::GetLogger();
  auto answer = registerRequestToGlobal();
  if (!answer) {
    log.Errorf("failed to register to global scheduler, error: %s", answer.error());
    return Fail(std::move(answer).error());
  }
  domainScheduler_->updateSelfLeader(answer->leaderaddress());
  // A member that cannot be added does not fail the registration. The flag is set only after the
  // leader and all members were handed over, so a true Registered() implies both.
  for (const auto& m : answer->members()) (void)domainScheduler_->addMember(m.name(), m.address());
  {
    std::lock_guard lock(mu_);
    registered_ = true;
  }
  log.Infof("succeed to register global scheduler, leader address %s", answer->leaderaddress());
  return Ok();
}

// Each attempt dials a fresh channel that is dropped on return. With a timeout of 10 s and a dial
// taking 4 s, the call itself has 6 s left.
Result<pb::RegisterDomainSchedulerResponse> Server::registerRequestToGlobal() {
  auto& log = logger::GetLogger();
  const auto timeout = options_.registerTimeout;
  // One deadline covers the dial and the call.
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  log.Infof("start to register global scheduler address %s timeout %s", globalSchedulerAddress_,
            timeout);
  auto security = grpcconn::BuildSecurityDialOption(config_->MutualTLSConfig);
  if (!security) return Fail(std::move(security).error());
  ::grpc::ChannelArguments args;
  grpcutil::ApplyRegisterRetry(args);
  security->ApplyTo(args);
  // No credentials in the dial option means a plain-text channel.
  auto creds = security->credentials ? security->credentials : ::grpc::InsecureChannelCredentials();
  auto channel = grpcutil::DialBlocking(globalSchedulerAddress_, creds, args,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::system_clock::now()));
  if (!channel) {
    log.Warnf("failed to dial connection to %s, err: %s ", globalSchedulerAddress_,
              channel.error());
    return Fail(std::move(channel).error());
  }
  auto stub = pb::GlobalSchedulerService::NewStub(*channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(deadline);
  pb::RegisterDomainSchedulerRequest request;
  request.set_name(name_);
  pb::RegisterDomainSchedulerResponse response;
  const auto st = stub->RegisterDomainScheduler(&ctx, request, &response);
  if (!st.ok()) {
    return Fail(gofmt::Sprintf(
        "failed to register global scheduler, error: %s",
        gofmt::GrpcErrorText(static_cast<int>(st.error_code()), st.error_message())));
  }
  return response;
}

}  // namespace taskweave::scheduler::domainscheduler
