// Two WorkerManagers in one process, a leader and a follower elected through the fake cluster
// API, on the shared etcd: started and stopped twenty times, each stop ends their servers and
// threads.
#include "cmd/worker-manager/app/worker_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "gtest/gtest.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/etcd3/test_util.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/http/client.h"
#include "test/support/kube/fake_apiserver.h"

namespace taskweave::cmd::worker_manager::app {
namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// An even count runs both stop orders equally often: ten rounds end the follower first and ten the
// leader first.
constexpr int kRounds = 20;

// Whether something accepts connections on 127.0.0.1:port.
bool Listening(uint16_t port) {
  // A blocking connect on loopback fails at once when no socket listens on the port, so the check
  // needs no time-out of its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The threads of this process.
int Threads() {
  // The kernel reports the count in a line such as "Threads:\t12". The prefix is 8 characters
  // long, so substr(8) leaves "\t12", and stoi skips the tab and yields 12.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  // Reached only when the status has no such line; a real count is at least 1, so -1 cannot be
  // mistaken for one.
  return -1;
}

// Set once; waited for with a deadline.
class Event {
 public:
  void Set() {
    // The flag changes under the mutex, so a waiter that has just found it unset cannot miss the
    // notification before it sleeps.
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The predicate makes an event set before the wait return true at once, and it filters
    // spurious wake-ups. False means that d passed with the event still unset.
    return cv_.wait_for(lock, d, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Gives the test a fake Kubernetes API server, an emptied etcd and a configuration read back from
// a file. Run and Options then derive each manager's settings from that state, so both managers
// share one cluster and one configuration and differ in their listen port.
class WorkerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = test::support::kube::FakeApiServer::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    // The process ID keeps the directories of test processes running side by side apart; what an
    // earlier process with the same ID left there is removed first.
    dir_ = fs::temp_directory_path() / ("wm-object-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(fake_->WriteKubeconfig((dir_ / "kubeconfig").string()));
    auto etcd = common::etcd3::testing::Connect(test::support::etcd::SharedEtcd().Endpoint());
    ASSERT_TRUE(etcd) << etcd.error().Text();
    // The etcd server is shared, so keys under "/" left by earlier users would otherwise be seen
    // by the managers started here.
    ASSERT_TRUE(etcd->Delete(common::etcd3::testing::Call(), "/", {common::etcd3::WithPrefix()}));
    // One port goes into the configuration that both managers get, so it can be bound by one of
    // them at a time: the leader, which alone starts the global scheduler.
    globalPort_ = http::FreePort();
    Json config = Json::parse(R"({
      "namespace": "ns1",
      "deployDir": "/dcache",
      "resourceManagementType": "etcd",
      "etcdcluster": {"forwardrequest": true},
      "poolMgrConfig": {
        "poolList": {"podgctime": 5, "hostaliaseshostname": [{"ip": "10.0.0.1"}]},
        "volumeConfig": {"logMountPath": "/log", "runtimeLogMountPath": "/rlog",
          "userOutputLogMountPath": "/olog",
          "userStorageConfig": {"userStoragePvcName": "pvc", "userStoragePvcMountPath": "/pvc"}}
      },
      "globalScheduler": {"deployDomainMode": "process", "mutualTLSConfig": {"tlsEnable": false}}
    })");
    config["etcd"]["servers"] = {test::support::etcd::SharedEtcd().Endpoint()};
    config["globalScheduler"]["globalSchedulerPort"] = globalPort_;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before GetConfig reads it.
    std::ofstream(dir_ / "wm.conf") << config.dump();
    wm::config::InitConfigPath((dir_ / "wm.conf").string());
    auto cfg = wm::config::GetConfig();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    config_ = *cfg;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The callbacks keep the bare event pointers, so both events must outlive the manager that
  // receives these options.
  RunOptions Run(Event* led, Event* listening) const {
    RunOptions run;
    // Captured by value below, because the lookup function is still called after this function has
    // returned.
    const std::string kubeconfig = (dir_ / "kubeconfig").string();
    run.cluster.sources.getenv =
        [kubeconfig](const std::string& name) -> std::optional<std::string> {
      if (name == "KUBECONFIG") return kubeconfig;
      if (name == "POD_NAMESPACE") return "ns";
      if (name == "RESOURCELOCK_CONFIG") {
        return R"({"leaseDuration":3,"renewDeadline":2,"retryPeriod":1,)"
               R"("resourceLockType":"leases","maxIdleConnsPerHost":10})";
      }
      // Names not overridden above come from the real environment, which is where the test puts
      // POD_IP.
      const char* v = std::getenv(name.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    run.cluster.unit = 100ms;
    run.leading = [led] { led->Set(); };
    run.listening = [listening](uint16_t) { listening->Set(); };
    return run;
  }
  APIServerOptions Options(uint16_t port) const {
    APIServerOptions o;
    o.ListenAddress = "127.0.0.1:" + std::to_string(port);
    o.EnableAPIV1 = true;
    o.IsClusterMode = true;
    return o;
  }

  std::unique_ptr<test::support::kube::FakeApiServer> fake_;
  fs::path dir_;
  uint16_t globalPort_ = 0;
  wm::config::FaasConfig config_;
};

TEST_F(WorkerManagerTest, ALeaderAndAFollowerStartAndStopTwentyTimes) {
  ASSERT_EQ(::setenv("POD_IP", "127.0.0.1", 1), 0);
  int threadsAfterFirst = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint16_t portA = http::FreePort();
    const uint16_t portB = http::FreePort();
    // Declared before the managers and therefore destroyed after them, as their callbacks point
    // here. Both managers share led, since either may win the election.
    Event led, listeningA, listeningB;
    // Never closed in this test, so the managers end through their own Stop and not through the
    // process's signal.
    common::concurrency::StopSignal process;
    auto a = std::make_unique<WorkerManager>(Options(portA), config_, Run(&led, &listeningA));
    auto b = std::make_unique<WorkerManager>(Options(portB), config_, Run(&led, &listeningB));
    ASSERT_TRUE(a->Start(process));
    ASSERT_TRUE(b->Start(process));
    ASSERT_TRUE(listeningA.WaitFor(20s));
    ASSERT_TRUE(listeningB.WaitFor(20s));
    // One of them is elected and finishes the leader's start; the other stays a follower.
    ASSERT_TRUE(led.WaitFor(20s));
    ASSERT_NE(a->Leads(), b->Leads());
    // The roles are resolved into references and ports while both run; Stop clears the role, so
    // asking Leads later would not tell which one had led.
    WorkerManager& leader = a->Leads() ? *a : *b;
    WorkerManager& follower = a->Leads() ? *b : *a;
    const uint16_t leaderPort = a->Leads() ? portA : portB;
    const uint16_t followerPort = a->Leads() ? portB : portA;
    auto role = http::Fetch(leaderPort, "GET", "/role", "");
    ASSERT_TRUE(role);
    EXPECT_EQ(role->body, "leader\n");
    // The follower serves too ("/healthz" is its own).
    auto health = http::Fetch(followerPort, "GET", "/healthz", "");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(Listening(globalPort_));
    // Stopped in turn, follower or leader first: nothing listens afterwards.
    if (round % 2 == 0) {
      follower.Stop();
      leader.Stop();
    } else {
      leader.Stop();
      follower.Stop();
    }
    EXPECT_FALSE(Listening(portA));
    EXPECT_FALSE(Listening(portB));
    EXPECT_FALSE(Listening(globalPort_));
    // Wait reports the regular end of serving as an error status too, hence a false result after a
    // clean stop.
    EXPECT_FALSE(a->Wait());  // "http: Server closed"
    a.reset();
    b.reset();
    // The baseline is taken after a full round, so threads that libraries start once and keep are
    // already counted. The margin of 4 is below the 19 rounds that follow: a single thread left
    // behind per round would add 19 and fail the check.
    if (round == 0) threadsAfterFirst = Threads();
  }
  // Every round's threads were joined: the process does not grow by a round's worth.
  EXPECT_LE(Threads(), threadsAfterFirst + 4);
}

}  // namespace
}  // namespace taskweave::cmd::worker_manager::app
