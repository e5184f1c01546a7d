// Kills and signals, instance queries and frontend and driver discovery, over in-process buses.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "bus_service.grpc.pb.h"
#include "pkg/functionbus/utils/futurestore/zdfuture/zdfuture.h"
#include "runtime_rpc.pb.h"
#include "test/standins/runtime/scripted_peer.h"
#include "test/support/busharness/bus_harness.h"
#include "test/support/busharness/test_helpers.h"

namespace taskweave::functionbus::proxy::instancemanager {
namespace {

using namespace std::chrono_literals;
using routemanager::RouteInfo;
using runtime_rpc::StreamingMessage;
using taskweave::test::standins::runtime::ScriptedPeer;
using taskweave::test::support::busharness::AddBus;
using taskweave::test::support::busharness::BusCluster;
using taskweave::test::support::busharness::BusOptions;
using taskweave::test::support::busharness::Node;
using taskweave::test::support::busharness::Peer;
using taskweave::test::support::busharness::TestBus;

// KillTest joins two buses in a cluster and puts one scripted runtime behind the instances of
// both, so a kill given to the first bus is settled there or forwarded to the second. The tests
// call the managers directly and judge the effect by the calls each bus's scheduler recorded and
// the messages the runtime received. Stops by signal 1 or 2 and user signals happen after the
// answer, so those tests wait before they look. DiscoveryTest builds its own cluster and goes
// through a gRPC stub, checking routes and open streams.
constexpr const char* kUuidA = "11111111-2222-3333-4444-555555555555";
// Both IDs are 36 characters long (8+4+4+4+12 and 4 hyphens), the length a job kill looks for.
constexpr const char* kUuidB = "66666666-7777-8888-9999-000000000000";

core_service::KillRequest KillReq(const std::string& id, int signal,
                                  const std::string& payload = "") {
  core_service::KillRequest r;
  r.set_instanceid(id);
  r.set_signal(signal);
  r.set_payload(payload);
  return r;
}

// Three instances cover the cases: one local, one local of another tenant, and one of the first
// tenant on the second bus.
class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    one_ = AddBus(cluster_, Node("node-1"));
    two_ = AddBus(cluster_, Node("node-2"));
    runtime_ = Peer();
    ASSERT_TRUE(one_->AddInstanceAt("ins-local", runtime_->IP(), runtime_->Port(), "t1/fn/v1"));
    ASSERT_TRUE(one_->AddInstanceAt("ins-other-tenant", runtime_->IP(), runtime_->Port(),
                                    "t2/fn/v1", 3, "", false));
    // Shares tenant "t1" with ins-local, so a signal from ins-local passes the tenant check and
    // has to be forwarded.
    ASSERT_TRUE(two_->AddInstanceAt("ins-remote", runtime_->IP(), runtime_->Port(), "t1/fn/v1", 3,
                                    "", false));
  }
  BusCluster cluster_;
  TestBus* one_ = nullptr;
  TestBus* two_ = nullptr;
  // Declared last and so destroyed first, before the cluster.
  std::unique_ptr<ScriptedPeer> runtime_;
};

TEST_F(KillTest, CheckedAnswers) {
  // The rows stop at different steps: 0 and 1025 in Kill's range check, 5 at the end of the
  // handler, ins-none at the status check since a frontend passes authorization. Signal 3 for
  // "ins-x" fails on the empty source, which replaces that ID. The job-1 row fails because its
  // source belongs to no job.
  struct Case {
    std::string src;
    core_service::KillRequest req;
    int code;
    std::string message;
  } cases[] = {
      {"frontend-1.2.3.4", KillReq("ins-local", 0), 1001,
       "sig(0) invalid, the value of signal ranges from 1 to 1024"},
      {"frontend-1.2.3.4", KillReq("ins-local", 1025), 1001,
       "sig(1025) invalid, the value of signal ranges from 1 to 1024"},
      {"frontend-1.2.3.4", KillReq("ins-local", 5), 1001,
       "err: kill instance(ins-local), sig(5) is not defined"},
      {"frontend-1.2.3.4", KillReq("", 1), 1001, "InstanceID invalid which is empty string"},
      {"", KillReq("ins-x", 3), 1001, "InstanceID invalid which is empty string"},
      {"frontend-1.2.3.4", KillReq("ins-none", 1), 1003,
       "can not find InstanceID(ins-none), it may be already killed or exited"},
      // Known sources only: no source, and a source of another tenant.
      {"", KillReq("ins-local", 1), 1003,
       "can not find InstanceID(ins-local), it may be already killed or exited"},
      {"ins-other-tenant", KillReq("ins-local", 64), 1003,
       "can not find InstanceID(ins-local), it may be already killed or exited"},
      {"ins-other-tenant", KillReq("job-1", 2), 1003,
       "can not find InstanceID(job-1), it may be already killed or exited"},
      // The remote target's bus answers; its code reaches the caller.
      {"frontend-1.2.3.4", KillReq("ins-remote", 64), 0, ""},
  };
  for (const auto& c : cases) {
    auto rsp = one_->Manager().Kill(c.src, c.req);
    // Refusals are responses too, so the Result holds a value in each row.
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->code(), c.code) << c.req.ShortDebugString() << " from " << c.src;
    EXPECT_EQ(rsp->message(), c.message) << c.req.ShortDebugString() << " from " << c.src;
  }
  // A forwarded kill has no range check: signals without a meaning get 1001.
  inner_service::ForwardKillRequest fwd;
  *fwd.mutable_req() = KillReq("ins-remote", 1025);
  // This source plays no part in the outcome: 1025 matches no branch of the handler, so the answer
  // comes before any authorization.
  fwd.set_instanceid("function-task/node-1");
  auto rsp = two_->Manager().HandleForwardKill(fwd);
  EXPECT_EQ(rsp->message(), "err: kill instance(ins-remote), sig(1025) is not defined");
  // Needs no wait, because the rows with signal 1 or 3 are refused before the exit step could
  // start anything.
  EXPECT_TRUE(one_->Scheduler().Calls("KillInstance").empty());
}

TEST_F(KillTest, SignalOneStopsLocallyOrOnTheOwningBus) {
  auto local = one_->Manager().Kill("frontend-1.2.3.4", KillReq("ins-local", 1));
  EXPECT_EQ(local->code(), 0);
  // The answer comes before the background stop, so the call has to be waited for.
  EXPECT_TRUE(one_->Scheduler().WaitCalls("KillInstance", 1));
  EXPECT_EQ(one_->Scheduler().Calls("KillInstance").at(0).arg, "ins-local");

  // The source is an ordinary instance this time, allowed by its tenant. The stop must show up at
  // the second bus's scheduler.
  auto remote = one_->Manager().Kill("ins-local", KillReq("ins-remote", 1));
  EXPECT_EQ(remote->code(), 0);
  EXPECT_TRUE(two_->Scheduler().WaitCalls("KillInstance", 1));
  EXPECT_EQ(two_->Scheduler().Calls("KillInstance").at(0).arg, "ins-remote");

  // A route only the caller's bus knows: the owning bus answers 1003, passed on unchanged.
  RouteInfo ghost;
  ghost.DeployedIP = "127.0.0.1";
  // A node other than the caller's own makes sigRoute forward the kill.
  ghost.DeployedNode = "node-2";
  ghost.FuncKey = "t1/fn/v1";
  // A created status, so that the first bus's status check lets the request through to the
  // forward.
  ghost.Status = 3;
  one_->Routes().UpdateRouteInMemory("ins-ghost", ghost, true);
  auto peerCode = one_->Manager().Kill("frontend-1.2.3.4", KillReq("ins-ghost", 1));
  // A failed forward would give the communication error and its longer text; 1003 shows that the
  // peer really answered.
  EXPECT_EQ(peerCode->code(), 1003);
  EXPECT_EQ(peerCode->message(),
            "can not find InstanceID(ins-ghost), it may be already killed or exited");
}

