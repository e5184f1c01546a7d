// The local-deploy road through the worker program: `taskweave --module worker` in multi-runtime
// mode with a fake local scheduler and the stand-in runtime manager in this process; a deploy
// over gRPC starts twruntime (the runtime manager's kind 10) and loads the function into it.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/worker/agent/testing_forms.h"
#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "pkg/worker/rtmgr/messages.h"
#include "test/standins/runtime/process.h"
#include "test/support/fakertm/fakertm.h"
#include "test/support/ports/ports.h"
#include "test/support/process/process.h"
#include "worker_agent_service.grpc.pb.h"

namespace taskweave::cmd::worker::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rtmgr = ::taskweave::worker::rtmgr;
namespace standin = ::taskweave::test::standins::runtime;
namespace process = ::taskweave::test::support::process;
using test::support::fakertm::FakeRuntimeManager;

// Runs the worker program as a child process and takes it through one deploy, one kill and a
// shutdown by SIGTERM. SetUp brings up the scheduler service and the fake runtime manager first,
// because Launch puts their ports on the child's command line. A start request reaches the fake
// runtime manager, whose answer launches a runtime process and stores it in runtimes_ under mu_.
// The test body then compares the gRPC response with that process, so the port is checked from
// both ends.
class FakeLocalScheduler : public scheduler::UnimplementedLocalSchedulerServiceServer {
 public:
  grpc::Status RegisterWorker(grpc::ServerContext*, const scheduler::RegisterWorkerRequest*,
                              scheduler::RegisterWorkerResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status UnregisterWorker(grpc::ServerContext*, const scheduler::UnregisterWorkerRequest*,
                                scheduler::UnregisterWorkerResponse*) override {
    return grpc::Status::OK;
  }
};

class WorkerBinaryDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep test processes that run side by side out of each
    // other's files.
    root_ = fs::temp_directory_path() /
            ("workerdeploy-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* d : {"config", "resource", "dep", "log", "code"}) {
      fs::create_directories(root_ / d);
    }
    grpc::ServerBuilder b;
    // Port 0 lets the system choose; gRPC fills lsPort_ when BuildAndStart binds, so the value is
    // usable only after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &lsPort_);
    b.RegisterService(&ls_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(rm_.Start());
    // Launches one process per start request and reports its port in both fields: port 40123 gives
    // {"Port":40123,"GRPCPort":40123}. A failed launch is answered with an error and an empty
    // body, so the deploy fails instead of waiting.
    rm_.SetAnswer(rtmgr::MsgStartRuntime, [this](const common::tcpmsg::Message&) {
      auto p = standin::StandinProcess::Start(TW_RUNTIME_BIN, {});
      if (!p) return common::tcpmsg::ResponseMessage{Error(p.error()), 161908, {}};
      // Read before the process object is moved into runtimes_ below.
      const std::string port = std::to_string(p->Port());
      std::lock_guard lock(mu_);
      runtimes_.push_back(std::make_unique<standin::StandinProcess>(std::move(*p)));
      return FakeRuntimeManager::Reply(
          0, R"({"Port":)" + port + R"(,"GRPCPort":)" + port + "}")(common::tcpmsg::Message{});
    });
    // Unlike the ports bound in this process, these two are opened by the child, so numbers must
    // be picked before it starts: one goes into config.yaml, the other onto the command line.
    auto hp = test::support::ports::FreePort();
    auto ap = test::support::ports::FreePort();
    ASSERT_TRUE(hp && ap);
    healthPort_ = *hp;
    agentPort_ = *ap;
    Write("resource/s3-storage-ak", "0123456789abcdef01234567:00ff\n");
    Write("resource/s3-storage-sk", "89abcdef0123456789abcdef:11ee\n");
    Write("config/log.json", "{\"filepath\":\"" + (root_ / "log").string() +
                                 "\",\"level\":\"DEBUG\",\"tick\":10,\"first\":10,"
                                 "\"thereafter\":5}");
    // The newlines and leading spaces inside the literals carry the YAML nesting: fileCountsMax,
    // for example, sits four spaces deep under codePackage. logDir has to stay root_/log, because
    // RunLog reads the worker's log from there.
    Write("config/config.yaml",
          "commandLine:\n  logDir: " + (root_ / "log").string() +
              "\nruntime:\n  type: cpp\n  rpcPort: 31000\n  runtimeLogDir: /tmp\n"
              "deployment:\n  depDir: " +
              (root_ / "dep").string() +
              "\n  storageType: local\n  codePackage:\n"
              "    fileCountsMax: 10\n    zipFileSizeMaxMB: 1\n"
              "    unzipFileSizeMaxMB: 1\n    dirDepthMax: 5\n"
              "server:\n  readTimeout: 5\n  writeTimeout: 5\n  port: " +
              std::to_string(healthPort_) +
              "\n  maxHeaderBytes: 65536\n  ioReadTimeout: 5\n"
              "etcd:\n  servers: [\"127.0.0.1:1\"]\n"
              "invokeServer:\n  port: 1\n");
  }
  void TearDown() override {
    // pid_ is still -1 when SetUp failed before Launch, and kill(-1, SIGKILL) would signal every
    // process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait(2s);
    }
    // The start answer appends to runtimes_, so the fake is stopped before the vector is cleared,
    // which happens here without mu_.
    rm_.Stop();
    server_->Shutdown();
    runtimes_.clear();
    fs::remove_all(root_);
  }
  void Write(const std::string& rel, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the child finds
    // complete files.
    std::ofstream(root_ / rel, std::ios::binary) << text;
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
                                     std::to_string(agentPort_)};
    process::SpawnOptions spawn;
    // With replaceEnv the child gets these six variables in place of the test's own environment.
    // POD_IP is the agent's listen host and must match the address the test connects to.
    spawn.env = {{"POD_IP", "127.0.0.1"},     {"HOST_IP", "127.0.0.1"}, {"NODE_ID", "node-1"},
                 {"MULTI_RUNTIME_MODE", "1"}, {"RUNTIME_TYPE", "cpp"},  {"PATH", "/usr/bin:/bin"}};
    spawn.replaceEnv = true;
    pid_ = process::Spawn(args, spawn);
  }
  int Wait(std::chrono::milliseconds timeout) { return process::WaitExit(pid_, timeout); }
  // Gives an empty string when the log does not exist yet, so it can be used in the message of any
  // failed assertion.
  std::string RunLog() {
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
  int healthPort_ = 0;
  int agentPort_ = 0;
  pid_t pid_ = -1;
  // Guards runtimes_, which the start answer fills while the test body is waiting in its gRPC
  // call.
  std::mutex mu_;
  std::vector<std::unique_ptr<standin::StandinProcess>> runtimes_;
};

TEST_F(WorkerBinaryDeployTest, DeploysIntoTwruntimeOverGrpc) {
  Launch();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(agentPort_),
                                     grpc::InsecureChannelCredentials());
  // Doubles as the readiness check: the channel keeps trying to connect until the child listens or
  // 10 s have passed.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) << RunLog();
  auto stub = schedule::WorkerAgentService::NewStub(channel);
  schedule::DeployInstanceRequest req;
  req.set_logicinstanceid("logic-bin");
  req.set_urn("zd:cn:biz:tenant42:function:0@svc@fn:latest");
  req.set_language("cpp11");
  req.set_timeout(30);
  req.mutable_funcdeployspec()->set_deploydir((root_ / "code").string());
  req.mutable_funcdeployspec()->set_storagetype("local");
  schedule::DeployInstanceResponse rsp;
  grpc::ClientContext ctx;
  const auto t0 = std::chrono::steady_clock::now();
  auto s = stub->DeployInstance(&ctx, req, &rsp);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << RunLog();
  EXPECT_TRUE(IsRuntimeID(rsp.runtimeid())) << rsp.runtimeid();
  EXPECT_TRUE(IsTimeInfo(rsp.timeinfo())) << rsp.timeinfo();
  {
    // Exactly one start must have happened, and the response carries that process's port as text,
    // such as "40123".
    std::lock_guard lock(mu_);
    ASSERT_EQ(runtimes_.size(), 1u);
    EXPECT_EQ(rsp.grpcport(), std::to_string(runtimes_[0]->Port()));
  }
  std::printf(
      "local-deploy road: timeInfo %s, whole call %lld ms\n", rsp.timeinfo().c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // A ClientContext serves a single call, so the kill needs its own.
  grpc::ClientContext kctx;
  schedule::KillInstanceRequest kreq;
  kreq.set_runtimeid(rsp.runtimeid());
  schedule::KillInstanceResponse krsp;
  ASSERT_TRUE(stub->KillInstance(&kctx, kreq, &krsp).ok());
  EXPECT_TRUE(krsp.success());
  EXPECT_TRUE(rm_.WaitFor(rtmgr::MsgStopRuntime, 2s));

  // A clean end on SIGTERM must give status 0; the log is printed if the child exits otherwise or
  // overruns the 10 s.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(10s), 0) << RunLog();
}

}  // namespace
}  // namespace taskweave::cmd::worker::agent
