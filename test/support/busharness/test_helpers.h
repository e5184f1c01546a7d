// Small helpers of the tests that drive in-process buses: start stand-ins and buses (a failure
// fails the test), wait for a condition, pick messages of one kind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime_rpc.pb.h"
#include "test/standins/runtime/scripted_peer.h"
#include "test/support/busharness/bus_harness.h"
#include "test/support/wait/eventually.h"

namespace taskweave::test::support::busharness {

// Polls `cond` every 5 ms until it holds or `timeout` has passed; the last answer.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return support::Eventually(std::move(cond), timeout);
}

inline std::unique_ptr<TestRuntime> Runtime(standins::runtime::Behaviour b = {}) {
  auto rt = TestRuntime::Start(std::move(b));
  EXPECT_TRUE(rt) << rt.error().Text();
  return rt ? std::move(*rt) : nullptr;
}

inline std::unique_ptr<standins::runtime::ScriptedPeer> Peer() {
  auto p = standins::runtime::ScriptedPeer::Start();
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

inline BusOptions Node(const std::string& node) {
  BusOptions o;
  o.nodeID = node;
  return o;
}

inline TestBus* AddBus(BusCluster& c, BusOptions o = {}) {
  auto b = c.AddBus(std::move(o));
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : nullptr;
}

// The messages of one kind the peer received, in order.
inline std::vector<runtime_rpc::StreamingMessage> Of(const standins::runtime::ScriptedPeer& p,
                                                     runtime_rpc::StreamingMessage::BodyCase body) {
  std::vector<runtime_rpc::StreamingMessage> out;
  for (auto& m : p.Received()) {
    if (m.body_case() == body) out.push_back(m);
  }
  return out;
}

}  // namespace taskweave::test::support::busharness
