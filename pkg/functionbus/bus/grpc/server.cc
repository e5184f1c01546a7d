/*
 * Runs the bus's gRPC server: it turns calls into requests to the instance manager or the local
 * scheduler and first ties what a caller claims to the address it connects from. Three service
 * classes share one Core, which holds the options, the caller checks and the scheduler lookup. A
 * handler reads the peer or the metadata, refuses or clears a claim that does not match, hands the
 * request on, and reports failure either as a code inside the response or as a gRPC status. Listen
 * binds and starts the server, Serve blocks until shutdown, and GracefulStop ends both; a mutex
 * guards the state these share.
 */
#include "pkg/functionbus/bus/grpc/server.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <utility>

#include "bus_service.pb.h"
#include "core_service.pb.h"
#include "inner_service.pb.h"
#include "pkg/common/concurrency/cores.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/grpc/pb/bus/bus_service_unimplemented.h"
#include "pkg/common/grpc/pb/core/core_service_unimplemented.h"
#include "pkg/common/grpc/pb/inner/inner_service_unimplemented.h"
#include "pkg/common/grpcutil/presets.h"
#include "pkg/common/grpcutil/status.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/functionbus/common/error_code.h"
#include "pkg/functionbus/common/peer_address.h"
#include "pkg/functionbus/common/schedule_instance_req.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/servicediscovery/registry.h"
#include "pkg/scheduler/localscheduler/grpc/server.h"
#include "scheduler_common.pb.h"

namespace taskweave::functionbus::bus::grpc {

namespace concurrency = taskweave::common::concurrency;
namespace gofmt = taskweave::common::gofmt;
namespace grpcutil = taskweave::common::grpcutil;
namespace logger = taskweave::common::logger;
namespace tls = taskweave::common::tls;
namespace lsgrpc = taskweave::scheduler::localscheduler::grpc;
using ::grpc::ServerContext;
using GStatus = ::grpc::Status;

namespace {

// The registry key under which the bus nodes themselves are looked up, both to find one node's
// address and to list the bus hosts.
constexpr std::string_view kBusFunctionKey = "0/function-task/$latest";
// Message that goes with ERR_INSTANCE_NOT_FOUND when a call needs a verified caller and has none.
constexpr std::string_view kNoCaller = "Not found Src instanceID";

// A missing key gives an empty string, so callers cannot tell it from a key sent with an empty
// value. The value is copied by length because a string_ref need not end in a null byte.
std::string FirstValue(const ServerContext* ctx, std::string_view key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(::grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// Puts an outcome into the response body. The handler then returns OK, so the client has to look
// at the code field and not only at the gRPC status.
template <class Rsp>
void SetCode(Rsp* rsp, std::int32_t code, std::string_view message) {
  rsp->set_code(static_cast<::common::ErrorCode>(code));
  rsp->set_message(std::string(message));
}

// A response of the instance manager, or its error as the call's status.
template <class Rsp>
GStatus Pass(Result<Rsp> r, Rsp* out) {
  // On an error the response stays untouched and the client sees only the status.
  if (!r) return grpcutil::ErrorStatus(r.error());
  *out = std::move(*r);
  return GStatus::OK;
}

// The answer to a bus-only method called from a host that is not a bus node.
GStatus Denied() { return GStatus(::grpc::StatusCode::PERMISSION_DENIED, "permission denied"); }

// Pollers sized from the cores the process may use: one completion queue, one to two threads
// waiting on it for the next call. The threads that run handlers are not capped: a call holds one
// for as long as its handler runs (creates and invocations wait for their instance), and a cap
// would refuse calls with RESOURCE_EXHAUSTED instead of letting them wait.
void BoundPollers(::grpc::ServerBuilder& builder) {
  // The clamp to 1024 comes before the cast, so the value fits an int. Only the minimum with 2
  // below uses it: one core gives one poller at most, eight cores give two.
  const int cores = static_cast<int>(std::min(concurrency::AllowedCores(), 1024u));
  using Option = ::grpc::ServerBuilder::SyncServerOption;
  builder.SetSyncServerOption(Option::NUM_CQS, 1);
  builder.SetSyncServerOption(Option::MIN_POLLERS, 1);
  builder.SetSyncServerOption(Option::MAX_POLLERS, std::min(2, cores));
}

}  // namespace

// The same directory over the process-wide registry.
CallerDirectory DefaultCallerDirectory(proxy::instancemanager::routemanager::RouteManager& route) {
  return DefaultCallerDirectory(route, servicediscovery::GetRegistry());
}

// Builds the three lookups that caller checks rest on. The lambdas hold route and registry by
// reference, so both must outlive the directory and any server that was given it. Each lookup asks
// them anew at call time, so a changed route or provider counts from the next call on.
CallerDirectory DefaultCallerDirectory(proxy::instancemanager::routemanager::RouteManager& route,
                                       servicediscovery::Registry& registry) {
  CallerDirectory d;
  d.instanceIP = [&route, &registry](const std::string& id) -> std::string {
    // A "defaultaz" instance has no route of this bus: it calls from its provider's IP.
    if (id.starts_with("defaultaz")) {
      auto p = registry.FindProvider(id);
      return p ? p->IP : std::string();
    }
    // An instance without a route yields an empty IP.
    if (auto r = route.GetRoute(id)) return (*r)->RuntimeIP;
    return {};
  };
  d.busNodeIP = [&registry](const std::string& nodeID) {
    return registry.GetDeployedAddress(kBusFunctionKey, nodeID).first;
  };
  // One matching provider IP is enough; with no providers registered no host counts as a bus.
  d.isBusHost = [&registry](const std::string& host) {
    for (const auto& ip : registry.GetProviderNodeIPs(kBusFunctionKey)) {
      if (common::SameHost(ip, host)) return true;
    }
    return false;
  };
  return d;
}

// State and checks shared by the three service classes. It holds the instance manager by
// reference, so that object must outlive the server.
struct Server::Core {
  InstanceService& service;
  ServerOptions options;

  // Looked up per call, so a scheduler that becomes available after the server started is still
  // found. The result may be null, and the handlers that use it test for that.
  lsgrpc::SchedulerService* Scheduler() const {
    return options.scheduler ? options.scheduler() : lsgrpc::GetSchedulerService();
  }

  // Whether a caller connecting from peer may be the identity it claims.
  bool Verified(const std::string& claim, const std::string& peer) const {
    // The prefix of the claim picks the source of the expected address: the registry for a bus
    // node, the claim's own text for a frontend or driver, and the route lookup for anything else.
    // A lookup that is not set in the options makes the claim fail.
    const auto& c = options.callers;
    if (claim.starts_with("function-task/")) {
      // "function-task/node-a" leaves "node-a", whose registered address must be the peer.
      const std::string node = claim.substr(std::string_view("function-task/").size());
      return c.busNodeIP && common::SameHost(c.busNodeIP(node), peer);
    }
    if (claim.starts_with("frontend-")) {
      // The 9 skips "frontend-", so "frontend-node-a" must connect from node-a.
      return common::SameHost(std::string_view(claim).substr(9), peer);
    }
    if (claim.starts_with("driver-")) {
      std::string_view rest = std::string_view(claim).substr(7);
      // The last dash separates the host from the suffix, so hosts with dashes stay whole:
      // "driver-node-a-7" becomes "node-a-7" and then "node-a". A claim with no dash after the
      // prefix is rejected.
      const auto dash = rest.rfind('-');
      if (dash == std::string_view::npos) return false;
      return common::SameHost(rest.substr(0, dash), peer);
    }
    return c.instanceIP && common::SameHost(c.instanceIP(claim), peer);
  }

  // getExtension with the identity bound to the connection.
  ExtensionMeta Extension(const ServerContext* ctx) const {
    ExtensionMeta meta{FirstValue(ctx, "src_instance_id"), FirstValue(ctx, "return_obj_id")};
    logger::GetLogger().Infof("server receive from %s ", meta.SrcInstanceID);
    if (meta.SrcInstanceID.empty()) return meta;
    const std::string peer = common::PeerHost(ctx->peer());
    if (!Verified(meta.SrcInstanceID, peer)) {
      logger::GetLogger().Warnf("caller claims instance %s but connects from %s, no caller",
                                meta.SrcInstanceID, peer);
      // Only the identity is dropped; the return object ID stays. The call is not refused here, so
      // each handler that needs a caller must test for the empty ID itself.
      meta.SrcInstanceID.clear();
    }
    return meta;
  }

  // Decides by the peer's host alone, without the claimed identity. Without an isBusHost lookup in
  // the options every such call is refused.
  bool FromBus(const ServerContext* ctx) const {
    const std::string peer = common::PeerHost(ctx->peer());
    const bool ok = options.callers.isBusHost && options.callers.isBusHost(peer);
    if (!ok) logger::GetLogger().Warnf("refused a bus-only call from %s", peer);
    return ok;
  }
};

namespace {

// The request of a synchronous handler is a mutable object that gRPC made for this call and
// reads no more once the handler runs (no interceptors); an invocation's arguments (up to
// 500 MiB) move on from it instead of being copied.
template <class Req>
Req& Mutable(const Req* req) {
  return *const_cast<Req*>(req);
}

// Moves the request into shared ownership, as InvokerInstance wants it. The handler must not read
// req afterwards, because its contents are gone.
std::shared_ptr<core_service::InvokeRequest> TakeRequest(const core_service::InvokeRequest* req) {
  return std::make_shared<core_service::InvokeRequest>(std::move(Mutable(req)));
}

// Calls made by instances, frontends and drivers, plus Terminate, which is kept for bus nodes.
// Handlers hold no state of their own besides the reference to Core, so concurrent calls meet only
// in Core and what lies behind it.
class CoreServiceImpl final : public core_service::UnimplementedCoreServiceServer {
 public:
  explicit CoreServiceImpl(Server::Core& core) : core_(core) {}

  GStatus Invoke(ServerContext* ctx, const core_service::InvokeRequest* req,
                 core_service::InvokeResponse* rsp) override {
    ExtensionMeta meta = core_.Extension(ctx);
    if (meta.SrcInstanceID.empty()) {
      SetCode(rsp, common::ERR_INSTANCE_NOT_FOUND, kNoCaller);
      return GStatus::OK;
    }
    // The caller check has to come first, since TakeRequest empties req. With wait false the
    // answer comes at once instead of after the callee accepted the call.
    auto out = core_.service.InvokerInstance(meta, TakeRequest(req), false);
    if (!out) {
      SetCode(rsp, common::ERR_INNER_COMMUNICATION, out.error().Text());
      return GStatus::OK;
    }
    *rsp = std::move(*out);
    return GStatus::OK;
  }

  GStatus Terminate(ServerContext* ctx, const core_service::TerminateRequest* req,
                    core_service::TerminateResponse* rsp) override {
    if (!core_.FromBus(ctx)) return Denied();
    auto* scheduler = core_.Scheduler();
    if (!scheduler) {
      SetCode(rsp, common::ERR_INNER_SYSTEM_ERROR, "local scheduler service is not ready");
      return GStatus::OK;
    }
    // The scheduler's code and message go to the client unchanged, under an OK status.
    common::CodeMessage killed = scheduler->KillInstance(req->instanceid());
    SetCode(rsp, killed.Code, killed.Message);
    return GStatus::OK;
  }

  GStatus Kill(ServerContext* ctx, const core_service::KillRequest* req,
               core_service::KillResponse* rsp) override {
    ExtensionMeta meta = core_.Extension(ctx);
    return Pass(core_.service.Kill(meta.SrcInstanceID, *req), rsp);
  }

  GStatus Create(ServerContext* ctx, const core_service::CreateRequest* req,
                 core_service::CreateResponse* rsp) override {
    ExtensionMeta meta = core_.Extension(ctx);
    if (meta.SrcInstanceID.empty()) {
      SetCode(rsp, common::ERR_INSTANCE_NOT_FOUND, kNoCaller);
      return GStatus::OK;
    }
    auto* scheduler = core_.Scheduler();
    if (!scheduler) {
      SetCode(rsp, common::ERR_INNER_SYSTEM_ERROR, "local scheduler service is not ready");
      return GStatus::OK;
    }
    common::ScheduleInstanceReq schedule;
    // The scheduler takes the request through a shared pointer, so it gets its own copy; req
    // itself belongs to gRPC and stays intact.
    schedule.CreateReq = std::make_shared<core_service::CreateRequest>(*req);
    ::scheduler::ForwardScheduleResponse answer =
        scheduler->ScheduleInstance(meta.SrcInstanceID, schedule);
    // The scheduler answers with a different message type, so the fields are carried over one by
    // one.
    rsp->set_instanceid(answer.instanceid());
    rsp->set_code(answer.code());
    rsp->set_message(answer.message());
    return GStatus::OK;
  }

  GStatus Exit(ServerContext* ctx, const core_service::ExitRequest*,
               core_service::ExitResponse* rsp) override {
    ExtensionMeta meta = core_.Extension(ctx);
    // The instance that exits is the caller named in the metadata; the request body is not read.
    return Pass(core_.service.ExitInstance(meta.SrcInstanceID), rsp);
  }

  GStatus SaveState(ServerContext* ctx, const core_service::StateSaveRequest* req,
                    core_service::StateSaveResponse* rsp) override {
    ExtensionMeta meta = core_.Extension(ctx);
    if (meta.SrcInstanceID.empty()) {
      SetCode(rsp, common::ERR_INSTANCE_NOT_FOUND, kNoCaller);
      return GStatus::OK;
    }
    logger::GetLogger().Infof("server receive a request from %s for save state",
                              meta.SrcInstanceID);
    return Pass(core_.service.SaveState(meta.SrcInstanceID, *req), rsp);
  }

  GStatus LoadState(ServerContext* ctx, const core_service::StateLoadRequest* req,
                    core_service::StateLoadResponse* rsp) override {
    ExtensionMeta meta = core_.Extension(ctx);
    if (meta.SrcInstanceID.empty()) {
      SetCode(rsp, common::ERR_INSTANCE_NOT_FOUND, kNoCaller);
      return GStatus::OK;
    }
    logger::GetLogger().Infof("server receive a request from %s for load state",
                              meta.SrcInstanceID);
    return Pass(core_.service.LoadState(meta.SrcInstanceID, *req), rsp);
  }

 private:
  Server::Core& core_;
};

// Traffic between bus nodes. Each handler starts with FromBus, so nothing of the request is acted
// on before the peer is known to be a bus host.
class InnerServiceImpl final : public inner_service::UnimplementedInnerServiceServer {
 public:
  explicit InnerServiceImpl(Server::Core& core) : core_(core) {}

  GStatus NotifyResult(ServerContext* ctx, const inner_service::NotifyRequest* req,
                       inner_service::NotifyResponse* rsp) override {
    if (!core_.FromBus(ctx)) return Denied();
    auto out = core_.service.HandleNotify(*req);
    // A failed notify is reported as NOT_FOUND, whatever the error was, with its text as the
    // message.
    if (!out) return GStatus(::grpc::StatusCode::NOT_FOUND, out.error().Text());
    *rsp = std::move(*out);
    return GStatus::OK;
  }

  GStatus ForwardRecover(ServerContext* ctx, const inner_service::ForwardRecoverRequest* req,
                         inner_service::ForwardRecoverResponse* rsp) override {
    if (!core_.FromBus(ctx)) return Denied();
    auto out = core_.service.HandleForwardRecover(*req);
    if (!out) {
      // Unlike the neighbouring handlers, a failed recover travels in the response code and the
      // call itself ends OK.
      SetCode(rsp, common::ERR_INNER_COMMUNICATION, out.error().Text());
      return GStatus::OK;
    }
    *rsp = std::move(*out);
    return GStatus::OK;
  }

  GStatus ForwardKill(ServerContext* ctx, const inner_service::ForwardKillRequest* req,
                      inner_service::ForwardKillResponse* rsp) override {
    if (!core_.FromBus(ctx)) return Denied();
    return Pass(core_.service.HandleForwardKill(*req), rsp);
  }

  GStatus ForwardCallResult(ServerContext* ctx, const inner_service::ForwardCallResultRequest* req,
                            inner_service::ForwardCallResultResponse* rsp) override {
    if (!core_.FromBus(ctx)) return Denied();
    return Pass(core_.service.HandleForwardCallResult(*req), rsp);
  }

  GStatus ForwardInvoke(ServerContext* ctx, const inner_service::ForwardInvokeRequest* req,
                        inner_service::ForwardInvokeResponse* rsp) override {
    if (!core_.FromBus(ctx)) return Denied();
    ExtensionMeta meta = core_.Extension(ctx);
    // The bus that forwards names itself by node; its node and IP in the request must be its own.
    if (!meta.SrcInstanceID.empty()) {
      const std::string peer = common::PeerHost(ctx->peer());
      // Extension has tied the claimed node to the peer; this ties the request's own fields to the
      // same node. A caller "function-task/node-a" must send srcnode "node-a" and a srcip that
      // matches the peer, otherwise it is treated as having no caller.
      if (meta.SrcInstanceID != "function-task/" + req->srcnode() ||
          !common::SameHost(req->srcip(), peer)) {
        logger::GetLogger().Warnf(
            "forwarded invoke from %s names node %s and ip %s, peer %s: no caller",
            meta.SrcInstanceID, req->srcnode(), req->srcip(), peer);
        meta.SrcInstanceID.clear();
      }
    }
    if (meta.SrcInstanceID.empty()) {
      SetCode(rsp, common::ERR_INSTANCE_NOT_FOUND, kNoCaller);
      return GStatus::OK;
    }
    // The last use of req: its contents move into the call, so the checks on srcnode and srcip
    // must stay above.
    return Pass(core_.service.HandleForwardInvoke(meta, std::move(Mutable(req))), rsp);
  }

  GStatus QueryInstance(ServerContext* ctx, const bus_service::QueryInstanceRequest* req,
                        bus_service::QueryInstanceResponse* rsp) override {
    if (!core_.FromBus(ctx)) return Denied();
    return Pass(core_.service.QueryInstance(*req), rsp);
  }

 private:
  Server::Core& core_;
};

// Discovery and instance queries. A frontend or driver can be discovered only from the host it
// names in its request.
class BusServiceImpl final : public bus_service::UnimplementedBusServiceServer {
 public:
  explicit BusServiceImpl(Server::Core& core) : core_(core) {}

  GStatus DiscoverFrontend(ServerContext* ctx, const bus_service::DiscoverFrontendRequest* req,
                           bus_service::DiscoverFrontendResponse* rsp) override {
    const std::string peer = common::PeerHost(ctx->peer());
    if (!common::SameHost(req->frontendip(), peer)) {
      logger::GetLogger().Warnf("refused discovery of frontend %s from %s", req->frontendip(),
                                peer);
      // A mismatch ends with an OK status and the response left at its defaults; the instance
      // manager is not asked.
      return GStatus::OK;
    }
    return Pass(core_.service.DiscoverFrontend(*req), rsp);
  }

  GStatus QueryInstance(ServerContext*, const bus_service::QueryInstanceRequest* req,
                        bus_service::QueryInstanceResponse* rsp) override {
    return Pass(core_.service.QueryInstance(*req), rsp);
  }

  GStatus DiscoverDriver(ServerContext* ctx, const bus_service::DiscoverDriverRequest* req,
                         bus_service::DiscoverDriverResponse* rsp) override {
    const std::string peer = common::PeerHost(ctx->peer());
    if (!common::SameHost(req->driverip(), peer)) {
      logger::GetLogger().Warnf("refused discovery of driver %s from %s", req->driverip(), peer);
      return GStatus::OK;
    }
    return Pass(core_.service.DiscoverDriver(*req), rsp);
  }

 private:
  Server::Core& core_;
};

}  // namespace

// Groups the three services so that one shared pointer keeps them alive together; gRPC holds only
// raw pointers to registered services.
struct ServicesHolder {
  explicit ServicesHolder(Server::Core& c) : core(c), inner(c), bus(c) {}
  CoreServiceImpl core;
  InnerServiceImpl inner;
  BusServiceImpl bus;
};

Server::Server(InstanceService& service, ServerOptions options)
    : core_(std::make_shared<Core>(Core{service, std::move(options)})) {}

// Gives running calls one second. After an earlier GracefulStop this does nothing.
Server::~Server() { GracefulStop(std::chrono::seconds(1)); }

// Binds the address and starts the server, then returns; Serve does the waiting. Calls can arrive
// as soon as BuildAndStart succeeds, before server_ is set.
Status Server::Listen(const std::string& host, const std::string& port) {
  auto& log = logger::GetLogger();
  log.Infof("start to grpc server, addr: %s:%s", host, port);
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  const auto& t = core_->options.tls;
  if (t && t->TLSEnable) {
    // If TLS is enabled but its credentials cannot be built, the listen fails instead of falling
    // back to plaintext.
    auto c = tls::GrpcServerCredentials(tls::NewTLSConfig(tls::BuildServerTLSConfOpts(*t)));
    if (!c) {
      log.Errorf("fail listen tcp addr:%s, err:%s", host, c.error());
      return Fail(c.error());
    }
    creds = *c;
  }
  // The services live as long as the gRPC server that calls them.
  auto services = std::make_shared<ServicesHolder>(*core_);
  ::grpc::ServerBuilder builder;
  grpcutil::ApplyMessageSizeLimits(builder);
  BoundPollers(builder);
  // gRPC writes the port it really bound here and leaves 0 on failure. With port "0" the system
  // picks one, which Port then reports.
  int bound = 0;
  // A taken address must fail the listen, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(host + ":" + port, creds, &bound);
  builder.RegisterService(&services->core);
  builder.RegisterService(&services->inner);
  builder.RegisterService(&services->bus);
  std::unique_ptr<::grpc::Server> built = builder.BuildAndStart();
  if (!built || bound == 0) {
    Error err(gofmt::Sprintf("listen tcp %s:%s: bind: address already in use", host, port));
    log.Errorf("fail listen tcp addr:%s, err:%s", host, err);
    return Fail(std::move(err));
  }
  ::grpc::Server* raw = built.release();
  // The deleter's copy of services is released only after the server is deleted, so no handler
  // object goes away while the server can still call it.
  std::shared_ptr<::grpc::Server> server(raw, [services](::grpc::Server* s) { delete s; });
  std::lock_guard lock(mu_);
  // GracefulStop may have run while the server was being built. It found no server_ to shut down
  // then, so the new one must be shut down here or it would keep running after the stop.
  if (stopped_) {
    server->Shutdown();
    return Fail("server stopped");
  }
  server_ = std::move(server);
  port_ = bound;
  return Ok();
}

// Waits on its own copy of the pointer with the mutex released; holding it would block
// GracefulStop, whose Shutdown is what ends the wait. Without a successful Listen it returns at
// once.
void Server::Serve() {
  std::shared_ptr<::grpc::Server> s;
  {
    std::lock_guard lock(mu_);
    s = server_;
  }
  if (s) s->Wait();
}

// Blocks until the server is shut down. An error can only come from Listen; a normal stop returns
// Ok.
Status Server::Start(const std::string& host, const std::string& port) {
  Status st = Listen(host, port);
  if (!st) return st;
  Serve();
  return Ok();
}

void Server::GracefulStop(std::chrono::milliseconds deadline) {
  std::shared_ptr<::grpc::Server> s;
  {
    std::lock_guard lock(mu_);
    // Only the first call shuts the server down. A later or concurrent one returns immediately,
    // even if the first is still waiting for calls to finish.
    if (stopped_) return;
    stopped_ = true;
    s = server_;
  }
  logger::GetLogger().Warnf("grpc receive stop signals");
  // New calls are refused from here on; running ones may finish until the deadline and are
  // cancelled after it. This runs outside the mutex so that Port and Serve are not held up
  // meanwhile.
  if (s) s->Shutdown(std::chrono::system_clock::now() + deadline);
}

int Server::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

namespace {
// Guards processServer, which is null until NewServer has run.
std::mutex processMu;
std::shared_ptr<Server> processServer;
}  // namespace

// Makes the new server the one GetServer returns, replacing an earlier one. The process-wide
// pointer shares ownership, so the server lives on after the caller drops its own.
std::shared_ptr<Server> NewServer(InstanceService& service, ServerOptions options) {
  auto s = std::make_shared<Server>(service, std::move(options));
  std::lock_guard lock(processMu);
  processServer = s;
  return s;
}

std::shared_ptr<Server> GetServer() {
  std::lock_guard lock(processMu);
  return processServer;
}

}  // namespace taskweave::functionbus::bus::grpc
