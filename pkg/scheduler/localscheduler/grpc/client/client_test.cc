#include "pkg/scheduler/localscheduler/grpc/client/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "test/standins/scheduler/domainscheduler.h"
#include "test/standins/workeragent/workeragent.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::localscheduler::grpc::client {
namespace {

namespace fb = taskweave::functionbus;
namespace wa = taskweave::test::standins::workeragent;
namespace ds = taskweave::test::standins::scheduler;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fb::common::BusContextOptions opts;
    opts.env = fb::common::Environment{"127.0.0.1", "127.0.0.1", "node", "node-1"};
    ctx_ = std::make_unique<fb::common::BusContext>(std::move(opts));
    view_ = std::make_unique<fb::proxy::workeragentview::WorkerAgentView>(*ctx_);
    auto agent = wa::WorkerAgentStandin::Start();
    // A fatal failure in SetUp keeps gtest from running the test body, so tests can use agent_
    // without checking it.
    ASSERT_TRUE(agent) << agent.error().Text();
    agent_ = std::move(*agent);
  }
  ClientSettings Settings() {
    ClientSettings s;
    // Gives the client this test's own view; with null it would consult the process-wide one.
    s.view = view_.get();
    // Returns at once, and checks on the way that the default pause of 1 s between call tries is
    // what the client asks for.
    s.sleep = [this](std::chrono::nanoseconds d) {
      EXPECT_EQ(d, 1s);
      ++pauses_;
    };
    // Two dials of at most 300 ms replace the long defaults, so an unreachable peer fails quickly.
    // This retryPause is the pool's, between dials; the one between call tries is left alone.
    s.dial.maxRetries = 2;
    s.dial.dialTimeout = 300ms;
    s.dial.retryPause = 1ms;
    return s;
  }
  std::string AgentPort() const { return std::to_string(agent_->Port()); }

  std::unique_ptr<fb::common::BusContext> ctx_;
  std::unique_ptr<fb::proxy::workeragentview::WorkerAgentView> view_;
  std::unique_ptr<wa::WorkerAgentStandin> agent_;
  std::atomic<int> pauses_{0};
};

TEST_F(ClientTest, DeploySucceedsOnTheThirdTryAndKillStopsTheRuntime) {
  auto client = NewWorkerAgentRPCWithAddr("127.0.0.1", AgentPort(), Settings());
  agent_->FailNext(2);
  schedule::DeployInstanceRequest req;
  req.set_logicinstanceid("ins-1");
  LogCapture capture;
  auto resp = client->DeployInstance(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(pauses_, 2);
  EXPECT_EQ(capture.Count("failed to deploy instance for 0 times, instanceID: ins-1, err: rpc "
                          "error: code = Unavailable desc = stand-in worker agent failure"),
            1);
  EXPECT_EQ(capture.Count("failed to deploy instance for 1 times"), 1);
  EXPECT_EQ(agent_->Deploys().size(), 3u);
  ASSERT_EQ(agent_->Runtimes().count(resp->runtimeid()), 1u);
  EXPECT_EQ(std::to_string(agent_->Runtimes().at(resp->runtimeid())), resp->grpcport());

  schedule::KillInstanceRequest kill;
  kill.set_runtimeid(resp->runtimeid());
  auto killed = client->KillInstance(kill);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->success());
  // The kill used the ID returned by the deploy, so an empty map shows that the request reached
  // the right runtime.
  EXPECT_TRUE(agent_->Runtimes().empty());

  // Three failures: the last error, after three pauses.
  pauses_ = 0;
  // As many failures as there are tries, so nothing is left to succeed and the query ends in an
  // error.
  agent_->FailNext(3);
  schedule::QueryExceptionRequest query;
  query.set_runtimeid("rt-9");
  auto q = client->QueryRuntimeException(query);
  ASSERT_FALSE(q);
  EXPECT_EQ(pauses_, 3);
  EXPECT_EQ(capture.Count("failed to query runtime exception, runtimeID: rt-9, error: rpc error: "
                          "code = Unavailable desc = stand-in worker agent failure"),
            1);
  wa::Knobs knobs;
  knobs.exceptionBody = "stack trace";
  agent_->SetKnobs(knobs);
  q = client->QueryRuntimeException(query);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body(), "stack trace");

  // The agent's own refusal is its answer: one try, no pause.
  pauses_ = 0;
  // exceptionBody is still set from the step before; the refusal takes precedence over it.
  knobs.noException = true;
  agent_->SetKnobs(knobs);
  q = client->QueryRuntimeException(query);
  ASSERT_FALSE(q);
  // The agent's error travels as gRPC status Unknown, the one code that ends the loop early.
  EXPECT_EQ(q.error().Text(),
            "rpc error: code = Unknown desc = code: 161908, msg: no exception record");
  EXPECT_EQ(pauses_, 0);
}

