/*
 * Checks that the worker agent program registers with a local scheduler when it starts. An
 * in-process gRPC server records registrations, the program is started with that server's address
 * and its own identity and resources as flags, and the test compares the recorded fields with
 * those flags. The gRPC handler and the test body run on different threads, so the records are
 * shared under one mutex, and the test must wait for a record before reading it.
 */
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "pkg/scheduler/pb/localscheduler_service_unimplemented.h"
#include "test/standins/runtime/process.h"

namespace taskweave::test::standins::workeragent {
namespace {

using namespace std::chrono_literals;

// Records registrations and answers them with code 0.
class FakeLocalScheduler final : public ::scheduler::UnimplementedLocalSchedulerServiceServer {
 public:
  grpc::Status RegisterWorker(grpc::ServerContext*, const ::scheduler::RegisterWorkerRequest* req,
                              ::scheduler::RegisterWorkerResponse*) override {
    std::lock_guard lock(mu_);
    requests_.push_back(*req);
    cv_.notify_all();
    return grpc::Status::OK;
  }
  // True once n registrations are in, false after 10 s without them. The predicate is tested
  // before the first sleep, so a registration that came earlier still counts.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
  }
  ::scheduler::RegisterWorkerRequest First() {
    // Needs a successful WaitFor(1) first, since front() on an empty vector is undefined.
    std::lock_guard lock(mu_);
    return requests_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::scheduler::RegisterWorkerRequest> requests_;
};

TEST(WorkerAgentProgramTest, RegistersWithTheLocalSchedulerOnStart) {
  FakeLocalScheduler scheduler;
  int port = 0;
  grpc::ServerBuilder b;
  // Port 0 asks for a free port. BuildAndStart writes the bound one to port, so it can be read
  // only after that call.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&scheduler);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server && port != 0);

  auto agent = runtime::StandinProcess::Start(
      TW_WORKERAGENT_BIN, {"--register=127.0.0.1:" + std::to_string(port), "--worker-id=wa-7",
                           "--node-id=node-3", "--cpu=2000", "--memory=1024"});
  ASSERT_TRUE(agent) << agent.error().Text();
  ASSERT_TRUE(scheduler.WaitFor(1));
  const auto req = scheduler.First();
  EXPECT_EQ(req.workeragentid(), "wa-7");
  EXPECT_EQ(req.nodeid(), "node-3");
  EXPECT_EQ(req.port(), std::to_string(agent->Port()));
  EXPECT_EQ(req.allocatablecpu(), 2000);
  EXPECT_EQ(req.allocatablememory(), 1024);
  EXPECT_EQ(agent->Stop(), 0);
  // A deadline of now cancels calls still running instead of waiting for them.
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace taskweave::test::standins::workeragent
