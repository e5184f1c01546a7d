/*
 * Tests the election between replicas against a fake API server, and the stand-alone cluster that
 * needs none. The fixture writes a kubeconfig for the fake server, and each cluster reads its
 * settings from an injected variable map instead of the real environment. StartReplica puts a real
 * HTTP server in front of a cluster, and the tests then call Discovery themselves, which fixes who
 * leads first. Elections run in the background, so outcomes are polled with Eventually and read
 * from the replica's atomic counters, its recorded exit status and the captured log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "pkg/common/cluster/resource_lock_cluster.h"
#include "pkg/common/cluster/settings.h"
#include "pkg/common/cluster/single_node_cluster.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/jsoncodec/dom.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/utils/file.h"
#include "test/support/keys/keys.h"
#include "test/support/kube/fake_apiserver.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::common::cluster {
namespace {

using test::support::kube::FakeApiServer;
using namespace std::chrono_literals;
namespace hs = common::httpserver;

// Polls every 5 ms until the predicate holds or the limit passes. The predicate can run many
// times, so it should only read state.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline catches a condition that came true during the final sleep.
  return pred();
}

k8sclient::ConfigSources Env(std::map<std::string, std::string> vars) {
  k8sclient::ConfigSources s;
  // A directory that does not exist rules out service account credentials, so a kubeconfig named
  // in the map is the one way to a client configuration.
  s.serviceAccountDir = "/nonexistent";
  // The lambda owns the map, so the sources stay usable after the caller's map is gone. A name
  // missing from it counts as unset, even if the real environment has it.
  s.getenv = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// Gives each test its own directory, fake API server and kubeconfig, so leases left by one test
// are not seen by the next.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("cluster-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto f = FakeApiServer::Start();
    // A fatal failure in SetUp makes the framework skip the test body, so fake_ is never null
    // there.
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    kubeconfig_ = (dir_ / "kubeconfig").string();
    ASSERT_TRUE(fake_->WriteKubeconfig(kubeconfig_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The default address is loopback, so a replica's identity, POD_IP plus its port, is also where
  // the other replica can reach it.
  std::map<std::string, std::string> Vars(std::string podIP = "127.0.0.1") {
    return {{"KUBECONFIG", kubeconfig_}, {"POD_NAMESPACE", "ns"}, {"POD_IP", podIP}};
  }

  std::filesystem::path dir_;
  std::unique_ptr<FakeApiServer> fake_;
  std::string kubeconfig_;
};

TEST_F(ClusterTest, SettingsAndIdentity) {
  struct Case {
    const char* config;
    const char* error;  // nullptr: accepted
  };
  // A given config is not completed from the defaults: the second case leaves out only
  // maxIdleConnsPerHost and is refused. The first case shows that values other than the defaults
  // are accepted.
  const Case cases[] = {
      {R"({"leaseDuration":7,"renewDeadline":5,"retryPeriod":2,"resourceLockType":"endpoints","maxIdleConnsPerHost":5})",
       nullptr},
      {R"({"leaseDuration":5,"renewDeadline":4,"retryPeriod":3,"resourceLockType":"leases"})",
       "failed to validate the resource lock config: Key: 'ResourceLockConfig.MaxIdleConnsPerHost' "
       "Error:Field validation for 'MaxIdleConnsPerHost' failed on the 'required' tag"},
      {R"({"leaseDuration":5,"renewDeadline":4,"retryPeriod":3,"resourceLockType":"pods","maxIdleConnsPerHost":1})",
       "failed to validate the resource lock config: Key: 'ResourceLockConfig.ResourceLockType' "
       "Error:Field validation for 'ResourceLockType' failed on the 'oneof' tag"},
      {"not json", "environment RESOURCELOCK_CONFIG is not json string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto vars = Vars();
    vars["RESOURCELOCK_CONFIG"] = c.config;
    ClusterOptions o;
    o.sources = Env(vars);
    auto cl = NewResourceLockCluster(":9000", {}, "worker-manager", std::nullopt, o);
    if (c.error == nullptr) {
      ASSERT_TRUE(cl) << cl.error().Text();
      EXPECT_EQ((*cl)->LeaseConfig().ResourceLockType, "endpoints");
      // Both timeouts checked in this test are one second above the renew deadline: a deadline of
      // 5 gives 6 s here, and the default of 4 gives 5 s below.
      EXPECT_EQ((*cl)->K8sClient().Config().Timeout, 6s);
    } else {
      ASSERT_FALSE(cl);
      EXPECT_EQ(cl.error().Text(), c.error);
    }
  }

  // The defaults, and the identity from POD_IP and the listen port.
  test::support::logging::LogCapture logs;
  ClusterOptions o;
  // RESOURCELOCK_CONFIG is not set here, which is what selects the defaults.
  o.sources = Env(Vars("10.0.0.5"));
  auto cl = NewResourceLockCluster(":9000", {}, "worker-manager", std::nullopt, o);
  ASSERT_TRUE(cl) << cl.error().Text();
  const auto& lc = (*cl)->LeaseConfig();
  EXPECT_EQ(lc.LeaseDuration, 5);
  EXPECT_EQ(lc.RenewDeadline, 4);
  EXPECT_EQ(lc.RetryPeriod, 3);
  EXPECT_EQ(lc.ResourceLockType, "leases");
  EXPECT_EQ(lc.MaxIdleConnsPerHost, 10000);
  EXPECT_EQ((*cl)->K8sClient().Config().Timeout, 5s);
  EXPECT_EQ((*cl)->Identity(), "10.0.0.5:9000");
  // The values are logged in the order lease duration, renew deadline, retry period, lock type,
  // idle connections.
  EXPECT_EQ(logs.Count("resource lock config is {5 4 3 leases 10000}"), 1);

  // What makes no cluster.
  struct Bad {
    std::string listen;
    std::map<std::string, std::string> vars;
    const char* error;
  };
  // Starts from the complete set and takes out one variable, so each failure has a single cause.
  auto without = [&](const char* name) {
    auto v = Vars();
    v.erase(name);
    return v;
  };
  // A null error means that the case must fail but its text is not compared. The .invalid domain
  // is reserved and never resolves, so that listen address yields no host.
  const Bad bad[] = {
      {":9000", without("POD_NAMESPACE"), "no environment 'POD_NAMESPACE'"},
      {":9000", Vars("not-an-ip"), "environment POD_IP is not an IP address: \"not-an-ip\""},
      {":9000", without("POD_IP"), "environment POD_IP is not an IP address: \"\""},
      {"no-such-host.invalid:9000", Vars(), nullptr},
      {":9000", without("KUBECONFIG"), nullptr},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.listen);
    ClusterOptions bo;
    bo.sources = Env(b.vars);
    auto r = NewResourceLockCluster(b.listen, {}, "worker-manager", std::nullopt, bo);
    ASSERT_FALSE(r);
    if (b.error != nullptr) {
      EXPECT_EQ(r.error().Text(), b.error);
    }
  }
}

TEST_F(ClusterTest, DiscoveryRejectsInconsistentDurations) {
  auto vars = Vars();
  // Each field is valid alone, so the cluster is created. Only Discovery compares the durations,
  // and a lease of 4 is not greater than a deadline of 4.
  vars["RESOURCELOCK_CONFIG"] =
      R"({"leaseDuration":4,"renewDeadline":4,"retryPeriod":3,"resourceLockType":"leases","maxIdleConnsPerHost":1})";
  ClusterOptions o;
  o.sources = Env(vars);
  auto cl = NewResourceLockCluster(":9000", {}, "worker-manager", std::nullopt, o);
  ASSERT_TRUE(cl) << cl.error().Text();
  auto st = (*cl)->Discovery();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "leaseDuration must be greater than renewDeadline");
  // The refusal comes before any election, so the role keeps its initial empty value.
  EXPECT_EQ((*cl)->Role(), "");
}

// One replica: its own HTTP front (as the module's), serving locally when it leads.
struct Replica {
  std::string name;
  std::shared_ptr<ResourceLockCluster> cluster;
  std::unique_ptr<hs::Server> server;
  // -1 means that the exit hook has not run. The tests wait for it to change and then check which
  // status was recorded.
  std::atomic<int> exitStatus{-1};
  std::atomic<int> callbacks{0};
  std::atomic<bool> failCallback{false};
  concurrency::StopSignal stop;

  ~Replica() {
    // The request handler, callback and exit hook hold a raw pointer to this object, so the
    // cluster and server are shut down here, before any field is destroyed.
    if (cluster) cluster->Close();
    if (server) server->Stop(0ms);
  }
};

// Builds a replica that serves but does not take part in the election until the test calls
// Discovery. The object lives on the heap because the handlers keep its address, which must stay
// the same when the unique_ptr moves.
std::unique_ptr<Replica> StartReplica(const std::string& name,
                                      std::map<std::string, std::string> vars,
                                      std::optional<tls::TLSConfig> clientTLS, SSL_CTX* serverTLS) {
  auto r = std::make_unique<Replica>();
  r->name = name;
  Replica* self = r.get();
  hs::ServerOptions so;
  so.address = "127.0.0.1";
  so.tls = serverTLS;
  auto server = hs::Server::Create(so, [self](hs::Request& req, hs::Responder responder) {
    // The server runs before the cluster exists, so the pointer is loaded atomically here and
    // stored atomically at the end of StartReplica. Requests in between get 503.
    auto cluster = std::atomic_load(&self->cluster);
    if (!cluster) return responder.Send(hs::Response{503, {}, "starting"});
    // The role is answered locally, before the forwarding branch, so a standby reports its own
    // role and not the leader's.
    if (req.path == "/role") return responder.Send(hs::Response{200, {}, cluster->Role()});
    if (cluster->Role() == kRoleLeader) {
      return responder.Send(
          hs::Response{200, {}, "served by " + self->name + " " + std::string(req.target)});
    }
    cluster->ForwardRequest(req, std::move(responder));
  });
  EXPECT_TRUE(server);
  r->server = std::move(*server);
  EXPECT_TRUE(r->server->Start());
  ClusterOptions o;
  o.sources = Env(std::move(vars));
  o.unit = 100ms;  // lease 0.5 s, renew deadline 0.4 s, retry 0.3 s
  o.exit = [self](int status) { self->exitStatus = status; };
  // The server must be started first: its port is part of the identity that the cluster publishes
  // as leader.
  auto cl = NewResourceLockCluster(":" + std::to_string(r->server->Port()), r->stop,
                                   "worker-manager", std::move(clientTLS), o);
  EXPECT_TRUE(cl) << cl.error().Text();
  (*cl)->SetCallback([self](concurrency::StopSignal) -> Status {
    // Counted before the failure check, so a callback told to fail is counted too.
    ++self->callbacks;
    if (self->failCallback) return Fail("boom");
    return Ok();
  });
  std::atomic_store(&r->cluster, std::move(*cl));
  return r;
}

struct Answer {
  int status = 0;
  std::string body;
};

// Status 0 stands for a call that got no HTTP response; the body then holds the error text.
Answer Call(httpclient::HTTPClient& client, const std::string& url) {
  auto res = client.Do("GET", url);
  if (!res) return {0, res.error().Text()};
  return {res->GetStatusCode(), res->GetBody()};
}

// The parameter selects HTTPS when true. The whole scenario runs once per transport.
class TwoReplicas : public ClusterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoReplicas, OneLeadsTheOtherForwards) {
  bool https = GetParam();
  std::optional<tls::TLSConfig> clientTLS;
  // The replicas get only a raw pointer to this context. Declared before them, it is destroyed
  // after them.
  tls::SslCtxPtr serverCtx;
  httpclient::Config hc;
  if (https) {
    auto certs = test::support::keys::WriteCertFiles(dir_.string(), std::string(64, 'c'));
    ASSERT_TRUE(certs) << certs.error().Text();
    tls::TLSConfig server = tls::NewTLSConfig();
    auto pair = tls::Certificate::FromPEM(*utils::ReadFile(certs->serverCert),
                                          *utils::ReadFile(certs->serverKey));
    ASSERT_TRUE(pair) << pair.error().Text();
    server.Certificates = {*pair};
    auto ctx = tls::NewServerContext(server);
    ASSERT_TRUE(ctx) << ctx.error().Text();
    serverCtx = std::move(*ctx);
    // This config trusts the test CA. It goes both to the test's own client and to the replicas,
    // which must accept each other's certificate when forwarding.
    clientTLS = tls::NewTLSConfig({tls::WithRootCAs({certs->caCert})});
    hc.TLS = clientTLS;
  }
  auto http = httpclient::New(hc);
  std::string scheme = https ? "https" : "http";
  test::support::logging::LogCapture logs(logger::Level::kInfo);

  // Both replicas compete for the same lease name in the same namespace and differ only in their
  // port.
  auto a = StartReplica("a", Vars(), clientTLS, serverCtx.get());
  auto b = StartReplica("b", Vars(), clientTLS, serverCtx.get());
  std::string urlB = scheme + "://127.0.0.1:" + std::to_string(b->server->Port());

  // Nobody leads yet: the standby cannot forward.
  EXPECT_EQ(b->cluster->Role(), "");
  EXPECT_EQ(b->cluster->Leader()->Host, "");
  // Discovery has run on neither replica, so b has no target and must answer with an error itself.
  Answer early = Call(*http, urlB + "/x");
  EXPECT_EQ(early.status, 500);
  auto body = jsoncodec::Parse(early.body);
  ASSERT_TRUE(body) << early.body;
  // Comparing parsed documents keeps key order and spacing out of the check.
  EXPECT_EQ(
      *body,
      *jsoncodec::Parse(
          R"({"code":230001,"message":"the active node was not selected. Please try again later"})"));

  ASSERT_TRUE(a->cluster->Discovery());
  // Waiting for a's callback before b joins makes a the leader every time; started together,
  // either could win.
  ASSERT_TRUE(Eventually([&] { return a->callbacks == 1; }));
  EXPECT_EQ(a->cluster->Role(), "leader");
  EXPECT_EQ(logs.Count("I'm the leader:" + a->cluster->Identity()), 1);

  ASSERT_TRUE(b->cluster->Discovery());
  ASSERT_TRUE(Eventually([&] { return b->cluster->Role() == "node"; }));
  EXPECT_EQ(b->cluster->Leader()->Host, a->cluster->Identity());
  EXPECT_EQ(a->cluster->Leader()->Host, a->cluster->Identity());
  // b receives the request and a answers it. The echoed target shows that path and query string
  // arrive unchanged.
  Answer forwarded = Call(*http, urlB + "/api/thing?q=1");
  EXPECT_EQ(forwarded.status, 200) << forwarded.body << logs.Text();
  EXPECT_EQ(forwarded.body, "served by a /api/thing?q=1");
  // The standby must not run the leader callback, and a normal election must not end either
  // process.
  EXPECT_EQ(b->callbacks, 0);
  EXPECT_EQ(a->exitStatus, -1);
  EXPECT_EQ(b->exitStatus, -1);
}

INSTANTIATE_TEST_SUITE_P(Transport, TwoReplicas, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_F(ClusterTest, LostLeaseExitsWithOneAndAStandbyTakesOver) {
  test::support::logging::LogCapture logs;
  auto a = StartReplica("a", Vars(), std::nullopt, nullptr);
  ASSERT_TRUE(a->cluster->Discovery());
  ASSERT_TRUE(Eventually([&] { return a->callbacks == 1; }));
  auto b = StartReplica("b", Vars(), std::nullopt, nullptr);
  ASSERT_TRUE(b->cluster->Discovery());
  ASSERT_TRUE(Eventually([&] { return b->cluster->Role() == "node"; }));

  // The holder renews by updating the lease, so failing updates make a miss its renew deadline,
  // 0.4 s in these tests.
  fake_->InjectFault({"update", "leases", 3, 500, false});
  ASSERT_TRUE(Eventually([&] { return a->exitStatus != -1; }, 5s));
  EXPECT_EQ(a->exitStatus, 1);
  EXPECT_EQ(logs.Count("failed to renew the lease. Stop and exit"), 1);

  // The recorded exit does not end the test process, so b can go on to win the lease once a has
  // given it up.
  ASSERT_TRUE(Eventually([&] { return b->callbacks == 1; }, 5s));
  EXPECT_EQ(b->cluster->Role(), "leader");
  EXPECT_EQ(b->cluster->Leader()->Host, b->cluster->Identity());
  EXPECT_EQ(b->exitStatus, -1);
}

TEST_F(ClusterTest, FailingCallbackExitsWithOne) {
  test::support::logging::LogCapture logs;
  auto a = StartReplica("a", Vars(), std::nullopt, nullptr);
  // Set before Discovery, so that the first callback already sees it.
  a->failCallback = true;
  ASSERT_TRUE(a->cluster->Discovery());
  ASSERT_TRUE(Eventually([&] { return a->exitStatus != -1; }));
  EXPECT_EQ(a->exitStatus, 1);
  EXPECT_EQ(logs.Count("failed to callback ,err is : boom"), 1);
}

TEST_F(ClusterTest, AHolderThatIsNoAddressGetsNoProxy) {
  test::support::logging::LogCapture logs;
  // The lease is already held by a host name where an IP address is expected. Its duration of 3600
  // s is far longer than the test, so b finds a holder and becomes a node.
  fake_->Put("leases", {{"metadata", {{"name", "worker-manager"}, {"namespace", "ns"}}},
                        {"spec",
                         {{"holderIdentity", "evil.example:80"},
                          {"leaseDurationSeconds", 3600},
                          {"renewTime", "2026-01-01T00:00:00.000000Z"},
                          {"acquireTime", "2026-01-01T00:00:00.000000Z"}}}});
  auto b = StartReplica("b", Vars(), std::nullopt, nullptr);
  ASSERT_TRUE(b->cluster->Discovery());
  ASSERT_TRUE(Eventually([&] { return b->cluster->Role() == "node"; }));
  // The holder is still reported as stored; only building a forwarding target from it fails.
  EXPECT_EQ(b->cluster->Leader()->Host, "evil.example:80");
  EXPECT_GE(logs.Count("new leader url error: "), 1);
  httpclient::Config hc;
  auto http = httpclient::New(hc);
  Answer a = Call(*http, "http://127.0.0.1:" + std::to_string(b->server->Port()) + "/x");
  // With no proxy for this holder, b answers 500 itself and does not contact the named host.
  EXPECT_EQ(a.status, 500);
}

TEST(SingleNodeCluster, AlwaysLeads) {
  test::support::logging::LogCapture logs;
  auto env = Env({{"POD_IP", "10.1.2.3"}});
  SingleNodeCluster single(":8080", {}, logger::GetLogger(), env);
  EXPECT_EQ(single.Role(), "");
  // Before Discovery there is no leader value at all, unlike the lock-based cluster, which returns
  // one with an empty Host.
  EXPECT_FALSE(single.Leader());
  int calls = 0;
  single.SetCallback([&](concurrency::StopSignal) -> Status {
    ++calls;
    return Ok();
  });
  ASSERT_TRUE(single.Discovery());
  // No polling is needed: the callback has run by the time Discovery returns.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(single.Role(), "leader");
  EXPECT_EQ(single.Leader()->Host, "10.1.2.3:8080");

  hs::Request req;
  // The optional tells an empty reply from no reply at all. ForwardRequest must still answer, or
  // the caller would be left waiting.
  std::optional<hs::Response> sent;
  single.ForwardRequest(req, hs::Responder([&](hs::Response&& r) { sent = std::move(r); }));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, "");
  EXPECT_EQ(logs.Count("single node cluster should always be leader, no implement for forward"), 1);

  SingleNodeCluster failing(":8080", {}, logger::GetLogger(), env);
  // Here a callback error comes back from Discovery to the caller, while the lock-based cluster
  // reports it through the exit hook.
  failing.SetCallback([](concurrency::StopSignal) -> Status { return Fail("no"); });
  auto st = failing.Discovery();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no");
  EXPECT_EQ(logs.Count("single node cluster discovery error: leader callback error no"), 1);
}

}  // namespace
}  // namespace taskweave::common::cluster
