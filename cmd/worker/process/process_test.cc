// The worker module as a process: a fake local scheduler and a fake runtime manager in this
// process, the worker started as `taskweave --module worker`.
#include "test/support/process/process.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/common/tcpmsg/response.h"
#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "pkg/worker/rtmgr/messages.h"
#include "test/support/fakertm/fakertm.h"
#include "test/support/http/client.h"

namespace taskweave::cmd::worker::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = test::support::http;
namespace rtmgr = ::taskweave::worker::rtmgr;
namespace process = ::taskweave::test::support::process;
using test::support::fakertm::FakeRuntimeManager;

// Tells only that something accepts connections; no request is sent.
bool PortOpen(std::uint16_t port) {
  auto c = http::Client::Dial(port, nullptr, 200ms);
  return c.has_value();
}

// Records the ids of registering and unregistering workers. The handlers run on gRPC threads while
// the test reads the results, so the records are guarded by mu, whereas healthPort is set before
// the worker is launched. healthListeningAtRegistration begins as true so that a registration that
// never came cannot pass for one that came in time.
class FakeLocalScheduler : public scheduler::UnimplementedLocalSchedulerServiceServer {
 public:
  grpc::Status RegisterWorker(grpc::ServerContext*, const scheduler::RegisterWorkerRequest* req,
                              scheduler::RegisterWorkerResponse*) override {
    // Probing inside the handler catches the worker at the moment it registers, which shows
    // whether registration comes before the health port opens. The dial can take a while and is
    // done before the lock is taken.
    bool listening = healthPort != 0 && PortOpen(healthPort);
    std::lock_guard lock(mu);
    registered.push_back(req->workeragentid());
    healthListeningAtRegistration = listening;
    return grpc::Status::OK;
  }
  grpc::Status UnregisterWorker(grpc::ServerContext*, const scheduler::UnregisterWorkerRequest* req,
                                scheduler::UnregisterWorkerResponse*) override {
    std::lock_guard lock(mu);
    unregistered.push_back(req->workeragentid());
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::uint16_t healthPort = 0;
  std::vector<std::string> registered;
  std::vector<std::string> unregistered;
  bool healthListeningAtRegistration = true;
};

// Each test prepares files and env_ first and then calls Launch, because the worker reads both at
// its start. The two fakes run in the test process and are reached over local ports given on the
// worker's command line.
class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("workerproc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "resource");
    fs::create_directories(root_ / "dep");
    fs::create_directories(root_ / "log");
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, which BuildAndStart stores in lsPort_.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &lsPort_);
    b.RegisterService(&ls_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(rm_.Start());
    // Chosen up front because the configuration file and the fake scheduler both need it before
    // the worker runs.
    healthPort_ = http::FreePort();
    ls_.healthPort = healthPort_;
    // Loading the configuration depends on the key files: without s3-storage-ak the worker stops
    // with a configuration error, as the last test shows.
    Write("resource/s3-storage-ak", "0123456789abcdef01234567:00ff\n");
    Write("resource/s3-storage-sk", "89abcdef0123456789abcdef:11ee\n");
    Write("config/log.json", "{\"filepath\":\"" + (root_ / "log").string() +
                                 "\",\"level\":\"DEBUG\",\"tick\":10,\"first\":10,"
                                 "\"thereafter\":5}");
    WriteConfig();
    env_ = {{"POD_IP", "127.0.0.1"},
            {"HOST_IP", "127.0.0.1"},
            {"NODE_ID", "node-1"},
            {"MULTI_RUNTIME_MODE", "1"},
            {"RUNTIME_TYPE", "cpp"}};
  }
  void TearDown() override {
    // The check matters because kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait(2s);
    }
    // The fakes stop after the worker has been killed, so it does not lose them while it is still
    // running.
    rm_.Stop();
    server_->Shutdown();
    fs::remove_all(root_);
  }
  void Write(const std::string& rel, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the worker is launched.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void WriteConfig(const std::string& extraCommandLine = "") {
    // The extra text lands inside the commandLine section, so it must be indented by two spaces
    // and end with a line break, or the YAML after it changes its meaning.
    Write("config/config.yaml",
          "commandLine:\n  logDir: " + (root_ / "log").string() + "\n" + extraCommandLine +
              "runtime:\n  type: cpp\n  rpcPort: 31000\n  runtimeLogDir: /tmp\n"
              "deployment:\n  depDir: " +
              (root_ / "dep").string() +
              "\n  storageType: local\n  codePackage:\n"
              "    fileCountsMax: 1\n    zipFileSizeMaxMB: 1\n"
              "    unzipFileSizeMaxMB: 1\n    dirDepthMax: 1\n"
              "server:\n  readTimeout: 5\n  writeTimeout: 5\n  port: " +
              std::to_string(healthPort_) +
              "\n  maxHeaderBytes: 65536\n  ioReadTimeout: 5\n"
              "etcd:\n  servers: [\"127.0.0.1:1\"]\n"
              "invokeServer:\n  port: 1\n");
  }
  void Launch() {
    std::vector<std::string> args = {TASKWEAVE_BINARY,
                                     "--module",
                                     "worker",
                                     "--config",
                                     (root_ / "config/config.yaml").string(),
                                     "--log_config_path",
                                     (root_ / "config/log.json").string(),
                                     "--local_scheduler_port",
                                     std::to_string(lsPort_),
                                     "--rm_port",
                                     std::to_string(rm_.Port()),
                                     "--worker_agent_port",
                                     std::to_string(http::FreePort())};
    process::SpawnOptions spawn;
    spawn.env.assign(env_.begin(), env_.end());
    spawn.env.emplace_back("PATH", "/usr/bin:/bin");
    // The worker sees only env_ and PATH, so a POD_IP or CPU_LIMIT of the test machine cannot
    // reach it.
    spawn.replaceEnv = true;
    pid_ = process::Spawn(args, spawn);
  }
  // The exit status, or -1 when the process is still running after timeout.
  int Wait(std::chrono::milliseconds timeout) { return process::WaitExit(pid_, timeout); }
  bool AwaitHealthPort() {
    // The pauses add up to 500 x 20 ms = 10 s, and each failed dial can add up to 200 ms.
    for (int i = 0; i < 500; ++i) {
      if (PortOpen(healthPort_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string RunLog() {
    // If the worker has not created its log yet, the result is an empty string.
    std::ifstream in(root_ / "log/worker-run.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  FakeLocalScheduler ls_;
  std::unique_ptr<grpc::Server> server_;
  int lsPort_ = 0;
  FakeRuntimeManager rm_;
  std::uint16_t healthPort_ = 0;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

TEST_F(WorkerProcessTest, RegistersServesHealthAndShutsDownOnSigterm) {
  Launch();
  // The port opens after registration in the start-up, so once it answers the scheduler's record
  // is complete.
  ASSERT_TRUE(AwaitHealthPort()) << RunLog();
  {
    std::lock_guard lock(ls_.mu);
    ASSERT_EQ(ls_.registered.size(), 1u);
    EXPECT_FALSE(ls_.healthListeningAtRegistration);
  }
  auto ok = http::Fetch(healthPort_, "GET", "/healthz");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "");
  EXPECT_FALSE(ok->Header("Content-Type"));
  // In multi-runtime mode a health request makes the worker ask the runtime manager, which the
  // fake has to see.
  EXPECT_TRUE(rm_.WaitFor(rtmgr::MsgHealthCheck, 1s));

  // With a reply of 1 from the runtime manager the worker reports 500, here without the JSON body
  // that other errors get.
  rm_.SetAnswer(rtmgr::MsgHealthCheck, FakeRuntimeManager::Reply(1));
  auto bad = http::Fetch(healthPort_, "GET", "/healthz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, "");

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // A timeout gives -1, so 0 proves that the worker ended by itself with a clean status.
  EXPECT_EQ(Wait(10s), 0) << RunLog();
  EXPECT_TRUE(rm_.WaitFor(rtmgr::MsgGracefulExit, 2s));
  std::lock_guard lock(ls_.mu);
  // The worker must sign off under the same id it registered with.
  EXPECT_EQ(ls_.unregistered, ls_.registered);
}

TEST_F(WorkerProcessTest, LoadedMarkerMakesItUnhealthy) {
  // The marker has to exist before the first health request, which fixes the answer for the life
  // of the worker.
  Write("dep/__loaded__", "");
  Launch();
  ASSERT_TRUE(AwaitHealthPort()) << RunLog();
  auto r = http::Fetch(healthPort_, "GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  fs::remove(root_ / "dep/__loaded__");
  r = http::Fetch(healthPort_, "GET", "/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);  // decided once per process
  EXPECT_NE(RunLog().find("unhealthy: already loaded"), std::string::npos);
}

TEST_F(WorkerProcessTest, StartUpFailuresEndWithStatusOne) {
  // A name that resolves to an address is still not an address, so the server is not created.
  env_["POD_IP"] = "localhost";
  Launch();
  EXPECT_EQ(Wait(10s), 1);
  EXPECT_NE(RunLog().find("failed to get pod ip, env POD_IP=localhost"), std::string::npos)
      << RunLog();
  EXPECT_FALSE(PortOpen(healthPort_));

  // POD_IP is still wrong in this second run, but the configuration is loaded before the server is
  // created, so its error comes first.
  fs::remove(root_ / "resource/s3-storage-ak");
  Launch();
  EXPECT_EQ(Wait(10s), 1);
  EXPECT_NE(RunLog().find("config loading error: failed to get worker config"), std::string::npos);
}

}  // namespace
}  // namespace taskweave::cmd::worker::process
