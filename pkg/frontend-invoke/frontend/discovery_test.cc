// Bus discovery against fake buses: the node check, the announced address, the kept
// connection, mutual TLS, the retry, and the whole road from an etcd registration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pkg/common/etcd3/client.h"
#include "pkg/frontend-invoke/frontend/watch.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/fakebus/fake_bus.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::frontend_invoke::frontend {
namespace {

using test::support::fakebus::FakeBus;
using namespace std::chrono_literals;

// The settings of a frontend on "node-1", with a backoff of 10 to 40 ms so that the tests see
// several retries quickly.
notifybus::Settings Local(const std::string& port = "1234") {
  notifybus::Settings s;
  s.nodeID = "node-1";
  s.frontendIP = "127.0.0.1";
  s.frontendPort = port;
  s.backoffInitial = 10ms;
  s.backoffMax = 40ms;
  s.dialTimeout = 2s;
  return s;
}

std::unique_ptr<FakeBus> StartBus(test::support::fakebus::Options o = {}) {
  o.connectBack = false;  // no frontend listens here
  auto bus = FakeBus::Start(std::move(o));
  // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
  // returning void.
  EXPECT_TRUE(bus) << bus.error().Text();
  return bus ? std::move(*bus) : nullptr;
}

TEST(Discovery, OnlyTheBusOfThisNode) {
  auto bus = StartBus();
  notifybus::Notifier n(Local());
  test::support::logging::LogCapture logs;
  n.DiscoverFrontend("node-2", bus->Address());
  // The node is compared before the bus is called, so a bus on another node receives nothing.
  EXPECT_EQ(bus->Discoveries(), 0);
  EXPECT_EQ(
      logs.Count("the node node-2 of the bus is not the current node(node-1), " + bus->Address()),
      1);
  n.DiscoverFrontend("node-1", bus->Address());
  EXPECT_EQ(bus->Discoveries(), 1);
  EXPECT_EQ(bus->DiscoveryTargets().at(0), "127.0.0.1:1234");
}

TEST(Discovery, EmptyGrpcPortIsAnnouncedAndNoStreamOpens) {
  auto bus = StartBus();
  notifybus::Notifier n(Local(""));
  n.DiscoverFrontend("node-1", bus->Address());
  ASSERT_EQ(bus->Discoveries(), 1);
  // The colon stays when the port is empty, and the bus is notified all the same.
  EXPECT_EQ(bus->DiscoveryTargets().at(0), "127.0.0.1:");
  EXPECT_EQ(bus->StreamsOpened(), 0);
}

TEST(Discovery, KeptConnectionPerAddress) {
  auto first = StartBus();
  auto second = StartBus();
  notifybus::Notifier n(Local());
  n.DiscoverFrontend("node-1", first->Address());
  // Held for comparison: the same address must give this very channel again, a different address
  // must not.
  auto kept = n.KeptChannel();
  n.DiscoverFrontend("node-1", first->Address());
  ASSERT_EQ(first->Discoveries(), 2);
  // Both calls came over one connection (one client port).
  EXPECT_EQ(first->DiscoveryPeers()[0], first->DiscoveryPeers()[1]);
  EXPECT_EQ(n.KeptChannel(), kept);
  n.DiscoverFrontend("node-1", second->Address());
  EXPECT_EQ(second->Discoveries(), 1);
  // Only the latest address is remembered, so discovering the second bus replaces the first one's
  // channel.
  EXPECT_NE(n.KeptChannel(), kept);
  EXPECT_EQ(n.RememberedAddress(), second->Address());
}

TEST(Discovery, RetriesWithBackoffUntilACallSucceeds) {
  test::support::fakebus::Options o;
  // The bus refuses the first two calls, so the third succeeds: three discoveries and two logged
  // failures. DiscoverFrontend returns only after the success, so the counts need no polling.
  o.failDiscoveries = 2;
  auto bus = StartBus(std::move(o));
  notifybus::Notifier n(Local());
  test::support::logging::LogCapture logs;
  n.DiscoverFrontend("node-1", bus->Address());
  EXPECT_EQ(bus->Discoveries(), 3);
  EXPECT_EQ(logs.Count("fail to notify to connect rpc error: code = Unavailable desc = bus not "
                       "ready"),
            2);
}

TEST(Discovery, NewerDiscoveryEndsTheRetry) {
  test::support::fakebus::Options o;
  // More refusals than the test has time for, so the retry can end only through the newer
  // discovery.
  o.failDiscoveries = 1000;
  auto down = StartBus(std::move(o));
  auto up = StartBus();
  notifybus::Settings s = Local();
  // Long enough that the second discovery, started after 100 ms, falls into the first wait of the
  // retry.
  s.backoffInitial = 200ms;
  notifybus::Notifier n(s);
  n.DiscoverFrontendAsync("node-1", down->Address());
  std::this_thread::sleep_for(100ms);
  n.DiscoverFrontend("node-1", up->Address());
  // Leaves time for several more retries, if the old loop were still running, before the calls are
  // counted.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(up->Discoveries(), 1);
  // One retry beyond the first call is tolerated, as it may already be under way when the newer
  // discovery arrives.
  EXPECT_LE(down->Discoveries(), 2);
  n.Stop();
}

TEST(Discovery, DialFailureIsRetried) {
  notifybus::Settings s = Local();
  s.dialTimeout = 100ms;
  notifybus::Notifier n(s);
  test::support::logging::LogCapture logs;
  // Nothing is expected to listen on port 1. The asynchronous form is needed because the retry
  // would otherwise keep this thread until a dial succeeds.
  n.DiscoverFrontendAsync("node-1", "127.0.0.1:1");
  EXPECT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      // The second failure line proves a retry. The loop polls for about 2 s at most (200 times 10
      // ms).
      if (logs.Count("failed to get bus client, ") >= 2) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }()) << logs.Text();
  n.Stop();  // ends the retry
}

