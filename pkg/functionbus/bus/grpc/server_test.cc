// The bus gRPC server over a recording instance service: caller identity per method, bus-only
// methods, the lifecycle and state methods, and mutual TLS.
#include "pkg/functionbus/bus/grpc/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bus_service.grpc.pb.h"
#include "core_service.grpc.pb.h"
#include "inner_service.grpc.pb.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/servicediscovery/test_fixtures.h"
#include "scheduler_common.pb.h"
#include "test/support/fakescheduler/fake_scheduler.h"
#include "test/support/keys/keys.h"

namespace taskweave::functionbus::bus::grpc {
namespace {

using namespace std::chrono_literals;
namespace keys = taskweave::test::support::keys;
using taskweave::test::support::fakescheduler::FakeScheduler;

// Null until KeyEnvironment::SetUp has written the key files. The TLS test dereferences it without
// a check, so it relies on that set-up having succeeded.
keys::Fixture* fixture = nullptr;

class KeyEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this once before the first test. The directory name carries the process ID so
  // that test processes running side by side don't overwrite each other's keys, and whatever an
  // ended process with the same ID left there is removed first.
  void SetUp() override {
    dir_ =
        (std::filesystem::temp_directory_path() / ("bus_server_test_" + std::to_string(::getpid())))
            .string();
    std::filesystem::remove_all(dir_);
    auto f = keys::WriteFixture(dir_);
    // On failure the assertion leaves SetUp, so the error result is never dereferenced below and
    // fixture stays null.
    ASSERT_TRUE(f) << f.error().Text();
    fixture = new keys::Fixture(std::move(*f));
    keys::ExportEnvironment(*fixture);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};
// Registers during static initialization, because an environment has to be added before
// RUN_ALL_TESTS starts. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const env = ::testing::AddGlobalTestEnvironment(new KeyEnvironment);

// Records the caller each method was given.
class RecordingService final : public InstanceService {
 public:
  // Tells a method that was never reached ("<not called>") from one that was reached without a
  // caller (""). Tests depend on the difference: a Kill with a refused identity must still arrive
  // here, with an empty caller.
  std::string LastCaller(const std::string& method) const {
    std::lock_guard lock(mu_);
    auto it = callers_.find(method);
    return it == callers_.end() ? "<not called>" : it->second;
  }

  Result<bus_service::DiscoverDriverResponse> DiscoverDriver(
      const bus_service::DiscoverDriverRequest&) override {
    Note("DiscoverDriver", "");
    return bus_service::DiscoverDriverResponse{};
  }
  Result<bus_service::DiscoverFrontendResponse> DiscoverFrontend(
      const bus_service::DiscoverFrontendRequest&) override {
    Note("DiscoverFrontend", "");
    return bus_service::DiscoverFrontendResponse{};
  }
  Result<core_service::ExitResponse> ExitInstance(const std::string& id) override {
    Note("Exit", id);
    return core_service::ExitResponse{};
  }
  Result<inner_service::ForwardCallResultResponse> HandleForwardCallResult(
      const inner_service::ForwardCallResultRequest&) override {
    Note("ForwardCallResult", "");
    return inner_service::ForwardCallResultResponse{};
  }
  Result<inner_service::ForwardInvokeResponse> HandleForwardInvoke(
      const ExtensionMeta& meta, inner_service::ForwardInvokeRequest&&) override {
    Note("ForwardInvoke", meta.SrcInstanceID);
    return inner_service::ForwardInvokeResponse{};
  }
  Result<inner_service::ForwardKillResponse> HandleForwardKill(
      const inner_service::ForwardKillRequest&) override {
    Note("ForwardKill", "");
    return inner_service::ForwardKillResponse{};
  }
  Result<inner_service::ForwardRecoverResponse> HandleForwardRecover(
      const inner_service::ForwardRecoverRequest& req) override {
    // The request carries no caller, so the instance ID is recorded in its place; LifecycleMethods
    // reads it back to see that the request arrived intact.
    Note("ForwardRecover", req.instanceid());
    // Fails without a code of its own, so the 3002 that LifecycleMethods expects has to be
    // supplied by the server.
    return Fail("recover failed");
  }
  Result<inner_service::NotifyResponse> HandleNotify(const inner_service::NotifyRequest&) override {
    Note("NotifyResult", "");
    // BusOnlyMethodsRefuseOtherPeers expects this failure as the gRPC status NOT_FOUND, unlike a
    // failed recovery, which is answered inside an OK reply.
    return Fail("requestID(r) did not has a future in this node");
  }
  Result<core_service::InvokeResponse> InvokerInstance(const ExtensionMeta& meta,
                                                       std::shared_ptr<core_service::InvokeRequest>,
                                                       bool wait) override {
    // The suffix makes a waiting call differ from a plain one. As the identity test compares with
    // the bare claim, it also fails if the server passes wait as true.
    Note("Invoke", meta.SrcInstanceID + (wait ? "|wait" : ""));
    return core_service::InvokeResponse{};
  }
  Result<core_service::KillResponse> Kill(const std::string& src,
                                          const core_service::KillRequest&) override {
    Note("Kill", src);
    return core_service::KillResponse{};
  }
  Result<core_service::StateLoadResponse> LoadState(
      const std::string& src, const core_service::StateLoadRequest&) override {
    Note("LoadState", src);
    // The client sees this as the gRPC status UNKNOWN with the same text; LifecycleMethods checks
    // that it doesn't come back as a normal reply.
    return Fail(3003, "StateClient is nil");
  }
  Result<bus_service::QueryInstanceResponse> QueryInstance(
      const bus_service::QueryInstanceRequest&) override {
    Note("QueryInstance", "");
    return bus_service::QueryInstanceResponse{};
  }
  void RegisterFuncToScheduler() override {}
  Result<core_service::StateSaveResponse> SaveState(
      const std::string& src, const core_service::StateSaveRequest&) override {
    Note("SaveState", src);
    core_service::StateSaveResponse rsp;
    // Echoes the caller as the checkpoint ID, so that a client can see from the reply alone which
    // identity the server passed on.
    rsp.set_checkpointid(src);
    return rsp;
  }

 private:
  // Runs on the server's call threads while the test thread reads through LastCaller, hence the
  // lock. Only the latest caller of each method is kept, and a call refused before it gets here
  // leaves the earlier entry in place.
  void Note(const std::string& method, const std::string& caller) {
    std::lock_guard lock(mu_);
    callers_[method] = caller;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> callers_;
};

struct Fixture {
  explicit Fixture(bool peerIsBus,
                   std::optional<taskweave::common::tls::MutualTLSConfig> tls = {}) {
    ServerOptions o;
    o.tls = std::move(tls);
    o.callers.instanceIP = [](const std::string& id) -> std::string {
      if (id == "ins-here") return "127.0.0.5";  // any loopback address is the caller's
      if (id == "ins-far") return "10.1.1.1";
      return {};
    };
    o.callers.busNodeIP = [](const std::string& node) -> std::string {
      if (node == "node-1") return "127.0.0.1";
      if (node == "node-far") return "10.2.2.2";
      return {};
    };
    o.callers.isBusHost = [peerIsBus](const std::string& host) {
      return peerIsBus && host == "127.0.0.1";
    };
    FakeScheduler* s = &scheduler;
    o.scheduler = [s] { return s; };
    server = std::make_unique<Server>(service, std::move(o));
    // Port "0" lets the system pick a free port, so fixtures of parallel test runs don't collide;
    // clients learn the number from Port().
    auto st = server->Listen("127.0.0.1", "0");
    // An ASSERT macro can't be used in a constructor because it returns from the function, so a
    // failed Listen is recorded and construction goes on.
    EXPECT_TRUE(st) << st.error().Text();
    // Started only after Listen has returned, so the port is already bound and a test may connect
    // at once, whether or not this thread has reached Serve.
    serving = std::jthread([this] { server->Serve(); });
  }
  ~Fixture() {
    // Has to come before the join: Serve blocks until the server is stopped, so joining first
    // would wait forever. Calls still running get one second to finish.
    server->GracefulStop(1s);
    serving.join();
  }
  std::shared_ptr<::grpc::Channel> Plain() const {
    return ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()),
                                 ::grpc::InsecureChannelCredentials());
  }
  RecordingService service;
  FakeScheduler scheduler;
  std::unique_ptr<Server> server;
  std::jthread serving;
};

// A route table of one instance.
class OneRoute final : public proxy::instancemanager::routemanager::RouteManager {
 public:
  using RouteInfo = proxy::instancemanager::routemanager::RouteInfo;
  using RoutePtr = proxy::instancemanager::routemanager::RoutePtr;
  using InstanceStatus = proxy::instancemanager::routemanager::InstanceStatus;
  // Fills in only the runtime IP, the one route field that the caller directory test compares.
  OneRoute(std::string id, std::string ip) : id_(std::move(id)) {
    RouteInfo r;
    r.RuntimeIP = std::move(ip);
    route_ = std::make_shared<const RouteInfo>(std::move(r));
  }
  void DeleteRouteInMemory(std::string_view) override {}
  void UpdateRouteInMemory(std::string_view, const RouteInfo&, bool) override {}
  void UpdateRouteInMemoryByStatus(std::string_view, const RouteInfo&) override {}
  bool CheckRouteExist(std::string_view id) const override { return id == id_; }
  void DeleteRoute(std::string_view) override {}
  std::set<std::string> GetJobInstancesMap(std::string_view) const override { return {}; }
  Result<RoutePtr> GetRoute(std::string_view id) const override {
    // Any other ID is an error here, which the directory must turn into an empty address, as the
    // "ins-b" check below expects.
    if (id != id_) return Fail("no route");
    return route_;
  }
  Result<InstanceStatus> GetStatus(std::string_view) const override { return Fail("no status"); }
  Status UpdateRoute(
      std::string_view, const RouteInfo&,
      std::initializer_list<proxy::instancemanager::routemanager::OptFunc>) override {
    return Ok();
  }

 private:
  std::string id_;
  RoutePtr route_;
};

// An instance calls from its route's runtime IP; a "defaultaz" instance, which has no route
// here, from its provider's IP; buses from their registered NodeIP.
TEST(CallerDirectoryTest, InstancesProvidersAndBuses) {
  servicediscovery::testing::World w;
  servicediscovery::Event ev;
  ev.Type = servicediscovery::Event::PUT;
  ev.Key = std::string(servicediscovery::kWorkersPath) +
           "/t1/function/fn/version/v1/defaultaz/defaultaz-ins1";
  ev.Value = R"({"ip":"10.1.1.1","port":"8080","status":"ready","p2pPort":"22",)"
             R"("nodeIP":"10.0.0.1","nodeName":"n1","cpu":500,"memory":128})";
  w.registry.UpdateProviderOnObserve(ev);
  // The function name "function-task" makes this record a bus rather than an ordinary provider,
  // and its last key segment, node-2, is the node ID that busNodeIP is asked for.
  ev.Key = std::string(servicediscovery::kWorkersPath) +
           "/0/function/function-task/version/$latest/defaultaz/node-2";
  ev.Value = R"({"ip":"10.0.0.2","port":"1","status":"ready","p2pPort":"22",)"
             R"("nodeIP":"10.0.0.2","nodeName":"node-2","cpu":1,"memory":1})";
  w.registry.UpdateProviderOnObserve(ev);
  OneRoute routes("ins-a", "10.2.2.2");
  CallerDirectory d = DefaultCallerDirectory(routes, w.registry);
  EXPECT_EQ(d.instanceIP("ins-a"), "10.2.2.2");
  EXPECT_EQ(d.instanceIP("defaultaz-ins1"), "10.1.1.1");
  EXPECT_EQ(d.instanceIP("defaultaz-unknown"), "");
  EXPECT_EQ(d.instanceIP("ins-b"), "");
  EXPECT_EQ(d.busNodeIP("node-2"), "10.0.0.2");
  EXPECT_TRUE(d.isBusHost("10.0.0.2"));
  // A registered provider's address must not pass for a bus, or any function instance could call
  // the bus-only methods.
  EXPECT_FALSE(d.isBusHost("10.1.1.1"));
}

TEST(BusServerTest, CallerIdentityIsBoundToTheConnection) {
  Fixture f(true);
  auto core = core_service::CoreService::NewStub(f.Plain());
  struct Case {
    std::string claim;
    bool accepted;
  } cases[] = {
      {"", false},
      {"ins-far", false},
      {"ins-here", true},
      {"ins-unknown", false},
      {"frontend-127.0.0.1", true},
      {"frontend-10.0.0.1", false},
      {"driver-127.0.0.1-7000", true},
      {"driver-10.0.0.7-7000", false},
      {"function-task/node-1", true},
      {"function-task/node-far", false},
  };
  for (const auto& c : cases) {
    ::grpc::ClientContext ctx;
    // The empty claim sends no metadata entry at all, which covers a client that doesn't name
    // itself.
    if (!c.claim.empty()) ctx.AddMetadata("src_instance_id", c.claim);
    core_service::InvokeRequest req;
    core_service::InvokeResponse rsp;
    // A refused caller is still an OK gRPC call; the refusal travels as code 1003 in the reply
    // body, so both levels have to be checked.
    ASSERT_TRUE(core->Invoke(&ctx, req, &rsp).ok());
    if (c.accepted) {
      EXPECT_EQ(rsp.code(), 0) << c.claim;
      EXPECT_EQ(f.service.LastCaller("Invoke"), c.claim) << c.claim;
    } else {
      EXPECT_EQ(rsp.code(), 1003) << c.claim;
      EXPECT_EQ(rsp.message(), "Not found Src instanceID") << c.claim;
    }
    ::grpc::ClientContext kctx;
    // A ClientContext serves a single call, so the second method needs a new one with the claim
    // added again.
    if (!c.claim.empty()) kctx.AddMetadata("src_instance_id", c.claim);
    core_service::KillResponse krsp;
    ASSERT_TRUE(core->Kill(&kctx, core_service::KillRequest{}, &krsp).ok());
    // Kill isn't refused for lack of an identity: the claim is dropped and the call goes through
    // with an empty caller. This differs from Invoke, which stops at the server.
    EXPECT_EQ(f.service.LastCaller("Kill"), c.accepted ? c.claim : "") << c.claim;
  }
}

TEST(BusServerTest, ForwardInvokeNamesTheForwardingBus) {
  Fixture f(true);
  auto inner = inner_service::InnerService::NewStub(f.Plain());
  // A forwarded invoke must come from a bus whose claim agrees with the node and IP written in the
  // request. In the second row the claim is valid for this connection, but the request names
  // node-2, so the answer is 1003. In the fourth the frontend identity is valid too, yet it isn't
  // a bus.
  struct Case {
    std::string claim, node, ip;
    bool accepted;
  } cases[] = {
      {"function-task/node-1", "node-1", "127.0.0.1", true},
      {"function-task/node-1", "node-2", "127.0.0.1", false},
      {"function-task/node-1", "node-1", "10.0.0.9", false},
      {"frontend-127.0.0.1", "node-1", "127.0.0.1", false},
      {"", "node-1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    ::grpc::ClientContext ctx;
    if (!c.claim.empty()) ctx.AddMetadata("src_instance_id", c.claim);
    inner_service::ForwardInvokeRequest req;
    req.set_srcnode(c.node);
    req.set_srcip(c.ip);
    inner_service::ForwardInvokeResponse rsp;
    ASSERT_TRUE(inner->ForwardInvoke(&ctx, req, &rsp).ok());
    EXPECT_EQ(rsp.code(), c.accepted ? 0 : 1003) << c.claim << " " << c.node << " " << c.ip;
  }
}

TEST(BusServerTest, BusOnlyMethodsRefuseOtherPeers) {
  // The same calls run against both kinds of peer, so a method that refuses everybody fails here
  // just as one that admits everybody does.
  for (bool isBus : {false, true}) {
    Fixture f(isBus);
    f.scheduler.SetKill([](const std::string&) -> common::CodeMessage { return {1003, "gone"}; });
    auto core = core_service::CoreService::NewStub(f.Plain());
    auto inner = inner_service::InnerService::NewStub(f.Plain());
    const auto expect = isBus ? ::grpc::StatusCode::OK : ::grpc::StatusCode::PERMISSION_DENIED;
    {
      ::grpc::ClientContext ctx;
      core_service::TerminateRequest req;
      req.set_instanceid("ins-1");
      core_service::TerminateResponse rsp;
      auto st = core->Terminate(&ctx, req, &rsp);
      EXPECT_EQ(st.error_code(), expect);
      // The scheduler's failure is passed on in the reply under an OK status, which keeps it apart
      // from a refusal, where the status itself is PERMISSION_DENIED.
      if (isBus) {
        EXPECT_EQ(rsp.code(), 1003);
        EXPECT_EQ(rsp.message(), "gone");
      }
    }
    {
      ::grpc::ClientContext ctx;
      inner_service::ForwardKillResponse rsp;
      EXPECT_EQ(inner->ForwardKill(&ctx, inner_service::ForwardKillRequest{}, &rsp).error_code(),
                expect);
    }
    {
      ::grpc::ClientContext ctx;
      inner_service::NotifyResponse rsp;
      auto st = inner->NotifyResult(&ctx, inner_service::NotifyRequest{}, &rsp);
      // For a bus peer NOT_FOUND is the proof of admission: it stems from the error of
      // RecordingService::HandleNotify, which a refused call never reaches.
      EXPECT_EQ(st.error_code(), isBus ? ::grpc::StatusCode::NOT_FOUND : expect);
    }
    {
      ::grpc::ClientContext ctx;
      bus_service::QueryInstanceResponse rsp;
      EXPECT_EQ(inner->QueryInstance(&ctx, bus_service::QueryInstanceRequest{}, &rsp).error_code(),
                expect);
    }
    {
      ::grpc::ClientContext ctx;
      inner_service::ForwardRecoverResponse rsp;
      // The service fails every recovery, but that failure goes into the reply body, so an
      // admitted peer still sees OK.
      EXPECT_EQ(
          inner->ForwardRecover(&ctx, inner_service::ForwardRecoverRequest{}, &rsp).error_code(),
          expect);
    }
    // Only Terminate leads to KillInstance. The count shows that a refused peer's request had no
    // effect, not merely that it got an error status.
    EXPECT_EQ(f.scheduler.Calls("KillInstance").size(), isBus ? 1u : 0u);
  }
}

TEST(BusServerTest, LifecycleMethods) {
  Fixture f(true);
  // The scheduler answers with a failure and an instance ID together, so the test sees that the
  // server hands on all three fields even when the code isn't zero. Request "r1" gives
  // "ins-new-r1", which also shows that the request ID reached the scheduler.
  f.scheduler.SetSchedule([](const std::string&, const common::ScheduleInstanceReq& req) {
    ::scheduler::ForwardScheduleResponse rsp;
    rsp.set_code(static_cast<::common::ErrorCode>(1002));
    rsp.set_message("resource not enough");
    rsp.set_instanceid("ins-new-" + req.CreateReq->requestid());
    return rsp;
  });
  auto core = core_service::CoreService::NewStub(f.Plain());
  auto inner = inner_service::InnerService::NewStub(f.Plain());
  auto with = [](::grpc::ClientContext& ctx, const std::string& caller) {
    if (!caller.empty()) ctx.AddMetadata("src_instance_id", caller);
  };
  // Covers no claim, a claim that belongs to another address and a valid one; only the last counts
  // as known. It also comes last, so that the LoadState check after the loop finds its entry.
  for (const std::string caller : {"", "ins-far", "ins-here"}) {
    const bool known = caller == "ins-here";
    SCOPED_TRACE(caller);
    {
      ::grpc::ClientContext ctx;
      with(ctx, caller);
      core_service::CreateRequest req;
      req.set_requestid("r1");
      core_service::CreateResponse rsp;
      ASSERT_TRUE(core->Create(&ctx, req, &rsp).ok());
      EXPECT_EQ(rsp.code(), known ? 1002 : 1003);
      EXPECT_EQ(rsp.message(), known ? "resource not enough" : "Not found Src instanceID");
      EXPECT_EQ(rsp.instanceid(), known ? "ins-new-r1" : "");
    }
    {
      ::grpc::ClientContext ctx;
      with(ctx, caller);
      core_service::ExitResponse rsp;
      ASSERT_TRUE(core->Exit(&ctx, core_service::ExitRequest{}, &rsp).ok());
      // Exit, like Kill, reaches the service without a valid caller and gets an empty ID, while
      // Create, SaveState and LoadState are answered 1003 by the server.
      EXPECT_EQ(f.service.LastCaller("Exit"), known ? caller : "");
    }
    {
      ::grpc::ClientContext ctx;
      with(ctx, caller);
      core_service::StateSaveResponse rsp;
      ASSERT_TRUE(core->SaveState(&ctx, core_service::StateSaveRequest{}, &rsp).ok());
      EXPECT_EQ(rsp.code(), known ? 0 : 1003);
      EXPECT_EQ(rsp.checkpointid(), known ? caller : "");
    }
    {
      ::grpc::ClientContext ctx;
      with(ctx, caller);
      core_service::StateLoadResponse rsp;
      auto st = core->LoadState(&ctx, core_service::StateLoadRequest{}, &rsp);
      // The two failures take different routes: an error of the service becomes the gRPC status,
      // whereas a missing identity is an OK status with code 1003 in the body.
      if (known) {
        EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
        EXPECT_EQ(st.error_message(), "StateClient is nil");
      } else {
        EXPECT_TRUE(st.ok());
        EXPECT_EQ(rsp.code(), 1003);
        EXPECT_EQ(rsp.message(), "Not found Src instanceID");
      }
    }
  }
  // Three Create calls were made, one per caller, and only the one from "ins-here" may get as far
  // as the scheduler.
  EXPECT_EQ(f.scheduler.Calls("ScheduleInstance").size(), 1u);
  EXPECT_EQ(f.service.LastCaller("LoadState"), "ins-here");
  // A failed forwarded recovery is answered 3002 with its text.
  ::grpc::ClientContext ctx;
  inner_service::ForwardRecoverRequest req;
  req.set_instanceid("ins-r");
  inner_service::ForwardRecoverResponse rsp;
  ASSERT_TRUE(inner->ForwardRecover(&ctx, req, &rsp).ok());
  EXPECT_EQ(rsp.code(), 3002);
  EXPECT_EQ(rsp.message(), "recover failed");
  EXPECT_EQ(f.service.LastCaller("ForwardRecover"), "ins-r");
}

TEST(BusServerTest, MutualTlsNeedsAClientCertificateOfTheCA) {
  const auto& c = fixture->certs;
  taskweave::common::tls::MutualTLSConfig tls;
  tls.TLSEnable = true;
  tls.RootCAFile = c.caCert;
  tls.ModuleCertFile = c.serverCert;
  tls.ModuleKeyFile = c.serverKeyValue;
  Fixture f(true, tls);
  const std::string target = "127.0.0.1:" + std::to_string(f.server->Port());
  // Makes one call over a new channel for each set of credentials, so that no connection from an
  // earlier attempt is reused, and returns just the status code.
  auto call = [&](std::shared_ptr<::grpc::ChannelCredentials> creds) {
    ::grpc::ChannelArguments args;
    // The channel connects by IP, so the server certificate is checked against "localhost"
    // instead; without the override the name check could fail and hide the result under test.
    args.SetSslTargetNameOverride("localhost");
    auto stub = bus_service::BusService::NewStub(::grpc::CreateCustomChannel(target, creds, args));
    ::grpc::ClientContext ctx;
    // Bounds an attempt whose handshake doesn't complete, so that a rejected client can't hang the
    // test.
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    bus_service::QueryInstanceResponse rsp;
    return stub->QueryInstance(&ctx, bus_service::QueryInstanceRequest{}, &rsp).error_code();
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ::grpc::SslCredentialsOptions noCert;
  // Trusts the server's CA but presents no certificate, so the missing client certificate is what
  // sets this attempt apart from the successful one.
  noCert.pem_root_certs = read(c.caCert);
  EXPECT_NE(call(::grpc::SslCredentials(noCert)), ::grpc::StatusCode::OK);
  ::grpc::SslCredentialsOptions withCert = noCert;
  withCert.pem_cert_chain = read(c.clientCert);
  withCert.pem_private_key = read(c.clientKey);
  EXPECT_EQ(call(::grpc::SslCredentials(withCert)), ::grpc::StatusCode::OK);
  ::grpc::SslCredentialsOptions otherCA = noCert;
  // Keeps the right root for checking the server and changes only the client's own pair, so the
  // failure tells about the client certificate and not about the server's.
  otherCA.pem_cert_chain = read(c.otherClientCert);
  otherCA.pem_private_key = read(c.otherClientKey);
  EXPECT_NE(call(::grpc::SslCredentials(otherCA)), ::grpc::StatusCode::OK);
  EXPECT_NE(call(::grpc::InsecureChannelCredentials()), ::grpc::StatusCode::OK);
}

TEST(BusServerTest, StartAndStopRepeatedly) {
  for (int i = 0; i < 20; ++i) {
    // Each round builds and tears down a whole server, with its thread and port, to bring out
    // hangs or races between Listen, Serve and GracefulStop. The stub is declared after the
    // fixture and so is gone before the server stops.
    Fixture f(true);
    auto core = core_service::CoreService::NewStub(f.Plain());
    ::grpc::ClientContext ctx;
    core_service::InvokeResponse rsp;
    // No identity is claimed, so the reply carries a refusal code; an OK status is enough to show
    // that this round's server answers.
    EXPECT_TRUE(core->Invoke(&ctx, core_service::InvokeRequest{}, &rsp).ok());
  }
}

}  // namespace
}  // namespace taskweave::functionbus::bus::grpc
