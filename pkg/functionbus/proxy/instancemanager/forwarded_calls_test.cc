// Calls forwarded to the bus of another node whose outcome that bus still owes when it leaves:
// their callers are answered (code 3001) instead of waiting without end, whether the call was
// taken there or its forward still waits; calls whose outcome came, and calls forwarded to other
// nodes, are left alone.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "bus_service.grpc.pb.h"
#include "pkg/functionbus/servicediscovery/registry.h"
#include "runtime_rpc.pb.h"
#include "test/standins/runtime/scripted_peer.h"
#include "test/support/busharness/bus_harness.h"
#include "test/support/busharness/test_helpers.h"

namespace taskweave::functionbus::proxy::instancemanager {
namespace {

using namespace std::chrono_literals;
using runtime_rpc::StreamingMessage;
using taskweave::test::standins::runtime::ScriptedPeer;
using taskweave::test::support::busharness::AddBus;
using taskweave::test::support::busharness::BusCluster;
using taskweave::test::support::busharness::Node;
using taskweave::test::support::busharness::Of;
using taskweave::test::support::busharness::Peer;
using taskweave::test::support::busharness::Runtime;
using taskweave::test::support::busharness::TestBus;

void AnnounceFrontend(TestBus& bus, ScriptedPeer& frontend) {
  auto stub = bus_service::BusService::NewStub(bus.Channel());
  ::grpc::ClientContext ctx;
  bus_service::DiscoverFrontendRequest req;
  req.set_frontendip("127.0.0.1");
  req.set_frontendport(frontend.Port());
  bus_service::DiscoverFrontendResponse rsp;
  ASSERT_TRUE(stub->DiscoverFrontend(&ctx, req, &rsp).ok());
  ASSERT_TRUE(frontend.WaitStreams(1, 5s));
}

StreamingMessage CallMsg(const std::string& callee, const std::string& requestID) {
  StreamingMessage m;
  m.set_messageid("m-" + requestID);
  auto* inv = m.mutable_invokereq();
  inv->set_function("fn");
  inv->set_instanceid(callee);
  inv->set_requestid(requestID);
  inv->set_traceid("trace-" + requestID);
  inv->add_args()->set_value(requestID);
  return m;
}

// The registry's event for a bus registration that left etcd (its lease expired).
void BusLeft(TestBus& bus, const std::string& node) {
  bus.Manager().RegistryCallback(
      servicediscovery::kInstanceDelete,
      std::any(std::map<std::string, std::string>{{"TenantID", "0"},
                                                  {"FunctionName", "function-task"},
                                                  {"FunctionVersion", "$latest"},
                                                  {"InstanceID", node}}));
}

TEST(ForwardedCallsTest, CallersOfALostBusAreAnsweredAndNoOthers) {
  BusCluster cluster;
  TestBus* one = AddBus(cluster, Node("node-1"));
  TestBus* two = AddBus(cluster, Node("node-2"));
  TestBus* three = AddBus(cluster, Node("node-3"));
  // Runtimes that take calls and never report their results, on node-2 and node-3, and one on
  // node-2 that reports its result.
  auto silentTwo = Peer();
  auto silentThree = Peer();
  auto answering = Runtime();
  ASSERT_TRUE(two->AddInstanceAt("ins-lost", silentTwo->IP(), silentTwo->Port()));
  ASSERT_TRUE(three->AddInstanceAt("ins-elsewhere", silentThree->IP(), silentThree->Port()));
  ASSERT_TRUE(two->AddInstance("ins-done", *answering));
  auto fe = Peer();
  AnnounceFrontend(*one, *fe);

  ASSERT_EQ(fe->SendToAll(CallMsg("ins-done", "req-done")), 1);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, 1, 5s));
  ASSERT_EQ(fe->SendToAll(CallMsg("ins-lost", "req-lost")), 1);
  ASSERT_EQ(fe->SendToAll(CallMsg("ins-elsewhere", "req-elsewhere")), 1);
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kInvokeRsp, 3, 5s));
  for (const auto& rsp : Of(*fe, StreamingMessage::kInvokeRsp)) {
    EXPECT_EQ(rsp.invokersp().code(), 0) << rsp.invokersp().message();
  }

  // node-2's bus leaves: the call it took and still owes is answered; nothing else is.
  BusLeft(*one, "node-2");
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kNotifyReq, 2, 5s))
      << "the caller of a call on the lost node was not answered";
  std::this_thread::sleep_for(300ms);
  const auto notes = Of(*fe, StreamingMessage::kNotifyReq);
  ASSERT_EQ(notes.size(), 2u);
  const auto& lost = notes.at(1).notifyreq();
  EXPECT_EQ(lost.requestid(), "req-lost");
  EXPECT_EQ(lost.code(), 3001);
  EXPECT_NE(lost.message().find("instanceID(ins-lost)"), std::string::npos) << lost.message();
  EXPECT_NE(lost.message().find("NodeName(node-2)"), std::string::npos) << lost.message();

  // Leaving twice answers nothing twice.
  BusLeft(*one, "node-2");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fe->Count(StreamingMessage::kNotifyReq), 2);
}

// A forward that the callee's bus has not answered yet (the link to it is lost) ends when that
// bus leaves: its caller's invocation is refused with 3001.
TEST(ForwardedCallsTest, AForwardWaitingOnALostBusIsRefused) {
  BusCluster cluster;
  TestBus* one = AddBus(cluster, Node("node-1"));
  TestBus* two = AddBus(cluster, Node("node-2"));
  auto mute = Peer();
  mute->SetAnswer(ScriptedPeer::Answer::kNone);  // takes the call and never answers it
  ASSERT_TRUE(two->AddInstanceAt("ins-mute", mute->IP(), mute->Port()));
  auto fe = Peer();
  AnnounceFrontend(*one, *fe);
  ASSERT_EQ(fe->SendToAll(CallMsg("ins-mute", "req-mute")), 1);
  ASSERT_TRUE(mute->WaitCount(StreamingMessage::kCallReq, 1, 5s));
  EXPECT_EQ(fe->Count(StreamingMessage::kInvokeRsp), 0);
  BusLeft(*one, "node-2");
  ASSERT_TRUE(fe->WaitCount(StreamingMessage::kInvokeRsp, 1, 5s))
      << "the forward waiting on the lost bus was not ended";
  const auto rsp = Of(*fe, StreamingMessage::kInvokeRsp).at(0).invokersp();
  EXPECT_EQ(rsp.code(), 3001);
  EXPECT_NE(rsp.message().find("NodeName(node-2)"), std::string::npos) << rsp.message();
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager
