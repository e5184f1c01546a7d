// The invocation road end to end: in-process buses over real etcd, stand-in runtimes and
// scripted frontends on loopback.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_service.grpc.pb.h"
#include "core_service.grpc.pb.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "runtime_rpc.pb.h"
#include "scheduler_common.pb.h"
#include "test/standins/runtime/scripted_peer.h"
#include "test/support/busharness/bus_harness.h"
#include "test/support/busharness/test_helpers.h"

namespace taskweave::functionbus::proxy::instancemanager {
namespace {

using namespace std::chrono_literals;
using runtime_rpc::StreamingMessage;
using taskweave::test::standins::runtime::Behaviour;
using taskweave::test::standins::runtime::Handler;
using taskweave::test::standins::runtime::ScriptedPeer;
using taskweave::test::support::busharness::AddBus;
using taskweave::test::support::busharness::BusCluster;
using taskweave::test::support::busharness::BusOptions;
using taskweave::test::support::busharness::Eventually;
using taskweave::test::support::busharness::Node;
using taskweave::test::support::busharness::Of;
using taskweave::test::support::busharness::Peer;
using taskweave::test::support::busharness::Runtime;
using taskweave::test::support::busharness::TestBus;
using taskweave::test::support::busharness::TestRuntime;

// Sends invocations and creations through whole buses and checks what the caller gets: first an
// InvokeRsp or CreateRsp that accepts or refuses, later a NotifyReq with the result. Discover
// attaches a peer as a frontend, InvokeMsg builds its calls, Place finishes a creation as a worker
// would, and Limited switches on the rate limit for the one test that needs it. Message IDs pair
// requests with their direct replies, while request IDs pair calls with their notifications, so
// most tests wait for both kinds before comparing.
BusOptions Limited(std::int64_t bucket, double frequency) {
  BusOptions o;
  o.limit = true;
  o.bucketSize = bucket;
  o.frequency = frequency;
  return o;
}

// Announces the scripted peer as a frontend of the bus and waits for the bus's stream.
void Discover(TestBus& bus, ScriptedPeer& frontend) {
  auto stub = bus_service::BusService::NewStub(bus.Channel());
  ::grpc::ClientContext ctx;
  bus_service::DiscoverFrontendRequest req;
  // The bus names the frontend after this address, which is why the tests refer to it as
  // frontend-127.0.0.1.
  req.set_frontendip("127.0.0.1");
  req.set_frontendport(frontend.Port());
  bus_service::DiscoverFrontendResponse rsp;
  // A failing ASSERT in this helper returns from the helper alone; the calling test goes on and
  // then fails at its first send or wait.
  ASSERT_TRUE(stub->DiscoverFrontend(&ctx, req, &rsp).ok());
  // Calls are sent on the stream that the bus opens, so a test may not send before it exists.
  ASSERT_TRUE(frontend.WaitStreams(1, 5s));
}

StreamingMessage InvokeMsg(const std::string& messageID, const std::string& callee,
                           const std::string& requestID, const std::string& arg = "hello") {
  StreamingMessage m;
  m.set_messageid(messageID);
  auto* inv = m.mutable_invokereq();
  inv->set_function("fn");
  inv->set_instanceid(callee);
  inv->set_requestid(requestID);
  // The trace ID follows from the request ID, which lets tests predict error texts: r-ins-none
  // gives trace-r-ins-none.
  inv->set_traceid("trace-" + requestID);
  inv->add_args()->set_value(arg);
  return m;
}

// Completes a creation the node's scheduler accepted, as a worker would: the placed instance's
// route to the callee runtime, its init call, and the answer to the creator src.
void Place(TestBus& bus, TestRuntime& callee, const std::string& src,
           const common::ScheduleInstanceReq& placed) {
  routemanager::RouteInfo r;
  r.DeployedIP = bus.HostIP();
  r.DeployedNode = bus.NodeID();
  r.RuntimeID = "rt-" + placed.InstanceID;
  r.RuntimeIP = callee.IP();
  r.RuntimePort = callee.Port();
  r.FuncKey = placed.CreateReq->function();
  r.Status = 1;
  // The route must be there before the init call, which moves its status from New to Running.
  ASSERT_TRUE(bus.Routes().UpdateRoute(placed.InstanceID, r));
  // Returns once the callee has reported its init result or the call has failed, so the creator is
  // told the final outcome just below.
  common::CodeMessage out = bus.Scheduler().InitCallFunc()(placed.InstanceID, r, placed);
  ASSERT_TRUE(
      bus.Scheduler().NotifyRuntimeFunc()(src, r.FuncKey, placed.CreateReq->requestid(),
                                          common::Response{out.Code, out.Message, {}, {}, {}, {}}));
}

// The basic road on one bus: the call is accepted with an object ID, and the runtime's echo comes
// back as the notification.
TEST(BusRoadTest, FrontendInvokesLocalRuntime) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto rt = Runtime();
  ASSERT_TRUE(bus->AddInstance("ins-a", *rt));
  auto fe = Peer();
  Discover(*bus, *fe);
  ASSERT_EQ(fe->SendToAll(InvokeMsg("m1", "ins-a", "req-1", "abc")), 1);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kInvokeRsp, 1, 5s));
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, 1, 5s));
  auto rsp = Of(*fe, StreamingMessage::kInvokeRsp).at(0);
  EXPECT_EQ(rsp.messageid(), "m1");
  EXPECT_EQ(rsp.invokersp().code(), 0);
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(rsp.invokersp().returnobjectid().size(), 36u);
  auto notify = Of(*fe, StreamingMessage::kNotifyReq).at(0).notifyreq();
  EXPECT_EQ(notify.requestid(), "req-1");
  EXPECT_EQ(notify.code(), 0);
  EXPECT_EQ(notify.message(), "abc");
  // The bus's bookkeeping for the call may end slightly after the caller has its result, hence the
  // wait for zero.
  EXPECT_TRUE(Eventually([&] { return bus->Futures() == 0; }));
}

