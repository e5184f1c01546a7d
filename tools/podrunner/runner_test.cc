// The pod runner against the fake cluster API and a real etcd, with real runtime managers and
// workers.
#include "tools/podrunner/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/childproc/childproc.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/kube/fake_apiserver.h"
#include "test/support/wait/eventually.h"

namespace taskweave::tools::podrunner {
namespace {

namespace fs = std::filesystem;
namespace kube = test::support::kube;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::support::Eventually;

// Drives a Runner through the life of a pool pod, and checks ParentOf and PodEnv directly. Each
// fixture test puts a pod built by PoolPod and Env into its own fake API server, then polls that
// server and the runner's views until the expected state shows, since the runner works on its own
// threads. One etcd serves the whole suite, while the directory, fake server and runner are new
// for each test. StartRunner has to come after SetUp, which creates the server and the wrapper
// script that it points the options at.
json PoolPod(const std::string& name, json workerEnv = json::array()) {
  json worker = json::object();
  worker["name"] = "worker";
  worker["image"] = "worker:1";
  worker["env"] = std::move(workerEnv);
  json runtime = json::object();
  runtime["name"] = "runtime";
  runtime["image"] = "runtime:1";
  runtime["resources"]["limits"]["cpu"] = "500m";
  runtime["resources"]["limits"]["memory"] = "500Mi";
  json pod = json::object();
  pod["apiVersion"] = "v1";
  pod["kind"] = "Pod";
  pod["metadata"]["name"] = name;
  pod["metadata"]["namespace"] = "default";
  pod["metadata"]["labels"]["isPoolPod"] = "true";
  pod["spec"]["containers"] = json::array({worker, runtime});
  return pod;
}

// One env entry: a literal, or a field of the pod when `field` is set.
json Env(const std::string& name, const std::string& value, bool field = false) {
  json e = json::object();
  e["name"] = name;
  if (field) {
    e["valueFrom"]["fieldRef"]["fieldPath"] = value;
  } else {
    e["value"] = value;
  }
  return e;
}

// Decides on the first condition of type "Ready". A pod with no status, no conditions or no such
// condition counts as not ready, so this can be polled before the runner has reported anything.
bool PodReady(const json& pod) {
  for (const auto& c : pod.value("status", json::object()).value("conditions", json::array())) {
    if (c.value("type", "") == "Ready") return c.value("status", "") == "True";
  }
  return false;
}

// Signal 0 delivers nothing and only checks that the pid exists. A process that has ended but is
// not yet reaped still counts as alive, so a false result here means it was reaped too.
bool Alive(int pid) { return ::kill(pid, 0) == 0; }

class PodRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto etcd = test::support::etcd::EtcdServer::Create();
    ASSERT_TRUE(etcd) << etcd.error().Text();
    // Ownership passes to a raw static pointer, which TearDownTestSuite deletes after the last
    // test of the suite.
    etcd_ = std::move(*etcd).release();
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }

  void SetUp() override {
    kube::FakeOptions fo;
    // The node name, phase and conditions the tests read have to come from the runner, not from
    // the fake server.
    fo.simulateKubelet = false;
    auto fake = kube::FakeApiServer::Start(fo);
    ASSERT_TRUE(fake) << fake.error().c_str();
    fake_ = std::move(*fake);
    // The process id and test name keep concurrent runs and the tests of one run out of each
    // other's directories.
    dir_ = fs::path("/tmp") / ("twpodrunner-test-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The taskweave program, except that a worker whose pod asks for it ends at once.
    wrapper_ = dir_ / "taskweave.sh";
    // The program is started as `--module worker`, so $2 is the module name, and a runtime manager
    // passes the check even with FAIL_WORKER set. exec replaces the shell, so the pid the runner
    // started is the program's own: signals reach it directly and /proc/<pid>/environ is its
    // environment. The temporary stream closes at the end of the statement, so the script is
    // complete before anything runs it.
    std::ofstream(wrapper_)
        << "#!/bin/sh\n"
        << "if [ \"$2\" = worker ] && [ -n \"$FAIL_WORKER\" ]; then exit 3; fi\n"
        << "exec " << TW_TASKWEAVE_BIN << " \"$@\"\n";
    fs::permissions(wrapper_, fs::perms::owner_all);
    // The worker reads its storage keys at start (their content is not used by local code).
    fs::create_directories(dir_ / "resource");
    std::ofstream(dir_ / "resource" / "s3-storage-ak") << "test-access-key\n";
    std::ofstream(dir_ / "resource" / "s3-storage-sk") << "test-secret-key\n";
  }

  void TearDown() override {
    // The runner goes first because it is still watching the fake server. Either may be null when
    // setup stopped early. The directory stays on disk after a failure.
    if (runner_) runner_->Stop();
    runner_.reset();
    if (fake_) fake_->Stop();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void StartRunner() {
    RunnerOptions o;
    o.kube.Host = fake_->URL();
    o.kube.QPS = 0;
    o.binary = wrapper_.string();
    o.rootDir = (dir_ / "pods").string();
    o.etcd = etcd_->Endpoint();
    o.busGrpcPort = "1";
    // Switching to the runtime user needs root, which the tests do without.
    o.setCmdCred = false;
    o.runtimePorts = 4;
    // Well below the 30s the deletion test waits, so even a process that has to be killed is gone
    // in time.
    o.killGrace = 5s;
    o.registrarPoll = 100ms;
    o.workerResourceDir = (dir_ / "resource").string();
    o.env = {"PATH=/usr/bin:/bin"};
    auto r = Runner::Start(o);
    ASSERT_TRUE(r) << r.error().Text();
    runner_ = std::move(*r);
  }

  // The pod as the API holds it ({} when there is none).
  json Pod(const std::string& name) const {
    // An empty object rather than null: json's value() throws on null, and the polling lambdas
    // call it on whatever comes back.
    return fake_->Get("pods", "default", name).value_or(json::object());
  }

  static test::support::etcd::EtcdServer* etcd_;
  std::unique_ptr<kube::FakeApiServer> fake_;
  std::unique_ptr<Runner> runner_;
  fs::path dir_;
  fs::path wrapper_;
};

test::support::etcd::EtcdServer* PodRunnerTest::etcd_ = nullptr;

TEST_F(PodRunnerTest, PodBecomesReadyKeepsRunningWhenTakenAndLeavesNoProcessWhenDeleted) {
  StartRunner();
  ASSERT_FALSE(
      fake_
          ->Put("pods", PoolPod("pool-a", json::array({Env("FROM_POD", "literal"),
                                                       Env("MY_NAME", "metadata.name", true)})))
          .is_null());
  ASSERT_TRUE(Eventually([&] { return PodReady(Pod("pool-a")); }, 60s)) << Pod("pool-a").dump();
  json pod = Pod("pool-a");
  EXPECT_EQ(pod["status"]["phase"], "Running");
  EXPECT_EQ(pod["status"]["podIP"], "127.0.0.1");
  EXPECT_EQ(pod["status"]["hostIP"], "127.0.0.1");
  EXPECT_EQ(pod["spec"]["nodeName"], "node-1");
  auto pods = runner_->Pods();
  ASSERT_EQ(pods.count("pool-a"), 1u);
  // A copy, because the pids are still needed after the pod has left the runner's map.
  const PodView view = pods["pool-a"];
  EXPECT_EQ(pod["metadata"]["annotations"][kLoadPortAnnotation], std::to_string(view.loadPort));
  ASSERT_EQ(view.pids.size(), 2u);
  // The worker got the pod's environment, resolved.
  std::ifstream env("/proc/" + std::to_string(view.pids[1]) + "/environ");
  // Entries in environ end with a NUL byte. Searching with it included matches the whole value, so
  // "MY_NAME=pool-a" would not match "MY_NAME=pool-ab". POD_IP is in neither the pod's list nor
  // the runner's env option, yet the worker must have it.
  std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(std::string("FROM_POD=literal") + '\0'), std::string::npos);
  EXPECT_NE(text.find(std::string("MY_NAME=pool-a") + '\0'), std::string::npos);
  EXPECT_NE(text.find(std::string("POD_IP=127.0.0.1") + '\0'), std::string::npos);

  // Its worker registered with the runner and answers its metrics polls.
  const std::string agent = "127.0.0.1:" + std::to_string(view.agentPort);
  EXPECT_TRUE(Eventually(
      [&] {
        auto w = runner_->RegisteredWorkers();
        return w.count(agent) == 1 && w[agent] > 0;
      },
      10s));

  // Taken from the pool: relabelled, still the runner's.
  ASSERT_TRUE(fake_->Modify("pods", "default", "pool-a",
                            [](json& p) { p["metadata"]["labels"]["isPoolPod"] = "false"; }));
  // There is no event to wait for when nothing should happen, so the runner just gets time to see
  // the new label.
  std::this_thread::sleep_for(300ms);
  for (int pid : view.pids) EXPECT_TRUE(Alive(pid)) << pid;
  EXPECT_TRUE(PodReady(Pod("pool-a")));

  ASSERT_TRUE(fake_->Remove("pods", "default", "pool-a"));
  // Pods() also lists pods being stopped, so a missing name means the stop has finished and the
  // pids can be checked at once.
  ASSERT_TRUE(Eventually([&] { return runner_->Pods().count("pool-a") == 0; }, 30s));
  for (int pid : view.pids) EXPECT_FALSE(Alive(pid)) << pid;
}

TEST_F(PodRunnerTest, PodWhoseWorkerCannotStartFails) {
  StartRunner();
  ASSERT_FALSE(
      fake_->Put("pods", PoolPod("pool-bad", json::array({Env("FAIL_WORKER", "1")}))).is_null());
  ASSERT_TRUE(Eventually(
      [&] {
        return Pod("pool-bad").value("status", json::object()).value("phase", "") == "Failed";
      },
      30s))
      << Pod("pool-bad").dump();
  EXPECT_FALSE(PodReady(Pod("pool-bad")));
  // The 3 is the wrapper's exit code, so this also shows that the pod's environment reached the
  // worker and that the message names the process that ended.
  EXPECT_NE(Pod("pool-bad")["status"].value("message", "").find("worker exit status 3"),
            std::string::npos);
  // Pods without the label are not the runner's.
  json other = PoolPod("not-pool");
  other["metadata"].erase("labels");
  ASSERT_FALSE(fake_->Put("pods", other).is_null());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runner_->Pods().count("not-pool"), 0u);
  EXPECT_FALSE(Pod("not-pool").contains("status"));
}

// The pod runner scans /proc for the processes of its pods while they end: a process that ends
// between the open and the read of its stat file makes the read fail (ESRCH), which must read
// as gone, not end the runner.
TEST(ParentOfTest, ProcessesThatEndWhileTheirStatIsReadReadAsGone) {
  EXPECT_EQ(ParentOf(::getpid()), ::getppid());
  // The window between open and read is narrow, so many rounds are needed to hit it.
  for (int i = 0; i < 300; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stream buffers the child copied from the test process.
    if (child == 0) ::_exit(0);
    // One thread reads while this one reaps the child: every answer is its parent or "gone".
    std::atomic<bool> reaped{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
      while (!reaped.load()) {
        const pid_t seen = ParentOf(child);
        // Until waitpid the ended child is a zombie whose parent is still this process; afterwards
        // it is gone and reads as 0. Anything else is a misread, counted here and checked after
        // the join.
        if (seen != ::getpid() && seen != 0) wrong.fetch_add(1);
      }
    });
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    reaped.store(true);
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ParentOf(child), 0);
  }
}

TEST(PodEnvTest, LiteralsFieldsAndReferences) {
  // B covers three cases: $(A) becomes "x" because A comes earlier, $(NONE) stays as written
  // because nothing defines it, and $$(A) is an escape that yields a literal $(A). The result is
  // "x-y-$(NONE)-$(A)". SEC has a secret as its source and is absent from the expected list.
  const json pod = {
      {"metadata",
       {{"name", "p1"}, {"namespace", "ns"}, {"uid", "u-1"}, {"labels", {{"app", "pool"}}}}},
      {"spec",
       {{"serviceAccountName", "sa"},
        {"containers",
         {{{"name", "worker"},
           {"env",
            {{{"name", "A"}, {"value", "x"}},
             {{"name", "B"}, {"value", "$(A)-y-$(NONE)-$$(A)"}},
             {{"name", "N"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "metadata.name"}}}}}},
             {{"name", "S"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "metadata.namespace"}}}}}},
             {{"name", "L"},
              {"valueFrom", {{"fieldRef", {{"fieldPath", "metadata.labels['app']"}}}}}},
             {{"name", "IP"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "status.podIP"}}}}}},
             {{"name", "H"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "status.hostIP"}}}}}},
             {{"name", "NODE"}, {"valueFrom", {{"fieldRef", {{"fieldPath", "spec.nodeName"}}}}}},
             {{"name", "SEC"}, {"valueFrom", {{"secretKeyRef", {{"name", "s"}, {"key", "k"}}}}}}}}},
          {{"name", "runtime"}, {"env", {{{"name", "R"}, {"value", "r"}}}}}}}}}};
  // The two IPs differ so that a mix-up of host and pod address would show. The comparison with
  // the vector also fixes the order of the entries.
  const auto env = PodEnv(pod.dump(), "worker", "node-1", "10.1.1.1", "127.0.0.1");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "x"},    {"B", "x-y-$(NONE)-$(A)"}, {"N", "p1"},       {"S", "ns"},
      {"L", "pool"}, {"IP", "127.0.0.1"},       {"H", "10.1.1.1"}, {"NODE", "node-1"}};
  EXPECT_EQ(env, want);
  EXPECT_EQ(PodEnv(pod.dump(), "runtime", "n", "h", "p"),
            (std::vector<std::pair<std::string, std::string>>{{"R", "r"}}));
  EXPECT_TRUE(PodEnv("not json", "worker", "n", "h", "p").empty());
}

}  // namespace
}  // namespace taskweave::tools::podrunner

int main(int argc, char** argv) {
  // Has to run before any thread exists: new threads inherit the signal mask, which is how SIGCHLD
  // ends up blocked in all of them.
  taskweave::common::childproc::BlockChildSignal();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
