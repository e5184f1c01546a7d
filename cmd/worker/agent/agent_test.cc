// The worker agent through a gRPC client playing the local scheduler. The runtime manager is the
// in-process stand-in: on a start (kind 10) it launches the stand-in runtime twruntime and
// answers its port; loads go through the real runtime kinds.
#include "cmd/worker/agent/agent.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/worker/agent/testing_forms.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/worker/invoke/invoke.h"
#include "pkg/worker/rtmgr/messages.h"
#include "pkg/worker/rtmgr/runtime_manager.h"
#include "pkg/worker/runtime/process_limit.h"
#include "pkg/worker/runtime/rpc/rpc.h"
#include "pkg/worker/urn/urn.h"
#include "pkg/worker/utils/utils.h"
#include "test/standins/runtime/process.h"
#include "test/support/fakertm/fakertm.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/scale.h"
#include "worker_agent_service.grpc.pb.h"

namespace taskweave::cmd::worker::agent {
namespace {

namespace fs = std::filesystem;
namespace rtmgr = ::taskweave::worker::rtmgr;
namespace runtime = ::taskweave::worker::runtime;
namespace deploy = ::taskweave::worker::deploy;
namespace standin = ::taskweave::test::standins::runtime;
using ::taskweave::test::support::fakertm::FakeRuntimeManager;
using namespace std::chrono_literals;

// Exercises an agent running in the test process: deploys, repeated and concurrent requests,
// refusals, failed loads and stops, missed polls, metrics logging and shutdown. SetUp builds the
// chain behind the agent, from the fake runtime manager up to the invoke server. Each test sets
// its switches and calls StartAgent, which hands the chain to the agent and opens a client stub.
// Requests then go through gRPC, while results are also checked from behind, in rm_, in the
// messages the fake received and in the recorded IDs. State shared with the server threads is
// either atomic or guarded by mu_.
constexpr const char* kURN = "zd:cn:biz:tenant42:function:0@svc@fn:latest";

// Owns every part that the agent and its helpers reach through raw pointers, such as conf_, rm_
// and invoke_. These must outlive the agent, which is why TearDown takes things apart in a fixed
// order instead of leaving it to the destructor.
class WorkerAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw-agent-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process ID may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "code");
    ASSERT_TRUE(fake_.Start());
    conf_.MultiRtMode = true;
    conf_.Runtime.Type = "cpp";
    conf_.CommandLine.LogDir = (dir_ / "log").string();
    // The port is known only once fake_ has started, and it must be in conf_ before the client is
    // initialised further down.
    conf_.Runtime.RMConfig.ServerPort = fake_.Port();
    // startDelay_ and initCode_ are read on each request, so a test can change them between two
    // deploys.
    fake_.SetAnswer(rtmgr::MsgStartRuntime, [this](const common::tcpmsg::Message&) {
      std::this_thread::sleep_for(startDelay_.load());
      std::vector<std::string> args;
      // A code of 2001 becomes "--init-code=2001 --init-message=boom", which makes the later load
      // fail although the start succeeds. Zero passes no flags and the load goes through.
      if (const int code = initCode_.load(); code != 0) {
        args = {"--init-code=" + std::to_string(code), "--init-message=boom"};
      }
      auto p = standin::StandinProcess::Start(TW_RUNTIME_BIN, args);
      if (!p) return common::tcpmsg::ResponseMessage{Error(p.error()), 161908, {}};
      const int port = p->Port();
      {
        // Only the append is locked; the delay and the process launch stay outside, so a slow
        // start does not block a test body that needs mu_.
        std::lock_guard lock(mu_);
        runtimes_.push_back(std::make_unique<standin::StandinProcess>(std::move(*p)));
      }
      return FakeRuntimeManager::Reply(0, R"({"Port":)" + std::to_string(port) + R"(,"GRPCPort":)" +
                                              std::to_string(port) +
                                              "}")(common::tcpmsg::Message{});
    });
    // Looks stopAnswer_ up for each message instead of capturing it, so a test can swap the answer
    // under mu_. The answer runs with mu_ held and therefore must not lock it again.
    fake_.SetAnswer(rtmgr::MsgStopRuntime, [this](const common::tcpmsg::Message& m) {
      std::lock_guard lock(mu_);
      return stopAnswer_(m);
    });
    rtmgr::RuntimeManagerOptions o;
    o.workerConfig = [this]() -> Result<config::Configuration*> { return &conf_; };
    o.userEnvs = nullptr;
    o.workKey = [](std::string_view) { return std::string(32, 'a'); };
    o.pause = [](std::chrono::milliseconds) {};
    o.connectAttempts = 3;
    rm_ = std::make_unique<rtmgr::RuntimeManager>(o);
    ASSERT_TRUE(rm_->InitDefaultRuntimeManagerClient());

