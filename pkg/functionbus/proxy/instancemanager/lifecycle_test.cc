// The instance lifecycle on in-process buses over real etcd, with stand-in runtimes and scripted
// peers: creation and wake-up init calls, exits and recoveries, state saves, loads and
// checkpoints.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "bus_service.grpc.pb.h"
#include "core_service.pb.h"
#include "inner_service.grpc.pb.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/utils/etcd.h"
#include "runtime_rpc.pb.h"
#include "test/standins/runtime/scripted_peer.h"
#include "test/support/busharness/bus_harness.h"
#include "test/support/busharness/test_helpers.h"
#include "test/support/logging/log_capture.h"
#include "test/support/memstore/mem_store.h"
#include "test/support/ports/ports.h"

namespace taskweave::functionbus::proxy::instancemanager {
namespace {

using namespace std::chrono_literals;
using runtime_rpc::StreamingMessage;
using taskweave::test::standins::runtime::Behaviour;
using taskweave::test::standins::runtime::ScriptedPeer;
using taskweave::test::support::busharness::AddBus;
using taskweave::test::support::busharness::BusCluster;
using taskweave::test::support::busharness::BusOptions;
using taskweave::test::support::busharness::Eventually;
using taskweave::test::support::busharness::Of;
using taskweave::test::support::busharness::Peer;
using taskweave::test::support::busharness::Runtime;
using taskweave::test::support::busharness::TestBus;
using taskweave::test::support::busharness::TestRuntime;
using taskweave::test::support::logging::LogCapture;
using taskweave::test::support::memstore::MemStore;

// Drives the instance manager of an in-process bus through the stages of an instance's life and
// checks the routes, stored states, streams, scheduler calls and log lines that result. The init
// call tests write a New route, put a saved state where one is needed, and call the function the
// bus registered with its scheduler. The exit, recovery and state tests mostly attach a peer with
// AddInstanceAt and act on its stream or call the manager directly. Effects that arrive from other
// threads are awaited with WaitCount, WaitCalls or Eventually before they are compared.
MemStore& Store(TestBus& bus) { return dynamic_cast<MemStore&>(*bus.Store()); }

// The route the scheduler writes (status New) before it runs the init call.
routemanager::RouteInfo NewRoute(TestBus& bus, const std::string& id, const std::string& ip,
                                 const std::string& port) {
  routemanager::RouteInfo r;
  r.DeployedIP = bus.HostIP();
  r.DeployedNode = bus.NodeID();
  // The runtime ID is derived from the instance ID, which the expected messages spell out:
  // ins-i-refused runs on rt-ins-i-refused.
  r.RuntimeID = "rt-" + id;
  r.RuntimeIP = ip;
  r.RuntimePort = port;
  r.FuncKey = "t1/fn/v1";
  // A failed init call must leave this 1 untouched, while a successful one turns it into 3.
  r.Status = 1;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_TRUE(bus.Routes().UpdateRoute(id, r));
  return r;
}

// Builds the request that goes to the init function along with the route. The function key equals
// the one in NewRoute, and the request ID follows from the instance ID, so tests can predict both
// the error texts and the key under which the bus waits for the result.
common::ScheduleInstanceReq Creation(const std::string& id, bool wakeUp = false) {
  common::ScheduleInstanceReq req;
  req.CreateReq = std::make_shared<core_service::CreateRequest>();
  req.CreateReq->set_function("t1/fn/v1");
  req.CreateReq->set_requestid("req-" + id);
  req.CreateReq->set_traceid("job-trace-" + id);
  // The runtime's default result echoes this argument, so a creation that succeeds reports
  // "init-arg" as its message.
  req.CreateReq->add_args()->set_value("init-arg");
  (*req.CreateReq->mutable_createoptions())["k"] = "v";
  req.InstanceID = id;
  req.WakeUp = wakeUp;
  return req;
}

// A missing route gives -1, so a comparison with 1 or 3 fails with a readable value instead of
// dereferencing an empty result.
std::int32_t StatusOf(TestBus& bus, const std::string& id) {
  auto r = bus.Routes().GetRoute(id);
  return r ? (*r)->Status : -1;
}

// Requires exactly one entry, so both a missing instance and one added twice count as not listed.
// A function without an instance list gives false as well.
bool Listed(TestBus& bus, const std::string& id) {
  auto ids = bus.Manager().getFunctionBasedInstances("t1/fn/v1");
  return ids && std::count(ids->begin(), ids->end(), id) == 1;
}

// One row of the init call table. Rows are filled by position, so a new field in the middle shifts
// the values of the existing rows; the expected code also selects which after-effects are checked.
struct InitCase {
  std::string name;
  Behaviour runtime;
  // No runtime is started for such a row, so its Behaviour has no effect.
  bool unreachable = false;
  bool wakeUp = false;
  std::string savedState;  // put in the store first, when set
  int code;
  std::string message;  // exact, or the ending when endsWith
  bool endsWith = false;
};

// Runs the rows one after another on a single bus. Each row has its own instance ID, built from
// its name, so routes, stored states and log lines of one row cannot satisfy the checks of
// another.
TEST(InitCallTest, OutcomesOfCreationsAndWakeUps) {
  Behaviour refused;
  // Here the call itself is turned down, whereas loadFailed below has its call accepted and then
  // reports a failing result. Both codes must come out of the init call unchanged: 1001 and 2001.
  refused.callCode = 1001;
  refused.callMessage = "bad init args";
  Behaviour loadFailed;
  loadFailed.resultCode = 2001;
  // With the echo off, the result carries resultMessage instead of the init argument.
  loadFailed.echoResult = false;
  loadFailed.resultMessage = "user code failed to load";
  Behaviour early;
  // The result overtakes the answer to the call. The init call must still find it, so the row
  // expects success with the echoed argument.
  early.resultFirst = true;
  Behaviour twice;
  twice.resultCount = 2;
  Behaviour silent;
  // The call is accepted and no result follows, so the init call ends through the 400 ms call
  // timeout set below and reports 3003.
  silent.resultCount = 0;
  Behaviour wontRecover;
  // Applies to the wake-up row: the runtime's 2002 does not come out as such but is wrapped into a
  // 3003 whose text names the runtime's error.
  wontRecover.recoverCode = 2002;
  wontRecover.recoverMessage = "cannot restore";
  const InitCase cases[] = {
      {"unreachable",
       {},
       true,
       false,
       "",
       3002,
       ", dst instance: ins-i-unreachable, dst runtime: "
       "rt-ins-i-unreachable",
       true},
      {"refused", refused, false, false, "", 1001, "bad init args"},
      {"load-failed", loadFailed, false, false, "", 2001, "user code failed to load"},
      {"early-result", early, false, false, "", 0, "init-arg"},
      {"second-result", twice, false, false, "", 0, "init-arg"},
      {"no-result", silent, false, false, "", 3003,
       "failed to get init response of instanceID: ins-i-no-result, runtimeID: rt-ins-i-no-result"},
      {"wake-without-state",
       {},
       false,
       true,
       "",
       3003,
       "key not found: ins-i-wake-without-state of instanceID:ins-i-wake-without-state, "
       "requestID:req-ins-i-wake-without-state"},
      {"wake-refused", wontRecover, false, true, "saved", 3003,
       "instance(ins-i-wake-refused) recover failed: Recover rsp of runtime(node-1:"
       "rt-ins-i-wake-refused) code:ERR_USER_FUNCTION_EXCEPTION, msg:cannot restore of "
       "instanceID:ins-i-wake-refused, requestID:req-ins-i-wake-refused"},
  };
  BusCluster cluster;
  BusOptions o;
  o.callTimeout = 400ms;  // the short profile: bounds the wait for a result that never comes
  // Bounds the connection attempt of the unreachable row. Together with the 400 ms call timeout it
  // stays far below the 3 s that a row may take.
  o.stream.dialTimeout = 500ms;
  TestBus* bus = AddBus(cluster, o);
  auto init = bus->Scheduler().InitCallFunc();
  ASSERT_TRUE(init);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, in place before the init call starts, so that the count of
    // dropped results covers this row alone.
    LogCapture log(taskweave::common::logger::Level::kWarn);
    const std::string id = "ins-i-" + c.name;
    std::unique_ptr<TestRuntime> rt;
    std::string port;
    if (c.unreachable) {
      auto free = taskweave::test::support::ports::FreePort();  // nothing listens there
      ASSERT_TRUE(free);
      port = std::to_string(*free);
    } else {
      rt = Runtime(c.runtime);
      port = rt->Port();
    }
    auto route = NewRoute(*bus, id, "127.0.0.1", port);
    if (!c.savedState.empty()) {
      // The state has to be there before the wake-up starts, since the init call reads it from the
      // store and fails with "key not found" otherwise.
      ASSERT_TRUE(Store(*bus).Put(id, c.savedState));
    }
    const auto start = std::chrono::steady_clock::now();
    common::CodeMessage out = init(id, route, Creation(id, c.wakeUp));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(out.Code, c.code);
    if (c.endsWith) {
      // Just the ending is compared, because the text before it comes from the failed connection
      // attempt and is not fixed by the test.
      EXPECT_TRUE(out.Message.ends_with(c.message)) << out.Message;
    } else {
      EXPECT_EQ(out.Message, c.message);
    }
    if (c.code == 0) {
      EXPECT_EQ(StatusOf(*bus, id), 3);
    } else {
      EXPECT_EQ(StatusOf(*bus, id), 1) << "a failed init call leaves the route New";
      // "saved" is the one state text that the table uses, so a failed wake-up must leave exactly
      // that, and a failed creation must leave no entry at all.
      EXPECT_EQ(Store(*bus).Value(id).value_or("<none>"), c.savedState.empty() ? "<none>" : "saved")
          << "a failed init call takes no checkpoint";
      EXPECT_FALSE(Listed(*bus, id));
    }
    bus->Streams().Close(route.RuntimeID);  // lets the runtime stop at once
    if (c.name == "second-result") {
      // The second result finds nobody waiting (or no entry at all) and is dropped.
      EXPECT_TRUE(Eventually([&] {
        // The wait is keyed by "busProxy-" and the request ID, here
        // busProxy-req-ins-i-second-result. Which of the two lines appears depends on timing, so
        // their counts are added and the sum must be one.
        return log.Count("channel of instanceID: busProxy-req-" + id + " is not waiting to sync") +
                   log.Count("channel of instanceID: busProxy-req-" + id + " is not exited") ==
               1;
      }));
    }
  }
}

// Follows one successful creation through all its effects: the echoed result, status 3 in memory
// and in etcd, the function's instance list, the first checkpoint, and the checkpoint function
// left with the dispatcher for later use.
TEST(InitCallTest, ACreationRunsTheInstanceAndTakesItsFirstCheckpoint) {
  Behaviour b;
  b.state = "first-state";
  b.resultDelay = 100ms;  // the result comes while the init call waits for it
  auto rt = Runtime(b);   // outlives the bus, whose streams end first
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  const std::string id = "ins-created-1";
  auto route = NewRoute(*bus, id, rt->IP(), rt->Port());
  // A dispatcher exists when requests reached the instance already; it gets the checkpoint.
  bus->Dispatchers().CreateDispatcher(id);
  common::CodeMessage out = bus->Scheduler().InitCallFunc()(id, route, Creation(id));
  EXPECT_EQ(out, (common::CodeMessage{0, "init-arg"}));
  // Running in memory and in etcd.
  EXPECT_EQ(StatusOf(*bus, id), 3);
  // Reads the record straight from etcd, past the bus's own route table, so a status that changed
  // in memory alone would be noticed.
  auto stored = utils::GetValueFromEtcd(routemanager::RouteKey("t1/fn/v1", id), bus->Context());
  ASSERT_TRUE(stored) << stored.error().Text();
  // A plain text search on the JSON record, which depends on its compact form without a space
  // after the colon.
  EXPECT_NE(stored->find("\"status\":3"), std::string::npos) << *stored;
  EXPECT_TRUE(Listed(*bus, id));
  EXPECT_EQ(Store(*bus).Value(id), "first-state");
  // The registered checkpoint function asks the runtime again and stores its state.
  auto d = std::dynamic_pointer_cast<dispatcher::InstanceDispatcher>(
      bus->Dispatchers().GetDispatcher(id));
  // The cast gives null both when no dispatcher exists and when it is of another type, so this
  // stops the test before the pointer is used.
  ASSERT_TRUE(d);
  auto checkpoint = d->CheckpointFunc();
  ASSERT_TRUE(checkpoint);
  // Overwrites the first checkpoint, so that finding "first-state" again proves that the function
  // fetched and stored it anew.
  ASSERT_TRUE(Store(*bus).Put(id, "stale"));
  checkpoint();
  EXPECT_EQ(Store(*bus).Value(id), "first-state");
}

// A wake-up takes the recover path instead of the init call: the saved state goes from the store
// to the runtime, the route turns Running, and no init result is returned.
TEST(InitCallTest, AWakeUpRestoresTheSavedStateAndRunsTheInstance) {
  auto rt = Runtime();
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  const std::string id = "ins-woken-1";
  auto route = NewRoute(*bus, id, rt->IP(), rt->Port());
  // The explicit length keeps the NUL byte: 5 bytes "slept", 1 NUL and 5 bytes "state" make 11.
  // Built from the literal alone, the string would end after "slept".
  ASSERT_TRUE(Store(*bus).Put(id, std::string("slept\0state", 11)));
  common::CodeMessage out = bus->Scheduler().InitCallFunc()(id, route, Creation(id, true));
  // The message is empty although the request carries "init-arg", which shows that the argument
  // was not run through an init call.
  EXPECT_EQ(out, (common::CodeMessage{0, ""}));
  EXPECT_EQ(StatusOf(*bus, id), 3);
  EXPECT_FALSE(bus->Manager().getFunctionBasedInstances("t1/fn/v1").has_value())
      << "a wake-up adds nothing to the function's instances";
  // The runtime holds the restored state: a checkpoint hands it back.
  ASSERT_TRUE(Store(*bus).Put(id, "other"));
  // Called directly with the runtime's ID. Since the store now holds "other", the old bytes can
  // come back from the runtime alone.
  bus->Manager().checkpointCallback(id, route.RuntimeID);
  EXPECT_EQ(Store(*bus).Value(id), std::string("slept\0state", 11));
}

StreamingMessage ExitMsg(const std::string& messageID) {
  StreamingMessage m;
  m.set_messageid(messageID);
  // The request has no fields to set, but calling the mutable accessor is what selects it as the
  // message body; without the call the body would stay unset.
  m.mutable_exitreq();
  return m;
}

// The route names node-far as the owner, so this bus answers the exit and drops the stream but
// leaves the instance itself alone: no KillInstance reaches its scheduler.
TEST(ExitTest, AnExitOfAnotherNodesInstanceOnlyClosesItsStream) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto runtime = Peer();
  routemanager::RouteInfo r;
  r.DeployedIP = "127.0.0.1";
  r.DeployedNode = "node-far";
  r.RuntimeID = "rt-ins-far";
  r.RuntimeIP = runtime->IP();
  r.RuntimePort = runtime->Port();
  r.FuncKey = "t1/fn/v1";
  r.Status = 3;
  ASSERT_TRUE(bus->Routes().UpdateRoute("ins-far", r));
  ASSERT_TRUE(bus->Streams().Connect(r.RuntimeID, "ins-far", "t1", {r.RuntimeIP, r.RuntimePort}));
  ASSERT_TRUE(runtime->WaitStreams(1, 5s));
  LogCapture log(taskweave::common::logger::Level::kWarn);
  ASSERT_EQ(runtime->SendToAll(ExitMsg("exit-1")), 1);
  // The reply travels on the very stream that the exit closes, so it has to be sent before the
  // close.
  ASSERT_TRUE(runtime->WaitCount(StreamingMessage::kExitRsp, 1, 5s)) << "the reply was lost";
  EXPECT_EQ(Of(*runtime, StreamingMessage::kExitRsp).at(0).messageid(), "exit-1");
  // The bus's stream count and the peer's open streams are checked separately, as the two ends
  // learn of the close at different moments.
  EXPECT_TRUE(Eventually([&] { return bus->Streams().Streams() == 0; }));
  EXPECT_TRUE(Eventually([&] { return runtime->OpenStreams() == 0; }));
  EXPECT_TRUE(Eventually([&] {
    return log.Count("instance was not deployed in current node, instanceID: ins-far") == 1;
  }));
  // Checked after the log line was seen, so the exit has by then been recognised as one of another
  // node's instance.
  EXPECT_TRUE(bus->Scheduler().Calls("KillInstance").empty());
}

