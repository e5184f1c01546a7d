/*
 * Drives the local scheduling server through real gRPC calls on the loopback address, with a
 * FakeScheduler behind it whose recorded calls show what got through. Running makes a server with
 * NewServer, runs it on a thread of its own and hands out stubs once the port is known. Tests that
 * need control over the service's owners, the address or the order of Stop and Run build a Server
 * directly.
 */
#include "pkg/scheduler/localscheduler/grpc/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core_service.pb.h"
#include "localscheduler_service.grpc.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "scheduler_common.pb.h"
#include "test/support/fakescheduler/fake_scheduler.h"

namespace taskweave::scheduler::localscheduler::grpc {
namespace {

using namespace std::chrono_literals;
using taskweave::test::support::fakescheduler::FakeScheduler;
namespace pb = ::scheduler;

struct Running {
  explicit Running(std::string address = "127.0.0.1:0", ServerOptions o = {}) {
    // These three settings replace whatever the caller put in o. Two tries 20 ms apart let a
    // failed listen end quickly.
    o.nodeID = "node-1";
    o.listenAttempts = 2;
    o.listenPause = 20ms;
    fake = std::make_shared<FakeScheduler>();
    server = NewServer(fake, std::move(address), std::move(o));
    runner = std::jthread([this] { outcome = server->Run(); });
  }
  // Stop has to come first, as Run blocks until then. The join keeps the members alive while the
  // thread may still write outcome.
  ~Running() {
    server->Stop();
    runner.join();
  }
  std::unique_ptr<pb::LocalSchedulerService::Stub> Stub() {
    // Port 0 in the address lets the system choose, so the real port is known only after the bind.
    // Waits at most 500 times 5 ms, about 2.5 s.
    for (int i = 0; i < 500 && server->Port() == 0; ++i) std::this_thread::sleep_for(5ms);
    return pb::LocalSchedulerService::NewStub(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server->Port()), ::grpc::InsecureChannelCredentials()));
  }
  std::shared_ptr<FakeScheduler> fake;
  std::shared_ptr<Server> server;
  Status outcome;
  std::jthread runner;
};

TEST(LocalSchedulingServerTest, ForwardScheduleKeepsOnlyTheSchedulersFields) {
  Running r;
  // NewServer also filled the process's slot, so the lookup must lead to this very fake.
  EXPECT_EQ(GetSchedulerService(), r.fake.get());
  // The scripted reply carries a failure code, to show that it reaches the client unchanged under
  // an OK status.
  r.fake->SetSchedule([](const std::string&, const functionbus::common::ScheduleInstanceReq&) {
    pb::ForwardScheduleResponse rsp;
    rsp.set_code(static_cast<::common::ErrorCode>(1002));
    rsp.set_message("no resources");
    rsp.set_instanceid("ins-9");
    return rsp;
  });
  pb::ForwardScheduleRequest req;
  req.mutable_createreq()->set_function("fn");
  req.mutable_createreq()->set_requestid("r-1");
  req.set_sourcelevel(2);
  req.set_instanceid("ins-9");
  // The metrics and the source name are set only to prove that the handler drops them.
  req.mutable_confirmedmetrics()->set_managednodenumber(7);
  req.set_sourcename("domain-x");
  req.set_wakeup(true);
  ::grpc::ClientContext ctx;
  pb::ForwardScheduleResponse rsp;
  ASSERT_TRUE(r.Stub()->ForwardSchedule(&ctx, req, &rsp).ok());
  EXPECT_EQ(rsp.code(), 1002);
  EXPECT_EQ(rsp.message(), "no resources");
  EXPECT_EQ(rsp.instanceid(), "ins-9");
  auto calls = r.fake->Calls("ScheduleInstance");
  ASSERT_EQ(calls.size(), 1u);
  // Empty source, the creation request, level, instance and wake-up; nothing else.
  EXPECT_EQ(calls[0].arg, "|function: \"fn\" requestID: \"r-1\"|2|ins-9|wake");
  EXPECT_EQ(calls[0].arg.find("domain-x"), std::string::npos);
}

TEST(LocalSchedulingServerTest, RegisterWorkerOnlyForTheCallerAndThisNode) {
  Running r;
  auto stub = r.Stub();
  struct Case {
    std::string ip, node;
    int code;
    std::string message;
  } cases[] = {
      {"127.0.0.1", "node-1", 0, ""},
      {"10.0.0.3", "node-1", 1001,
       "failed to get valid registerWorkerRequest, error: IP(10.0.0.3) is not the address of the "
       "caller"},
      {"127.0.0.1", "node-2", 1001,
       "failed to get valid registerWorkerRequest, error: NodeID(node-2) is not this node"},
  };
  for (const auto& c : cases) {
    pb::RegisterWorkerRequest req;
    req.set_ip(c.ip);
    req.set_nodeid(c.node);
    req.set_workeragentid("wa-1");
    ::grpc::ClientContext ctx;
    pb::RegisterWorkerResponse rsp;
    ASSERT_TRUE(stub->RegisterWorker(&ctx, req, &rsp).ok());
    EXPECT_EQ(rsp.code(), c.code) << c.ip << " " << c.node;
    EXPECT_EQ(rsp.message(), c.message);
  }
  // Three requests were sent, but the two refused ones must not reach the service.
  EXPECT_EQ(r.fake->Calls("RegisterWorker").size(), 1u);
}

TEST(LocalSchedulingServerTest, UnregisterWorkerAnswersAtOnce) {
  Running r;
  pb::UnregisterWorkerRequest req;
  req.set_workeragentid("unknown-agent");
  ::grpc::ClientContext ctx;
  pb::UnregisterWorkerResponse rsp;
  ASSERT_TRUE(r.Stub()->UnregisterWorker(&ctx, req, &rsp).ok());
  // The reply may arrive before the background task has run, so the call is waited for and not
  // just looked up.
  EXPECT_TRUE(r.fake->WaitCalls("UnregisterWorker", 1));
  EXPECT_EQ(r.fake->Calls("UnregisterWorker").at(0).arg, "unknown-agent");
}

TEST(LocalSchedulingServerTest, BackgroundUnregisterOutlivesTheServer) {
  // One executor thread, held up until the server and the test's hold on the service are gone:
  // the queued unregistration then runs on a service that only it keeps alive.
  taskweave::common::concurrency::ElasticExecutor executor({.maxThreads = 1, .shards = 1});
  std::latch gate(1);
  // Occupies the only executor thread, so the unregistration sent below has to queue behind it.
  ASSERT_TRUE(executor.Submit([&gate] { gate.wait(); }));
  auto fake = std::make_shared<FakeScheduler>();
  std::weak_ptr<FakeScheduler> watch = fake;
  {
    ServerOptions o;
    o.executor = &executor;
    // Made directly and not with NewServer, whose process-wide slot would keep the server, and
    // with it the service, alive past this block.
    Server server(fake, "127.0.0.1:0", o);
    std::jthread runner([&server] { (void)server.Run(); });
    for (int i = 0; i < 500 && server.Port() == 0; ++i) std::this_thread::sleep_for(5ms);
    auto stub = pb::LocalSchedulerService::NewStub(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server.Port()), ::grpc::InsecureChannelCredentials()));
    pb::UnregisterWorkerRequest req;
    req.set_workeragentid("agent-1");
    ::grpc::ClientContext ctx;
    pb::UnregisterWorkerResponse rsp;
    ASSERT_TRUE(stub->UnregisterWorker(&ctx, req, &rsp).ok());
    // Lets Run return. The runner, declared after the server, is then joined before the server is
    // destroyed.
    server.Stop();
  }
  fake.reset();
  // The server, its handlers and the test have let go by now, so the queued task is the last
  // owner.
  EXPECT_FALSE(watch.expired());
  gate.count_down();
  // The check after this relies on Stop returning only once the queued task has let go of the
  // service.
  executor.Stop();
  EXPECT_TRUE(watch.expired());
}

TEST(LocalSchedulingServerTest, TakenAddressIsRetriedThenGivenUp) {
  Running first;
  first.Stub();  // serving
  const std::string taken = "127.0.0.1:" + std::to_string(first.server->Port());
  auto fake = std::make_shared<FakeScheduler>();
  ServerOptions o;
  o.listenAttempts = 3;
  o.listenPause = 10ms;
  Server second(fake, taken, o);
  const auto start = std::chrono::steady_clock::now();
  Status st = second.Run();
  EXPECT_FALSE(st);
  // Three tries have two pauses between them, so at least 2 x 10 ms must pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(LocalSchedulingServerTest, StopBeforeAndDuringRun) {
  for (int i = 0; i < 10; ++i) {
    Running r;
    // Even rounds stop a server that is already bound; odd rounds stop at once, wherever Run has
    // got to.
    if (i % 2 == 0) r.Stub();
  }
  auto fake = std::make_shared<FakeScheduler>();
  Server idle(fake, "127.0.0.1:0");
  idle.Stop();
  // Stopped beforehand, the first listen try fails, so Run returns an error and not Ok.
  EXPECT_FALSE(idle.Run());
}

}  // namespace
}  // namespace taskweave::scheduler::localscheduler::grpc
