// The worker-manager module as the launcher starts it: the real binary with real etcd, the fake
// cluster API for the election, and the module's HTTP front on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/support/etcd/etcd_server.h"
#include "test/support/http/client.h"
#include "test/support/keys/keys.h"
#include "test/support/kube/fake_apiserver.h"
#include "test/support/process/process.h"

namespace worker_manager_binary_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
namespace proc = taskweave::test::support::process;
namespace keys = taskweave::test::support::keys;
using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

std::string Dir(const std::string& name) {
  auto d = fs::temp_directory_path() /
           ("wm-bin-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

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
        "userStorageConfig": {"userStoragePvcName": "pvc", "userStoragePvcMountPath": "/pvc"}}
    },
    "globalScheduler": {"deployDomainMode": "process", "mutualTLSConfig": {"tlsEnable": false}}
  })");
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
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Module {
  pid_t pid = -1;
  std::string dir;
  std::string output;  // standard output and error
  uint16_t port = 0;

  ~Module() { proc::Kill(pid); }
  std::string Output() const { return proc::ReadFile(output); }
  std::string RunLog() const { return proc::ReadFile(dir + "/log/worker-manager-run.log"); }
  int Wait(std::chrono::milliseconds t = 20s) { return proc::WaitExit(pid, t); }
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
      if (r && r->status == 200 && (body.empty() || r->body == body)) return true;
      if (pid > 0 && proc::Exited(pid)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

struct Launch {
  std::string name;
  Json config = Config();
  Env env;
  std::vector<std::string> args;
  bool podIP = true;
  std::string ip = "127.0.0.1";
  uint16_t port = http::FreePort();
};

std::unique_ptr<Module> Start(Launch l) {
  auto m = std::make_unique<Module>();
  m->dir = Dir(l.name);
  m->port = l.port;
  m->output = m->dir + "/out.txt";
  fs::create_directories(m->dir + "/log");
  Write(m->dir + "/log.json", Json{{"filepath", m->dir + "/log"}, {"level", "DEBUG"}}.dump());
  Write(m->dir + "/wm.conf", l.config.dump());
  std::vector<std::string> argv = {TW_TASKWEAVE_BIN, "--module=worker-manager",
                                   "--config_path=" + m->dir + "/wm.conf",
                                   "--log_config_path=" + m->dir + "/log.json",
                                   "--log-path=" + m->dir + "/log.json"};
  argv.insert(argv.end(), l.args.begin(), l.args.end());
  proc::SpawnOptions so;
  so.logPath = m->output;
  so.replaceEnv = true;
  so.env = {{"PATH", "/usr/bin:/bin"}, {"FUNCTION_ACTIVE_PORT", std::to_string(l.port)}};
  if (l.podIP) so.env.emplace_back("POD_IP", l.ip);
  for (auto& e : l.env) so.env.push_back(e);
  m->pid = proc::Spawn(argv, so);
  return m;
}

TEST(WorkerManagerBinaryTest, RefusedStartsListenNowhere) {
  struct Case {
    const char* name;
    bool podIP;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no-pod-ip", false, {}, "failed to get pod ip of worker-manager from environment\n"},
      {"launcher-flag", true, {"--cpu=5"}, "parsed args of os with error unknown flag: --cpu\n"},
  };
  for (const auto& c : cases) {
    Launch l;
    l.name = c.name;
    l.podIP = c.podIP;
    l.args = c.args;
    auto m = Start(l);
    EXPECT_EQ(m->Wait(), 0) << c.name;
    const std::string out = m->Output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("failed to create apiServer command"), std::string::npos) << out;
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
  auto post = http::Fetch(l.port, "POST", "/role", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // Without TLS the module serves 127.0.0.1 only, whatever its own address.
  EXPECT_FALSE(Listening("127.0.0.2", l.port));
  // A function without metadata in etcd.
  Json body{{"functionName", "0-svc-nothere"}, {"business", "b"}, {"tenantID", "t"},
            {"version", "$latest"}};
  auto create = http::Fetch(l.port, "POST", "/worker-manager/v1/functions/worker/create",
                            body.dump(), {{"X-Force-Deploy", "false"}, {"X-Call-Type", "active"}});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 500);
  EXPECT_EQ(create->Header("X-Inner-Code").value_or(""), "4024");

  ASSERT_EQ(::kill(m->pid, SIGTERM), 0);
  EXPECT_EQ(m->Wait(), 0);
  const std::string out = m->Output();
  EXPECT_NE(out.find("http server has exited: http: Server closed"), std::string::npos) << out;
  EXPECT_EQ(out.find("error: "), std::string::npos) << out;
  EXPECT_NE(m->RunLog().find("serving on loopback only"), std::string::npos);
}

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

  std::unique_ptr<taskweave::test::support::kube::FakeApiServer> fake_;
  std::string dir_;
};

TEST_F(WorkerManagerClusterTest, FollowerForwardsToTheLeader) {
  // The election is held up: no leader is known yet.
  fake_->InjectFault({"get", "leases", 1000, 500, true});
  auto a = Start(Replica("replica-a"));
  ASSERT_TRUE(a->WaitFor("/healthz", "")) << a->Output();
  EXPECT_EQ(a->Get("/role").body, "\n");
  const std::string create = "/worker-manager/v1/functions/worker/create";
  auto early = http::Fetch(a->port, "POST", create, "{}");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 500);
  EXPECT_EQ(Json::parse(early->body),
            Json::parse(R"({"code":230001,"message":"the active node was not selected. Please try again later"})"));
  fake_->ClearFaults();
  fake_->ReleaseHung();
  ASSERT_TRUE(a->WaitFor("/role", "leader\n")) << a->Output();

  auto b = Start(Replica("replica-b"));
  ASSERT_TRUE(b->WaitFor("/role", "node\n")) << b->Output();
  EXPECT_EQ(b->Get("/leader").body, "127.0.0.1:" + std::to_string(a->port) + "\n");
  // The follower relays the REST routes: the leader's run log shows the request.
  auto relayed = http::Fetch(b->port, "POST", create, "{}", {{"X-Trace-ID", "relayed-1"}});
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 400);
  EXPECT_EQ(relayed->Header("X-Inner-Code").value_or(""), "150400");
  auto end = std::chrono::steady_clock::now() + 10s;
  while (a->RunLog().find("relayed-1") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(a->RunLog().find("relayed-1"), std::string::npos);
  EXPECT_EQ(b->RunLog().find("relayed-1"), std::string::npos);
  // "/role" is the follower's own, and only for GET.
  auto post = http::Fetch(b->port, "POST", "/role", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "");
}

TEST_F(WorkerManagerClusterTest, FollowerRelaysOverMutualTLSWithTheModuleCertificate) {
  auto fixture = keys::WriteFixture(Dir("cluster-tls-keys"));
  ASSERT_TRUE(fixture) << fixture.error().Text();
  auto replica = [&](const std::string& name) {
    Launch l = Replica(name);
    for (auto& e : fixture->Environment()) l.env.push_back(e);
    l.config["httpsConfig"] = {{"httpsEnable", true},
                               {"tlsProtocol", "TLSv1.2"},
                               {"tlsCiphers", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}};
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
  EXPECT_EQ(relayed->status, 400) << relayed->body;
  EXPECT_EQ(relayed->Header("X-Inner-Code").value_or(""), "150400");
}

TEST_F(WorkerManagerClusterTest, FailingComponentStepHoldsNoElection) {
  Launch l = Replica("failing");
  l.config["functionbootstrapEnable"] = true;  // a component this build cannot make
  auto m = Start(l);
  EXPECT_EQ(m->Wait(), 1);
  const std::string out = m->Output();
  EXPECT_NE(out.find("error: failed to init function bootstrap, error: "), std::string::npos)
      << out;
  for (const auto& r : fake_->Requests()) EXPECT_NE(r.resource, "leases") << r.path;
  EXPECT_FALSE(Listening("127.0.0.1", l.port));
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
  ASSERT_TRUE(m->WaitFor("/role", "leader\n", 20s, &client)) << m->Output();
  http::TlsOptions anonymous{fixture->certs.caCert, "localhost", "", ""};
  auto r = http::Fetch(l.port, "GET", "/role", "", {}, &anonymous);
  EXPECT_FALSE(r && r->status == 200);
  http::TlsOptions stranger{fixture->certs.caCert, "localhost", fixture->certs.otherClientCert,
                            fixture->certs.otherClientKey};
  r = http::Fetch(l.port, "GET", "/role", "", {}, &stranger);
  EXPECT_FALSE(r && r->status == 200);
  auto plain = http::Fetch(l.port, "GET", "/role", "");
  EXPECT_FALSE(plain && plain->status == 200);

  // Without a CA file nothing is served.
  Launch noCA = l;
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
  ASSERT_TRUE(etcd.Etcdctl({"put", statusKey, R"({"Status":"unavailable","InstanceNum":0})"}));
  Launch l;
  l.name = "events";
  auto m = Start(l);
  ASSERT_TRUE(m->WaitFor("/role", "leader\n")) << m->Output();
  auto waitLog = [&](const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (m->RunLog().find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
    }
    return m->RunLog().find(text) != std::string::npos;
  };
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
  EXPECT_TRUE(waitLog("create function service ****-vqk-svc-evfn-1")) << m->RunLog();
  auto end = std::chrono::steady_clock::now() + 20s;
  std::string status;
  while (std::chrono::steady_clock::now() < end) {
    auto got = etcd.Etcdctl({"get", statusKey, "--print-value-only"});
    status = got ? *got : "";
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
  EXPECT_TRUE(waitLog("process worker event, type Added, key "
                      "/zd/workeragent/business/vqk/tenant/****/defaultaz/evworker"));
  ASSERT_TRUE(etcd.Etcdctl({"del", workerKey}));
  EXPECT_TRUE(waitLog("process worker event, type Deleted"));
  EXPECT_EQ(m->RunLog().find("gave up process"), std::string::npos) << m->RunLog();
  ASSERT_EQ(::kill(m->pid, SIGTERM), 0);
  EXPECT_EQ(m->Wait(), 0);
}

}  // namespace worker_manager_binary_test