// The frontend sends calls as soon as its stream arrives: by then the bus has recorded the
// frontend's route, which the results of those calls need, and the first call's result reaches
// the frontend.
TEST(BusRoadTest, AFrontendsRouteIsRecordedBeforeItsStreamOpens) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto rt = Runtime();
  ASSERT_TRUE(bus->AddInstance("ins-a", *rt));
  auto fe = Peer();
  std::atomic<int> opened{0}, routed{0};
  // Installed before Discover, so the check runs at the moment the stream opens and not some time
  // after. The counters are atomic because the callback need not run on the test's thread.
  fe->OnStreamOpen([&] {
    ++opened;
    if (bus->Routes().CheckRouteExist("frontend-127.0.0.1")) ++routed;
  });
  Discover(*bus, *fe);
  ASSERT_EQ(fe->SendToAll(InvokeMsg("m1", "ins-a", "req-1", "first")), 1);
  // Without this check the next one could not tell a missing route from a callback that did not
  // run.
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(routed.load(), 1) << "the stream opened before the frontend's route was recorded";
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, 1, 5s));
  EXPECT_EQ(Of(*fe, StreamingMessage::kNotifyReq).at(0).notifyreq().message(), "first");
  // The stored route is the frontend's for good: its record does not clear it.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(fe->SendToAll(InvokeMsg("m2", "ins-a", "req-2", "second")), 1);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, 2, 5s));
  EXPECT_EQ(Of(*fe, StreamingMessage::kNotifyReq).at(1).notifyreq().message(), "second");
}

// The frontend is attached to node-1 and the callee to node-2, so the call crosses to the second
// bus and its result has to find the way back.
TEST(BusRoadTest, TwoBusesForwardInvokeAndItsResult) {
  BusCluster cluster;
  TestBus* one = AddBus(cluster, Node("node-1"));
  TestBus* two = AddBus(cluster, Node("node-2"));
  auto rt = Runtime();
  ASSERT_TRUE(two->AddInstance("ins-b", *rt));
  auto fe = Peer();
  Discover(*one, *fe);
  // Shows that the second bus does not know the caller beforehand, so the route found at the end
  // must have come with the forwarded call.
  ASSERT_FALSE(two->Routes().CheckRouteExist("frontend-127.0.0.1"));
  ASSERT_EQ(fe->SendToAll(InvokeMsg("m1", "ins-b", "req-2", "xyz")), 1);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kInvokeRsp, 1, 5s));
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, 1, 5s));
  EXPECT_EQ(Of(*fe, StreamingMessage::kInvokeRsp).at(0).invokersp().code(), 0);
  auto notify = Of(*fe, StreamingMessage::kNotifyReq).at(0).notifyreq();
  EXPECT_EQ(notify.requestid(), "req-2");
  EXPECT_EQ(notify.message(), "xyz");
  // The callee's bus learnt the unknown caller's node from the forwarded invocation.
  auto learnt = two->Routes().GetRoute("frontend-127.0.0.1");
  ASSERT_TRUE(learnt);
  EXPECT_EQ((*learnt)->DeployedNode, "node-1");
  // The learnt route carries status 1, not the 3 of a running instance: the forwarded call tells
  // where the caller is, not its state.
  EXPECT_EQ((*learnt)->Status, 1);
}