    // Converts to std::string because == on two char pointers would compare addresses. Only
    // MULTI_RUNTIME_MODE reads as set.
    auto multi = [](const char* n) { return std::string(n) == "MULTI_RUNTIME_MODE" ? "1" : ""; };
    for (const char* kind : {"cpp", "python", "java", "nodejs"}) {
      runtime::rpc::RegisterRPCKind(registry_, kind, multi);
    }
    // These settings belong to the process, not to the fixture, so each SetUp points them at the
    // conf_ of its own test.
    runtime::rpc::ProcessSettings().workerConfig = [this]() -> Result<config::Configuration*> {
      return &conf_;
    };
    runtime::rpc::ProcessSettings().getenv = [](const char*) { return std::string(); };
    runtime::rpc::ProcessSettings().initPause = 20ms;
    runtime::ProcessLimitOptions lo;
    lo.workerConfig = [this]() -> Result<config::Configuration*> { return &conf_; };
    lo.timers = &timers_;
    limit_ = std::make_unique<runtime::ProcessLimit>(lo);
    // rm_ is fetched through the lambda at the time of use, while the registry and the limit are
    // passed as plain pointers and have to stay alive as long as invoke_.
    invoke_ = std::make_unique<::taskweave::worker::invoke::Server>(&registry_, limit_.get(),
                                                                    [this] { return rm_.get(); });
  }

  // Copies heartbeatTick_ and printMetrics_ into the agent, so a test must set them before this
  // call. With multiRt false the agent gets a null runtime manager, which is how it learns that it
  // is not in multi-runtime mode. May be called again in one test once the previous agent has
  // stopped.
  void StartAgent(bool multiRt = true) {
    AgentDeps deps;
    deps.conf = &conf_;
    // "local" is the only storage type on offer; a request with another one, or with an empty one,
    // has no deployer to go to.
    deps.deployers = {{"local", deploy::NewLocalDeployer([](const char*) { return ""; }, [] {})}};
    deps.runtimeManager = multiRt ? rm_.get() : nullptr;
    deps.invoke = invoke_.get();
    deps.registerWorker = [this](const config::StartArgs&) {
      // Counts the registrations the agent makes on its own, without a real scheduler behind them.
      ++registrations_;
      return Ok();
    };
    deps.genRuntimeID = [this]() -> Result<std::string> {
      auto id = ::taskweave::worker::utils::GenRandID(8);
      std::lock_guard lock(mu_);
      // Keeps the IDs handed out, since a failed deploy gives the client no other way to learn
      // which one it used.
      if (id) ids_.push_back(*id);
      return id;
    };
    deps.podIP = "127.0.0.1";
    deps.heartbeatTick = heartbeatTick_;
    deps.printMetrics = printMetrics_;
    config::StartArgs args;
    // The system picks the port, and Port() reports it for the stub below.
    args.WorkerAgentPort = "0";
    auto a = WorkerAgent::Start(std::move(deps), args, stop_);
    ASSERT_TRUE(a) << a.error().Text();
    agent_ = std::move(*a);
    stub_ = schedule::WorkerAgentService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(agent_->Port()), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // The agent goes first because it holds pointers to the invoke server and the runtime manager.
    // The rest follows in the reverse order of SetUp, and the fake stops before runtimes_ is
    // cleared because its start answer appends there.
    if (agent_) agent_->Stop();
    agent_.reset();
    invoke_.reset();
    limit_.reset();
    rm_.reset();
    fake_.Stop();
    runtimes_.clear();
    fs::remove_all(dir_);
  }

  // Tests vary the logic instance ID to tell deploys apart; the URN stays the same, so a repeat is
  // recognised by an equal logicID.
  schedule::DeployInstanceRequest Request(const std::string& logicID,
                                          const std::string& language = "cpp11") {
    schedule::DeployInstanceRequest r;
    r.set_logicinstanceid(logicID);
    r.set_urn(kURN);
    r.set_language(language);
    r.set_timeout(30);
    r.mutable_funcdeployspec()->set_deploydir((dir_ / "code").string());
    r.mutable_funcdeployspec()->set_storagetype("local");
    return r;
  }

  grpc::Status Deploy(const schedule::DeployInstanceRequest& r,
                      schedule::DeployInstanceResponse* rsp) {
    grpc::ClientContext ctx;
    return stub_->DeployInstance(&ctx, r, rsp);
  }
  grpc::Status Kill(const std::string& runtimeID) {
    grpc::ClientContext ctx;
    schedule::KillInstanceRequest r;
    r.set_runtimeid(runtimeID);
    schedule::KillInstanceResponse rsp;
    auto s = stub_->KillInstance(&ctx, r, &rsp);
    // The response means something only if the call succeeded; a refused stop is returned as a
    // status for the caller to judge.
    if (s.ok()) {
      EXPECT_TRUE(rsp.success());
    }
    return s;
  }
  // Counts over everything the fake has received since SetUp, so the numbers add up across the
  // deploys and kills of one test.
  std::size_t Count(rtmgr::MessageType kind) {
    std::size_t n = 0;
    for (const auto& m : fake_.Messages()) n += m.kind == kind;
    return n;
  }

  fs::path dir_;
  config::Configuration conf_;
  FakeRuntimeManager fake_;
  std::unique_ptr<rtmgr::RuntimeManager> rm_;
  runtime::Registry registry_;
  // Declared before limit_, which holds a pointer to it, so it is destroyed later.
  common::concurrency::TimerService timers_;
  std::unique_ptr<runtime::ProcessLimit> limit_;
  std::unique_ptr<::taskweave::worker::invoke::Server> invoke_;
  common::concurrency::StopSignal stop_;
  std::unique_ptr<WorkerAgent> agent_;
  std::unique_ptr<schedule::WorkerAgentService::Stub> stub_;
  std::chrono::milliseconds heartbeatTick_{5000};
  bool printMetrics_ = false;
  // Set by the test bodies, read on the fake runtime manager's thread.
  std::atomic<std::chrono::milliseconds> startDelay_{std::chrono::milliseconds(0)};
  std::atomic<int> initCode_{0};
  std::atomic<int> registrations_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<standin::StandinProcess>> runtimes_;
  // In the order of generation; empty means that no deploy got as far as asking for an ID.
  std::vector<std::string> ids_;
  // Swapped and called only under mu_.
  FakeRuntimeManager::Answer stopAnswer_ = FakeRuntimeManager::Reply(0);
};

TEST_F(WorkerAgentTest, DeployDuplicateAndKill) {
  StartAgent();
  schedule::DeployInstanceResponse rsp;
  auto s = Deploy(Request("logic-1"), &rsp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(IsRuntimeID(rsp.runtimeid())) << rsp.runtimeid();
  EXPECT_TRUE(IsTimeInfo(rsp.timeinfo())) << rsp.timeinfo();
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(runtimes_.size(), 1u);
    EXPECT_EQ(rsp.grpcport(), std::to_string(runtimes_[0]->Port()));
  }
  // Looks past the response into the runtime manager, whose entry must carry the logic instance
  // and the storage type of the request.
  auto copy = rm_->GetRuntime(rsp.runtimeid());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Runtime.RuntimeID, rsp.runtimeid());
  EXPECT_EQ(copy->Runtime.LogicInstanceID, "logic-1");
  EXPECT_EQ(copy->Deployment.DeployType, "local");

  // A repeated request answers the first response and starts nothing.
  schedule::DeployInstanceResponse again;
  ASSERT_TRUE(Deploy(Request("logic-1"), &again).ok());
  EXPECT_EQ(again.runtimeid(), rsp.runtimeid());
  EXPECT_EQ(again.timeinfo(), rsp.timeinfo());
  EXPECT_EQ(Count(rtmgr::MsgStartRuntime), 1u);

  ASSERT_TRUE(Kill(rsp.runtimeid()).ok());
  EXPECT_EQ(Count(rtmgr::MsgStopRuntime), 1u);
  EXPECT_FALSE(rm_->GetRuntime(rsp.runtimeid()));
  // Unknown now: success without a stop.
  ASSERT_TRUE(Kill(rsp.runtimeid()).ok());
  ASSERT_TRUE(Kill("deadbeef").ok());
  EXPECT_EQ(Count(rtmgr::MsgStopRuntime), 1u);
  // The logic instance may be deployed again after its kill.
  ASSERT_TRUE(Deploy(Request("logic-1"), &again).ok());
  // A kill must also drop the remembered response; otherwise this deploy would be answered with
  // the ID of the dead runtime.
  EXPECT_NE(again.runtimeid(), rsp.runtimeid());
}

TEST_F(WorkerAgentTest, RefusalsBeforeAnyRuntimeID) {
  StartAgent();
  auto r = Request("logic-2");
  r.mutable_funcdeployspec()->set_storagetype("nfs");
  schedule::DeployInstanceResponse rsp;
  auto s = Deploy(r, &rsp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "request storageType nfs not exist in worker Deployers");
  r.mutable_funcdeployspec()->set_storagetype("");
  s = Deploy(r, &rsp);
  // The empty type leaves two spaces in a row in the message, and it is not replaced by a default.
  EXPECT_EQ(s.error_message(), "request storageType  not exist in worker Deployers");
  // Holding mu_ across Count is fine, since Count reads only the fake's messages and does not take
  // this lock.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(ids_.empty());
  EXPECT_EQ(Count(rtmgr::MsgStartRuntime), 0u);
}

TEST_F(WorkerAgentTest, OutsideMultiRuntimeMode) {
  StartAgent(false);
  schedule::DeployInstanceResponse rsp;
  auto s = Deploy(Request("logic-3"), &rsp);
  EXPECT_EQ(s.error_message(), "the worker agent serves deploys only in multi-runtime mode");
  grpc::ClientContext ctx;
  schedule::QueryExceptionRequest q;
  schedule::Exception e;
  // Exceptions are refused with the same message as deploys, although the request is empty: the
  // mode is reported before anything about its content.
  s = stub_->QueryRuntimeException(&ctx, q, &e);
  EXPECT_EQ(s.error_message(), "the worker agent serves deploys only in multi-runtime mode");
}

TEST_F(WorkerAgentTest, FailedStopErrorsAndASecondKillRetries) {
  StartAgent();
  schedule::DeployInstanceResponse rsp;
  ASSERT_TRUE(Deploy(Request("logic-4", "python3.9"), &rsp).ok());
  {
    std::lock_guard lock(mu_);
    stopAnswer_ = FakeRuntimeManager::Reply(161908, {}, std::string("stop refused"));
  }
  auto s = Kill(rsp.runtimeid());
  EXPECT_FALSE(s.ok());
  // The runtime must stay known after a refused stop, or the second kill would find nothing to
  // stop.
  EXPECT_TRUE(rm_->GetRuntime(rsp.runtimeid()));
  {
    std::lock_guard lock(mu_);
    stopAnswer_ = FakeRuntimeManager::Reply(0);
  }
  ASSERT_TRUE(Kill(rsp.runtimeid()).ok());
  // One refused stop and one accepted. Had the first kill forgotten the runtime, the second would
  // have succeeded as a kill of an unknown ID, and the count would be 1.
  EXPECT_EQ(Count(rtmgr::MsgStopRuntime), 2u);
  EXPECT_FALSE(rm_->GetRuntime(rsp.runtimeid()));
}

TEST_F(WorkerAgentTest, FailedLoadStopsTheRuntimeAndCleansUp) {
  // Lets the start succeed and the load fail, so the agent has a running runtime to clean up.
  initCode_ = 2001;
  StartAgent();
  schedule::DeployInstanceResponse rsp;
  auto s = Deploy(Request("logic-5"), &rsp);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error_message(), "boom");
  // The client receives no runtime ID to kill, so the agent itself must send the stop.
  EXPECT_EQ(Count(rtmgr::MsgStopRuntime), 1u);
  std::string id;
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(ids_.size(), 1u);
    id = ids_[0];
  }
  EXPECT_FALSE(rm_->GetRuntime(id));
  // StartAgent leaves deps.urns null, so the agent uses the process's own table and the test can
  // look there.
  EXPECT_FALSE(::taskweave::worker::urn::FuncURNMgr().GetRuntimeURN(id));
  // Nothing is remembered: the next deploy of the instance starts afresh.
  initCode_ = 0;
  ASSERT_TRUE(Deploy(Request("logic-5"), &rsp).ok());
  EXPECT_NE(rsp.runtimeid(), id);
}

TEST_F(WorkerAgentTest, ConcurrentDeploysOfOneInstanceStartOneRuntime) {
  // Holds the first start open long enough for the second request to arrive during it. Without the
  // delay the second could come after the end and merely repeat the case of a finished deploy.
  startDelay_ = 300ms;
  StartAgent();
  auto run = [&] {
    schedule::DeployInstanceResponse rsp;
    auto s = Deploy(Request("logic-6"), &rsp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return rsp.runtimeid();
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  // Both callers must get the same ID, whichever of them did the work.
  const std::string ra = a.get();
  EXPECT_EQ(ra, b.get());
  EXPECT_EQ(Count(rtmgr::MsgStartRuntime), 1u);
}

TEST_F(WorkerAgentTest, MissedMetricsPollsRegisterAgain) {
  // Re-registration follows 4 ticks without a poll; polls 10 ms apart would have to stall for
  // 400 ms (scheduling jitter on a loaded machine stays well below) to miss that many.
  heartbeatTick_ = taskweave::test::support::Scaled(100ms);
  StartAgent();
  // Polls over 6 ticks keep the count at 0, also when they fail for want of metrics.
  const auto pollsEnd = std::chrono::steady_clock::now() + 6 * heartbeatTick_;
  // Six ticks are more than the four that trigger a registration, so polls that failed to reset
  // the count would show up in the check below.
  while (std::chrono::steady_clock::now() < pollsEnd) {
    grpc::ClientContext ctx;
    schedule::GetWorkerMetricsRequest q;
    schedule::GetWorkerMetricsResponse m;
    (void)stub_->GetMetrics(&ctx, q, &m);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(registrations_.load(), 0);
  // Polling has stopped here. Four unscaled ticks take about 400 ms, well within the 5 s limit,
  // and the loop ends as soon as a registration is seen.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (registrations_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(registrations_.load(), 1);
  // Registering again must start the count over; left to grow, it would stand at 4 or more by now.
  EXPECT_LE(agent_->HeartbeatLoss(), 3);
}

TEST_F(WorkerAgentTest, PrintMetricsLogsTheRecordWithItsFieldNames) {
  fake_.SetAnswer(
      rtmgr::MsgGetMetrics,
      FakeRuntimeManager::Reply(
          0, R"({"SystemResources":{"CPU":{"totalResource":1000,"inUseResource":250.5}},)"
             R"("FunctionResources":{"urn:fn":{"inst-1":{"Memory":{"totalResource":512,)"
             R"("inUseResource":128}}}}})"));
  // Whole numbers appear without a decimal part and fractions keep theirs: 1000 stays "1000" and
  // 250.5 stays "250.5".
  const std::string line =
      "get metrics data: &{SystemResources:map[CPU:{TotalResource:1000 InUseResource:250.5}] "
      "FunctionResources:map[urn:fn:map[inst-1:map[Memory:{TotalResource:512 "
      "InUseResource:128}]]]}";
  // Each round needs a new agent, because the flag is copied when the agent starts.
  for (bool print : {false, true}) {
    SCOPED_TRACE(print ? "print_metrics on" : "print_metrics off");
    printMetrics_ = print;
    StartAgent();
    ::taskweave::test::support::logging::LogCapture capture;
    grpc::ClientContext ctx;
    schedule::GetWorkerMetricsRequest q;
    schedule::GetWorkerMetricsResponse m;
    ASSERT_TRUE(stub_->GetMetrics(&ctx, q, &m).ok());
    // 250.5 is exact in binary, so comparing floats for equality is sound here.
    EXPECT_EQ(m.systemresources().resources().at("CPU").inuse(), 250.5f);
    EXPECT_EQ(capture.Count(line), print ? 1 : 0) << capture.Text();
    // Matching the prefix alone also catches a second record, or one in a different format, which
    // the full line above would miss.
    EXPECT_EQ(capture.Count("get metrics data: "), print ? 1 : 0) << capture.Text();
    agent_->Stop();
    agent_.reset();
  }
}

TEST_F(WorkerAgentTest, StartStopStress) {
  // Stopped directly or through the process stop signal, while a poll may be in flight.
  for (int i = 0; i < 20; ++i) {
    // Odd rounds stop the signal for good, so the next agent needs a fresh one; with the old one
    // it would be told to stop right after starting.
    stop_ = common::concurrency::StopSignal();
    StartAgent();
    auto poll = std::async(std::launch::async, [&] {
      grpc::ClientContext ctx;
      schedule::GetWorkerMetricsRequest q;
      schedule::GetWorkerMetricsResponse m;
      (void)stub_->GetMetrics(&ctx, q, &m);
    });
    // Even rounds stop the agent directly, odd ones only raise the signal and leave the joining to
    // the destructor, which gives ten rounds of each.
    if (i % 2 == 0) {
      agent_->Stop();
    } else {
      (void)stop_.Stop();
    }
    // The poll uses stub_, which the next StartAgent replaces, so it has to finish within its own
    // round. Its status is ignored, as the stop may cut in before or after it.
    poll.get();
    agent_.reset();
  }
}

}  // namespace
}  // namespace taskweave::cmd::worker::agent