TEST(Discovery, MutualTLS) {
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("discovery-tls-" + std::to_string(::getpid()));
  // A directory left by an earlier process with the same id would mix old keys with the new ones.
  std::filesystem::remove_all(dir);
  auto f = test::support::keys::WriteFixture(dir.string());
  ASSERT_TRUE(f) << f.error().Text();
  test::support::keys::ExportEnvironment(*f);
  test::support::fakebus::Options o;
  o.tls =
      test::support::fakebus::TlsFiles{f->certs.caCert, f->certs.serverCert, f->certs.serverKey};
  auto bus = StartBus(std::move(o));
  notifybus::Settings s = Local();
  s.tls.TLSEnable = true;
  s.tls.RootCAFile = f->certs.caCert;
  s.tls.ModuleCertFile = f->certs.clientCert;
  s.tls.ModuleKeyFile = f->certs.clientKeyValue;
  // The name the bus's certificate is checked against, set apart from the address that is dialled.
  s.tls.ServerName = "localhost";
  notifybus::Notifier n(s);
  n.DiscoverFrontend("node-1", bus->Address());
  EXPECT_EQ(bus->Discoveries(), 1);
  // Without TLS the bus refuses the connection.
  notifybus::Settings plain = Local();
  // Bounds the wait for a connection that cannot be established.
  plain.dialTimeout = 300ms;
  notifybus::Notifier p(plain);
  EXPECT_FALSE(p.GetNotifyBusClient(bus->Address()));
}

TEST(Discovery, FromTheRegistrationInEtcd) {
  auto bus = StartBus();
  // Must come before the watch starts: ProcessFunctionBusEvent takes its notifier from
  // notifybus::Get(), and without one it would file the address but notify no bus.
  notifybus::Init(Local());
  auto& etcd = test::support::etcd::SharedEtcd();
  const std::string key =
      "/zd/workers/business/vqk/tenant/0/function/function-task/version/$latest/az/node-1";
  // The registration carries IP and port as separate members, and the event handler joins them
  // again.
  auto port = bus->Address().substr(bus->Address().rfind(':') + 1);
  // Stored before the watch starts, so the watch has to report keys that already exist and not
  // only later changes.
  ASSERT_TRUE(etcd.Etcdctl(
      {"put", key, R"({"nodeName":"node-1","nodeIP":"127.0.0.1","grpcPort":")" + port + R"("})"}));
  common::concurrency::StopSignal stop;
  Watches w;
  // IsFunctionBus picks the bus keys out of the prefix, and ProcessFunctionBusEvent handles their
  // events.
  w.Start({{"/zd/workers", IsFunctionBus, ProcessFunctionBusEvent}}, stop,
          util::EtcdClientFactory{[&]() {
                                    common::etcd3::EtcdConfig cfg;
                                    cfg.Servers = {etcd.Endpoint()};
                                    return common::etcd3::NewEtcdWatcher(cfg);
                                  },
                                  100ms});
  bool found = false;
  // Discovery runs on other threads, so the count is polled for up to about 5 s.
  for (int i = 0; i < 500 && !found; ++i) {
    found = bus->Discoveries() == 1;
    if (!found) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(found);
  // Removing the registration changes nothing.
  test::support::logging::LogCapture logs;
  // The capture is already in place here, so the removal line cannot be missed.
  ASSERT_TRUE(etcd.Etcdctl({"del", key}));
  for (int i = 0; i < 300 && logs.Count("was removed") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The log masks the tenant, so the "0" of the key appears as "****".
  EXPECT_EQ(logs.Count("function bus /zd/workers/business/vqk/tenant/****/function/function-task"),
            1);
  EXPECT_EQ(bus->Discoveries(), 1);
  // The watches stop first, so that no further event reaches a stopped notifier.
  w.Stop();
  notifybus::Get()->Stop();
}

// Who may open the invocation stream: a peer at a registered bus's address, or with mutual TLS
// one with a verified certificate.
TEST(Discovery, StreamPeerMustBeARegisteredBus) {
  const std::string key =
      "/zd/workers/business/vqk/tenant/0/function/function-task/version/$latest/az/node-7";
  // Passes the event straight to the handler, without etcd. The registry behind it belongs to the
  // whole process, so the test uses its own key and address and removes the key at the end.
  auto put = [&](const std::string& ip) {
    common::etcd3::Event ev;
    ev.Type = common::etcd3::Event::PUT;
    ev.Key = key;
    ev.Value = R"({"nodeName":"node-7","nodeIP":")" + ip + R"(","grpcPort":"1"})";
    return ProcessFunctionBusEvent(ev);
  };
  common::etcd3::Event del;
  del.Type = common::etcd3::Event::DELETE;
  del.Key = key;

  // Refused while nothing is registered at this address, which shows that the later acceptance
  // comes from the registration.
  EXPECT_FALSE(AcceptBusPeer("ipv4:127.0.0.7:4000", false, false));
  ASSERT_TRUE(put("127.0.0.7"));
  struct Case {
    std::string peer;
    bool authenticated, tls, want;
  } cases[] = {
      {"ipv4:127.0.0.7:4000", false, false, true},
      {"ipv4:127.0.0.8:4000", false, false, false},
      {"ipv4:127.0.0.70:4000", false, false, false},
      {"unix:/tmp/sock", false, false, false},
      {"", false, false, false},
      {"ipv4:127.0.0.8:4000", true, true, true},    // a certificate of the CA
      {"ipv4:127.0.0.7:4000", false, true, false},  // TLS on: the address is not enough
  };
  for (const Case& c : cases)
    EXPECT_EQ(AcceptBusPeer(c.peer, c.authenticated, c.tls), c.want) << c.peer << " " << c.tls;

  ASSERT_TRUE(put("::1"));  // the bus moved
  EXPECT_FALSE(AcceptBusPeer("ipv4:127.0.0.7:4000", false, false));
  EXPECT_TRUE(AcceptBusPeer("ipv6:[::1]:4000", false, false));
  EXPECT_TRUE(AcceptBusPeer("ipv6:%5B::1%5D:4000", false, false));
  // The key alone is enough to remove the entry; the event carries no value.
  ASSERT_TRUE(ProcessFunctionBusEvent(del));
  EXPECT_FALSE(AcceptBusPeer("ipv6:[::1]:4000", false, false));
  EXPECT_EQ(PeerIP("ipv4:10.1.2.3:55"), "10.1.2.3");
}

}  // namespace
}  // namespace taskweave::frontend_invoke::frontend