TEST_F(KillTest, UserSignalReachesTheRuntime) {
  // An instance may signal itself, since source and target have the same tenant; 64 is the lowest
  // user signal.
  auto rsp = one_->Manager().Kill("ins-local", KillReq("ins-local", 64, "pay"));
  EXPECT_EQ(rsp->code(), 0);
  ASSERT_TRUE(runtime_->WaitCount(StreamingMessage::kSignalReq, 1, 5s));
  // The runtime may have received other messages as well, so only signal requests are compared.
  for (const auto& m : runtime_->Received()) {
    if (m.has_signalreq()) {
      EXPECT_EQ(m.signalreq().signal(), 64);
      EXPECT_EQ(m.signalreq().payload(), "pay");
    }
  }
}

// Three members share job-9, but the driver's ID is too short to be taken for an instance, so two
// kills are expected.
TEST_F(KillTest, JobKillStopsOnlyUuidShapedInstances) {
  for (const char* id : {kUuidA, kUuidB, "driver-127.0.0.1-7000"}) {
    ASSERT_TRUE(
        one_->AddInstanceAt(id, runtime_->IP(), runtime_->Port(), "t1/fn/v1", 3, "job-9", false));
  }
  // The ID field carries the job here, and the source passes by its "driver-" prefix.
  auto rsp = one_->Manager().Kill("driver-127.0.0.1-7000", KillReq("job-9", 2));
  EXPECT_EQ(rsp->code(), 0);
  ASSERT_TRUE(one_->Scheduler().WaitCalls("KillInstance", 2));
  std::this_thread::sleep_for(100ms);  // a third kill would come right after
  auto kills = one_->Scheduler().Calls("KillInstance");
  // Must be an ASSERT, as the next line indexes both entries.
  ASSERT_EQ(kills.size(), 2u);
  // Compared as a set, so the order of the kills does not matter.
  std::set<std::string> ids{kills[0].arg, kills[1].arg};
  EXPECT_EQ(ids, (std::set<std::string>{kUuidA, kUuidB}));
}

TEST_F(KillTest, SelfExitFailsTheRequestsTheSenderOwes) {
  // An invocation of ins-local that its runtime accepts and never reports.
  auto req = std::make_shared<core_service::InvokeRequest>();
  req->set_instanceid("ins-local");
  req->set_requestid("owed-1");
  ASSERT_EQ(one_->Manager().InvokerInstance({"frontend-1.2.3.4", ""}, req, true)->code(), 0);
  // The future has to exist before the kill, as it is where the failure of "owed-1" is read.
  auto [future, created] = one_->Manager().newFuture("owed-1");
  ASSERT_TRUE(created);
  // Notes that ins-local owes the frontend this request; the self-exit looks up what to fail by
  // the sender's ID.
  one_->Manager().RecordUnfinishedReq("owed-1", "frontend-1.2.3.4", "ins-local");
  // "anything" is never looked up: signal 3 replaces it with the source, ins-local.
  auto rsp = one_->Manager().Kill("ins-local", KillReq("anything", 3, "user failure"));
  EXPECT_EQ(rsp->code(), 0);
  auto got = future->GetResponseWithTimeout(5s);
  ASSERT_TRUE(got);
  // 2002 and not 1003 shows that the user's failure was reported before exitInstance failed the
  // remaining requests.
  EXPECT_EQ(got->Code, 2002);
  EXPECT_TRUE(got->Message.ends_with("user failure")) << got->Message;
  // Read without waiting, because a self-exit calls the scheduler before Kill returns.
  EXPECT_EQ(one_->Scheduler().Calls("KillInstance").at(0).arg, "ins-local");
}

TEST_F(KillTest, QueriesLocalRemoteAndMissing) {
  ASSERT_TRUE(
      one_->AddInstanceAt("ins-idle", runtime_->IP(), runtime_->Port(), "t1/fn/v1", 4, "", false));
  // Status 4 is reported as "Idle" and 3 as "Running". ins-remote was added on the second bus but
  // is asked for at the first, and a missing instance is a response with 1003, not an error.
  struct Case {
    std::string id;
    int code;
    std::string status;
  } cases[] = {{"ins-idle", 0, "Idle"}, {"ins-remote", 0, "Running"}, {"ins-none", 1003, ""}};
  for (const auto& c : cases) {
    bus_service::QueryInstanceRequest req;
    req.set_instanceid(c.id);
    auto rsp = one_->Manager().QueryInstance(req);
    ASSERT_TRUE(rsp) << c.id << ": " << rsp.error().Text();
    EXPECT_EQ(rsp->code(), c.code) << c.id;
    EXPECT_EQ(rsp->status(), c.status) << c.id;
  }
}

TEST(DiscoveryTest, RepeatsAndDrivers) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto fe = Peer();
  auto fe2 = Peer();
  auto stub = bus_service::BusService::NewStub(bus->Channel());
  // The RPC succeeds even when the discovery is ignored or refused, so the outcome has to be read
  // from routes and streams.
  auto discover = [&](const std::string& ip, const std::string& port) {
    ::grpc::ClientContext ctx;
    bus_service::DiscoverFrontendRequest req;
    req.set_frontendip(ip);
    req.set_frontendport(port);
    bus_service::DiscoverFrontendResponse rsp;
    EXPECT_TRUE(stub->DiscoverFrontend(&ctx, req, &rsp).ok());
  };
  discover("127.0.0.1", "");         // empty port: nothing
  discover("10.0.0.5", fe->Port());  // not the caller's own address: refused
  EXPECT_FALSE(bus->Streams().GetConnect("frontend-10.0.0.5"));
  discover("127.0.0.1", fe->Port());
  discover("127.0.0.1", fe2->Port());  // same IP: the first connection stays
  ASSERT_TRUE(fe->WaitStreams(1, 5s));
  EXPECT_EQ(fe2->OpenStreams(), 0);
  auto route = bus->Routes().GetRoute("frontend-127.0.0.1");
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)->RuntimePort, fe->Port());
  EXPECT_EQ((*route)->Status, 3);

  auto drive = [&](const ScriptedPeer& p, const std::string& job) {
    ::grpc::ClientContext ctx;
    bus_service::DiscoverDriverRequest req;
    req.set_driverip("127.0.0.1");
    req.set_driverport(p.Port());
    req.set_jobid(job);
    bus_service::DiscoverDriverResponse rsp;
    EXPECT_TRUE(stub->DiscoverDriver(&ctx, req, &rsp).ok());
  };
  auto driver = Peer();
  auto intruder = Peer();
  drive(*driver, "job-7");
  // Unlike a frontend's, a driver's ID includes the port, so two drivers on one host have separate
  // routes.
  const std::string id = "driver-127.0.0.1-" + driver->Port();
  auto dr = bus->Routes().GetRoute(id);
  ASSERT_TRUE(dr);
  EXPECT_EQ((*dr)->JobID, "job-7");
  EXPECT_TRUE((*dr)->IsDriver);
  EXPECT_EQ((*dr)->Status, 3);
  // The second driver is refused only while the first is connected, so the stream must be up
  // before it tries.
  ASSERT_TRUE(driver->WaitStreams(1, 5s));
  drive(*intruder, "job-7");  // the job has a connected driver
  // A refused driver leaves neither a route nor a stream.
  EXPECT_FALSE(bus->Routes().CheckRouteExist("driver-127.0.0.1-" + intruder->Port()));
  EXPECT_EQ(intruder->OpenStreams(), 0);
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager
