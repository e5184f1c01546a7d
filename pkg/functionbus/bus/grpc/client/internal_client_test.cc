/*
 * Checks the peer-bus client against a fake peer on the loopback address: which remote method and
 * metadata a call produces, how often the table dials, and how failures and time-outs come back.
 * Each test builds its own Fixture. The peer records the calls it receives and the table counts
 * its dials, and the tests compare both with what they sent.
 */
#include "pkg/functionbus/bus/grpc/client/internal_client.h"

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include <thread>

#include "core_service.pb.h"
#include "inner_service.pb.h"
#include "pkg/functionbus/bus/grpc/client/connection.h"
#include "test/support/logging/log_capture.h"
#include "test/support/peerbus/fake_peer_bus.h"

namespace taskweave::functionbus::bus::grpc::client {
namespace {

using namespace std::chrono_literals;
using taskweave::test::support::logging::LogCapture;
using taskweave::test::support::peerbus::FakePeerBus;
using Metadata = std::multimap<std::string, std::string>;

// A peer bus on node "node1", the connection table and the client, with a peer directory that
// knows only that node.
struct Fixture {
  // EXPECT is used since gtest's ASSERT macros return from the function and cannot stand in a
  // constructor.
  Fixture() {
    auto b = FakePeerBus::Start();
    EXPECT_TRUE(b) << b.error().Text();
    bus = std::move(*b);
    common::BusContextOptions options;
    options.env = common::Environment{};
    ctx = std::make_unique<common::BusContext>(std::move(options));
    ctx->GetSettings().statusWaitTimeout = 5s;
    table = std::make_shared<RPCConnection>(5s);
    PeerDirectory dir;
    dir.deployedAddress = [](const std::string& busID) {
      if (busID != "node1") return std::pair<std::string, std::string>();
      return std::pair<std::string, std::string>("127.0.0.1", "node1");
    };
    // Holds this and reads the port at call time, so the Fixture must not be moved once built.
    dir.grpcPort = [this](const std::string& node) {
      return node == "node1" ? bus->Port() : std::string();
    };
    client = std::make_unique<InternalClients>(table, *ctx, dir);
  }
  // Members are destroyed in reverse order: the client first, then the table and the context it
  // refers to, and the fake peer last.
  std::unique_ptr<FakePeerBus> bus;
  std::unique_ptr<common::BusContext> ctx;
  std::shared_ptr<RPCConnection> table;
  std::unique_ptr<InternalClients> client;
};

OptFunc Here() { return WithLazyConnect("127.0.0.1", "1"); }  // the port is not used

TEST(PeerBusClientTest, MethodsAndExactMetadata) {
  Fixture f;
  auto& c = *f.client;
  const auto src = WithSrcInstanceID("function-task/node0");
  struct Case {
    const char* method;
    std::function<Status()> call;
    Metadata metadata;
  };
  // Drops the response and keeps success or the error, so calls with different response types fit
  // one table.
  auto ok = [](auto&& r) { return r ? Ok() : Status(Fail(r.error())); };
  // The method is the name the peer sees, hence QueryInstance for ForwardQueryInstance. Some calls
  // get a source id that they must not forward: only ForwardInvoke and Invoke expect it in the
  // metadata, and an extra pair fails the exact comparison.
  const std::vector<Case> cases = {
      {"ForwardInvoke",
       [&] {
         return ok(c.ForwardInvoke("node1", inner_service::ForwardInvokeRequest(), {src, Here()}));
       },
       {{"src_instance_id", "function-task/node0"}}},
      {"ForwardCallResult",
       [&] {
         return ok(c.ForwardCallResult("node1", inner_service::ForwardCallResultRequest(),
                                       {src, Here()}));
       },
       {}},
      {"ForwardKill",
       [&] {
         return ok(c.ForwardKill("node1", inner_service::ForwardKillRequest(), {src, Here()}));
       },
       {}},
      {"QueryInstance",
       [&] {
         return ok(c.ForwardQueryInstance("node1", bus_service::QueryInstanceRequest(), {Here()}));
       },
       {}},
      {"ForwardRecover",
       [&] {
         return ok(c.ForwardRecover("node1", inner_service::ForwardRecoverRequest(), {Here()}));
       },
       {}},
      {"NotifyResult",
       [&] { return ok(c.NotifyResult("node1", inner_service::NotifyRequest(), {Here()})); },
       {}},
      {"Invoke",
       [&] { return ok(c.Invoke("node1", core_service::InvokeRequest(), {src})); },
       {{"return_obj_id", ""}, {"src_instance_id", "function-task/node0"}}},
      {"Kill", [&] { return ok(c.Kill("node1", core_service::KillRequest(), {src})); }, {}},
      {"Terminate", [&] { return ok(c.Terminate("node1", core_service::TerminateRequest())); }, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    // Counting from here shows that each case reaches the peer exactly once; the size check also
    // guards calls.back().
    const std::size_t before = f.bus->Calls().size();
    Status st = k.call();
    ASSERT_TRUE(st) << st.error().Text();
    auto calls = f.bus->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, k.method);
    EXPECT_EQ(calls.back().metadata, k.metadata);
  }
  // Inner and core calls to one peer share one connection.
  EXPECT_EQ(f.table->Dials(), 1);

  // Create answers without contacting the peer, whose call count stays at the nine cases above.
  auto created = c.Create("node1", core_service::CreateRequest());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->message(), "None implement");
  EXPECT_EQ(f.bus->Calls().size(), cases.size());
}

TEST(PeerBusClientTest, DialsOncePerPeerAndAgainAfterClose) {
  Fixture f;
  {
    // The jthreads join when this block ends, so the dial count is read after all eight calls are
    // over.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        EXPECT_TRUE(f.client->ForwardKill("node1", inner_service::ForwardKillRequest(), {Here()}));
      });
    }
  }
  EXPECT_EQ(f.table->Dials(), 1);
  f.client->Close("node1");
  EXPECT_FALSE(f.table->GetConnection("node1"));
  f.client->Close("never-dialled");
  // This core call finds no entry under "node1" after Close and dials again, which makes two.
  EXPECT_TRUE(f.client->Kill("node1", core_service::KillRequest()));
  EXPECT_EQ(f.table->Dials(), 2);
  EXPECT_TRUE(f.table->GetConnection("node1"));
}

TEST(PeerBusClientTest, FailuresAndDeadlines) {
  LogCapture logs;
  Fixture f;
  // An inner call without the peer's address dials nothing.
  auto noAddr = f.client->ForwardKill("node7", inner_service::ForwardKillRequest());
  ASSERT_FALSE(noAddr);
  EXPECT_NE(noAddr.error().Text().find("node7"), std::string::npos);
  EXPECT_EQ(f.table->Dials(), 0);

  // A bus the registry does not know has no address: the dial fails and nothing is kept.
  f.table = std::make_shared<RPCConnection>(300ms);
  PeerDirectory dir;
  dir.deployedAddress = [](const std::string&) { return std::pair<std::string, std::string>(); };
  dir.grpcPort = [](const std::string&) { return std::string(); };
  // This client gets the new table with its 300 ms limit, while f.client still holds the first
  // one, so the calls at the end of the test go through the fixture's original table.
  InternalClients lost(f.table, *f.ctx, dir);
  EXPECT_FALSE(lost.Kill("ghost", core_service::KillRequest()));
  EXPECT_EQ(logs.Count("getCoreClient dst(ghost) deployedIP() deployedNode()"), 1);
  EXPECT_EQ(logs.Count("Could not get connection of Bus(ghost) ip:"), 1);
  EXPECT_FALSE(f.table->GetConnection("ghost"));
  EXPECT_FALSE(lost.Connect("ghost", Address{"127.0.0.1", "1"}));
  EXPECT_EQ(logs.Count("failed to connect other bus of (ghost), ip:127.0.0.1, port:1"), 1);

  // Without options a call waits the configured call time-out; remote errors come back as they
  // are.
  f.ctx->GetSettings().statusWaitTimeout = 200ms;
  // The default time-out is read on each call, so the new setting reaches a client built earlier.
  // The peer now answers after 1 s, well past the 200 ms limit.
  f.bus->SetDelay(1s);
  const auto start = std::chrono::steady_clock::now();
  auto late = f.client->Terminate("node1", core_service::TerminateRequest());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code(), 4);
  // The bound of 900 ms leaves room for the first dial yet is below the peer's 1 s delay, so
  // passing means the call did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  // With the delay still on, the next call would time out before the peer's failure could arrive.
  f.bus->SetDelay(0ms);
  f.bus->SetFailure(5, "no such instance");
  auto failed = f.client->Invoke("node1", core_service::InvokeRequest());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rpc error: code = NotFound desc = no such instance");
}

}  // namespace
}  // namespace taskweave::functionbus::bus::grpc::client
