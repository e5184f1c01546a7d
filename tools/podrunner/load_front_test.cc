// The load front against a real etcd, a fake worker agent and a stand-in for the bus that
// connects to the runtime once it sees the route.
#include "tools/podrunner/load_front.h"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/etcd3/client.h"
#include "pkg/scheduler/pb/worker_agent_service_unimplemented.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/http/client.h"
#include "test/support/wait/eventually.h"

namespace taskweave::tools::podrunner {
namespace {

namespace etcd3 = common::etcd3;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The business "vqk", tenant "0", function "0-svc-fn" and version "$latest" in this URN recur in
// kMetaKey and kRoutePrefix, so the three constants must change together.
constexpr const char* kURN = "zd:cn:vqk:0:function:0-svc-fn:$latest";
constexpr const char* kMetaKey =
    "/zd/functions/business/vqk/tenant/0/function/0-svc-fn/version/$latest";
constexpr const char* kRoutePrefix = "/zd/instance/business/vqk/tenant/0/";

// A socket listening on 127.0.0.1 (the runtime's port).
struct Listener {
  int fd = -1;
  int port = 0;
  // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads the
  // choice back. Nothing here calls accept: the kernel completes handshakes from the backlog, so a
  // dialled connection is ESTABLISHED all the same.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The connect blocks until the handshake is done, which lets a caller count the connection right
// after the call. The caller owns the descriptor and closes it.
int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The count of connections to a port follows them as they are made and closed, over IPv4 and
// IPv4-mapped IPv6, and leaves out the listening side's ends and other ports.
TEST(ConnectionsToTest, CountsTheEstablishedConnectionsToAPort) {
  Listener runtime;
  Listener other;
  EXPECT_EQ(ConnectionsTo(runtime.port), 0);
  const int a = Dial(runtime.port);
  const int b = Dial(runtime.port);
  const int elsewhere = Dial(other.port);
  // An IPv6 socket that reaches the IPv4 listener through a mapped address. The kernel lists its
  // connecting end with the IPv6 sockets, so a count over the IPv4 ones alone would miss it.
  const int mapped = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 m{};
  m.sin6_family = AF_INET6;
  m.sin6_port = htons(static_cast<uint16_t>(runtime.port));
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &m.sin6_addr), 1);
  ASSERT_EQ(::connect(mapped, reinterpret_cast<sockaddr*>(&m), sizeof m), 0);
  // a, b and mapped make three. The listener's own ends of these connections have runtime.port as
  // their local port, not their remote one, so they must not raise the count to six.
  EXPECT_EQ(ConnectionsTo(runtime.port), 3);
  EXPECT_EQ(ConnectionsTo(other.port), 1);
  // The connecting ends' ports, which tell a new connection from one that was there before.
  auto localPort = [](int fd) {
    // Large enough for an address of either family, so one lambda serves the IPv4 and the IPv6
    // sockets.
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return static_cast<int>(ntohs(a.sin6_port));  // sin_port sits at the same place
  };
  std::vector<int> sources = {localPort(a), localPort(b), localPort(mapped)};
  // ConnectionSourcesTo answers in sorted order, while the kernel hands out the local ports in no
  // order the test can rely on.
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(ConnectionSourcesTo(runtime.port), sources);
  ::close(a);
  ::close(mapped);
  // Two of the three are closed and b is left. A closed connecting end leaves ESTABLISHED at once,
  // even though the listener never closes its side.
  EXPECT_EQ(ConnectionsTo(runtime.port), 1);
  ::close(b);
  ::close(elsewhere);
  EXPECT_EQ(ConnectionsTo(runtime.port), 0);
}

// Records the requests it gets. gRPC runs the handlers on its own threads, so they and the tests
// take mu around the vectors.
struct FakeAgent final : schedule::UnimplementedWorkerAgentServiceServer {
  std::mutex mu;
  std::vector<schedule::DeployInstanceRequest> deploys;
  std::vector<schedule::KillInstanceRequest> kills;
  // Set before the server starts, so the handlers see the final value. It is the port of a real
  // listener, because the front waits for a connection to the port the agent names.
  int runtimePort = 0;
  grpc::Status DeployInstance(grpc::ServerContext*, const schedule::DeployInstanceRequest* req,
                              schedule::DeployInstanceResponse* rsp) override {
    std::lock_guard lock(mu);
    deploys.push_back(*req);
    // A fixed runtime id, unlike the instance id the front makes up, so the tests can tell which
    // of the two lands in the route and in the kill request.
    rsp->set_runtimeid("rt-1");
    rsp->set_grpcport(std::to_string(runtimePort));
    return grpc::Status::OK;
  }
  grpc::Status KillInstance(grpc::ServerContext*, const schedule::KillInstanceRequest* req,
                            schedule::KillInstanceResponse* rsp) override {
    std::lock_guard lock(mu);
    kills.push_back(*req);
    rsp->set_success(true);
    return grpc::Status::OK;
  }
};

// Each test gets its own etcd holding one function record, a fake agent on a real gRPC server, and
// a front pointed at both.
class LoadFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = test::support::etcd::EtcdServer::Create();
    ASSERT_TRUE(server) << server.error().Text();
    etcdServer_ = std::move(*server);
    etcd3::EtcdConfig cfg;
    cfg.Servers = {etcdServer_->Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    etcd_ = std::move(*c);
    // The front reads this record during a load, so it must be in etcd first. Its cpu of 600 is
    // looked for again in the deploy request.
    const json meta = {{"funcMetaData",
                        {{"functionVersionUrn", kURN},
                         {"runtime", "posix-custom-runtime"},
                         {"handler", "main"},
                         {"timeout", 60}}},
                       {"resourceMetaData", {{"cpu", 600}, {"memory", 512}}}};
    ASSERT_TRUE(etcd_.Put(Ctx(), kMetaKey, meta.dump()));
    agent_.runtimePort = runtime_.port;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &agentPort_);
    // The builder keeps the pointer to agentPort_ and fills it in BuildAndStart, so the port may
    // be read only after that call.
    b.RegisterService(&agent_);
    agentServer_ = b.BuildAndStart();
    ASSERT_NE(agentPort_, 0);
    LoadFrontOptions o;
    o.agentAddress = "127.0.0.1:" + std::to_string(agentPort_);
    o.etcdEndpoint = etcdServer_->Endpoint();
    o.busGrpcPort = "22222";
    // A load that nothing connects to uses up its whole budget, so a short one keeps the failure
    // test quick.
    o.loadBudget = 2s;
    auto front = LoadFront::Start(o);
    ASSERT_TRUE(front) << front.error().Text();
    front_ = std::move(*front);
  }
  void TearDown() override {
    // The front goes first: its stop waits for loads in progress, and these still need the agent
    // and etcd. The agent's server is null when SetUp ended early, hence the test below.
    front_.reset();
    if (agentServer_) agentServer_->Shutdown();
  }
  // The deadline starts when the context is made, so each call builds a new one and gets its own
  // five seconds.
  static etcd3::EtcdCtxInfo Ctx() {
    return etcd3::EtcdCtxInfo{etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)};
  }
  std::vector<std::pair<std::string, std::string>> Routes() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto rsp = etcd_.GetResponse(Ctx(), kRoutePrefix, {etcd3::WithPrefix()});
    // A failed read leaves the list empty, which the bus thread takes as "no route yet" and tries
    // again.
    if (rsp) {
      for (const auto& kv : rsp->kvs) out.emplace_back(kv.key, kv.value);
    }
    return out;
  }
  // Blocks until the front answers, so whatever has to happen during a load must run on another
  // thread.
  Result<test::support::http::Reply> Load() {
    return test::support::http::Fetch(static_cast<uint16_t>(front_->Port()), "POST", "/load",
                                      json{{"function", {{"urn", kURN}}}}.dump(),
                                      {{"X-Trace-ID", "trace-7"}});
  }

  std::unique_ptr<test::support::etcd::EtcdServer> etcdServer_;
  etcd3::EtcdClient etcd_;
  Listener runtime_;
  // Declared before agentServer_ and therefore destroyed after it: a gRPC service must outlive the
  // server it is registered with.
  FakeAgent agent_;
  int agentPort_ = 0;
  std::unique_ptr<grpc::Server> agentServer_;
  std::unique_ptr<LoadFront> front_;
};

TEST_F(LoadFrontTest, LoadAnswersOnceTheBusHoldsAStreamAndDelKillsAndDeletesTheRoute) {
  // The bus: once the route is in etcd, it connects to the runtime.
  std::atomic<int> busFd{-1};
  // Runs beside the blocking Load. If an assertion leaves the test early, the jthread's destructor
  // requests a stop and joins, so the loop ends even when no route appears.
  std::jthread bus([&](std::stop_token stop) {
    while (!stop.stop_requested() && Routes().empty()) std::this_thread::sleep_for(2ms);
    if (!stop.stop_requested()) busFd = Dial(runtime_.port);
  });
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_GE(busFd.load(), 0) << "answered before the bus connected";
  const std::string id = r->Header("X-Runtime-ID").value_or("");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(r->Header("X-Runtime-Port"), std::to_string(runtime_.port));
  {
    std::lock_guard lock(agent_.mu);
    ASSERT_EQ(agent_.deploys.size(), 1u);
    // The id in the answer's header, the deploy's logic instance id, the end of the route's key
    // and the entry in Instances() must be one and the same.
    EXPECT_EQ(agent_.deploys[0].logicinstanceid(), id);
    EXPECT_EQ(agent_.deploys[0].urn(), kURN);
    // The default hostIP of the options joined with the busGrpcPort set in SetUp.
    EXPECT_EQ(agent_.deploys[0].busaddress(), "127.0.0.1:22222");
    EXPECT_EQ(agent_.deploys[0].traceid(), "trace-7");
    EXPECT_EQ(agent_.deploys[0].resourcemetadata().cpu(), 600);
  }
  auto routes = Routes();
  ASSERT_EQ(routes.size(), 1u);
  // The bus's key form: function, version, zone, instance id.
  EXPECT_TRUE(
      routes[0].first.starts_with(std::string(kRoutePrefix) + "function/0-svc-fn/version/$latest/"))
      << routes[0].first;
  EXPECT_TRUE(routes[0].first.ends_with("/" + id)) << routes[0].first;
  const json route = json::parse(routes[0].second);
  // 3 is how the route stores the status Running.
  EXPECT_EQ(route["status"], 3);
  EXPECT_EQ(route["deployedNode"], "node-1");
  EXPECT_EQ(route["runtimeID"], "rt-1");
  EXPECT_EQ(route["runtimePort"], std::to_string(runtime_.port));
  EXPECT_EQ(route["funcKey"], "0/0-svc-fn/$latest");
  // The node's local scheduler leaves the instance to the pod's worker.
  EXPECT_EQ(route["Options"]["owner"], "worker-manager");
  EXPECT_EQ(front_->Instances(), std::vector<std::string>{id});

  auto del = test::support::http::Fetch(static_cast<uint16_t>(front_->Port()), "DELETE", "/del",
                                        json{{"runtime_id", id},
                                             {"function_name", "0-svc-fn"},
                                             {"function_version", "$latest"},
                                             {"tenant_id", "0"},
                                             {"business_id", "vqk"}}
                                            .dump());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200) << del->body;
  EXPECT_TRUE(Routes().empty());
  {
    std::lock_guard lock(agent_.mu);
    ASSERT_EQ(agent_.kills.size(), 1u);
    EXPECT_EQ(agent_.kills[0].runtimeid(), "rt-1");
  }
  // The first delete dropped the instance, so the same id is now unknown and gets 404 rather than
  // a second kill.
  auto again = test::support::http::Fetch(static_cast<uint16_t>(front_->Port()), "DELETE", "/del",
                                          json{{"runtime_id", id}}.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  if (busFd >= 0) ::close(busFd);
}

TEST_F(LoadFrontTest, LoadFailsCleanlyWhenTheBusNeverConnectsOrTheFunctionIsUnknown) {
  // The deploy succeeds, then the two-second budget runs out. The front must undo its work, hence
  // exactly one kill, no route and no instance below.
  auto r = Load();  // nothing connects to the runtime
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("the bus did not connect to the runtime in time"), std::string::npos)
      << r->body;
  EXPECT_TRUE(Routes().empty());
  {
    std::lock_guard lock(agent_.mu);
    EXPECT_EQ(agent_.kills.size(), 1u);
  }
  EXPECT_TRUE(front_->Instances().empty());

  // Three ways to fail: a well-formed URN without a record in etcd, a string that is not a URN,
  // and a body that is not JSON.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {json{{"function", {{"urn", "zd:cn:vqk:0:function:nosuch:$latest"}}}}.dump(), "not found"},
      {json{{"function", {{"urn", "not-an-urn"}}}}.dump(), "invalid function urn"},
      {"{", "invalid load request"},
  };
  for (const auto& [body, text] : bad) {
    SCOPED_TRACE(body);
    auto b =
        test::support::http::Fetch(static_cast<uint16_t>(front_->Port()), "POST", "/load", body);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 500);
    const json err = json::parse(b->body, nullptr, false);
    // The three failures share one code, so the message is what tells them apart.
    EXPECT_EQ(err.value("code", 0), 150500) << b->body;
    EXPECT_NE(err.value("message", "").find(text), std::string::npos) << b->body;
  }
}

}  // namespace
}  // namespace taskweave::tools::podrunner