// Two messages with different message IDs carry the same request ID. The runtime must see one
// call, and the frontend must still get a reply to both messages.
TEST(BusRoadTest, RepeatedRequestIDIsDispatchedOnce) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto runtime = Peer();
  // Keeps the first call unanswered for 300 ms, so the second message arrives while the first is
  // still in progress.
  runtime->SetAnswerDelay(300ms);
  ASSERT_TRUE(bus->AddInstanceAt("ins-c", runtime->IP(), runtime->Port()));
  auto fe = Peer();
  Discover(*bus, *fe);
  ASSERT_EQ(fe->SendToAll(InvokeMsg("m1", "ins-c", "req-same")), 1);
  ASSERT_EQ(fe->SendToAll(InvokeMsg("m2", "ins-c", "req-same")), 1);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kInvokeRsp, 2, 5s));
  // Counted after both replies have arrived, so a second dispatch would have happened by then.
  EXPECT_EQ(runtime->Count(StreamingMessage::kCallReq), 1);
  for (const auto& m : Of(*fe, StreamingMessage::kInvokeRsp)) EXPECT_EQ(m.invokersp().code(), 0);
  EXPECT_TRUE(Eventually([&] { return bus->Futures() == 0; }));
}

// Sends direct calls to callees in different states: status 5 triggers a wake-up first, status 9
// is refused as not found, and an ID without a route gets a longer text with its trace and request
// IDs.
TEST(BusRoadTest, CalleeStatusesAndMissingCallees) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto rt = Runtime();
  ASSERT_TRUE(bus->AddInstance("ins-sleep", *rt, "t1/fn/v1", 5));
  ASSERT_TRUE(bus->AddInstance("ins-sleep-bad", *rt, "t1/fn/v1", 5));
  ASSERT_TRUE(bus->AddInstance("ins-exited", *rt, "t1/fn/v1", 9));
  // Stands for the scheduler's wake-up: it refuses one instance and succeeds for others, since an
  // empty CodeMessage has code 0.
  bus->Scheduler().SetWakeUp([](const std::string& id) -> common::CodeMessage {
    if (id == "ins-sleep-bad") return {1002, "no resources to wake"};
    return {};
  });
  struct Case {
    std::string callee;
    int code;
    std::string message;
  } cases[] = {
      {"ins-sleep", 0, ""},
      {"ins-sleep-bad", 1002, "no resources to wake"},
      {"ins-exited", 1003, "instanceID(ins-exited) not found"},
      {"ins-none", 1003,
       "the instance ins-none was not created or had been killed. traceID(trace-r-ins-none) "
       "req(r-ins-none)"},
  };
  for (const auto& c : cases) {
    auto req = std::make_shared<core_service::InvokeRequest>(
        InvokeMsg("m", c.callee, "r-" + c.callee).invokereq());
    // Calls the manager without a stream. The caller needs no route for these checks, as they look
    // at the direct response alone.
    auto rsp = bus->Manager().InvokerInstance({"frontend-127.0.0.1", ""}, req, true);
    ASSERT_TRUE(rsp) << c.callee;
    EXPECT_EQ(rsp->code(), c.code) << c.callee;
    EXPECT_EQ(rsp->message(), c.message) << c.callee;
  }
  // One wake-up for each of the two sleeping callees; the exited and the missing one must not
  // cause any.
  EXPECT_EQ(bus->Scheduler().Calls("WakeUpInstance").size(), 2u);
  auto null = bus->Manager().InvokerInstance({"x", ""}, nullptr, true);
  EXPECT_EQ(null->code(), 1001);
  EXPECT_EQ(null->message(), "invalid nil req!");
}