// Two calls are accepted by the instance and left without results. When it exits, the bus itself
// has to answer both callers with 1003, and the scheduler is told to kill the instance.
TEST(ExitTest, WaitingCallersOfAnExitingInstanceAreAnswered) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto runtime = Peer();  // accepts calls, never reports their results
  ASSERT_TRUE(bus->AddInstanceAt("ins-exiting", runtime->IP(), runtime->Port()));
  auto fe = Peer();
  {
    auto stub = bus_service::BusService::NewStub(bus->Channel());
    ::grpc::ClientContext ctx;
    bus_service::DiscoverFrontendRequest req;
    req.set_frontendip("127.0.0.1");
    req.set_frontendport(fe->Port());
    bus_service::DiscoverFrontendResponse rsp;
    ASSERT_TRUE(stub->DiscoverFrontend(&ctx, req, &rsp).ok());
    ASSERT_TRUE(fe->WaitStreams(1, 5s));
  }
  for (const std::string r : {"req-w1", "req-w2"}) {
    StreamingMessage m;
    m.set_messageid("m-" + r);
    auto* inv = m.mutable_invokereq();
    inv->set_function("fn");
    inv->set_instanceid("ins-exiting");
    inv->set_requestid(r);
    ASSERT_EQ(fe->SendToAll(m), 1);
  }
  // Both calls must be accepted and waiting before the exit is sent; otherwise a late call could
  // be refused on arrival and the test would not exercise the waiting callers.
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kInvokeRsp, 2, 5s));
  ASSERT_EQ(runtime->SendToAll(ExitMsg("bye")), 1);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, 2, 5s));
  std::set<std::string> answered;
  for (const auto& m : Of(*fe, StreamingMessage::kNotifyReq)) {
    EXPECT_EQ(m.notifyreq().code(), 1003);
    EXPECT_NE(m.notifyreq().message().find("instance(ins-exiting) already exited"),
              std::string::npos)
        << m.notifyreq().message();
    answered.insert(m.notifyreq().requestid());
  }
  // Compared as a set, since the two answers may arrive in either order.
  EXPECT_EQ(answered, (std::set<std::string>{"req-w1", "req-w2"}));
  EXPECT_TRUE(runtime->WaitCount(StreamingMessage::kExitRsp, 1, 5s));
  ASSERT_TRUE(bus->Scheduler().WaitCalls("KillInstance", 1));
  EXPECT_EQ(bus->Scheduler().Calls("KillInstance").at(0).arg, "ins-exiting");
  // A second exit (the gRPC Exit, say) only repeats harmless steps; an empty ID does nothing.
  EXPECT_TRUE(bus->Manager().ExitInstance(""));
}

// An instance and a frontend lose their heartbeat in the same way on a bus with recovery enabled.
// The scheduler is asked to recover the instance, whose route stays, while the frontend's route is
// removed without a scheduler call.
TEST(RecoveryTest, LostRuntimesAreRecoveredAndLostFrontendsForgotten) {
  BusCluster cluster;
  BusOptions o;
  o.recoverEnable = true;
  o.stream.heartbeatWait = 100ms;
  o.heartbeatMs = 100;
  TestBus* bus = AddBus(cluster, o);
  auto runtime = Peer();
  ASSERT_TRUE(bus->AddInstanceAt("ins-lost", runtime->IP(), runtime->Port()));
  auto fe = Peer();
  // The "frontend-" prefix of the ID marks this peer as a frontend; it is otherwise attached just
  // like the instance above.
  ASSERT_TRUE(bus->AddInstanceAt("frontend-127.0.0.1", fe->IP(), fe->Port()));
  // Silenced after both peers are attached, so the loss hits established streams. The 15 s waits
  // leave ample room above the 100 ms heartbeat settings.
  runtime->SetHeartbeat(ScriptedPeer::Heartbeat::kIgnore);
  fe->SetHeartbeat(ScriptedPeer::Heartbeat::kIgnore);
  ASSERT_TRUE(bus->Scheduler().WaitCalls("RecoverInstance", 1, 15s));
  EXPECT_EQ(bus->Scheduler().Calls("RecoverInstance").at(0).arg, "ins-lost");
  EXPECT_TRUE(
      Eventually([&] { return !bus->Routes().CheckRouteExist("frontend-127.0.0.1"); }, 15s));
  EXPECT_TRUE(bus->Routes().CheckRouteExist("ins-lost"));
  // Counted after the frontend's route has gone, so its loss has been handled by then and a second
  // recovery would be likely to show.
  EXPECT_EQ(bus->Scheduler().Calls("RecoverInstance").size(), 1u)
      << "a frontend is not recovered by the scheduler";
  EXPECT_TRUE(bus->Scheduler().Calls("KillInstance").empty());
}

// When the driver's stream ends, the bus kills the job's instances whose IDs have the form of a
// UUID and forgets the driver's route.
TEST(RecoveryTest, ADriverDisconnectionStopsItsJob) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto driver = Peer();
  const std::string driverID = "driver-127.0.0.1-7000";
  ASSERT_TRUE(
      bus->AddInstanceAt(driverID, driver->IP(), driver->Port(), "0/driver/v1", 3, "job-9"));
  auto r = bus->Routes().GetRoute(driverID);
  ASSERT_TRUE(r);
  // AddInstanceAt takes no driver flag, so the route is copied, marked and written back. Working
  // on a copy leaves the shared route entry unchanged until UpdateRoute replaces it.
  routemanager::RouteInfo isDriver = **r;
  isDriver.IsDriver = true;
  ASSERT_TRUE(bus->Routes().UpdateRoute(driverID, isDriver));
  const std::string a = "11111111-2222-3333-4444-555555555555";
  const std::string b = "66666666-7777-8888-9999-000000000000";
  // Three members of the same job: two with IDs of the 8-4-4-4-12 form, and one that must be
  // spared because its ID is not of that form.
  for (const auto& id : {a, b, std::string("ins-of-job-9")}) {
    ASSERT_TRUE(bus->AddInstanceAt(id, "127.0.0.1", "1", "t1/fn/v1", 3, "job-9", false));
  }
  ASSERT_TRUE(driver->WaitStreams(1, 5s));
  driver->EndStreams(14, "driver went away");
  ASSERT_TRUE(bus->Scheduler().WaitCalls("KillInstance", 2));
  EXPECT_TRUE(Eventually([&] { return !bus->Routes().CheckRouteExist(driverID); }));
  std::set<std::string> killed;
  for (const auto& c : bus->Scheduler().Calls("KillInstance")) killed.insert(c.arg);
  // Set equality catches both a missing kill and a kill of ins-of-job-9 or of the driver.
  EXPECT_EQ(killed, (std::set<std::string>{a, b})) << "only the job's UUID-shaped instances";
}

// Recoveries that arrive over the inner service rather than from the scheduler: one without a
// saved state, one that succeeds, and one that the runtime refuses.
TEST(RecoveryTest, ForwardedRecoveries) {
  Behaviour refuses;
  refuses.recoverCode = 2002;
  refuses.recoverMessage = "cannot restore";
  auto good = Runtime();
  auto bad = Runtime(refuses);
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  ASSERT_TRUE(Store(*bus).Put("ins-fr", "state-1"));
  ASSERT_TRUE(Store(*bus).Put("ins-fr-bad", "state-2"));
  // The checkpoint function is registered with an existing dispatcher, so the dispatchers are
  // created before the recoveries run.
  bus->Dispatchers().CreateDispatcher("ins-fr");
  bus->Dispatchers().CreateDispatcher("ins-fr-bad");
  auto inner = inner_service::InnerService::NewStub(bus->Channel());
  auto recover = [&](const std::string& id, const TestRuntime& rt) {
    inner_service::ForwardRecoverRequest req;
    req.set_instanceid(id);
    req.set_runtimeid("rt-" + id);
    req.set_runtimeip(rt.IP());
    req.set_runtimeport(rt.Port());
    req.set_function("t1/fn/v1");
    ::grpc::ClientContext ctx;
    inner_service::ForwardRecoverResponse rsp;
    // The RPC itself succeeds even when the recovery fails; the failure is carried in the
    // response's code and message.
    EXPECT_TRUE(inner->ForwardRecover(&ctx, req, &rsp).ok());
    return rsp;
  };
  auto checkpointOf = [&](const std::string& id) {
    auto d = std::dynamic_pointer_cast<dispatcher::InstanceDispatcher>(
        bus->Dispatchers().GetDispatcher(id));
    // An absent dispatcher gives an empty function, so callers can test the result as a condition.
    return d ? d->CheckpointFunc() : std::function<void()>();
  };

  auto none = recover("ins-fr-none", *good);
  EXPECT_EQ(none.code(), 3003);
  // The store's text and the instance ID are joined without a separator, and the comparison
  // expects precisely that.
  EXPECT_EQ(none.message(), "key not found: ins-fr-noneinstanceID: ins-fr-none");
  EXPECT_EQ(bus->Streams().Streams(), 0u) << "no state, no connection";

  auto ok = recover("ins-fr", *good);
  EXPECT_EQ(ok.code(), 0);
  auto checkpoint = checkpointOf("ins-fr");
  ASSERT_TRUE(checkpoint);
  ASSERT_TRUE(Store(*bus).Put("ins-fr", "overwritten"));
  checkpoint();  // the runtime got state-1 and hands it back
  EXPECT_EQ(Store(*bus).Value("ins-fr"), "state-1");

  auto refused = recover("ins-fr-bad", *bad);
  // The runtime's code and message are passed on as they are here, unlike the wake-up path, which
  // wraps the same refusal into a 3003.
  EXPECT_EQ(refused.code(), 2002);
  EXPECT_EQ(refused.message(), "cannot restore");
  EXPECT_TRUE(checkpointOf("ins-fr-bad")) << "registered even when the runtime refused";
}

StreamingMessage SaveMsg(const std::string& messageID, const std::string& state) {
  StreamingMessage m;
  m.set_messageid(messageID);
  m.mutable_savereq()->set_state(state);
  return m;
}

StreamingMessage LoadMsg(const std::string& messageID) {
  StreamingMessage m;
  m.set_messageid(messageID);
  // Set to a value that no test stores under: the load answers with the state of the stream's own
  // instance.
  m.mutable_loadreq()->set_checkpointid("ignored");
  return m;
}

// Saves and loads one state over a stream, then calls the manager directly for an empty state and
// a missing one, which must be told apart.
TEST(StateTest, SaveAndLoadOnTheStreamAndDirectly) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  auto runtime = Peer();
  ASSERT_TRUE(bus->AddInstanceAt("ins-st", runtime->IP(), runtime->Port()));
  ASSERT_TRUE(runtime->WaitStreams(1, 5s));
  // Three raw bytes and the nine characters of " not text" make 12. The length is required because
  // the first byte is NUL, and the content checks that states are kept as bytes, not as text.
  const std::string binary("\x00\xff\xfe not text", 12);
  ASSERT_EQ(runtime->SendToAll(SaveMsg("s1", binary)), 1);
  ASSERT_TRUE(runtime->WaitCount(StreamingMessage::kSaveRsp, 1, 5s));
  auto saved = Of(*runtime, StreamingMessage::kSaveRsp).at(0);
  EXPECT_EQ(saved.messageid(), "s1");
  EXPECT_EQ(saved.saversp().code(), 0);
  // The checkpoint ID handed back is the instance ID, which is also the key of the state.
  EXPECT_EQ(saved.saversp().checkpointid(), "ins-st");
  ASSERT_EQ(runtime->SendToAll(LoadMsg("l1")), 1);
  ASSERT_TRUE(runtime->WaitCount(StreamingMessage::kLoadRsp, 1, 5s));
  auto loaded = Of(*runtime, StreamingMessage::kLoadRsp).at(0);
  EXPECT_EQ(loaded.messageid(), "l1");
  EXPECT_EQ(loaded.loadrsp().code(), 0);
  EXPECT_EQ(loaded.loadrsp().state(), binary);

  auto& im = bus->Manager();
  core_service::StateSaveRequest empty;
  // An empty state is a stored value: it loads successfully as an empty string, not as "key not
  // found".
  ASSERT_TRUE(im.SaveState("ins-empty", empty));
  auto back = im.LoadState("ins-empty", {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state(), "");
  // A missing state: 3003 on the call, 3002 on a stream, the store's text in both.
  auto missing = im.LoadState("ins-never", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), 3003);
  EXPECT_EQ(missing.error().Text(), "key not found: ins-never");
  // Passing the message to the adaptor directly yields the reply as a return value, so no stream
  // for ins-never is needed.
  auto onStream = im.StreamAdaptor("ins-never", "0", LoadMsg("l2"));
  EXPECT_EQ(onStream->loadrsp().code(), 3002);
  EXPECT_EQ(onStream->loadrsp().message(), "key not found: ins-never");
}

// With no store configured, saves, loads, recoveries and checkpoints must each end in an error or
// a log line instead of touching a missing store.
TEST(StateTest, WithoutAStoreEveryStateOperationFails) {
  auto rt = Runtime();
  BusCluster cluster;
  BusOptions o;
  o.noStore = true;
  TestBus* bus = AddBus(cluster, o);
  auto& im = bus->Manager();
  auto save = im.SaveState("ins-x", {});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().Code(), 3003);
  EXPECT_EQ(save.error().Text(), "StateClient is nil");
  for (const auto& msg : {SaveMsg("s", "x"), LoadMsg("l")}) {
    auto rsp = im.StreamAdaptor("ins-x", "0", msg);
    const auto code = msg.has_savereq() ? rsp->saversp().code() : rsp->loadrsp().code();
    const auto& text = msg.has_savereq() ? rsp->saversp().message() : rsp->loadrsp().message();
    // As with a missing key, the stream replies use 3002 where the direct call above gives 3003.
    EXPECT_EQ(code, 3002);
    EXPECT_EQ(text, "StateClient is nil");
  }
  inner_service::ForwardRecoverRequest req;
  req.set_instanceid("ins-x");
  auto rec = im.HandleForwardRecover(req);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->code(), 3003);
  EXPECT_EQ(rec->message(), "StateClient is nilinstanceID: ins-x");
  // A checkpoint has nowhere to go and only logs.
  ASSERT_TRUE(bus->AddInstance("ins-cp", *rt));
  LogCapture log(taskweave::common::logger::Level::kWarn);
  im.checkpointCallback("ins-cp", "rt-ins-cp");
  EXPECT_EQ(log.Count("StateClient is nil"), 1);
}

// The runtime answers the checkpoint request with an error, so nothing may be written and the
// older state has to survive.
TEST(StateTest, ACheckpointTheRuntimeRefusesKeepsThePreviousState) {
  Behaviour b;
  b.checkpointCode = 3002;
  auto rt = Runtime(b);
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  ASSERT_TRUE(bus->AddInstance("ins-cp", *rt));
  ASSERT_TRUE(Store(*bus).Put("ins-cp", "previous"));
  LogCapture log(taskweave::common::logger::Level::kWarn);
  bus->Manager().checkpointCallback("ins-cp", "rt-ins-cp");
  EXPECT_EQ(Store(*bus).Value("ins-cp"), "previous");
  // The code 3002 is logged by its name, and the text after "msg:" is empty because the runtime
  // sent no message.
  EXPECT_EQ(log.Count("Checkpoint instance(ins-cp) code:ERR_INNER_COMMUNICATION, msg:"), 1);
}

// The stand-in runtime serves without gRPC's callback API, so a stream of the bus is then the
// process's only callback channel: each close releases gRPC's callback queue, which must not
// happen on that queue's own thread.
TEST(StreamLifecycleTest, TheOnlyStreamClosedAndReopenedRepeatedly) {
  BusCluster cluster;
  TestBus* bus = AddBus(cluster);
  for (int i = 0; i < 10; ++i) {
    auto rt = Runtime();
    // The same runtime ID is connected again in each round, to a new runtime, so a close must
    // leave nothing behind that blocks the next connection.
    ASSERT_TRUE(bus->Streams().Connect("rt-cycle", "ins-cycle", "t1", {rt->IP(), rt->Port()}));
    // Closed before rt goes out of scope at the end of the round, so the runtime has no open
    // stream to wait for when it stops.
    bus->Streams().Close("rt-cycle");
  }
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager
