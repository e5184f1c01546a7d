/*
 * Runs Registry against an in-process gRPC server on the loopback interface, so requests and
 * retries are real while the environment, host name, configuration and pauses come from the
 * fixture. The fake scheduler answers from a script and keeps what it received; a test sets the
 * script, registers, then reads the records under the fake's lock. Pauses are counted and not
 * slept, which lets a run of 60 attempts finish quickly.
 */
#include "pkg/worker/registry/registry.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker::registry {
namespace {

// The local scheduler's two registration calls: answers by a script of outcomes, records the
// requests.
class FakeLocalScheduler : public scheduler::UnimplementedLocalSchedulerServiceServer {
 public:
  enum Outcome { kOk, kCallError, kNonZeroCode };

  grpc::Status RegisterWorker(grpc::ServerContext*, const scheduler::RegisterWorkerRequest* req,
                              scheduler::RegisterWorkerResponse* rsp) override {
    std::lock_guard lock(mu_);
    registered.push_back(*req);
    // Scripted outcomes are used front to back, one per call; once the script is empty, fallback
    // answers each further call.
    Outcome o = script.empty() ? fallback : script.front();
    if (!script.empty()) script.erase(script.begin());
    if (o == kCallError) return grpc::Status(grpc::StatusCode::INTERNAL, "busy");
    // The call itself still succeeds here; only the code inside the response refuses the
    // registration.
    if (o == kNonZeroCode) rsp->set_code(static_cast<::common::ErrorCode>(1));
    return grpc::Status::OK;
  }
  grpc::Status UnregisterWorker(grpc::ServerContext*, const scheduler::UnregisterWorkerRequest* req,
                                scheduler::UnregisterWorkerResponse*) override {
    std::lock_guard lock(mu_);
    unregistered.push_back(req->workeragentid());
    return grpc::Status::OK;
  }

  // gRPC runs the handlers on its own threads, so mu_ guards the script and the records against
  // the test thread as well.
  std::mutex mu_;
  std::vector<Outcome> script;
  Outcome fallback = kOk;
  std::vector<scheduler::RegisterWorkerRequest> registered;
  std::vector<std::string> unregistered;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port. BuildAndStart writes it to port_, so args_ can be
    // filled only afterwards.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&fake_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    env_ = {{"HOST_IP", "127.0.0.1"}, {"POD_IP", "10.0.0.5"}, {"NODE_ID", "node-1"}};
    args_.LocalSchedulerPort = std::to_string(port_);
    args_.WorkerAgentPort = "22888";
    args_.BusServerPort = 22668;
    args_.CPU = 600;
    args_.Memory = 1024;
  }
  void TearDown() override { server_->Shutdown(); }
  RegistryOptions Options() {
    RegistryOptions o;
    // The lambdas capture the fixture, so a Registry built from these options must not outlive the
    // test. A name missing from env_ reads as empty text.
    o.getenv = [this](const char* n) {
      auto it = env_.find(n);
      return it == env_.end() ? std::string() : it->second;
    };
    o.workerConfig = [this]() -> Result<config::Configuration*> { return &conf_; };
    o.hostname = []() -> Result<std::string> { return std::string("pod-host"); };
    o.pause = [this](std::chrono::milliseconds) { ++pauses_; };
    return o;
  }

  FakeLocalScheduler fake_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  config::StartArgs args_;
  config::Configuration conf_;
  int pauses_ = 0;
};

TEST_F(RegistryTest, RequestFieldsAndUnregisterNamesTheLatest) {
  Registry r(Options());
  ASSERT_TRUE(r.RegisterWorkerData(args_));
  const std::string first = r.WorkerAgentID();
  // The second registration on the same object must draw another id, and Unregister must name that
  // one and not the first.
  ASSERT_TRUE(r.RegisterWorkerData(args_));
  const std::string second = r.WorkerAgentID();
  EXPECT_NE(first, second);
  EXPECT_EQ(second.size(), 36u);
  ASSERT_TRUE(r.Unregister());

  std::lock_guard lock(fake_.mu_);
  ASSERT_EQ(fake_.registered.size(), 2u);
  const auto& req = fake_.registered[1];
  EXPECT_EQ(req.ip(), "10.0.0.5");
  EXPECT_EQ(req.port(), "22888");
  EXPECT_EQ(req.nodeip(), "127.0.0.1");
  EXPECT_EQ(req.p2pport(), "22668");
  EXPECT_EQ(req.nodename(), "pod-host");
  EXPECT_EQ(req.nodeid(), "node-1");
  EXPECT_EQ(req.workeragentid(), second);
  EXPECT_EQ(req.allocatablecpu(), 600);
  EXPECT_EQ(req.allocatablememory(), 1024);
  EXPECT_TRUE(req.allocatablecustomresource().empty());
  EXPECT_EQ(fake_.registered[0].workeragentid(), first);
  EXPECT_EQ(fake_.unregistered, std::vector<std::string>{second});
  EXPECT_EQ(pauses_, 0);
}

TEST_F(RegistryTest, RetriesAndTheirLogLines) {
  {
    std::lock_guard lock(fake_.mu_);
    // Two failures are scripted, then the fallback kOk answers the third call. One pause follows
    // each failure, so pauses_ ends at 2.
    fake_.script = {FakeLocalScheduler::kCallError, FakeLocalScheduler::kCallError};
  }
  test::support::logging::LogCapture capture;
  Registry r(Options());
  ASSERT_TRUE(r.RegisterWorkerData(args_));
  EXPECT_EQ(pauses_, 2);
  const char* line =
      "failed to register worker agent to local scheduler for %d times, err: "
      "rpc error: code = Internal desc = busy";
  // Attempts are counted from 1, so the numbers 1 and 2 appear once each; the third attempt
  // succeeds and must leave no failure line.
  for (int i = 1; i <= 2; ++i) {
    std::string want = line;
    want.replace(want.find("%d"), 2, std::to_string(i));
    EXPECT_EQ(capture.Count(want), 1) << capture.Text();
  }
  EXPECT_EQ(capture.Count("for 3 times"), 0);
  EXPECT_EQ(capture.Count("register worker agent to local scheduler successfully"), 1);
}

TEST_F(RegistryTest, NonZeroCodesFailQuietly) {
  {
    std::lock_guard lock(fake_.mu_);
    fake_.fallback = FakeLocalScheduler::kNonZeroCode;
  }
  test::support::logging::LogCapture capture;
  Registry r(Options());
  auto st = r.RegisterWorkerData(args_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to register worker agent to local scheduler");
  // Each refused attempt is followed by a pause, the last included, so 60 attempts give 60 pauses
  // and 60 recorded requests.
  EXPECT_EQ(pauses_, 60);
  EXPECT_EQ(capture.Count("failed to register worker agent"), 0) << capture.Text();
  std::lock_guard lock(fake_.mu_);
  EXPECT_EQ(fake_.registered.size(), 60u);
}

TEST_F(RegistryTest, FailuresBeforeTheCall) {
  RegistryOptions o = Options();
  o.hostname = []() -> Result<std::string> { return Fail("no host"); };
  // The host-name error is passed on unchanged, while the configuration error below gains a
  // prefix, which is why its text appears twice.
  EXPECT_EQ(Registry(o).RegisterWorkerData(args_).error().Text(), "no host");

  o = Options();
  o.workerConfig = []() -> Result<config::Configuration*> {
    return Fail("failed to get worker config");
  };
  EXPECT_EQ(Registry(o).RegisterWorkerData(args_).error().Text(),
            "failed to get worker config, error: failed to get worker config");

  // Mutual TLS switched on without its files.
  conf_.Server.MutualTLSConfig.TLSEnable = true;
  // The options hand out a pointer to conf_, so the switch set above is in force for this new
  // Registry.
  EXPECT_FALSE(Registry(Options()).RegisterWorkerData(args_));
}

}  // namespace
}  // namespace taskweave::worker::registry