// One tenant uses up its bucket and is refused, for invocations as well as exits, while tenant "0"
// passes with the same limits in force.
TEST(BusRoadTest, RateLimitPerTenantAndSystemTenant) {
  BusCluster cluster;
  // With 0.5 tokens per second a new one takes 2 s, so a quick series of requests soon finds the
  // bucket of size 1 empty. Up to ten tries avoid depending on the exact request that is refused.
  TestBus* bus = AddBus(cluster, Limited(1, 0.5));
  auto& im = bus->Manager();
  // The tenant's bucket runs dry within a few requests at 0.5 per second.
  std::shared_ptr<StreamingMessage> refused;
  for (int i = 0; i < 10 && !refused; ++i) {
    auto rsp = im.StreamAdaptor("src", "t9", InvokeMsg("m" + std::to_string(i), "nobody", "r"));
    // 1005 is the limiter's refusal. The other branch expects 1003, which means that the request
    // passed the limiter and then failed because "nobody" has no route.
    if (rsp->invokersp().code() == 1005) {
      refused = rsp;
      EXPECT_EQ(rsp->messageid(), "m" + std::to_string(i));
    } else {
      EXPECT_EQ(rsp->invokersp().code(), 1003);
    }
  }
  ASSERT_TRUE(refused);
  // The frequency is printed with six decimals, so 0.5 appears as 0.500000.
  EXPECT_EQ(refused->invokersp().message(),
            "tenant invoke frequency exceeded limit(0.500000 per second bucket size 1)");
  StreamingMessage exit;
  exit.set_messageid("m3");
  exit.mutable_exitreq();
  // A refused exit is answered with an empty exitRsp; one that passes is answered on the stream
  // itself (there is none here), so the adaptor returns nothing.
  bool refusedExit = false;
  for (int i = 0; i < 10 && !refusedExit; ++i) {
    auto rsp = im.StreamAdaptor("src", "t9", exit);
    refusedExit = rsp && rsp->has_exitrsp();
    if (!refusedExit) {
      EXPECT_EQ(rsp, nullptr);
    }
  }
  EXPECT_TRUE(refusedExit);
  for (int i = 0; i < 5; ++i) {
    auto sys = im.StreamAdaptor("frontend-1", "0", InvokeMsg("s", "nobody", "rs"));
    // Five quick calls would exceed a bucket of size 1, so 1003 on all of them shows that the
    // system tenant is not limited.
    EXPECT_EQ(sys->invokersp().code(), 1003);
  }
  // A body that is no request gets an empty message.
  StreamingMessage other;
  other.set_messageid("m4");
  other.mutable_heartbeatreq();
  auto unrouted = im.StreamAdaptor("frontend-1", "0", other);
  EXPECT_EQ(unrouted->body_case(), StreamingMessage::BODY_NOT_SET);
}

// Uses the unary core service instead of a stream. The caller is named in the request metadata,
// and the object ID in the response must be the one the runtime receives.
TEST(BusRoadTest, CoreInvokeReturnsAFreshObjectIDThatReachesTheCall) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto runtime = Peer();
  ASSERT_TRUE(bus->AddInstanceAt("ins-d", runtime->IP(), runtime->Port()));
  auto stub = core_service::CoreService::NewStub(bus->Channel());
  core_service::InvokeRequest req = InvokeMsg("m", "ins-d", "req-core").invokereq();
  {
    ::grpc::ClientContext ctx;  // no caller
    core_service::InvokeResponse rsp;
    // The RPC itself succeeds without a caller, and the refusal is carried in the response.
    ASSERT_TRUE(stub->Invoke(&ctx, req, &rsp).ok());
    EXPECT_EQ(rsp.code(), 1003);
    EXPECT_EQ(rsp.message(), "Not found Src instanceID");
  }
  ::grpc::ClientContext ctx;
  // Set on a second context, since gRPC allows a ClientContext to be used for one call only.
  ctx.AddMetadata("src_instance_id", "frontend-127.0.0.1");
  core_service::InvokeResponse rsp;
  ASSERT_TRUE(stub->Invoke(&ctx, req, &rsp).ok());
  EXPECT_EQ(rsp.code(), 0);
  ASSERT_EQ(rsp.returnobjectid().size(), 36u);
  ASSERT_TRUE(runtime->WaitCount(StreamingMessage::kCallReq, 1, 5s));
  auto call = Of(*runtime, StreamingMessage::kCallReq).at(0).callreq();
  EXPECT_EQ(call.returnobjectid(), rsp.returnobjectid());
  EXPECT_EQ(call.senderid(), "frontend-127.0.0.1");
  EXPECT_EQ(call.args(0).value(), "hello");
  EXPECT_TRUE(Eventually([&] { return bus->Futures() == 0; }));
}

// A core invocation that is accepted at once leaves its outcome to the call's completion: the
// calls in flight hold no thread of the bus while the runtime has not answered.
TEST(BusRoadTest, AcceptedCoreInvocationsInFlightHoldNoThread) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto runtime = Peer();
  // The runtime receives the calls but does not answer, so all of them stay in flight while the
  // threads are counted.
  runtime->SetAnswer(ScriptedPeer::Answer::kNone);
  ASSERT_TRUE(bus->AddInstanceAt("ins-n", runtime->IP(), runtime->Port()));
  auto stub = core_service::CoreService::NewStub(bus->Channel());
  auto& executor = bus->Context().Executor();
  const auto busy = [&] { return executor.Threads() - executor.IdleThreads(); };
  // Taken before the first call, because the bus may already keep some threads busy with other
  // work.
  const std::size_t before = busy();
  constexpr int kCalls = 24;
  for (int i = 0; i < kCalls; ++i) {
    core_service::InvokeRequest req =
        InvokeMsg("m", "ins-n", "req-n" + std::to_string(i)).invokereq();
    ::grpc::ClientContext ctx;
    ctx.AddMetadata("src_instance_id", "frontend-127.0.0.1");
    core_service::InvokeResponse rsp;
    ASSERT_TRUE(stub->Invoke(&ctx, req, &rsp).ok());
    ASSERT_EQ(rsp.code(), 0);
  }
  ASSERT_TRUE(runtime->WaitCount(StreamingMessage::kCallReq, kCalls, 5s));
  EXPECT_EQ(bus->Futures(), static_cast<std::size_t>(kCalls));
  // Allows two more busy threads than before for unrelated work. One blocked thread per call would
  // add 24 and fail clearly.
  EXPECT_TRUE(Eventually([&] { return busy() <= before + 2; }))
      << busy() << " busy executor threads with " << kCalls << " calls in flight";
}

// The callee accepts a call and then falls silent. The bus must notice the lost heartbeat, answer
// the waiting caller itself and have the instance killed.
TEST(BusRoadTest, CallersAreAnsweredWhenTheCalleeLosesItsHeartbeat) {
  BusCluster cluster;
  BusOptions o;
  o.stream.heartbeatWait = 100ms;
  o.heartbeatMs = 100;
  TestBus* bus = AddBus(cluster, o);
  auto runtime = Peer();  // accepts the call, never reports its result
  ASSERT_TRUE(bus->AddInstanceAt("ins-e", runtime->IP(), runtime->Port()));
  auto fe = Peer();
  Discover(*bus, *fe);
  ASSERT_EQ(fe->SendToAll(InvokeMsg("m1", "ins-e", "req-lost")), 1);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kInvokeRsp, 1, 5s));
  // Silenced after the call was accepted, so the caller is already waiting for its result when the
  // loss is noticed.
  runtime->SetHeartbeat(ScriptedPeer::Heartbeat::kIgnore);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, 1, 15s));
  auto notify = Of(*fe, StreamingMessage::kNotifyReq).at(0).notifyreq();
  EXPECT_EQ(notify.requestid(), "req-lost");
  // A lost callee gives 3001, in contrast to the 1003 that callers get when an instance exits by
  // its own request.
  EXPECT_EQ(notify.code(), 3001);
  EXPECT_NE(notify.message().find("instanceID(ins-e)"), std::string::npos) << notify.message();
  // This bus does not set recoverEnable, so the lost instance is killed instead of being handed to
  // RecoverInstance.
  EXPECT_TRUE(bus->Scheduler().WaitCalls("KillInstance", 1));
  EXPECT_EQ(bus->Scheduler().Calls("KillInstance").at(0).arg, "ins-e");
}

// The creation road: a runtime asks for an instance on its stream, the scheduler (fake) writes
// the New route and runs the bus's init call on the new runtime, which reports its call result;
// the route turns Running, the creator is notified, and the instance later exits on its own.
TEST(BusRoadTest, ARuntimeCreatesAnInstanceThatRunsAndThenExits) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto creator = Peer();
  ASSERT_TRUE(bus->AddInstanceAt("ins-creator", creator->IP(), creator->Port()));
  ASSERT_TRUE(creator->WaitStreams(1, 5s));
  auto newbie = Peer();
  // Guards creation and initOutcome, which are shared between the test, the schedule handler and
  // the creation thread.
  std::mutex mu;
  std::jthread creation;  // the scheduler's background creation
  std::string initOutcome;
  // Replies with the instance ID at once and leaves the creation to a thread. The init call waits
  // for a result that the test sends only after it has seen the CreateRsp, so running it inside
  // the handler would block both sides.
  bus->Scheduler().SetSchedule([&](const std::string& src, const common::ScheduleInstanceReq& req) {
    common::ScheduleInstanceReq placed = req;
    placed.InstanceID = "ins-new";
    std::lock_guard lock(mu);
    // src and placed are captured by value, because the handler's arguments and locals are gone
    // while the thread still runs.
    creation = std::jthread([&, bus, src, placed] {
      routemanager::RouteInfo r;
      r.DeployedIP = bus->HostIP();
      r.DeployedNode = bus->NodeID();
      r.RuntimeID = "rt-ins-new";
      r.RuntimeIP = newbie->IP();
      r.RuntimePort = newbie->Port();
      r.FuncKey = placed.CreateReq->function();
      r.Status = 1;
      ASSERT_TRUE(bus->Routes().UpdateRoute("ins-new", r));
      common::CodeMessage out = bus->Scheduler().InitCallFunc()("ins-new", r, placed);
      {
        std::lock_guard lock(mu);
        // Stored before the creator is notified, so the test may read it once the notification has
        // arrived.
        initOutcome = std::to_string(out.Code) + " " + out.Message;
      }
      ASSERT_TRUE(bus->Scheduler().NotifyRuntimeFunc()(
          src, r.FuncKey, placed.CreateReq->requestid(),
          common::Response{out.Code, out.Message, {}, {}, {}, {}}));
    });
    ::scheduler::ForwardScheduleResponse rsp;
    rsp.set_instanceid("ins-new");
    return rsp;
  });

  StreamingMessage create;
  create.set_messageid("c1");
  create.mutable_createreq()->set_function("t1/fn/v1");
  create.mutable_createreq()->set_requestid("req-create");
  create.mutable_createreq()->add_args()->set_value("boot");
  (*create.mutable_createreq()->mutable_createoptions())["mode"] = "fast";
  ASSERT_EQ(creator->SendToAll(create), 1);
  ASSERT_TRUE(creator->WaitCount(StreamingMessage::kCreateRsp, 1, 5s));
  auto created = Of(*creator, StreamingMessage::kCreateRsp).at(0);
  EXPECT_EQ(created.messageid(), "c1");
  EXPECT_EQ(created.creatersp().code(), 0);
  EXPECT_EQ(created.creatersp().instanceid(), "ins-new");

  ASSERT_TRUE(newbie->WaitCount(StreamingMessage::kCallReq, 1, 5s));
  auto call = Of(*newbie, StreamingMessage::kCallReq).at(0).callreq();
  EXPECT_TRUE(call.iscreate());
  // The bus itself is the sender of the init call: "busProxy-" and the request ID form the address
  // to which the result must go.
  EXPECT_EQ(call.senderid(), "busProxy-req-create");
  EXPECT_EQ(call.requestid(), "req-create");
  EXPECT_EQ(call.args(0).value(), "boot");
  EXPECT_EQ(call.createoptions().at("mode"), "fast");
  StreamingMessage result;
  result.set_messageid("r1");
  // Sending the result to the call's sender is what ends the waiting init call; the echoed request
  // ID belongs to the same call.
  result.mutable_callresultreq()->set_instanceid(call.senderid());
  result.mutable_callresultreq()->set_requestid(call.requestid());
  result.mutable_callresultreq()->set_message("ready");
  ASSERT_EQ(newbie->SendToAll(result), 1);

  ASSERT_TRUE(creator->WaitCount(StreamingMessage::kNotifyReq, 1, 5s));
  auto notify = Of(*creator, StreamingMessage::kNotifyReq).at(0).notifyreq();
  EXPECT_EQ(notify.requestid(), "req-create");
  EXPECT_EQ(notify.code(), 0);
  EXPECT_EQ(notify.message(), "ready");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(initOutcome, "0 ready");
  }
  auto route = bus->Routes().GetRoute("ins-new");
  ASSERT_TRUE(route);
  // Status 3 is already in place when the creator is notified, so the route needs no waiting loop.
  EXPECT_EQ((*route)->Status, 3);
  auto listed = bus->Manager().getFunctionBasedInstances("t1/fn/v1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(bus->Store()->Get("ins-new")) << "the first checkpoint is stored";

  StreamingMessage exit;
  exit.set_messageid("e1");
  exit.mutable_exitreq();
  // The new instance ends itself over its own stream, after which the bus replies, asks the
  // scheduler for a kill and closes the stream.
  ASSERT_EQ(newbie->SendToAll(exit), 1);
  ASSERT_TRUE(newbie->WaitCount(StreamingMessage::kExitRsp, 1, 5s));
  ASSERT_TRUE(bus->Scheduler().WaitCalls("KillInstance", 1));
  EXPECT_EQ(bus->Scheduler().Calls("KillInstance").at(0).arg, "ins-new");
  EXPECT_TRUE(Eventually([&] { return newbie->OpenStreams() == 0; }));
  std::lock_guard lock(mu);
  // Joined here because initOutcome is declared after the thread and would be destroyed before it.
  // Holding the lock is possible since the thread took it for the last time before the
  // notification that the test has already received.
  if (creation.joinable()) creation.join();
}