TEST_F(ClientTest, GetMetricsTriesOnce) {
  auto client = NewWorkerAgentRPCWithAddr("127.0.0.1", AgentPort(), Settings());
  agent_->SetSystemMetrics({{"CPU", {4000, 100}}});
  agent_->FailNext(1);
  EXPECT_FALSE(client->GetMetrics({}));
  // The failed call reached the agent exactly once. A retry would have made this 2 and, with a
  // single failure queued, turned the result into a success.
  EXPECT_EQ(agent_->MetricsCalls(), 1);
  auto m = client->GetMetrics({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->systemresources().resources().at("CPU").total(), 4000);
  EXPECT_EQ(pauses_, 0);

  // An unreachable agent: one dial, no retry.
  auto port = taskweave::test::support::etcd::FreePort();
  ASSERT_TRUE(port);
  auto dead = NewWorkerAgentRPCWithAddr("127.0.0.1", std::to_string(*port), Settings());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dead->GetMetrics({}));
  // The limit works out at 2 * 300 + 200 = 800 ms, against 300 ms for a single dial.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * 300ms + 200ms);
}

TEST_F(ClientTest, AddressFromTheViewUpdateAndClose) {
  auto client = NewWorkerAgentRPC(Settings());
  // The view knows no agent (and has no etcd): nothing is dialled.
  auto none = client->GetMetrics({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "worker agent address is empty");

  fb::proxy::workeragentview::InnerWorkerData d;
  d.IP = "127.0.0.1";
  d.Port = AgentPort();
  d.NodeID = "node-1";
  d.WorkerAgentID = "wa-1";
  // Put straight into the view, without etcd. The client holds no address after the failed call,
  // so it looks again and finds this agent.
  view_->AddWorker(d);
  ASSERT_TRUE(client->GetMetrics({}));
  EXPECT_EQ(agent_->MetricsCalls(), 1);

  auto second = wa::WorkerAgentStandin::Start();
  ASSERT_TRUE(second);
  client->UpdateAddress({"127.0.0.1", std::to_string((*second)->Port())});
  ASSERT_TRUE(client->GetMetrics({}));
  EXPECT_EQ((*second)->MetricsCalls(), 1);
  // Unchanged at 1: after the update the call went to the second agent alone.
  EXPECT_EQ(agent_->MetricsCalls(), 1);

  client->Close();  // back to the view's agent
  ASSERT_TRUE(client->GetMetrics({}));
  EXPECT_EQ(agent_->MetricsCalls(), 2);
  view_->DeleteWorker(d);
  // Removing the agent from the view is not enough, because the client still holds its address;
  // Close makes it ask again.
  client->Close();
  auto after = client->GetMetrics({});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "worker agent address is empty");
}

TEST_F(ClientTest, TlsWithAnEmptySettingFailsTheDial) {
  auto s = Settings();
  taskweave::common::tls::MutualTLSConfig tls;
  // ServerName is left unset, and the error must name it. It arises while the options are built,
  // so the agent sees no call.
  tls.TLSEnable = true;
  tls.RootCAFile = "/nonexistent/ca.pem";
  s.tls = tls;
  auto client = NewWorkerAgentRPCWithAddr("127.0.0.1", AgentPort(), s);
  auto m = client->GetMetrics({});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("ServerName"), std::string::npos) << m.error().Text();
  EXPECT_EQ(agent_->MetricsCalls(), 0);

  // The port belongs to a worker agent, not a domain scheduler, which does not matter because the
  // TLS error comes before any dial.
  auto domain = NewDomainSchedulerRPC("127.0.0.1:" + AgentPort(), s);
  ::scheduler::ForwardScheduleRequest req;
  auto resp = domain->ForwardSchedule(req);
  // The same failure that GetMetrics returns as an error arrives here as a code and message in the
  // answer.
  EXPECT_EQ(resp.code(), 3002);
  EXPECT_NE(resp.message().find("ServerName"), std::string::npos);
}

TEST_F(ClientTest, ForwardSchedule) {
  // No colon, two colons and empty text: none splits into exactly two parts.
  for (const char* bad : {"127.0.0.1", "a:b:c", ""}) EXPECT_EQ(NewDomainSchedulerRPC(bad), nullptr);

  auto server = ds::DomainSchedulerStandin::Start();
  ASSERT_TRUE(server);
  (*server)->SetAnswer({1002, "resource not enough", "dep-1"});
  auto domain = NewDomainSchedulerRPC((*server)->Address(), Settings());
  ASSERT_NE(domain, nullptr);
  ::scheduler::ForwardScheduleRequest req;
  req.mutable_createreq()->set_requestid("req-7");
  req.set_instanceid("ins-7");
  LogCapture capture;
  auto resp = domain->ForwardSchedule(req);
  // A refusal inside a successful RPC is a final answer: one request, no pause, with code, message
  // and deploy ID passed through.
  EXPECT_EQ(resp.code(), 1002);
  EXPECT_EQ(resp.message(), "resource not enough");
  EXPECT_EQ(resp.deployid(), "dep-1");
  EXPECT_EQ((*server)->Requests().size(), 1u);
  EXPECT_EQ(capture.Count("failed to forward schedule, error: resource not enough"), 1);
  EXPECT_EQ(pauses_, 0);

  (*server)->FailNext(3);
  resp = domain->ForwardSchedule(req);
  // Once all three tries fail, the client makes up the answer itself: its own code, the last
  // status, the destination and the request ID.
  EXPECT_EQ(resp.code(), 3002);
  EXPECT_EQ(resp.message(),
            "rpc error: code = Unavailable desc = stand-in domain scheduler failure, dst "
            "address:127.0.0.1:" +
                std::to_string((*server)->Port()) + ", requestID: req-7");
  EXPECT_EQ(pauses_, 3);

  // Unreachable: the pool's dials fail and nothing is cached, so the next forward dials again.
  auto port = taskweave::test::support::etcd::FreePort();
  ASSERT_TRUE(port);
  auto dead = NewDomainSchedulerRPC("127.0.0.1:" + std::to_string(*port), Settings());
  // The second round must fail in the same way as the first, through a fresh dial.
  for (int i = 0; i < 2; ++i) {
    resp = dead->ForwardSchedule(req);
    EXPECT_EQ(resp.code(), 3002);
    // There is no "dst address" part here, since that is added only after a failed RPC and this
    // failure happened while getting the connection.
    EXPECT_EQ(resp.message(), "context deadline exceeded, requestID: req-7");
  }
  // One line for each of the two rounds; the earlier forwards had a connection and did not log
  // this.
  EXPECT_EQ(capture.Count("failed to get client, requestID: req-7, err: context deadline exceeded"),
            2);
}

}  // namespace
}  // namespace taskweave::scheduler::localscheduler::grpc::client
