// The worker-manager module as the launcher starts it: the real binary with real etcd, the fake
// cluster API for the election, and the module's HTTP front on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_service.pb.h"
#include "pkg/common/crypto/cipher.h"
#include "test/support/adminhost/adminhost.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/fakeworker/fakeworker.h"
#include "test/support/http/client.h"
#include "test/support/keys/keys.h"
#include "test/support/kube/fake_apiserver.h"
#include "test/support/posixfrontend/posixfrontend.h"
#include "test/support/process/process.h"
#include "test/support/zipfile/zipfile.h"

namespace worker_manager_binary_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
namespace proc = taskweave::test::support::process;
namespace keys = taskweave::test::support::keys;
using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

// Gives a new empty directory such as "wm-bin-4711-single". The process id keeps parallel test
// processes apart. Within one process a repeated name wipes the earlier directory, so two modules
// running side by side need different names.
std::string Dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("wm-bin-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file. The text is therefore complete before a module is spawned to read it.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A configuration that passes every check; cases change it.
Json Config() {
  Json j = Json::parse(R"({
    "namespace": "ns1",
    "deployDir": "/dcache",
    "resourceManagementType": "etcd",
    "poolMgrConfig": {
      "poolList": {"podgctime": 5, "hostaliaseshostname": [{"ip": "10.0.0.1"}]},
      "volumeConfig": {"logMountPath": "/log", "runtimeLogMountPath": "/rlog",
        "userOutputLogMountPath": "/olog",
        "userStorageConfig": {"userStoragePvcName": "pvc", "userStoragePvcMountPath": "/pvc"}}
    },
    "globalScheduler": {"deployDomainMode": "process", "mutualTLSConfig": {"tlsEnable": false}}
  })");
  // These two values are known only at run time. The scheduler port is picked anew on each call,
  // so two modules with separately built configurations do not share one by construction.
  j["etcd"]["servers"] = {taskweave::test::support::etcd::SharedEtcd().Endpoint()};
  j["globalScheduler"]["globalSchedulerPort"] = http::FreePort();
  return j;
}

// Whether something accepts connections on ip:port.
bool Listening(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // A plain blocking connect: on loopback a port without a listener is refused at once. If the
  // socket could not be made, connect fails on the bad descriptor and the answer is false.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One spawned module process with its directory, captured output and HTTP port. Start fills it in;
// the object owns the process from then on.
struct Module {
  pid_t pid = -1;
  std::string dir;
  std::string output;  // standard output and error
  uint16_t port = 0;

  // An ASSERT returns early from a test body, so ending the process is tied to the life of this
  // object rather than to the last lines of a test.
  ~Module() { proc::Kill(pid); }
  std::string Output() const { return proc::ReadFile(output); }
  // The directory is the "filepath" that Start writes into log.json, so the two must change
  // together.
  std::string RunLog() const { return proc::ReadFile(dir + "/log/worker-manager-run.log"); }
  int Wait(std::chrono::milliseconds t = 20s) { return proc::WaitExit(pid, t); }
  // A failed fetch becomes a default Reply. A test can then compare status or body directly, and
  // the comparison fails instead of an empty result being dereferenced.
  http::Reply Get(const std::string& path, const http::TlsOptions* tls = nullptr) {
    auto r = http::Fetch(port, "GET", path, "", {}, tls);
    return r ? *r : http::Reply{};
  }
  // Waits until the path answers the body (or any 200 when body is empty).
  bool WaitFor(const std::string& path, const std::string& body, std::chrono::milliseconds t = 20s,
               const http::TlsOptions* tls = nullptr) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      auto r = http::Fetch(port, "GET", path, "", {}, tls);
      // The body is compared whole, so a caller waiting for a role must include the line end, as
      // in "leader\n". A reply with another status or body just means another try.
      if (r && r->status == 200 && (body.empty() || r->body == body)) return true;
      // Gives up as soon as the process has ended, so a refused start fails the test quickly
      // instead of using up the whole time limit.
      if (pid > 0 && proc::Exited(pid)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

// What a test may vary about a start. The default initializers run for each newly made Launch,
// giving it its own configuration and free port. A copy keeps the values of its source, so a copy
// that runs beside the original needs new ports and a new name.
struct Launch {
  std::string name;
  Json config = Config();
  Env env;
  std::vector<std::string> args;
  bool podIP = true;
  std::string ip = "127.0.0.1";
  uint16_t port = http::FreePort();
};

// Writes the files, spawns the process and returns at once, without waiting for it to serve.
// Callers follow up with WaitFor for a start that should succeed or Wait for one that should be
// refused.
std::unique_ptr<Module> Start(Launch l) {
  auto m = std::make_unique<Module>();
  m->dir = Dir(l.name);
  m->port = l.port;
  m->output = m->dir + "/out.txt";
  // The files and the log directory are made before the spawn, since the command line below
  // already points at them.
  fs::create_directories(m->dir + "/log");
  Write(m->dir + "/log.json", Json{{"filepath", m->dir + "/log"}, {"level", "DEBUG"}}.dump());
  Write(m->dir + "/wm.conf", l.config.dump());
  // The same log.json is passed under both flags. Arguments of the test come after these fixed
  // ones.
  std::vector<std::string> argv = {
      TW_TASKWEAVE_BIN, "--module=worker-manager", "--config_path=" + m->dir + "/wm.conf",
      "--log_config_path=" + m->dir + "/log.json", "--log-path=" + m->dir + "/log.json"};
  argv.insert(argv.end(), l.args.begin(), l.args.end());
  proc::SpawnOptions so;
  so.logPath = m->output;
  // The module gets the variables listed here instead of those of the test, so a POD_IP or
  // KUBECONFIG set in the developer's shell does not change the outcome. It is also why
  // TSAN_OPTIONS has to be copied by hand.
  so.replaceEnv = true;
  // The HTTP port reaches the module through this variable, not through a flag; m->port holds the
  // same number for the requests of the test.
  so.env = {{"PATH", "/usr/bin:/bin"}, {"FUNCTION_ACTIVE_PORT", std::to_string(l.port)}};
  // A sanitizer build of the module reads its suppressions from the test's environment.
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) so.env.emplace_back("TSAN_OPTIONS", tsan);
  // Left out altogether for the case that expects the start to fail without a pod address.
  if (l.podIP) so.env.emplace_back("POD_IP", l.ip);
  for (auto& e : l.env) so.env.push_back(e);
  m->pid = proc::Spawn(argv, so);
  return m;
}

// A refused start ends with status 1 and its reason, listening nowhere; a configuration whose
// pool pods the cluster would refuse is refused at start, naming the key.
TEST(WorkerManagerBinaryTest, RefusedStartsListenNowhere) {
  // One refused start: the messages must all appear, and edit, when set, changes the valid
  // configuration just before the start.
  struct Case {
    const char* name;
    bool podIP;
    std::vector<std::string> args;
    std::vector<std::string> messages;
    std::function<void(Json&)> edit;
  };
  const std::vector<Case> cases = {
      {"no-pod-ip",
       false,
       {},
       {"failed to get pod ip of worker-manager from environment\n",
        "failed to create apiServer command"},
       nullptr},
      {"launcher-flag",
       true,
       {"--cpu=5"},
       {"parsed args of os with error unknown flag: --cpu\n", "failed to create apiServer command"},
       nullptr},
      {"no-user-output-log-mount-path",
       true,
       {},
       {"error: ", "poolMgrConfig.volumeConfig.userOutputLogMountPath: non zero value required"},
       [](Json& j) { j["poolMgrConfig"]["volumeConfig"].erase("userOutputLogMountPath"); }},
  };
  for (const auto& c : cases) {
    Launch l;
    l.name = c.name;
    l.podIP = c.podIP;
    l.args = c.args;
    // An empty std::function tests as false; calling it would throw, so cases without an edit are
    // skipped here.
    if (c.edit) c.edit(l.config);
    auto m = Start(l);
    EXPECT_EQ(m->Wait(), 1) << c.name;
    // A reason may be printed on the console or written to the run log, depending on how far the
    // start got, so both are searched as one text.
    const std::string out = m->Output() + m->RunLog();
    for (const auto& message : c.messages) {
      EXPECT_NE(out.find(message), std::string::npos) << out;
    }
    // Checked after Wait has seen the exit, so a listener that opens late cannot slip past.
    EXPECT_FALSE(Listening("127.0.0.1", l.port)) << c.name;
  }
}

TEST(WorkerManagerBinaryTest, SingleNodeOnLoopbackOnlyAndCleanStop) {
  Launch l;
  l.name = "single";
  l.ip = "127.0.0.2";
  auto m = Start(l);
  ASSERT_TRUE(m->WaitFor("/healthz", "")) << m->Output();
  EXPECT_EQ(m->Get("/role").body, "leader\n");
  EXPECT_EQ(m->Get("/leader").body, "127.0.0.2:" + std::to_string(l.port) + "\n");
  auto health = m->Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");
  // The path exists for GET, so another method must be answered with 405.
  auto post = http::Fetch(l.port, "POST", "/role", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // Without TLS the module serves 127.0.0.1 only, whatever its own address.
  EXPECT_FALSE(Listening("127.0.0.2", l.port));
  // A function without metadata in etcd.
  Json body{{"functionName", "0-svc-nothere"},
            {"business", "b"},
            {"tenantID", "t"},
            {"version", "$latest"}};
  auto create = http::Fetch(l.port, "POST", "/worker-manager/v1/functions/worker/create",
                            body.dump(), {{"X-Force-Deploy", "false"}, {"X-Call-Type", "active"}});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 500);
  // The HTTP status is a plain 500; the precise reason travels in this header.
  EXPECT_EQ(create->Header("X-Inner-Code").value_or(""), "4024");

  ASSERT_EQ(::kill(m->pid, SIGTERM), 0);
  // A stop by SIGTERM must end with status 0. The output is read after the exit, when nothing more
  // can be added to it.
  EXPECT_EQ(m->Wait(), 0);
  const std::string out = m->Output();
  EXPECT_NE(out.find("http server has exited: http: Server closed"), std::string::npos) << out;
  EXPECT_EQ(out.find("error: "), std::string::npos) << out;
  EXPECT_NE(m->RunLog().find("serving on loopback only"), std::string::npos);
}

// Runs the whole bootstrap against fakes: an admin host that takes the function deployments, a
// frontend that takes the creation of the controller instance, and etcd holding the published
// controller. The credentials go into the configuration encrypted, and the end of the test checks
// that they do not turn up in clear in the logs.
TEST(WorkerManagerBinaryTest, DeploysTheSystemFunctionsAndCreatesTheControllerAtStart) {
  const std::string dir = Dir("bootstrap");
  auto fixture = keys::WriteFixture(dir + "/keys");
  ASSERT_TRUE(fixture) << fixture.error().Text();
  const std::string loginKey(64, 'c');
  const std::string accessKey = "0123456789ABCDEF0123456789ABCDEF";
  const std::string password = "admin-password-in-clear";
  taskweave::test::support::adminhost::Options ho;
  ho.loginKey = loginKey;
  ho.users = {{"deployer", password}};
  ho.apps = {{"app-1", accessKey}};
  auto admin = taskweave::test::support::adminhost::AdminHost::Start(ho);
  ASSERT_TRUE(admin) << admin.error().Text();
  // Both lookups answer that the function does not exist, which leads the module to deploy it with
  // the POST set up below.
  for (const char* name : {"faascontroller", "faasscheduler"}) {
    (*admin)->SetReply("GET", std::string("/serverless/v1/functions/0-system-") + name, 500,
                       R"({"code":4115,"message":"function not found"})");
  }
  (*admin)->SetReply("POST", "/serverless/v1/functions", 200, R"({"function":{"id":"fid"}})");
  auto frontend = taskweave::test::support::posixfrontend::FakeFrontend::Start();
  ASSERT_TRUE(frontend) << frontend.error().Text();

  Json functions;
  for (const char* name : {"faascontroller", "faasscheduler"}) {
    const std::string package = dir + "/" + name + ".zip";
    // A small real zip file, since the configuration names the package by its path on disk.
    ASSERT_TRUE(taskweave::test::support::zipfile::Write(package, {{"bin/run", "#!/bin/sh\n"}}));
    functions[name] = {{"runtime", "go1.13"},
                       {"memory", 500},
                       {"cpu", 500},
                       {"timeout", 900},
                       {"packagePath", package}};
  }
  // The value is JSON text inside a JSON string. Its instanceNum comes back below in the argument
  // of the create request, next to the etcd servers of the module.
  functions["faascontroller"]["customConfig"] = R"({"instanceNum": 1})";
  Write(dir + "/system-function-config.json", functions.dump());
  // The repository has published the controller; it has no instance yet.
  const std::string tenant = "/business/vqk/tenant/84484117599519693883080472336574";
  const std::string function = "/function/0-system-faascontroller/version/$latest";
  auto& etcd = taskweave::test::support::etcd::SharedEtcd();
  ASSERT_TRUE(etcd.Etcdctl({"put", "/zd/functions" + tenant + function, "{}"}));
  // The etcd server is shared with other tests, so an instance key left there would contradict the
  // state this test starts from.
  ASSERT_TRUE(etcd.Etcdctl({"del", "--prefix", "/zd/instance" + tenant + function}));

  // Uses EXPECT because ASSERT needs a function returning void. On failure it returns an empty
  // text, and the error has already been recorded.
  auto seal = [&](const std::string& plain) {
    auto sealed = taskweave::common::crypto::Encrypt(plain, fixture->ConfigWorkKey());
    EXPECT_TRUE(sealed) << sealed.error().Text();
    return sealed ? *sealed : std::string();
  };
  Launch l;
  l.name = "bootstrap-module";
  // The values below are encrypted under the work key of this fixture, so the module is given the
  // same fixture's environment.
  l.env = fixture->Environment();
  l.config["functionbootstrapEnable"] = true;
  l.config["functionBootstrasp"] = {
      {"adminHost", (*admin)->URL()},
      {"frontendHost", (*frontend)->URL()},
      {"accessName", seal("app-1")},
      {"accessKey", seal(accessKey)},
      {"username", seal("deployer")},
      {"password", seal(password)},
      {"loginKey", seal(loginKey)},
      {"systemFunctionConfigPath", dir + "/system-function-config.json"}};
  auto m = Start(l);
  ASSERT_TRUE((*frontend)->WaitFor(1, 30s)) << m->Output() << m->RunLog();
  // Waiting for one request alone would let a second pass unnoticed, so the count is checked too.
  ASSERT_EQ((*frontend)->Requests().size(), 1u);
  const auto request = (*frontend)->Requests()[0];
  EXPECT_EQ(request.function(), "84484117599519693883080472336574/0-system-faascontroller/$latest");
  ASSERT_EQ(request.args_size(), 1);
  const Json custom = Json::parse(request.args(0).value());
  // The argument joins two sources: the etcd servers come from the configuration of the module and
  // instanceNum from customConfig.
  EXPECT_EQ(custom["etcd"]["servers"], l.config["etcd"]["servers"]);
  EXPECT_EQ(custom["instanceNum"], 1);
  // Both deployments go on beside the creation.
  auto creates = [&] {
    int n = 0;
    for (const auto& seen : (*admin)->Requests()) {
      // The comparison adds 1 for a matching request and 0 otherwise, so lookups by GET are not
      // counted.
      n += seen.method == "POST" && seen.path == "/serverless/v1/functions";
    }
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The creation at the frontend may be seen before both deployments are done, so the test polls
  // for up to 30 seconds. The equality after the loop also catches a third deployment.
  while (creates() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(creates(), 2) << m->RunLog();
  // Covers the lookups as well as the deployments: no request may reach the admin host without
  // valid authorization.
  for (const auto& seen : (*admin)->Requests()) {
    EXPECT_TRUE(seen.authorized) << seen.method << " " << seen.path;
  }
  ASSERT_TRUE(m->WaitFor("/role", "leader\n")) << m->Output();
  ASSERT_EQ(::kill(m->pid, SIGTERM), 0);
  EXPECT_EQ(m->Wait(), 0);
  // Read once the process has ended, so the search for secrets also covers what was logged during
  // the stop.
  const std::string log = m->RunLog();
  EXPECT_NE(log.find("succeed call frontend to create faascontroller instance"), std::string::npos)
      << log;
  // The plain values must be missing from both the run log and the console output, although the
  // module has to decrypt them to do its work.
  for (const std::string& secret : {accessKey, password, loginKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(m->Output().find(secret), std::string::npos) << secret;
  }
}

// Base for tests that need leader election: each test gets a fake cluster API of its own and a
// kubeconfig pointing at it. Replicas started from Replica share that API and so compete for the
// same lease.
class WorkerManagerClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = taskweave::test::support::kube::FakeApiServer::Start();
    ASSERT_TRUE(f);
    fake_ = std::move(*f);
    dir_ = Dir("cluster-kube");
    ASSERT_TRUE(fake_->WriteKubeconfig(dir_ + "/kubeconfig"));
  }
  Env ClusterEnv() const {
    // Leader election needs these times in falling order: the lease (3) outlasts the renew
    // deadline (2), which outlasts the retry period (1).
    return {{"KUBECONFIG", dir_ + "/kubeconfig"},
            {"POD_NAMESPACE", "ns"},
            {"RESOURCELOCK_CONFIG", R"({"leaseDuration":3,"renewDeadline":2,"retryPeriod":1,)"
                                    R"("resourceLockType":"leases","maxIdleConnsPerHost":10})"}};
  }
  Launch Replica(const std::string& name) const {
    Launch l;
    l.name = name;
    l.env = ClusterEnv();
    l.args = {"--is-cluster-mode"};
    l.config["etcdcluster"]["forwardrequest"] = true;
    return l;
  }

  // Modules held as locals in a test body are destroyed before the fixture, so the cluster API
  // outlives the processes that talk to it.
  std::unique_ptr<taskweave::test::support::kube::FakeApiServer> fake_;
  std::string dir_;
};

TEST_F(WorkerManagerClusterTest, FollowerForwardsToTheLeader) {
  // The election is held up: no leader is known yet.
  fake_->InjectFault({"get", "leases", 1000, 500, true});
  auto a = Start(Replica("replica-a"));
  ASSERT_TRUE(a->WaitFor("/healthz", "")) << a->Output();
  // The module is healthy before a leader exists, and its role is then an empty line. Waiting on
  // "/healthz" instead of "/role" is what makes this state visible.
  EXPECT_EQ(a->Get("/role").body, "\n");
  const std::string create = "/worker-manager/v1/functions/worker/create";
  auto early = http::Fetch(a->port, "POST", create, "{}");
  ASSERT_TRUE(early);
  // With no leader to forward to, the request is refused with a message that asks for a later
  // retry, rather than being handled locally.
  EXPECT_EQ(early->status, 500);
  EXPECT_EQ(
      Json::parse(early->body),
      Json::parse(
          R"({"code":230001,"message":"the active node was not selected. Please try again later"})"));
  // The fault is cleared before the held requests are let go; the other way round, a quick retry
  // could run into it again.
  fake_->ClearFaults();
  fake_->ReleaseHung();
  ASSERT_TRUE(a->WaitFor("/role", "leader\n")) << a->Output();

  // Started only once the first replica leads, so which of the two becomes the follower is
  // settled.
  auto b = Start(Replica("replica-b"));
  ASSERT_TRUE(b->WaitFor("/role", "node\n")) << b->Output();
  EXPECT_EQ(b->Get("/leader").body, "127.0.0.1:" + std::to_string(a->port) + "\n");
  // The follower relays the REST routes: the leader's run log shows the request.
  auto relayed = http::Fetch(b->port, "POST", create, "{}", {{"X-Trace-ID", "relayed-1"}});
  ASSERT_TRUE(relayed);
  // The empty JSON body is refused by the leader. Its status and inner code must reach the client
  // unchanged through the follower.
  EXPECT_EQ(relayed->status, 400);
  EXPECT_EQ(relayed->Header("X-Inner-Code").value_or(""), "150400");
  auto end = std::chrono::steady_clock::now() + 10s;
  // The reply can arrive before the log line is on disk, so the log is read again for up to 10
  // seconds.
  while (a->RunLog().find("relayed-1") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(a->RunLog().find("relayed-1"), std::string::npos);
  // Without this check a replica that handled the request itself would go unnoticed.
  EXPECT_EQ(b->RunLog().find("relayed-1"), std::string::npos);
  // "/role" is the follower's own, and only for GET.
  auto post = http::Fetch(b->port, "POST", "/role", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "");
}

// The plain relay again, but with both replicas serving TLS and asking for client certificates.
// The follower then has to act as a TLS client toward the leader.
TEST_F(WorkerManagerClusterTest, FollowerRelaysOverMutualTLSWithTheModuleCertificate) {
  auto fixture = keys::WriteFixture(Dir("cluster-tls-keys"));
  ASSERT_TRUE(fixture) << fixture.error().Text();
  auto replica = [&](const std::string& name) {
    Launch l = Replica(name);
    // Appended to the cluster variables already set by Replica, since the module needs both sets.
    for (auto& e : fixture->Environment()) l.env.push_back(e);
    l.config["httpsConfig"] = {{"httpsEnable", true},
                               {"tlsProtocol", "TLSv1.2"},
                               {"tlsCiphers", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}};
    // The CA decides whom the replica admits. The certificate and key are what the follower shows
    // to the leader when it relays; the TLS test below goes without them because nothing is
    // relayed there.
    l.config["mutualTLSConfig"] = {{"rootCAFile", fixture->certs.caCert},
                                   {"moduleCertFile", fixture->certs.clientCert},
                                   {"moduleKeyFile", fixture->certs.clientKeyValue}};
    return l;
  };
  http::TlsOptions client{fixture->certs.caCert, "localhost", fixture->certs.clientCert,
                          fixture->certs.clientKey};
  auto a = Start(replica("tls-a"));
  ASSERT_TRUE(a->WaitFor("/role", "leader\n", 20s, &client)) << a->Output();
  auto b = Start(replica("tls-b"));
  ASSERT_TRUE(b->WaitFor("/role", "node\n", 20s, &client)) << b->Output();
  auto relayed = http::Fetch(b->port, "POST", "/worker-manager/v1/functions/worker/create", "{}",
                             {{"X-Trace-ID", "tls-relayed"}}, &client);
  ASSERT_TRUE(relayed) << relayed.error().Text();
  // The status and inner code that the same empty body got over the plain relay.
  EXPECT_EQ(relayed->status, 400) << relayed->body;
  EXPECT_EQ(relayed->Header("X-Inner-Code").value_or(""), "150400");
}

TEST_F(WorkerManagerClusterTest, FailingComponentStepHoldsNoElection) {
  // The system-function bootstrap fails the start when it has nothing to deploy from or no
  // account to deploy with.
  auto fixture = keys::WriteFixture(Dir("failing-keys"));
  ASSERT_TRUE(fixture) << fixture.error().Text();
  auto seal = [&](const std::string& plain) {
    auto sealed = taskweave::common::crypto::Encrypt(plain, fixture->ConfigWorkKey());
    EXPECT_TRUE(sealed) << sealed.error().Text();
    return sealed ? *sealed : std::string();
  };
  const std::string malformed = Dir("failing-config") + "/system-function-config.json";
  // Cut off after the first key, so the file exists and can be read but does not parse. This
  // separates the case from the missing file.
  Write(malformed, "{\"faascontroller\": ");
  // No admin host or frontend is started for this test: the cases are expected to fail on their
  // configuration before either would matter.
  const Json account = {{"adminHost", "http://127.0.0.1:1"},
                        {"frontendHost", "http://127.0.0.1:1"},
                        {"accessName", seal("app")},
                        {"accessKey", seal("0123456789ABCDEF0123456789ABCDEF")}};
  struct Case {
    const char* name;
    Json bootstrap;
    std::string error;
  };
  Json missing = account;
  missing["systemFunctionConfigPath"] = "/nonexistent/system-function-config.json";
  Json broken = account;
  broken["systemFunctionConfigPath"] = malformed;
  // The first two cases pin the whole reason. The last pins just the beginning, leaving the
  // wording of the JSON parser open.
  const Case cases[] = {
      {"failing-no-account", Json::object(), "functionBootstrasp adminHost is not set"},
      {"failing-no-config", missing,
       "failed to init config, err: open /nonexistent/system-function-config.json: no such file "
       "or directory"},
      {"failing-bad-config", broken, "failed to init config, err: "},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures inside the loop, including those of checks that print no name
    // themselves.
    SCOPED_TRACE(c.name);
    Launch l = Replica(c.name);
    for (auto& e : fixture->Environment()) l.env.push_back(e);
    l.config["functionbootstrapEnable"] = true;
    l.config["functionBootstrasp"] = c.bootstrap;
    auto m = Start(l);
    EXPECT_EQ(m->Wait(), 1);
    const std::string out = m->Output();
    EXPECT_NE(out.find("error: failed to init function bootstrap, error: " + c.error),
              std::string::npos)
        << out;
    // No request for a lease means the replica did not even try for leadership, so one that cannot
    // start does not become the leader to which others forward.
    for (const auto& r : fake_->Requests()) EXPECT_NE(r.resource, "leases") << r.path;
    EXPECT_FALSE(Listening("127.0.0.1", l.port));
  }
}

TEST(WorkerManagerBinaryTest, TLSAdmitsOnlyClientsOfTheConfiguredCA) {
  const std::string dir = Dir("tls-keys");
  auto fixture = keys::WriteFixture(dir);
  ASSERT_TRUE(fixture) << fixture.error().Text();
  Launch l;
  l.name = "tls";
  l.env = fixture->Environment();
  l.config["httpsConfig"] = {{"httpsEnable", true},
                             {"tlsProtocol", "TLSv1.2"},
                             {"tlsCiphers", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}};
  l.config["mutualTLSConfig"] = {{"rootCAFile", fixture->certs.caCert}};
  auto m = Start(l);
  http::TlsOptions client{fixture->certs.caCert, "localhost", fixture->certs.clientCert,
                          fixture->certs.clientKey};
  // This client succeeds first, which shows that the server is up. The failures that follow are
  // then refusals and not a slow start.
  ASSERT_TRUE(m->WaitFor("/role", "leader\n", 20s, &client)) << m->Output();
  // Trusts the server but shows no certificate of its own.
  http::TlsOptions anonymous{fixture->certs.caCert, "localhost", "", ""};
  auto r = http::Fetch(l.port, "GET", "/role", "", {}, &anonymous);
  // A refusal may appear as a failed handshake or as an HTTP error. Either is accepted; only a 200
  // fails the test.
  EXPECT_FALSE(r && r->status == 200);
  // Shows a certificate and key, but not those of the configured CA's client, so merely having one
  // must not be enough.
  http::TlsOptions stranger{fixture->certs.caCert, "localhost", fixture->certs.otherClientCert,
                            fixture->certs.otherClientKey};
  r = http::Fetch(l.port, "GET", "/role", "", {}, &stranger);
  EXPECT_FALSE(r && r->status == 200);
  // Speaks plain HTTP to the TLS port, which must not be answered as if it were the unencrypted
  // server.
  auto plain = http::Fetch(l.port, "GET", "/role", "");
  EXPECT_FALSE(plain && plain->status == 200);

  // Without a CA file nothing is served.
  Launch noCA = l;
  // A copy keeps the name and ports of its source. The old name would make Start wipe the
  // directory of the module that is still running, and the old ports are taken, so both are
  // replaced.
  noCA.name = "tls-no-ca";
  noCA.port = http::FreePort();
  noCA.config["mutualTLSConfig"] = Json::object();
  noCA.config["globalScheduler"]["globalSchedulerPort"] = http::FreePort();
  auto refused = Start(noCA);
  EXPECT_EQ(refused->Wait(), 1);
  EXPECT_NE(refused->Output().find("error: failed to load the client CA"), std::string::npos)
      << refused->Output();
}

TEST(WorkerManagerBinaryTest, LeaderFollowsFunctionsAndWorkersInEtcd) {
  auto& etcd = taskweave::test::support::etcd::SharedEtcd();
  const std::string fnKey = "/zd/functions/business/vqk/tenant/t9/function/0-svc-evfn/version/1";
  const std::string statusKey = "/repo/FunctionStatus/vqk/t9//0-svc-evfn/1/";
  const std::string workerKey = "/zd/workeragent/business/vqk/tenant/0/defaultaz/evworker";
  // Seeds the record with the opposite state. When it later reads "available", the change must
  // have come from the module.
  ASSERT_TRUE(etcd.Etcdctl({"put", statusKey, R"({"Status":"unavailable","InstanceNum":0})"}));
  Launch l;
  l.name = "events";
  auto m = Start(l);
  ASSERT_TRUE(m->WaitFor("/role", "leader\n")) << m->Output();
  // Waits up to 20 seconds for a text in the run log. The log is read once more after the loop, so
  // a line written at the last moment still counts.
  auto waitLog = [&](const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (m->RunLog().find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
    }
    return m->RunLog().find(text) != std::string::npos;
  };
  // The function is put into etcd after this line, so the test exercises the handling of a new
  // event and not the first read at start.
  ASSERT_TRUE(waitLog("reactor's workers coroutine are running")) << m->RunLog();

  // A function published after the start gets its function service: its status task rewrites
  // the status record.
  Json record = {{"funcMetaData",
                  {{"name", "0-svc-evfn"},
                   {"functionUrn", "zd:cn:vqk:t9:function:0-svc-evfn"},
                   {"functionVersionUrn", "zd:cn:vqk:t9:function:0-svc-evfn:1"},
                   {"runtime", "java8"},
                   {"handler", "a::b"},
                   {"timeout", 30},
                   {"version", "1"}}},
                 {"codeMetaData", {{"storage_type", "s3"}, {"bucketId", "b"}, {"objectId", "o"}}},
                 {"resourceMetaData", {{"cpu", 500}, {"memory", 256}}}};
  ASSERT_TRUE(etcd.Etcdctl({"put", fnKey, record.dump()}));
  // The tenant "t9" of the key is expected masked as "****" in the log.
  EXPECT_TRUE(waitLog("create function service ****-vqk-svc-evfn-1")) << m->RunLog();
  auto end = std::chrono::steady_clock::now() + 20s;
  std::string status;
  while (std::chrono::steady_clock::now() < end) {
    auto got = etcd.Etcdctl({"get", statusKey, "--print-value-only"});
    status = got ? *got : "";
    // The quotes matter: "unavailable" contains the bare word but not the word directly after a
    // quote, so the seeded record does not end the loop.
    if (status.find("\"available\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(status.find(R"("Status":"available")"), std::string::npos) << status;
  ASSERT_TRUE(etcd.Etcdctl({"del", fnKey}));
  EXPECT_TRUE(waitLog("legacy function service ****-vqk-svc-evfn-1 has been deleted successfully"))
      << m->RunLog();

  // A worker agent of this zone registers and goes.
  ASSERT_TRUE(etcd.Etcdctl(
      {"put", workerKey,
       R"({"ip":"127.0.0.1","port":"1","allocatableCPU":1000,"allocatableMemory":1024})"}));
  // The tenant part of the key, "0" here, is expected masked too, while zone and worker name stay
  // readable.
  EXPECT_TRUE(
      waitLog("process worker event, type Added, key "
              "/zd/workeragent/business/vqk/tenant/****/defaultaz/evworker"));
  ASSERT_TRUE(etcd.Etcdctl({"del", workerKey}));
  EXPECT_TRUE(waitLog("process worker event, type Deleted"));
  // Checked after both the function and the worker events, so a handler that abandoned one of them
  // fails the test even if the expected lines were logged.
  EXPECT_EQ(m->RunLog().find("gave up process"), std::string::npos) << m->RunLog();
  ASSERT_EQ(::kill(m->pid, SIGTERM), 0);
  EXPECT_EQ(m->Wait(), 0);
}

}  // namespace worker_manager_binary_test

namespace worker_manager_binary_test {

// A worker pod of the shared-pod manager (isPoolPod "false", ready) whose worker program is a
// fake one at ip:8081, the port the module loads functions on.
Json SharedWorkerPod(const std::string& name, const std::string& ip, const std::string& cpu,
                     const std::string& memory) {
  // Only the runtime container gets limits, so the cpu and memory passed in are the pod's whole
  // stated room. The node name and hostIP come back as deployed_node and deployed_ip in the create
  // reply.
  Json resources = {{"limits", {{"cpu", cpu}, {"memory", memory}}}};
  return {{"metadata", {{"name", name}, {"namespace", "ns"}, {"labels", {{"isPoolPod", "false"}}}}},
          {"spec",
           {{"nodeName", "node-" + name},
            {"containers",
             {{{"name", "runtime"}, {"image", "r"}, {"resources", resources}},
              {{"name", "worker"}, {"image", "w"}}}}}},
          {"status",
           {{"phase", "Running"},
            {"podIP", ip},
            {"hostIP", "127.0.0.1"},
            {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
}

// A published function version as the repository stores it under "/zd/functions".
Json FunctionRecord(const std::string& name, long long minInstance) {
  // Tests vary the name and the minimum. With minInstance 0 no instance is expected until one is
  // asked for; with 1 the module has to keep one by itself.
  return {{"funcMetaData",
           {{"name", name},
            {"functionUrn", "zd:cn:biz:tenant01:function:" + name},
            {"functionVersionUrn", "zd:cn:biz:tenant01:function:" + name + ":$latest"},
            {"runtime", "python3.8"},
            {"handler", "index.handler"},
            {"timeout", 30},
            {"version", "$latest"}}},
          {"resourceMetaData", {{"cpu", 500}, {"memory", 256}}},
          {"extendedMetaData",
           {{"instance_meta_data", {{"maxInstance", 20}, {"minInstance", minInstance}}}}}};
}

// The module over the shared-pod instance manager ("functionCapability" 2) with Kubernetes
// resource management: its workers are the ready worker pods of the fake cluster API, read once
// when the module starts to lead, each answered by a fake worker program on a loopback address
// of its own.
class SharedPodModuleTest : public ::testing::Test {
 protected:
  // A worker pod and the fake program that answers for it. Removing the entry would also destroy
  // the fake worker.
  struct Host {
    std::string pod;
    std::string ip;
    std::unique_ptr<taskweave::test::support::fakeworker::FakeWorker> worker;
  };

  void SetUp() override {
    // Each test has its own etcd server, so functions and instances of other tests cannot appear
    // and the exact key counts hold.
    auto e = taskweave::test::support::etcd::EtcdServer::Create();
    ASSERT_TRUE(e) << e.error().Text();
    etcd_ = std::move(*e);
    taskweave::test::support::kube::FakeOptions fo;
    // With both simulations off, the pods put by AddHost stand as written and serve as the workers
    // of the test.
    fo.simulateDeployments = false;
    fo.simulateKubelet = false;
    auto f = taskweave::test::support::kube::FakeApiServer::Start(fo);
    ASSERT_TRUE(f);
    fake_ = std::move(*f);
    dir_ = Dir("sharedpod-kube");
    ASSERT_TRUE(fake_->WriteKubeconfig(dir_ + "/kubeconfig"));
    // Two workers: "big" alone has room for a whole CPU.
    AddHost("big", "2000m", "4Gi");
    // The order fixes the indexes: hosts_[0] is "big" and hosts_[1] is "small", and Traffic
    // reports them in that order.
    AddHost("small", "600m", "1Gi");
    // AddHost can merely record a failure and return, so the count is what stops the set-up when
    // no address was free.
    ASSERT_EQ(hosts_.size(), 2u);
  }

  // Binds a fake worker on a free 127.0.N.M:8081 and puts its pod.
  void AddHost(const std::string& pod, const std::string& cpu, const std::string& memory) {
    for (int i = 0; i < 200; ++i) {
      const int n = (::getpid() + i * 7919 + static_cast<int>(hosts_.size()) * 104729) % 25000;
      const std::string ip =
          "127.0." + std::to_string(100 + n / 250) + "." + std::to_string(2 + n % 250);
      auto w = taskweave::test::support::fakeworker::FakeWorker::StartAt(ip, 8081);
      if (!w) continue;
      // The pod is published after its worker is listening, so the module cannot find a pod whose
      // address does not answer yet.
      fake_->Put("pods", SharedWorkerPod(pod, ip, cpu, memory));
      hosts_.push_back({pod, ip, std::move(*w)});
      return;
    }
    ADD_FAILURE() << "no loopback address with port 8081 free";
  }

  void PutFunction(const std::string& name, long long minInstance) {
    auto out = etcd_->Etcdctl(
        {"put", "/zd/functions/business/biz/tenant/tenant01/function/" + name + "/version/$latest",
         FunctionRecord(name, minInstance).dump()});
    // An ASSERT leaves this helper only, not the test that called it.
    ASSERT_TRUE(out) << out.error().Text();
  }
  // The keys under a prefix.
  std::vector<std::string> Keys(const std::string& prefix) {
    auto out = etcd_->Etcdctl({"get", prefix, "--prefix", "--keys-only"});
    std::vector<std::string> keys;
    if (!out) return keys;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
      // With --keys-only etcdctl prints an empty line after a key, which must not be counted as
      // one.
      if (!line.empty()) keys.push_back(line);
    }
    return keys;
  }

  // Starts the module and waits until it leads with its workers read.
  void StartModule() {
    Launch l;
    // The name is the same for each start, and Start empties that directory. A later start in the
    // same test therefore cannot take the log lines of an earlier one for its own.
    l.name = "sharedpod";
    // Must be the namespace of the pods that SharedWorkerPod builds, or the module would look for
    // its workers elsewhere.
    l.config["namespace"] = "ns";
    l.config["resourceManagementType"] = "kubernetes";
    l.config["functionCapability"] = 2;
    l.config["etcd"]["servers"] = {etcd_->Endpoint()};
    metricsPort_ = http::FreePort();
    l.config["metricsConfig"] = {{"metricport", std::to_string(metricsPort_)},
                                 {"metricpath", "/metrics"}};
    l.env = {{"KUBECONFIG", dir_ + "/kubeconfig"}};
    module_ = Start(l);
    ASSERT_TRUE(module_->WaitFor("/healthz", "")) << module_->Output();
    auto end = std::chrono::steady_clock::now() + 20s;
    while (module_->RunLog().find("pool manager has been started") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    // The loop waits for the pool manager; this line has to be in the log by then. A create sent
    // earlier could find no worker, since the pods are read once.
    ASSERT_NE(module_->RunLog().find("worker cache has been synchronized"), std::string::npos)
        << module_->Output();
  }

  http::Reply Call(const std::string& method, const std::string& path, const std::string& body,
                   const http::Headers& headers = {}) {
    auto r = http::Fetch(module_->port, method, path, body, headers);
    // EXPECT lets the helper return a value. After a failed request the caller gets a default
    // Reply, whose body is empty.
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : http::Reply{};
  }
  static std::string CreateBody(const std::string& name, int cpu, const std::string& group = "",
                                const std::string& stack = "") {
    Json b{{"functionName", name},
           {"business", "biz"},
           {"tenantID", "tenant01"},
           {"version", "$latest"},
           {"logicInstanceID", "l1"},
           {"applier", "node-x"},
           {"cpu", cpu},
           {"memory", 256}};
    // Empty ids are left out of the body altogether, so a plain create carries no group keys.
    if (!group.empty()) b["groupID"] = group;
    if (!stack.empty()) b["stackID"] = stack;
    return b.dump();
  }
  static http::Headers Active() {
    return {{"X-Force-Deploy", "false"}, {"X-Call-Type", "active"}, {"X-Trace-ID", "trace-sp"}};
  }
  // Null when no host has the address. The pointer stays valid because hosts_ does not grow after
  // the set-up.
  Host* HostOf(const std::string& ip) {
    for (auto& h : hosts_) {
      if (h.ip == ip) return &h;
    }
    return nullptr;
  }
  // Loads and deletes received by each worker, in the order of hosts_.
  std::vector<std::pair<int, int>> Traffic() const {
    // For instance {{1, 0}, {0, 0}} means one load on "big", no delete, and nothing at all on
    // "small".
    std::vector<std::pair<int, int>> out;
    for (const auto& h : hosts_)
      out.emplace_back(h.worker->Count("/load"), h.worker->Count("/del"));
    return out;
  }
  bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds t = 10s) {
    auto end = std::chrono::steady_clock::now() + t;
    // The condition is tried before the clock, so it is evaluated at least once, and a condition
    // that has come true counts even when the limit has just passed.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<taskweave::test::support::etcd::EtcdServer> etcd_;
  std::unique_ptr<taskweave::test::support::kube::FakeApiServer> fake_;
  std::string dir_;
  std::vector<Host> hosts_;
  // Members are destroyed in reverse order, so the module goes before the workers, the cluster API
  // and etcd that it uses.
  std::unique_ptr<Module> module_;
  uint16_t metricsPort_ = 0;
};

constexpr const char* kCreatePath = "/worker-manager/v1/functions/worker/create";
constexpr const char* kDeletePath = "/worker-manager/v1/functions/worker/delete";
constexpr const char* kQueryPath = "/worker-manager/v1/functions/instance/query";
constexpr const char* kInstancePrefix =
    "/zd/instance/business/biz/tenant/tenant01/function/0-svc-hello/version/$latest/";

// Follows one instance through its life: created on the single worker with room, listed, protected
// from foreign deletes, deleted, then created anew. Traffic is compared after the steps to show
// what really reached the workers.
TEST_F(SharedPodModuleTest, ColdStartQueryAndDeleteOnASharedWorker) {
  PutFunction("0-svc-hello", 0);
  StartModule();
  EXPECT_EQ(Call("GET", kCreatePath, "").status, 405);

  // Only the big worker has a whole CPU free.
  auto r = Call("POST", kCreatePath, CreateBody("0-svc-hello", 1000), Active());
  ASSERT_EQ(r.status, 200) << r.body << module_->Output();
  EXPECT_EQ(r.Header("X-Inner-Code").value_or(""), "150200");
  auto j = Json::parse(r.body);
  const std::string id = j["instance"].value("instanceID", "");
  // The id contains the name of the pod, which shows the placement: 1000 fits the 2000m of "big"
  // but not the 600m of "small".
  ASSERT_NE(id.find("big"), std::string::npos) << r.body;
  // The id is taken from the reply because it is not known beforehand; the rest is fixed. The ip
  // is the pod's own, while deployed_ip is its hostIP.
  EXPECT_EQ(j, Json::parse(R"({"code":150200,
      "message":"get worker hello successfully, traceID trace-sp",
      "worker":{"instances":null,"functionname":"","functionversion":"","tenant":"","business":""},
      "instance":{"ip":")" +
                           hosts_[0].ip + R"(","port":"22668","grpcPort":"31001",
                  "instanceID":")" +
                           id + R"(","deployed_ip":"127.0.0.1","deployed_node":"node-big",
                  "deployed_node_id":"","tenant_id":""}})"));
  EXPECT_EQ(Traffic(), (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}}));
  // The record may reach etcd after the reply, so the key is waited for. Exactly one key under the
  // prefix is expected.
  EXPECT_TRUE(Eventually([&] { return Keys(kInstancePrefix).size() == 1; }));
  EXPECT_TRUE(Eventually([&] {
    auto m = http::Fetch(metricsPort_, "GET", "/metrics", "");
    return m && m->body.find("zd_coldstart_count{") != std::string::npos;
  }));

  // What no worker can hold is refused without a load; the count taken is given back, so the
  // function can still grow.
  auto none = Call("POST", kCreatePath, CreateBody("0-svc-hello", 5000), Active());
  // 5000 is more than the 2000m of the larger worker, so no placement can succeed.
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.Header("X-Inner-Code").value_or(""), "150500");
  EXPECT_EQ(Json::parse(none.body)["message"], "no fit worker available");
  EXPECT_EQ(Traffic(), (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}}));

  // The query lists the instance for its own tenant only.
  const std::string q = R"({"ServiceName":"svc","FunctionName":"hello"})";
  // The service "svc" and function "hello" of the query match the stored name "0-svc-hello".
  auto listed = Json::parse(Call("GET", kQueryPath, q, {{"X-Tenant-ID", "tenant01"}}).body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["InstanceID"], id);
  EXPECT_EQ(listed[0]["CPU"], "1000");
  EXPECT_EQ(listed[0]["Name"], "0-svc-hello");
  // Another tenant, or a request without one, gets an empty list with a normal body rather than an
  // error that would show the instance exists.
  EXPECT_EQ(Call("GET", kQueryPath, q, {{"X-Tenant-ID", "tenant02"}}).body, "[]");
  EXPECT_EQ(Call("GET", kQueryPath, q).body, "[]");

  // Deletion needs the record's own tenant and business.
  struct Refused {
    // A delete that must fail. The three cases get the same status, code and message, so the
    // answer does not tell a foreign instance from an unknown one.
    const char* name;
    Json body;
  };
  const std::vector<Refused> refused = {
      {"another tenant", {{"InstanceID", id}, {"TenantID", "tenant02"}, {"BusinessID", "biz"}}},
      {"no tenant", {{"InstanceID", id}, {"BusinessID", "biz"}}},
      {"unknown instance",
       {{"InstanceID", "nobody"}, {"TenantID", "tenant01"}, {"BusinessID", "biz"}}},
  };
  for (const auto& c : refused) {
    auto d = Call("DELETE", kDeletePath, c.body.dump());
    EXPECT_EQ(d.status, 400) << c.name;
    EXPECT_EQ(d.Header("X-Inner-Code").value_or(""), "150500") << c.name;
    EXPECT_EQ(Json::parse(d.body)["message"], "can not find this instance") << c.name;
  }
  EXPECT_EQ(Traffic(), (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}}));

  // The admin's capitalised keys: the instance is deleted on its worker and from etcd.
  auto d = Call("DELETE", kDeletePath,
                Json{{"InstanceID", id}, {"TenantID", "tenant01"}, {"BusinessID", "biz"}}.dump());
  EXPECT_EQ(d.status, 200);
  // Unlike a create, a successful delete carries its code in the body alone.
  EXPECT_FALSE(d.Header("X-Inner-Code"));
  EXPECT_EQ(Json::parse(d.body), Json::parse(R"({"code":150200,"message":"","reserved":false})"));
  EXPECT_EQ(Traffic(), (std::vector<std::pair<int, int>>{{1, 1}, {0, 0}}));
  EXPECT_EQ(Call("GET", kQueryPath, q, {{"X-Tenant-ID", "tenant01"}}).body, "[]");
  EXPECT_TRUE(Eventually([&] { return Keys(kInstancePrefix).empty(); }));

  // Nothing is kept idle: the next create loads again, and the CPU given back fits it.
  auto again = Call("POST", kCreatePath, CreateBody("0-svc-hello", 1000), Active());
  ASSERT_EQ(again.status, 200) << again.body;
  // The id must differ from the deleted one, so the reply is not a leftover of the first instance.
  EXPECT_NE(Json::parse(again.body)["instance"]["instanceID"], id);
  EXPECT_EQ(Traffic(), (std::vector<std::pair<int, int>>{{2, 1}, {0, 0}}));
}

// Reserves room for two stacks, uses one of them and then removes the group. "spread" with two
// stacks of 500 fits one on each worker, as "small" has 600m.
TEST_F(SharedPodModuleTest, ResourceGroupReservesStacksForItsInstances) {
  PutFunction("0-svc-hello", 0);
  StartModule();
  const std::string group = "/worker-manager/v1/functions/resourcegroup/g1";
  const http::Headers who = {{"X-Business-ID", "biz"}, {"X-Tenant-ID", "tenant01"}};
  const std::string stacks =
      R"({"deployOption":"spread","resourceStacks":[{"id":"s1","cpu":500,"mem":256},)"
      R"({"id":"s2","cpu":500,"mem":256}]})";
  auto made = Call("POST", group, stacks, who);
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, "");
  auto twice = Call("POST", group, stacks, who);
  // The second, identical request is an error and not a silent success, so creating a group is not
  // repeatable.
  EXPECT_EQ(twice.status, 500);
  EXPECT_EQ(Json::parse(twice.body),
            Json::parse(R"({"code":150500,"message":"group already exist"})"));

  // The one-second loop places the stacks, one on each worker.
  Json got;
  ASSERT_TRUE(Eventually([&] {
    // Parsing without exceptions yields a discarded value for a bad body. is_object is then false
    // and the loop goes on instead of throwing out of the test.
    got = Json::parse(Call("GET", group, "", who).body, nullptr, false);
    return got.is_object() && got.value("groupState", "") == "created";
  })) << got.dump();
  EXPECT_EQ(got, Json::parse(R"({"id":"g1","deployOption":"spread","groupState":"created",
      "resourceStacks":[{"id":"s1","cpu":500,"mem":256},{"id":"s2","cpu":500,"mem":256}]})"));
  EXPECT_TRUE(Eventually(
      [&] { return Keys("/zd/resourcegroup/business/biz/tenant/tenant01/g1").size() == 1; }));

  // An instance of a stack goes to the stack's worker, within the stack's room.
  auto in = Call("POST", kCreatePath, CreateBody("0-svc-hello", 500, "g1", "s1"), Active());
  ASSERT_EQ(in.status, 200) << in.body;
  const Json ins = Json::parse(in.body)["instance"];
  // The worker is found through the reply, since the test does not fix which of the two holds
  // "s1".
  Host* host = HostOf(ins.value("ip", ""));
  ASSERT_NE(host, nullptr) << in.body;
  EXPECT_EQ(host->worker->Count("/load"), 1);
  struct Refused {
    const char* name;
    std::string body;
    std::string message;
  };
  // The instance above took the whole 500 of "s1", so even 1 more is too much. The other cases
  // separate a missing stack from a missing group.
  const std::vector<Refused> refused = {
      {"stack full", CreateBody("0-svc-hello", 1, "g1", "s1"), "resource is insufficient"},
      {"unknown stack", CreateBody("0-svc-hello", 1, "g1", "s9"), "group not scheduled"},
      {"unknown group", CreateBody("0-svc-hello", 1, "g9", "s1"), "group not exist"},
  };
  for (const auto& c : refused) {
    auto r = Call("POST", kCreatePath, c.body, Active());
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(Json::parse(r.body)["message"], c.message) << c.name;
  }
  // Without a stack id the group's reservation is not used: the request goes among all
  // workers, yet the instance belongs to the group.
  auto loose = Call("POST", kCreatePath, CreateBody("0-svc-hello", 100, "g1"), Active());
  EXPECT_EQ(loose.status, 200) << loose.body;

  // Deleting the group deletes its instances on their workers before it answers.
  auto del = Call("DELETE", group, "", who);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, "");
  int deletes = 0;
  // Two deletes are expected, one for the instance in "s1" and one for the loose instance. They
  // are summed because the loose one may be on either worker, and read without waiting because the
  // group's delete answers after them.
  for (const auto& h : hosts_) deletes += h.worker->Count("/del");
  EXPECT_EQ(deletes, 2);
  const std::string q = R"({"ServiceName":"svc","FunctionName":"hello"})";
  EXPECT_EQ(Call("GET", kQueryPath, q, {{"X-Tenant-ID", "tenant01"}}).body, "[]");
  auto gone = Call("GET", group, "", who);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(Json::parse(gone.body), Json::parse(R"({"code":150404,"message":"group not exist"})"));
  EXPECT_TRUE(Eventually([&] { return Keys("/zd/resourcegroup/").empty(); }));
  // Deleting a group that is already gone succeeds, although reading it fails.
  EXPECT_EQ(Call("DELETE", group, "", who).status, 200);
  // The business header is missing here, which gives an error different from that of an unknown
  // group.
  auto anonymous = Call("GET", group, "", {{"X-Tenant-ID", "tenant01"}});
  EXPECT_EQ(Json::parse(anonymous.body),
            Json::parse(R"({"code":150500,"message":"group metadata not found"})"));
}

// Twenty starts and stops of the module on the cluster, each with a resource group asked for
// while the placement loop works on it: every stop is clean (status 0) and, in a
// ThreadSanitizer build, finds no race.
TEST_F(SharedPodModuleTest, StartStopRounds) {
  const std::string group = "/worker-manager/v1/functions/resourcegroup/g1";
  const http::Headers who = {{"X-Business-ID", "biz"}, {"X-Tenant-ID", "tenant01"}};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    StartModule();
    // A failed ASSERT inside StartModule returns from that helper alone, so the test has to stop
    // itself before using a module that did not come up.
    if (HasFatalFailure()) return;
    Call("POST", group,
         R"({"deployOption":"spread","resourceStacks":[{"id":"s1","cpu":100,"mem":64}]})", who);
    // The replies do not matter; the requests are there to read the group while its placement is
    // in progress.
    for (int i = 0; i < 20; ++i) (void)Call("GET", group, "", who);
    EXPECT_EQ(Call("DELETE", group, "", who).status, 200);
    ASSERT_EQ(::kill(module_->pid, SIGTERM), 0);
    EXPECT_EQ(module_->Wait(), 0) << module_->Output();
    EXPECT_EQ(module_->Output().find("ThreadSanitizer"), std::string::npos) << module_->Output();
    // Drops the ended module now. Otherwise the assignment in the next StartModule would destroy
    // it only after its successor had been started in the same directory.
    module_.reset();
  }
}

TEST_F(SharedPodModuleTest, ReservedInstancesAreToppedUpAndNeedForce) {
  // The minimum of 1 makes the module load an instance without a create request, and protects it
  // from an ordinary delete.
  PutFunction("0-svc-kept", 1);
  StartModule();
  // The leader's start reads the function and places its one reserved instance.
  const std::string q = R"({"ServiceName":"svc","FunctionName":"kept"})";
  Json listed;
  ASSERT_TRUE(Eventually([&] {
    listed = Json::parse(Call("GET", kQueryPath, q, {{"X-Tenant-ID", "tenant01"}}).body);
    return listed.size() == 1;
  })) << listed.dump()
      << module_->RunLog();
  const std::string id = listed[0]["InstanceID"];
  // Uses the keys with a small first letter, where the cold-start test uses capitalised ones; the
  // delete accepts both.
  Json body{{"instanceID", id}, {"tenantID", "tenant01"}, {"businessID", "biz"}};
  auto kept = Call("DELETE", kDeletePath, body.dump());
  EXPECT_EQ(
      Json::parse(kept.body),
      Json::parse(R"({"code":150500,"message":"reach min instance num error","reserved":true})"));
  // The same body with one more key, so force is the sole difference between the refused and the
  // accepted delete.
  body["force"] = true;
  auto forced = Call("DELETE", kDeletePath, body.dump());
  EXPECT_EQ(Json::parse(forced.body),
            Json::parse(R"({"code":150200,"message":"","reserved":false})"));
  // The controller brings the function back to its minimum with a new instance.
  ASSERT_TRUE(Eventually([&] {
    listed = Json::parse(Call("GET", kQueryPath, q, {{"X-Tenant-ID", "tenant01"}}).body);
    // Comparing the id keeps the deleted instance, should it still be listed, from passing for its
    // replacement.
    return listed.size() == 1 && listed[0]["InstanceID"] != id;
  })) << listed.dump();
  int loads = 0;
  for (const auto& h : hosts_) loads += h.worker->Count("/load");
  // One load for the first instance and one for its replacement. The refused delete must not have
  // caused another.
  EXPECT_EQ(loads, 2);
}

}  // namespace worker_manager_binary_test
