// Runs `taskweave --module functiontask` as child processes over a real etcd: the start-up and
// its failures, the health route on both listeners, the registration key and its removal at the
// stop, and the node's roads with a frontend, runtimes and worker agents stood in by this test
// process: an invocation on one bus, a creation asked for by a runtime and deployed through the
// worker agent, an invocation forwarded between two buses on 127.0.0.2 and 127.0.0.3, and a kill
// forwarded to the owner's worker agent.
#include "test/support/process/process.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_service.grpc.pb.h"
#include "pkg/common/grpcutil/presets.h"
#include "runtime_rpc.pb.h"
#include "test/standins/runtime/peer.h"
#include "test/standins/runtime/scripted_peer.h"
#include "test/standins/workeragent/workeragent.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/http/client.h"
#include "test/support/logging/log_file.h"
#include "test/support/ports/ports.h"

namespace {

namespace fs = std::filesystem;
namespace etcd = taskweave::test::support::etcd;
namespace http = taskweave::test::support::http;
namespace process = taskweave::test::support::process;
namespace standin = taskweave::test::standins::runtime;
namespace wa = taskweave::test::standins::workeragent;
using namespace std::chrono_literals;
using runtime_rpc::StreamingMessage;

// Ends with a slash, so appending a node ID gives one node's registration key (Key), while the
// bare prefix lists the registrations of all nodes, as StopBoth does.
constexpr std::string_view kBusKeyPrefix =
    "/zd/workers/business/vqk/tenant/0/function/function-task/version/$latest/defaultaz/";

using taskweave::test::support::logging::ReadLogFile;

// Calls cond about every 20 ms until it holds or the timeout has passed. The clock is read only
// between calls, so a cond that itself waits can overrun the timeout. cond runs many times: a side
// effect in it, such as sending a probe message, is repeated on each round.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Tries a real TCP connection to the given address, which lets the tests tell apart nodes on
// different loopback addresses. A refused connection and a failed socket both give false.
bool Listening(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so fit only void functions.
// On failure the test is marked failed and the caller goes on with port 0.
int Port() {
  auto p = taskweave::test::support::ports::FreePort();
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : 0;
}

// Returns what etcdctl prints, the key followed by its value, so callers search the text for
// fragments. A key that does not exist gives the empty string, and so does a failed command.
std::string EtcdGet(const std::string& key, bool prefix = false) {
  std::vector<std::string> args = {"get", key};
  if (prefix) args.push_back("--prefix");
  auto out = etcd::SharedEtcd().Etcdctl(args);
  return out ? *out : std::string();
}

// The defaults describe a single healthy node. Within one test each node needs its own nodeID,
// because it names both the node's directory and its registration key.
struct NodeOptions {
  std::string ip = "127.0.0.1";
  std::string nodeID = "node-1";
  std::string etcdEndpoint;  // empty: the shared server
  std::string storageType = "none";
  bool health = true;
  // Appended after the standard flags of Start.
  std::vector<std::string> extraArgs;
  // How long, in milliseconds, the process is held after a failed start before it ends. Tests set
  // it short to see the exit soon, or long to act on the held process.
  std::string delayExitMs = "3000";
};

// One functiontask process with its files in a directory of its own.
class Node {
 public:
  // Only picks ports and writes the configuration files; the process begins with Start. A test can
  // therefore replace a file or occupy a port in between.
  Node(const fs::path& dir, NodeOptions o) : dir_(dir), o_(std::move(o)) {
    fs::create_directories(dir_ / "logs");
    // The ports are chosen before anything is written because the metrics port goes into
    // config.json. The other three reach the process through flags and the environment in Start.
    grpcPort = Port();
    schedulerPort = Port();
    metricsPort = Port();
    healthPort = Port();
    const std::string endpoint =
        o_.etcdEndpoint.empty() ? etcd::SharedEtcd().Endpoint() : o_.etcdEndpoint;
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete before the process can read it.
    std::ofstream(dir_ / "config.json")
        << R"({"etcd":{"servers":[")" << endpoint << R"("]},"metrics":{"metricsport":")"
        << metricsPort << R"("}})";
    std::ofstream(dir_ / "conf.json")
        << R"({"busstorageconfig":{"storagetype":")" << o_.storageType << R"("}})";
    std::ofstream(dir_ / "log.json")
        << R"({"filepath":")" << (dir_ / "logs").string() << R"(","level":"DEBUG"})";
  }
  // Also reached when a failed ASSERT leaves the test before its Signal and Wait, so that the
  // child is not left running.
  ~Node() { process::Kill(pid_); }

  void Start() {
    std::vector<std::string> argv = {
        TASKWEAVE_BINARY,
        "--module",
        "functiontask",
        "--config_path",
        (dir_ / "config.json").string(),
        "--storage_config_path",
        (dir_ / "conf.json").string(),
        "--log_config_path",
        (dir_ / "log.json").string(),
        "--grpc_port",
        std::to_string(grpcPort),
        "--local_scheduler_port",
        std::to_string(schedulerPort),
        "--health_enable=" + std::string(o_.health ? "true" : "false")};
    argv.insert(argv.end(), o_.extraArgs.begin(), o_.extraArgs.end());
    process::SpawnOptions so;
    so.logPath = (dir_ / "output").string();
    // The child sees just the variables listed here, so settings in the tester's shell cannot
    // change the outcome. A further variable the process needs has to be added by hand, as done
    // for TSAN_OPTIONS below.
    so.replaceEnv = true;
    // HOSTNAME deliberately differs from NODE_ID: with "host-node-1" against "node-1", a check on
    // the registered name shows which of the two was used.
    so.env = {{"PATH", "/usr/bin:/bin"},
              {"HOST_IP", o_.ip},
              {"POD_IP", o_.ip},
              {"HOSTNAME", "host-" + o_.nodeID},
              {"NODE_ID", o_.nodeID},
              {"FUNCTIONTASK_HEALTH_PORT", std::to_string(healthPort)},
              {"FUNCTIONTASK_DELAY_EXIT_MS", o_.delayExitMs},
              {"FUNCTIONTASK_SHUTDOWN_TIMEOUT_MS", "10000"}};
    // A sanitizer build of the process reads its suppressions from the test's environment.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) so.env.emplace_back("TSAN_OPTIONS", tsan);
    pid_ = process::Spawn(argv, so);
    // A failed ASSERT returns from Start alone and the test body continues; a later check such as
    // WaitReady then ends the test.
    ASSERT_GT(pid_, 0);
  }

  // Reads the file anew on each call, which is what makes polling in WaitLog work.
  std::string RunLog() const { return ReadLogFile(dir_ / "logs" / "functionbus-run.log"); }
  std::string Output() const { return ReadLogFile(dir_ / "output"); }
  // Puts the whole output before the whole run log, so positions in this text say nothing about
  // time. A check on the order of two events must search RunLog alone.
  std::string All() const { return Output() + RunLog(); }
  // Searches from the start of both files, so a line written before the call counts as well. It
  // cannot be used to wait for a second occurrence of the same text.
  bool WaitLog(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
    return Eventually([&] { return All().find(text) != std::string::npos; }, timeout);
  }
  // Waits until the bus has registered and both gRPC servers listen.
  bool WaitReady() const {
    // The log line and the open ports are separate conditions: the servers can listen without a
    // registration, as the test without etcd shows. Each wait has its own 10 s limit.
    return WaitLog("succeed to start a proxy") && Eventually([&] {
             return Listening(o_.ip, grpcPort) && Listening(o_.ip, schedulerPort);
           });
  }
  std::string Key() const { return std::string(kBusKeyPrefix) + o_.nodeID; }
  // Call only after a successful Start: pid_ is -1 until then, and kill() takes -1 as every
  // process the caller may signal.
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The default of 15 s is longer than the 10000 ms shutdown timeout given to the process in
  // Start, so a stop that uses its full allowance is still awaited.
  int Wait(std::chrono::milliseconds timeout = 15s) { return process::WaitExit(pid_, timeout); }
  const std::string& IP() const { return o_.ip; }
  const std::string& NodeID() const { return o_.nodeID; }

  int grpcPort = 0, schedulerPort = 0, metricsPort = 0, healthPort = 0;

 private:
  fs::path dir_;
  NodeOptions o_;
  pid_t pid_ = -1;
};

class FunctiontaskProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test binaries running side by side apart, and the test name separates
    // the tests of one run. A repetition within the same process gets the same path, hence the
    // removal below.
    dir_ = fs::path(::testing::TempDir()) /
           ("functiontask-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The keys of the system are fixed: a test (or a repetition) starts from an empty tree.
    auto cleared = etcd::SharedEtcd().Etcdctl({"del", "--prefix", "/zd/"});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on leftover keys.
    ASSERT_TRUE(cleared) << cleared.error().Text();
  }
  void TearDown() override {
    // Destroying the nodes first ends their processes before the directory they write to is
    // removed.
    nodes_.clear();
    // Setting FT_GDB to any value keeps the configuration and log files for inspection.
    if (!std::getenv("FT_GDB")) fs::remove_all(dir_);
  }
  Node& AddNode(NodeOptions o = {}) {
    // std::move(o) is only a cast here; the options are moved from inside Node's constructor,
    // after the path has been built from o.nodeID.
    nodes_.push_back(std::make_unique<Node>(dir_ / o.nodeID, std::move(o)));
    return *nodes_.back();
  }

  fs::path dir_;
  // Held by pointer so that the references AddNode returned stay valid when the vector grows;
  // FunctiontaskTwoNodes keeps two of them.
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(FunctiontaskProcess, RegistersServesHealthAndRemovesTheKeyAtStop) {
  Node& n = AddNode();
  n.Start();
  ASSERT_TRUE(n.WaitReady()) << n.All();

  // Read after WaitReady, which has already seen the log line of a successful registration, so no
  // polling is needed.
  const std::string kv = EtcdGet(n.Key());
  EXPECT_NE(kv.find(n.Key()), std::string::npos) << kv;
  // Each field is matched as a piece of text, which makes the order of the JSON fields irrelevant.
  // Only grpcPort varies from run to run; nodeName has to follow NODE_ID, not HOSTNAME.
  for (const std::string& field : std::vector<std::string>{
           R"("ip":"127.0.0.1")", R"("port":"22423")", R"("status":"ready")",
           R"("p2pPort":"22568")", R"("grpcPort":")" + std::to_string(n.grpcPort) + "\"",
           R"("nodeName":"node-1")"}) {
    EXPECT_NE(kv.find(field), std::string::npos) << field << " in " << kv;
  }
  // Both listeners answer both paths, any method for the health route.
  ASSERT_TRUE(Eventually([&] { return process::PortOpen(n.healthPort); })) << n.All();
  for (int port : {n.healthPort, n.metricsPort}) {
    for (const char* method : {"GET", "POST"}) {
      auto r = http::Fetch(static_cast<uint16_t>(port), method, "/healthz");
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 200) << port << " " << method;
      EXPECT_EQ(r->body, "ok");
    }
    auto m = http::Fetch(static_cast<uint16_t>(port), "GET", "/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 200);
  }
  // Follows from the default storageType "none" written to conf.json.
  EXPECT_NE(n.RunLog().find("the bus runs without a state store"), std::string::npos);

  n.Signal(SIGTERM);
  EXPECT_EQ(n.Wait(), 0) << n.All();
  // Checked directly after the exit, without polling: the process has to remove its key itself
  // before it ends.
  EXPECT_EQ(EtcdGet(n.Key()), "");
  const std::string log = n.RunLog();
  EXPECT_NE(log.find("receive stop signals"), std::string::npos);
  EXPECT_NE(log.find("grpc receive stop signals"), std::string::npos);
}

TEST_F(FunctiontaskProcess, HealthDisabledLeavesItsPortClosed) {
  NodeOptions o;
  o.health = false;
  Node& n = AddNode(o);
  n.Start();
  ASSERT_TRUE(n.WaitReady()) << n.All();
  std::this_thread::sleep_for(200ms);  // the health task would have listened by now
  // That a port stays closed cannot be waited for, so this is checked once after the fixed pause.
  EXPECT_FALSE(process::PortOpen(n.healthPort));
  // The metrics listener serves the table without the health route.
  auto r = http::Fetch(static_cast<uint16_t>(n.metricsPort), "GET", "/healthz");
  ASSERT_TRUE(r) << r.error().Text();
  // A 404 proves that the listener is up and only the route is absent, which a failed connection
  // would not.
  EXPECT_EQ(r->status, 404);
  n.Signal(SIGTERM);
  EXPECT_EQ(n.Wait(), 0) << n.All();
}

TEST_F(FunctiontaskProcess, HealthPortTakenHoldsOnlyTheHealthTask) {
  // The health port is already chosen here although the process has not started, which gives the
  // test the chance to occupy it first.
  Node& n = AddNode();
  // Something else listens on the health port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(n.healthPort));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  n.Start();
  ASSERT_TRUE(n.WaitReady()) << n.All();
  // Waited for separately, since readiness covers the registration and the two gRPC ports but not
  // the health task.
  EXPECT_TRUE(n.WaitLog("panic, module: httpListen, err: ")) << n.All();
  // The bus goes on: the metrics listener still answers the health route.
  auto r = http::Fetch(static_cast<uint16_t>(n.metricsPort), "GET", "/healthz");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  n.Signal(SIGTERM);
  EXPECT_EQ(n.Wait(), 0) << n.All();
  EXPECT_EQ(EtcdGet(n.Key()), "");
  ::close(fd);
}

TEST_F(FunctiontaskProcess, StopDuringStartUpStillRemovesTheKey) {
  Node& n = AddNode();
  // etcd paused: start-up waits in its first etcd calls while the stop arrives.
  ASSERT_TRUE(etcd::SharedEtcd().Pause());
  n.Start();
  // Kept in a variable and asserted only after Resume. An ASSERT here would leave the shared etcd
  // server paused for the tests that follow.
  const bool started = n.WaitLog("receive RegFuncInfo");
  n.Signal(SIGTERM);
  // Gives the process time to handle the signal while etcd is still paused, which is the situation
  // under test.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(etcd::SharedEtcd().Resume());
  ASSERT_TRUE(started) << n.All();
  // Allows more than the default 15 s, because the interrupted start-up may have to come to its
  // end before the stop.
  EXPECT_EQ(n.Wait(30s), 0) << n.All();
  EXPECT_EQ(EtcdGet(n.Key()), "") << n.All();
  // The stop was seen while start-up still waited for etcd.
  const std::string log = n.RunLog();
  const auto stopped = log.find("receive stop signals");
  ASSERT_NE(stopped, std::string::npos) << n.All();
  // If the start-up line never appears, find returns npos, the largest value, and the comparison
  // still holds. Both outcomes are accepted as long as the stop was logged first.
  EXPECT_LT(stopped, log.find("succeed to start a proxy")) << log;
}

TEST_F(FunctiontaskProcess, WithoutEtcdRegistrationFailsServersListenSecondSignalExits1) {
  NodeOptions o;
  o.etcdEndpoint = "127.0.0.1:" + std::to_string(Port());  // nothing listens there
  // Two minutes keep the process in its delay for the whole test, so it cannot end by itself
  // before the second signal is sent.
  o.delayExitMs = "120000";
  Node& n = AddNode(o);
  n.Start();
  // The registration has to run into its failure first, hence a limit well above the default 10 s.
  ASSERT_TRUE(n.WaitLog("failed to register proxy, error: ", 40s)) << n.All();
  EXPECT_TRUE(n.WaitLog("panic, module: functionbus, err: "));
  EXPECT_TRUE(Listening(n.IP(), n.grpcPort));
  EXPECT_TRUE(Eventually([&] { return Listening(n.IP(), n.schedulerPort); }));
  // Held in the start-up's delay: the first signal stops the bus server, the second ends the
  // process with status 1.
  n.Signal(SIGTERM);
  ASSERT_TRUE(n.WaitLog("grpc receive stop signals")) << n.All();
  // Waiting for the port to close separates the two signals. Sent back to back, two pending
  // SIGTERMs could merge into one, since standard signals are not queued.
  EXPECT_TRUE(Eventually([&] { return !Listening(n.IP(), n.grpcPort); }));
  n.Signal(SIGTERM);
  // The wait ends after 15 s, far less than the 120 s delay, so an exit seen here comes from the
  // second signal and not from the delay running out.
  EXPECT_EQ(n.Wait(), 1) << n.All();
}

TEST_F(FunctiontaskProcess, CommandLineErrorsExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The message shows the flag with a single dash even when it was given with two: "--cpu" is
  // reported as "-cpu".
  const Case cases[] = {
      {{"--cpu", "1"}, "flag provided but not defined: -cpu"},
      // The launcher takes "-p" (a shorthand of its own); the module's set does not.
      {{"-p", "1"}, "flag provided but not defined: -p"},
  };
  for (const auto& c : cases) {
    NodeOptions o;
    // The distance from the start of the array is the case's index, giving node-0 and node-1 and
    // with them separate directories and outputs.
    o.nodeID = "node-" + std::to_string(&c - cases);
    o.extraArgs = c.args;
    Node& n = AddNode(o);
    n.Start();
    // No WaitReady before this: the process is expected to end on its own while parsing its
    // arguments.
    EXPECT_EQ(n.Wait(), 2) << c.text;
    EXPECT_NE(n.Output().find(c.text), std::string::npos) << n.Output();
  }
}

TEST_F(FunctiontaskProcess, BadTaskConfigurationIsHeldThenEnds) {
  NodeOptions o;
  o.delayExitMs = "200";
  Node& n = AddNode(o);
  // Overwrites the valid file the constructor wrote, so it has to stand between AddNode and Start.
  // "node-1" is the default nodeID and therefore the node's directory.
  std::ofstream(dir_ / "node-1" / "conf.json") << "{not json";
  n.Start();
  EXPECT_EQ(n.Wait(), 1) << n.All();
  EXPECT_NE(n.All().find("panic, module: taskConfig, err: "), std::string::npos) << n.All();
}

// ---- the roads ----

// A stand-in runtime served in this process.
class Runtime {
 public:
  // Listens on port 0, so the system picks a free port; gRPC stores it in port_ during
  // BuildAndStart, and Port() is meaningful from then on.
  explicit Runtime(standin::Behaviour b = {}) : service_(std::move(b), nullptr) {
    ::grpc::ServerBuilder builder;
    taskweave::common::grpcutil::ApplyStreamServerOptions(builder);
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  // The bus may still hold its stream open, and a Shutdown without a deadline would wait for that
  // stream. After one second the remaining calls are cancelled.
  ~Runtime() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }
  std::string Port() const { return std::to_string(port_); }

 private:
  // Declared before server_ so that it is destroyed after it: the server uses the service for as
  // long as it lives.
  standin::StreamService service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

// Tenant t1, function fn and version v1 are fixed here and must agree with funcKey in WriteRoute
// and with the key in WriteFunction.
std::string RouteKey(const std::string& instanceID) {
  return "/zd/instance/business/vqk/tenant/t1/function/fn/version/v1/defaultaz/" + instanceID;
}

// Writes a Running route of an instance of node, served by the runtime.
void WriteRoute(const std::string& instanceID, const Node& owner, const std::string& runtimePort) {
  const std::string key = RouteKey(instanceID);
  const std::string value = R"({"deployedIP":")" + owner.IP() + R"(","deployedNode":")" +
                            owner.NodeID() + R"(","runtimeID":"rt-)" + instanceID +
                            R"(","runtimeIP":"127.0.0.1","runtimePort":")" + runtimePort +
                            R"(","funcKey":"t1/fn/v1","resource":{"cpu":"500","memory":"500"},)" +
                            R"("status":3,"labels":null,"isDriver":false})";
  auto out = etcd::SharedEtcd().Etcdctl({"put", key, value});
  ASSERT_TRUE(out) << out.error().Text();
}

// The frontend's side: finds the bus by its registration and announces itself.
std::unique_ptr<standin::ScriptedPeer> Frontend(const Node& bus) {
  // Started before the bus is contacted, because its port is part of the announcement.
  auto fe = standin::ScriptedPeer::Start();
  EXPECT_TRUE(fe) << fe.error().Text();
  const std::string kv = EtcdGet(bus.Key());
  const auto at = kv.find(R"("grpcPort":")");
  EXPECT_NE(at, std::string::npos) << kv;
  // 12 is the length of the searched text "grpcPort":" with its three quotes and the colon. For
  // "grpcPort":"40123" the value starts at at + 12, the next quote lies at at + 17, and the
  // difference of 5 is the length taken.
  const std::string port = kv.substr(at + 12, kv.find('"', at + 12) - at - 12);
  auto channel = ::grpc::CreateChannel(bus.IP() + ":" + port, ::grpc::InsecureChannelCredentials());
  auto stub = bus_service::BusService::NewStub(channel);
  ::grpc::ClientContext ctx;
  // Bounds the call, so a bus that does not answer fails the test instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  bus_service::DiscoverFrontendRequest req;
  req.set_frontendip("127.0.0.1");
  req.set_frontendport((*fe)->Port());
  bus_service::DiscoverFrontendResponse rsp;
  auto st = stub->DiscoverFrontend(&ctx, req, &rsp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // The bus answers the announcement by opening a stream to the peer. Messages to the bus travel
  // on that stream, so it must exist before the caller sends.
  EXPECT_TRUE((*fe)->WaitStreams(1, 5s));
  return std::move(*fe);
}

// The two IDs serve different answers: the direct response repeats messageID, while the later
// result notification is recognised by requestID.
StreamingMessage Invoke(const std::string& messageID, const std::string& callee,
                        const std::string& requestID, const std::string& arg) {
  StreamingMessage m;
  m.set_messageid(messageID);
  auto* inv = m.mutable_invokereq();
  inv->set_function("fn");
  inv->set_instanceid(callee);
  inv->set_requestid(requestID);
  inv->set_traceid("trace-" + requestID);
  inv->add_args()->set_value(arg);
  return m;
}

// Copies the matching messages in the order of Received(). Callers that take at(0) wait with
// WaitCount first, so that there is an element to take.
std::vector<StreamingMessage> Of(const standin::ScriptedPeer& p, StreamingMessage::BodyCase body) {
  std::vector<StreamingMessage> out;
  for (auto& m : p.Received()) {
    if (m.body_case() == body) out.push_back(m);
  }
  return out;
}

// Invokes the instance through the frontend's bus and checks both answers (the answer and the
// result notification may come back in either order).
void InvokeAndCheck(standin::ScriptedPeer& fe, const std::string& instanceID,
                    const std::string& requestID) {
  ASSERT_EQ(fe.SendToAll(Invoke("m-" + requestID, instanceID, requestID, "payload-" + requestID)),
            1);
  // Kept across polling rounds, since the two messages may arrive in different ones. Both are
  // selected by ID because answers to earlier probes can be in the same list.
  std::optional<StreamingMessage> rsp, notify;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : fe.Received()) {
      if (m.has_invokersp() && m.messageid() == "m-" + requestID) rsp = m;
      if (m.has_notifyreq() && m.notifyreq().requestid() == requestID) notify = m;
    }
    return rsp && notify;
  }));
  EXPECT_EQ(rsp->invokersp().code(), 0) << rsp->invokersp().message();
  EXPECT_EQ(notify->notifyreq().code(), 0) << notify->notifyreq().message();
  EXPECT_EQ(notify->notifyreq().message(), "payload-" + requestID);
}

// Waits until the bus has opened its stream to the instance's runtime (its route was seen).
bool WaitRouteSeen(const Node& n, const std::string& instanceID) {
  return n.WaitLog("UpdateRouteOnObserve instanceID:" + instanceID);
}

TEST_F(FunctiontaskProcess, RoadFrontendInvokesARuntimeThroughTheBus) {
  Node& n = AddNode();
  n.Start();
  ASSERT_TRUE(n.WaitReady()) << n.All();
  Runtime rt;
  WriteRoute("ins-a", n, rt.Port());
  ASSERT_TRUE(WaitRouteSeen(n, "ins-a")) << n.All();
  auto fe = Frontend(n);
  ASSERT_NE(fe, nullptr);
  // Sends the probe again on each round and waits up to 500 ms for a notification, until the bus
  // can deliver to the runtime. The probes use their own request ID, so their late answers cannot
  // be taken for those of req-1.
  ASSERT_TRUE(Eventually([&] {
    fe->SendToAll(Invoke("probe", "ins-a", "req-probe", "payload-req-probe"));
    return fe->WaitCount(StreamingMessage::kNotifyReq, 1, 500ms);
  }));
  InvokeAndCheck(*fe, "ins-a", "req-1");
  n.Signal(SIGTERM);
  EXPECT_EQ(n.Wait(), 0) << n.All();
}

// The function record the registry reads for a creation's resources and deploy request.
void WriteFunction() {
  const std::string key = "/zd/functions/business/vqk/tenant/t1/function/fn/version/v1";
  // The cpu of 500 and memory of 256 are the amounts the creation test later expects in the deploy
  // request.
  const std::string value =
      R"({"funcMetaData":{"functionVersionUrn":"zd:cn:vqk:t1:function:fn:v1",)"
      R"("runtime":"python3.9","handler":"main.handler"},)"
      R"("codeMetaData":{"storage_type":"s3","objectId":"obj"},)"
      R"("resourceMetaData":{"cpu":500,"memory":256},)"
      R"("extendedMetaData":{"instance_meta_data":{"concurrentNum":2}}})";
  auto out = etcd::SharedEtcd().Etcdctl({"put", key, value});
  ASSERT_TRUE(out) << out.error().Text();
}

// Registers a worker-agent stand-in with the node's local scheduler and waits until the
// scheduler has polled its resources.
std::unique_ptr<wa::WorkerAgentStandin> RegisteredAgent(const Node& n) {
  auto agent = wa::WorkerAgentStandin::Start();
  EXPECT_TRUE(agent) << agent.error().Text();
  // The function returns a value, so ASSERT is not available; a null result tells the caller to
  // stop, which it checks with ASSERT_NE.
  if (!agent) return nullptr;
  (*agent)->SetSystemMetrics({{"CPU", {4000, 0}}, {"Memory", {8192, 0}}});
  ::scheduler::RegisterWorkerRequest reg;
  reg.set_ip("127.0.0.1");
  reg.set_port(std::to_string((*agent)->Port()));
  reg.set_nodeip(n.IP());
  reg.set_nodename(n.NodeID());
  reg.set_nodeid(n.NodeID());
  reg.set_workeragentid("worker-" + n.NodeID());
  // Matches the metrics set above and leaves ample room for the one creation, which asks for 500
  // and 256.
  reg.set_allocatablecpu(4000);
  reg.set_allocatablememory(8192);
  auto registered =
      wa::WorkerAgentStandin::RegisterWorker(n.IP() + ":" + std::to_string(n.schedulerPort), reg);
  EXPECT_TRUE(registered) << registered.error().Text();
  if (!registered) return nullptr;
  EXPECT_EQ(registered->code(), 0) << registered->message();
  EXPECT_TRUE(n.WaitLog("now NodeResources: ")) << n.All();
  // The caller owns the agent and must keep it until the node has stopped using it, because the
  // scheduler calls back into it.
  return std::move(*agent);
}

StreamingMessage Create(const std::string& messageID, const std::string& requestID) {
  StreamingMessage m;
  m.set_messageid(messageID);
  auto* c = m.mutable_createreq();
  // Tenant, function and version in one string, naming the record that WriteFunction stores.
  c->set_function("t1/fn/v1");
  c->set_requestid(requestID);
  c->set_traceid("job-1-trace-" + requestID);
  c->add_args()->set_value("boot-" + requestID);
  (*c->mutable_createoptions())["mode"] = "fast";
  return m;
}

// The creation road: a runtime asks its bus for an instance; the local scheduler deploys it
// through the worker agent, the bus's init call runs on the new runtime, the route turns
// Running in etcd, the creator is notified, and the new instance answers an invocation.
TEST_F(FunctiontaskProcess, RoadARuntimeCreatesAnInstanceThatAnswersAnInvocation) {
  WriteFunction();
  Node& n = AddNode();
  n.Start();
  ASSERT_TRUE(n.WaitReady()) << n.All();
  auto agent = RegisteredAgent(n);
  ASSERT_NE(agent, nullptr);

  auto creator = standin::ScriptedPeer::Start();
  ASSERT_TRUE(creator) << creator.error().Text();
  // The creator is introduced as a runtime by its route alone. Seeing the route makes the bus
  // connect to the peer, and the creation request can only be sent once that stream exists.
  WriteRoute("ins-creator", n, (*creator)->Port());
  ASSERT_TRUE((*creator)->WaitStreams(1, 10s)) << n.All();

  ASSERT_EQ((*creator)->SendToAll(Create("c1", "req-create")), 1);
  ASSERT_TRUE((*creator)->WaitCount(StreamingMessage::kCreateRsp, 1, 10s)) << n.All();
  const auto created = Of(**creator, StreamingMessage::kCreateRsp).at(0);
  EXPECT_EQ(created.messageid(), "c1");
  ASSERT_EQ(created.creatersp().code(), 0) << created.creatersp().message();
  // The ID is assigned during the creation; the checks on the deploy, the route and the invocation
  // all depend on it.
  const std::string instanceID = created.creatersp().instanceid();
  ASSERT_FALSE(instanceID.empty());

  // The creator hears of its creation under its request ID; a placement that succeeded carries
  // code 0 and no message.
  ASSERT_TRUE((*creator)->WaitCount(StreamingMessage::kNotifyReq, 1, 15s)) << n.All();
  const auto notify = Of(**creator, StreamingMessage::kNotifyReq).at(0).notifyreq();
  EXPECT_EQ(notify.requestid(), "req-create");
  EXPECT_EQ(notify.code(), 0) << notify.message();
  EXPECT_EQ(notify.message(), "");

  // One deploy reached the worker agent, which runs the new runtime.
  const auto deploys = agent->Deploys();
  // Exactly one, so a deploy that was repeated for the same request would be noticed.
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_EQ(deploys[0].logicinstanceid(), instanceID);
  EXPECT_EQ(deploys[0].resourcemetadata().cpu(), 500);
  EXPECT_EQ(deploys[0].resourcemetadata().memory(), 256);
  // Maps each runtime ID to its port; the two values are compared with the route below.
  const auto runtimes = agent->Runtimes();
  ASSERT_EQ(runtimes.size(), 1u);

  // The route in etcd is Running and points at that runtime.
  std::string route;
  ASSERT_TRUE(Eventually([&] {
    // The text is kept outside the lambda, so the checks below read the same copy in which status
    // 3 was found.
    route = EtcdGet(RouteKey(instanceID));
    return route.find(R"("status":3)") != std::string::npos;
  })) << route;
  EXPECT_NE(route.find(R"("runtimeID":")" + runtimes.begin()->first + "\""), std::string::npos)
      << route;
  EXPECT_NE(route.find(R"("runtimePort":")" + std::to_string(runtimes.begin()->second) + "\""),
            std::string::npos)
      << route;
  EXPECT_NE(route.find(R"("deployedNode":"node-1")"), std::string::npos) << route;

  // The new instance answers an invocation through the bus.
  auto fe = Frontend(n);
  ASSERT_NE(fe, nullptr);
  // No probing here, unlike in the other roads: after the successful creation the very first
  // invocation has to be answered.
  InvokeAndCheck(*fe, instanceID, "req-after-create");

  n.Signal(SIGTERM);
  EXPECT_EQ(n.Wait(), 0) << n.All();
}

class FunctiontaskTwoNodes : public FunctiontaskProcess {
 protected:
  void StartBoth() {
    NodeOptions a, b;
    a.ip = "127.0.0.2";
    a.nodeID = "node-a";
    b.ip = "127.0.0.3";
    b.nodeID = "node-b";
    // Both pointers stay valid after the second AddNode because the nodes are held by unique_ptr.
    // They are owned by the fixture and not freed here.
    a_ = &AddNode(a);
    b_ = &AddNode(b);
    // Both processes are launched before either is waited for, so their start-ups overlap.
    a_->Start();
    b_->Start();
    ASSERT_TRUE(a_->WaitReady()) << a_->All();
    ASSERT_TRUE(b_->WaitReady()) << b_->All();
    // Each bus has seen the other's registration.
    ASSERT_TRUE(a_->WaitLog("set proxy node-b(127.0.0.3)")) << a_->All();
    ASSERT_TRUE(b_->WaitLog("set proxy node-a(127.0.0.2)")) << b_->All();
  }
  void StopBoth() {
    // Both are signalled before the first wait, so the two buses stop at the same time.
    a_->Signal(SIGTERM);
    b_->Signal(SIGTERM);
    EXPECT_EQ(a_->Wait(), 0) << a_->All();
    EXPECT_EQ(b_->Wait(), 0) << b_->All();
    // Lists everything under the prefix, so an empty answer covers the keys of both nodes at once.
    EXPECT_EQ(EtcdGet(std::string(kBusKeyPrefix), true), "");
  }
  Node* a_ = nullptr;
  Node* b_ = nullptr;
};

TEST_F(FunctiontaskTwoNodes, RoadInvokeIsForwardedToTheOwnersBusAndTheResultReturns) {
  StartBoth();
  Runtime rt;
  // The instance belongs to node-b while the frontend below connects to node-a, which is what
  // makes forwarding necessary.
  WriteRoute("ins-b", *b_, rt.Port());
  // Both buses must know the route: the first to choose where to forward, the second to deliver to
  // the runtime.
  ASSERT_TRUE(WaitRouteSeen(*a_, "ins-b")) << a_->All();
  ASSERT_TRUE(WaitRouteSeen(*b_, "ins-b")) << b_->All();
  auto fe = Frontend(*a_);
  ASSERT_NE(fe, nullptr);
  ASSERT_TRUE(Eventually([&] {
    fe->SendToAll(Invoke("probe", "ins-b", "req-probe", "payload-req-probe"));
    return fe->WaitCount(StreamingMessage::kNotifyReq, 1, 500ms);
  }));
  InvokeAndCheck(*fe, "ins-b", "req-fwd");
  EXPECT_NE(b_->RunLog().find("req-fwd"), std::string::npos);
  StopBoth();
}

TEST_F(FunctiontaskTwoNodes, RoadKillReachesTheOwnersWorkerAgentAndTheRouteLeaves) {
  StartBoth();
  // Registered without system metrics and without waiting for the resource poll, as
  // RegisteredAgent does: nothing is deployed here, and the agent only has to receive the kill.
  auto agent = wa::WorkerAgentStandin::Start();
  ASSERT_TRUE(agent) << agent.error().Text();
  ::scheduler::RegisterWorkerRequest reg;
  reg.set_ip("127.0.0.1");
  reg.set_port(std::to_string((*agent)->Port()));
  reg.set_nodeip("127.0.0.3");
  reg.set_nodename("node-b");
  reg.set_nodeid("node-b");
  reg.set_workeragentid("worker-b");
  reg.set_allocatablecpu(4000);
  reg.set_allocatablememory(8192);
  // Registered with node-b's scheduler only, so a kill that arrives at this agent must have passed
  // through the owner.
  auto registered =
      wa::WorkerAgentStandin::RegisterWorker("127.0.0.3:" + std::to_string(b_->schedulerPort), reg);
  ASSERT_TRUE(registered) << registered.error().Text();
  ASSERT_EQ(registered->code(), 0) << registered->message();

  Runtime rt;
  WriteRoute("ins-k", *b_, rt.Port());
  ASSERT_TRUE(WaitRouteSeen(*a_, "ins-k")) << a_->All();
  ASSERT_TRUE(WaitRouteSeen(*b_, "ins-k")) << b_->All();
  auto fe = Frontend(*a_);
  ASSERT_NE(fe, nullptr);

  StreamingMessage kill;
  kill.set_messageid("kill-1");
  kill.mutable_killreq()->set_instanceid("ins-k");
  kill.mutable_killreq()->set_signal(1);
  ASSERT_EQ(fe->SendToAll(kill), 1);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kKillRsp, 1, 10s));
  // Answers the frontend on node-a, although the work is done at node-b.
  auto rsp = Of(*fe, StreamingMessage::kKillRsp).at(0).killrsp();
  EXPECT_EQ(rsp.code(), 0) << rsp.message();

  ASSERT_TRUE(Eventually([&] { return !(*agent)->Kills().empty(); })) << b_->All();
  // Derived by WriteRoute from "ins-k"; the kill request named only the instance, so the runtime
  // ID was taken from the route.
  EXPECT_EQ((*agent)->Kills().at(0).runtimeid(), "rt-ins-k");
  // An empty answer means that the route's key is gone. It is polled because the test does not
  // rely on its removal preceding the kill response.
  ASSERT_TRUE(Eventually([&] { return EtcdGet(RouteKey("ins-k")).empty(); })) << b_->All();
  EXPECT_TRUE(a_->WaitLog("Delete RouteInfo of InstanceID: ins-k")) << a_->All();
  EXPECT_TRUE(b_->WaitLog("Delete RouteInfo of InstanceID: ins-k")) << b_->All();
  StopBoth();
}

}  // namespace