// The function-to-function road: an instance served by the stand-in's call handler creates an
// instance of the callee on its own stream, invokes it with the argument, answers with the
// callee's result, and kills the instance it created; its failures come back as its result.
TEST(BusRoadTest, AFunctionCallsAnotherThroughItsStream) {
  struct Case {
    std::string name;
    std::string body;
    // A refused creation still reaches the scheduler, so the refused row expects one recorded
    // creation although no instance results.
    int scheduleCode;  // non-zero: the creation is refused
    int code;
    std::string message;
  };
  // The function key comes from three parts of the URN: tenant t1, name 0-svc-callee and version 1
  // give t1/0-svc-callee/1.
  const std::string urn = "zd:cn:vqk:t1:function:0-svc-callee:1";
  const Case cases[] = {
      {"answered", R"({"callee":")" + urn + R"(","argument":"hello"})", 0, 0, "hello"},
      {"refused", R"({"callee":")" + urn + R"(","argument":"hello"})", 6031, 2002,
       "failed to create an instance of t1/0-svc-callee/1: code 6031 message no room"},
      {"no urn", R"({"callee":"callee","argument":"hello"})", 0, 2002, ""},
      {"no json", "hello", 0, 2002,
       R"(the call handler takes {"callee": URN, "argument": TEXT}, not hello)"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cluster for each row keeps scheduler calls, routes and the frontend's message counts
    // from carrying over.
    BusCluster cluster;
    TestBus* bus = AddBus(cluster);
    Behaviour calls;
    calls.handler = Handler::kCall;
    // Shorter than the 10 s wait for the notification, so a creation that hangs has time to be
    // reported as the call's result.
    calls.createWait = 5s;
    auto caller = Runtime(calls);
    ASSERT_TRUE(bus->AddInstance("ins-caller", *caller, "t1/0-svc-caller/1"));
    auto callee = Runtime();  // echo
    const std::string placedID = "ins-callee-" + std::to_string(++round);
    std::mutex mu;
    std::jthread creation;  // the scheduler's background creation
    std::vector<std::string> created;
    bus->Scheduler().SetSchedule(
        [&](const std::string& src, const common::ScheduleInstanceReq& req) {
          ::scheduler::ForwardScheduleResponse rsp;
          std::lock_guard lock(mu);
          // Recorded before the refusal is decided, so the later comparison sees the attempt in
          // either case.
          created.push_back(req.CreateReq->function());
          if (c.scheduleCode != 0) {
            rsp.set_code(static_cast<::common::ErrorCode>(c.scheduleCode));
            rsp.set_message("no room");
            return rsp;
          }
          common::ScheduleInstanceReq placed = req;
          placed.InstanceID = placedID;
          creation = std::jthread([&, bus, src, placed] { Place(*bus, *callee, src, placed); });
          rsp.set_instanceid(placedID);
          return rsp;
        });

    auto fe = Peer();
    Discover(*bus, *fe);
    ASSERT_EQ(fe->SendToAll(InvokeMsg("m1", "ins-caller", "req-call", c.body)), 1);
    ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, 1, 10s));
    auto notify = Of(*fe, StreamingMessage::kNotifyReq).at(0).notifyreq();
    EXPECT_EQ(notify.requestid(), "req-call");
    EXPECT_EQ(notify.code(), c.code) << notify.message();
    // An empty expected message marks the row whose text is not fixed in full; there it is enough
    // that the text mentions the callee.
    if (c.message.empty()) {
      EXPECT_NE(notify.message().find("callee "), std::string::npos) << notify.message();
    } else {
      EXPECT_EQ(notify.message(), c.message);
    }
    {
      std::lock_guard lock(mu);
      // True for the two rows with a URN. The bodies without one must fail before a creation is
      // requested, so the recorded list has to be empty.
      const bool creates = c.body.starts_with("{\"callee\":\"zd:");
      EXPECT_EQ(created, creates ? std::vector<std::string>{"t1/0-svc-callee/1"}
                                 : std::vector<std::string>{});
    }
    if (c.code == 0) {
      // The instance created for the call goes again.
      ASSERT_TRUE(bus->Scheduler().WaitCalls("KillInstance", 1));
      EXPECT_EQ(bus->Scheduler().Calls("KillInstance").at(0).arg, placedID);
    }
    std::lock_guard lock(mu);
    // Joining under the lock cannot block, because Place does not take it. The join ends the
    // thread before the callee and the bus of this round are destroyed.
    if (creation.joinable()) creation.join();
  }
}

// With a faas scheduler, the call handler leases the callee's instance as a frontend does and
// keeps the lease between calls: the first call creates the callee's instance (through the faas
// scheduler's acquire), the calls after it reuse that instance and create or kill nothing.
TEST(BusRoadTest, AFunctionCallsALeasedWarmCallee) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  Behaviour scheduling;
  scheduling.handler = Handler::kFaasScheduler;
  // The instance with this behaviour acts as the faas scheduler, and the caller below learns its
  // instance ID, ins-faas, to ask it for leases.
  scheduling.createWait = 5s;
  auto faas = Runtime(scheduling);
  ASSERT_TRUE(bus->AddInstance("ins-faas", *faas, "0/0-system-faasscheduler/$latest"));
  Behaviour calls;
  calls.handler = Handler::kCall;
  calls.createWait = 5s;
  calls.faasScheduler = "ins-faas";
  auto caller = Runtime(calls);
  ASSERT_TRUE(bus->AddInstance("ins-caller", *caller, "t1/0-svc-caller/1"));
  auto callee = Runtime();  // echo
  std::mutex mu;
  std::jthread creation;  // the scheduler's background creation
  std::vector<std::string> created;
  bus->Scheduler().SetSchedule([&](const std::string& src, const common::ScheduleInstanceReq& req) {
    ::scheduler::ForwardScheduleResponse rsp;
    std::lock_guard lock(mu);
    // Numbers the placements from 1, so an unwanted second creation would get its own ID,
    // ins-callee-2, instead of reusing the first.
    const std::string placedID = "ins-callee-" + std::to_string(created.size() + 1);
    created.push_back(req.CreateReq->function());
    common::ScheduleInstanceReq placed = req;
    placed.InstanceID = placedID;
    // Assigning to a jthread that still runs first asks it to stop and joins it, so a second
    // creation would wait here for the first.
    creation = std::jthread([&, bus, src, placed] { Place(*bus, *callee, src, placed); });
    rsp.set_instanceid(placedID);
    return rsp;
  });

  auto fe = Peer();
  Discover(*bus, *fe);
  const std::string urn = "zd:cn:vqk:t1:function:0-svc-callee:1";
  // Runs one complete call. The peer keeps its messages, so call i waits for i + 1 notifications
  // and reads the one at index i; this works because a call starts after the previous one was
  // answered.
  auto callOnce = [&](int i) {
    const std::string arg = "hello-" + std::to_string(i);
    const std::string id = "req-call-" + std::to_string(i);
    ASSERT_EQ(fe->SendToAll(InvokeMsg("m" + std::to_string(i), "ins-caller", id,
                                      R"({"callee":")" + urn + R"(","argument":")" + arg + "\"}")),
              1);
    ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, static_cast<std::size_t>(i) + 1, 10s));
    auto notify = Of(*fe, StreamingMessage::kNotifyReq).at(static_cast<std::size_t>(i)).notifyreq();
    EXPECT_EQ(notify.requestid(), id);
    EXPECT_EQ(notify.code(), 0) << notify.message();
    EXPECT_EQ(notify.message(), arg);
  };
  callOnce(0);  // the callee's first call creates its instance
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(created, std::vector<std::string>{"t1/0-svc-callee/1"});
  }
  // Ten more calls on the warm callee, each with its own argument and request ID so that a stale
  // answer would be noticed.
  for (int i = 1; i <= 10; ++i) callOnce(i);
  std::lock_guard lock(mu);
  EXPECT_EQ(created.size(), 1u) << "a warm callee's calls created instances";
  // A kill would mean that the caller gave the instance up after a call instead of keeping its
  // lease.
  EXPECT_TRUE(bus->Scheduler().Calls("KillInstance").empty());
  if (creation.joinable()) creation.join();
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager
