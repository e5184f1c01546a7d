/*
 * Tests how client connections choose their credentials and how the connection pool dials, stores,
 * replaces and drops them. A global environment first supplies certificates and keys; each pool
 * test then starts in-process servers on loopback ports, or borrows a port just closed, and dials
 * them for real. Short timeouts serve the dials meant to fail and long ones those meant to
 * succeed. Captured log text shows which path a failing dial took, and counters raised by the
 * heartbeat probes show when a connection's thread has ended.
 */
#include "pkg/common/grpcconn/grpcconn.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/tls/grpc_credentials.h"
#include "test/support/keys/environment.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::common::grpcconn {
namespace {

using namespace std::chrono_literals;
namespace twlog = taskweave::test::support::logging;
namespace keys = taskweave::test::support::keys;

// Null until the environment registered below fills it through the address it receives, so read it
// only from code that runs inside a test, not from another global's initialiser.
const keys::Fixture* fixture = nullptr;

// Registration happens during static initialisation, before the test main runs. GoogleTest takes
// ownership of the environment, so nothing here deletes it.
const auto* const env =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("grpcconn_test", &fixture));

std::string WriteTemp(const std::string& name, const std::string& content) {
  // The stream is a temporary that closes at the end of its statement, so the content is on file
  // before the path is returned. A second call with the same name overwrites the first file.
  std::string path = fixture->dir + "/" + name;
  std::ofstream(path) << content;
  return path;
}

TLSConfOptions ClientTLS() {
  const auto& c = fixture->certs;
  return {c.caCert, c.clientCert, c.clientKeyValue, "localhost"};
}

// An in-process server on a free loopback port, plain or with mutual TLS.
class Server {
 public:
  explicit Server(bool mutualTLS) {
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (mutualTLS) {
      tls::MutualTLSConfig m;
      m.TLSEnable = true;
      m.RootCAFile = fixture->certs.caCert;
      m.ModuleCertFile = fixture->certs.serverCert;
      m.ModuleKeyFile = fixture->certs.serverKeyValue;
      creds = tls::GrpcServerCredentials(tls::NewTLSConfig(tls::BuildServerTLSConfOpts(m))).value();
    }
    grpc::ServerBuilder builder;
    // The builder keeps only a pointer to the service, which is why service_ is declared before
    // server_ and so outlives it. No handler is needed, since the tests connect but make no calls.
    builder.RegisterCallbackGenericService(&service_);
    // Port 0 lets the system pick a free port; BuildAndStart writes the chosen number into port_,
    // so Addr is meaningful only after that.
    builder.AddListeningPort("127.0.0.1:0", creds, &port_);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels open calls at once instead of waiting for them to finish.
  ~Server() { server_->Shutdown(std::chrono::system_clock::now()); }
  Address Addr() const { return {"127.0.0.1", std::to_string(port_)}; }

 private:
  grpc::CallbackGenericService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A loopback port nobody listens on.
Address ClosedPort() {
  // A real server is started so that the system picks a port that was free; the address must be
  // copied before the reset that closes it.
  std::unique_ptr<Server> s = std::make_unique<Server>(false);
  Address a = s->Addr();
  s.reset();
  return a;
}

DialSettings Quick() {
  DialSettings s;
  // With these values a retried dial to a closed port takes about 1.5 s: three waits of 500 ms,
  // each followed by a 10 ms pause.
  s.dialTimeout = 500ms;
  s.quickDialTimeout = 400ms;
  s.maxRetries = 3;
  s.retryPause = 10ms;
  return s;
}

// For dials that must succeed, also under sanitizers on a busy machine.
DialSettings Patient() {
  DialSettings s = Quick();
  // This is only an upper limit, as a dial returns once it is connected. The quick dial timeout
  // stays at the 400 ms set by Quick.
  s.dialTimeout = 30s;
  return s;
}

TEST(GrpcConnCredentialsTest, TLSDecisions) {
  const auto& c = fixture->certs;
  const std::string noCert = WriteTemp("nocert.pem", "no certificate here\n");
  // One set of options and its outcome: plain credentials, TLS credentials, or an error. An empty
  // error text matches whatever message comes back, so such a row checks only that the call fails.
  struct Case {
    std::string name;
    TLSConfOptions options;
    bool ok;
    bool secure;
    std::string error;  // a part of the error text
  } cases[] = {
      {"nothing set", {}, true, false, ""},
      {"all set", ClientTLS(), true, true, ""},
      {"partial",
       {c.caCert, c.clientCert, "", ""},
       false,
       false,
       "TLS conf options is incomplete, missing KeyFile, ServerName"},
      {"CA file missing",
       {fixture->dir + "/none.pem", c.clientCert, c.clientKeyValue, "x"},
       false,
       false,
       "none.pem"},
      {"CA file without certificate",
       {noCert, c.clientCert, c.clientKeyValue, "x"},
       false,
       false,
       "no certificate could be added from"},
      {"key file missing",
       {c.caCert, c.clientCert, fixture->dir + "/nokey", "x"},
       false,
       false,
       "nokey"},
      {"key not enciphered", {c.caCert, c.clientCert, c.clientKey, "x"}, false, false, ""},
      {"key of another certificate",
       {c.caCert, c.serverCert, c.clientKeyValue, "x"},
       false,
       false,
       "private key does not match"},
  };
  for (const auto& tc : cases) {
    // A fresh capture for each row keeps the warning of one row out of the count of the next.
    twlog::LogCapture logs;
    auto d = TransportCredentials(tc.options);
    ASSERT_EQ(d.has_value(), tc.ok) << tc.name << ": " << (d ? "" : d.error().Text());
    if (d) {
      EXPECT_EQ(d->secure, tc.secure) << tc.name;
      EXPECT_TRUE(d->credentials) << tc.name;
    } else {
      EXPECT_NE(d.error().Text().find(tc.error), std::string::npos)
          << tc.name << ": " << d.error().Text();
    }
    // The bool stands for the expected count: 1 for the row without settings, 0 for the rest,
    // including those that end in an error.
    EXPECT_EQ(logs.Count("will use insecure credentials"), tc.name == "nothing set") << tc.name;
  }
  twlog::LogCapture logs;
  (void)TransportCredentials({});
  EXPECT_EQ(logs.Count("TLS conf options is invalid: grpcconn.TLSConfOptions{RootCAFile:\"\", "
                       "CertFile:\"\", KeyFile:\"\", ServerName:\"\"}, will use insecure "
                       "credentials. "),
            1)
      << logs.Text();
}

TEST(GrpcConnCredentialsTest, MutualTLSConfigMapping) {
  tls::MutualTLSConfig m;
  m.RootCAFile = fixture->certs.caCert;
  m.ModuleCertFile = fixture->certs.clientCert;
  m.ModuleKeyFile = fixture->certs.clientKeyValue;
  m.ServerName = "localhost";
  // The options are compared through their printed form, which covers the fields without needing
  // an equality operator.
  EXPECT_EQ(gofmt::Sprintf("%#v", BuildTLSConfOptions(m)),
            gofmt::Sprintf("%#v", TLSConfOptions{}));  // TLS off: nothing
  // The files and the server name are already set here, so this shows that the switch alone
  // decides: with TLS off the result is plain credentials, not an error.
  auto off = BuildSecurityDialOption(m);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->secure);

  m.TLSEnable = true;
  EXPECT_EQ(gofmt::Sprintf("%#v", BuildTLSConfOptions(m)), gofmt::Sprintf("%#v", ClientTLS()));
  auto on = BuildSecurityDialOption(m);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(on->secure);
  EXPECT_EQ(on->serverName, "localhost");

  // TLS on with settings missing never falls back to plain text.
  for (auto clear : {&tls::MutualTLSConfig::RootCAFile, &tls::MutualTLSConfig::ServerName}) {
    // Each round works on a copy, so exactly one setting is missing at a time.
    tls::MutualTLSConfig partial = m;
    partial.*clear = "";
    auto d = BuildSecurityDialOption(partial);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().Text().find("TLS is enabled but its settings are incomplete, missing "),
              std::string::npos);
  }
  // Empty options passed straight to TransportCredentials give plain credentials, but with TLS
  // switched on the same emptiness must be an error.
  tls::MutualTLSConfig none;
  none.TLSEnable = true;
  EXPECT_FALSE(BuildSecurityDialOption(none));
}

TEST(GrpcConnCredentialsTest, GetOption) {
  Option o = GetOption();
  EXPECT_EQ(o.TimeOut, 900s);
  EXPECT_FALSE(o.addr);
  // The setters run in list order on the defaults: 5 s, then doubled to 10 s. In the reverse order
  // the result would be 5 s.
  o = GetOption({[](Option& x) { x.TimeOut = 5s; },
                 [](Option& x) {
                   x.TimeOut *= 2;
                   x.addr = Address{"10.0.0.1", "1"};
                 }});
  EXPECT_EQ(o.TimeOut, 10s);
  EXPECT_EQ(o.addr->IP, "10.0.0.1");
}

TEST(GrpcConnPoolTest, PooledConnectionsAndProbes) {
  Server server(false);
  auto pool = NewConnections(Patient());
  std::atomic<int> probesEnded{0};
  auto probe = [&](ClientConn conn, concurrency::StopSignal stop) {
    EXPECT_TRUE(conn);
    // The probe stays until its entry is retired, so probesEnded counts entries whose stop signal
    // was closed.
    stop.Wait();
    ++probesEnded;
  };
  auto first = pool->BuildConnection("WorkerAgent", server.Addr(), probe, {});
  ASSERT_TRUE(first) << first.error().Text();
  // The state is ready straight away because BuildConnection returns only after the channel has
  // connected; passing false asks for the state without starting a connection attempt.
  EXPECT_EQ((*first)->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_EQ(pool->GetConnection("WorkerAgent"), *first);

  // A pooled name is served without dialling, whatever the address.
  auto start = std::chrono::steady_clock::now();
  // The address is a closed port, and with these settings a dial to it would last 30 s, so an
  // answer within 300 ms can only have come from the pool.
  auto lazy = pool->LazyGetConnection("WorkerAgent", ClosedPort(), {}, true);
  ASSERT_TRUE(lazy);
  EXPECT_EQ(*lazy, *first);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);

  // Replacing the entry ends the old probe.
  auto second = pool->BuildConnection("WorkerAgent", server.Addr(), probe, {});
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // The count can be read without waiting, because replacing an entry joins the old probe before
  // BuildConnection returns.
  EXPECT_EQ(probesEnded.load(), 1);
  EXPECT_EQ(pool->GetConnection("WorkerAgent"), *second);

  pool->DisConnection("unknown");
  EXPECT_TRUE(pool->GetConnection("WorkerAgent"));
  pool->DisConnection("WorkerAgent");
  EXPECT_FALSE(pool->GetConnection("WorkerAgent"));
  EXPECT_EQ(probesEnded.load(), 2);

  // A probe may drop its own entry.
  concurrency::StopSignal dropped;
  auto self = pool->BuildConnection("DomainScheduler", server.Addr(),
                                    [&](ClientConn, concurrency::StopSignal) {
                                      pool->DisConnection("DomainScheduler");
                                      dropped.Stop();
                                    },
                                    {});
  ASSERT_TRUE(self);
  // The signal is closed only after DisConnection has returned on the probe's own thread, so this
  // wait fails if the probe gets stuck waiting for itself.
  ASSERT_TRUE(dropped.WaitFor(30s));
  EXPECT_FALSE(pool->GetConnection("DomainScheduler"));
}

TEST(GrpcConnPoolTest, DialFailures) {
  auto pool = NewConnections(Quick());
  const Address closed = ClosedPort();
  {
    twlog::LogCapture logs;
    auto start = std::chrono::steady_clock::now();
    auto quick = pool->QuickDialConnection(closed, {});
    ASSERT_FALSE(quick);
    EXPECT_EQ(quick.error().Text(), "context deadline exceeded");
    // A refused port does not end the dial early: the channel keeps trying until the deadline,
    // hence the lower bound on the time and the deadline error.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_EQ(logs.Count("failed to dial connection"), 0);
  }
  {
    twlog::LogCapture logs;
    // Without retry there is one dial and one closing log line, and no numbered attempt lines.
    auto once = pool->LazyGetConnection("DomainScheduler", closed, {}, false);
    ASSERT_FALSE(once);
    EXPECT_EQ(logs.Count("for 1 times"), 0);
    EXPECT_EQ(logs.Count("failed to dial connection to DomainScheduler, error: context deadline "
                         "exceeded"),
              1);
  }
  {
    twlog::LogCapture logs;
    auto retried = pool->LazyGetConnection("DomainScheduler", closed, {}, true);
    ASSERT_FALSE(retried);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(logs.Count("failed to dial connection to dstID: DomainScheduler for " +
                           std::to_string(i) + " times, err: context deadline exceeded"),
                1)
          << logs.Text();
    }
    EXPECT_EQ(logs.Count("failed to dial connection to dstID: DomainScheduler, error: try 3 times "
                         "that have reached max try times"),
              1);
  }
  EXPECT_FALSE(pool->GetConnection("DomainScheduler"));

  // A client key that cannot be used fails before any dial, not at the dial's deadline.
  DialSettings slow = Quick();
  // The deadline is set well above the 30 s bound below, so that passing the bound proves no dial
  // was waited for.
  slow.dialTimeout = 60s;
  auto patient = NewConnections(slow);
  Server tlsServer(true);
  TLSConfOptions badKey = ClientTLS();
  badKey.KeyFile = fixture->certs.clientKey;  // plain PEM, not a value under the work key
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(patient->LazyGetConnection("WorkerAgent", tlsServer.Addr(), badKey, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(GrpcConnPoolTest, MutualTLS) {
  Server server(true);
  auto pool = NewConnections(Patient());
  auto conn = pool->LazyGetConnection("WorkerAgent", server.Addr(), ClientTLS(), false);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->GetState(false), GRPC_CHANNEL_READY);

  TLSConfOptions wrongName = ClientTLS();
  wrongName.ServerName = "other.example";
  // A failed handshake shows up as a channel that never gets ready, so each of these three
  // refusals lasts the full 400 ms of the quick timeout.
  EXPECT_FALSE(pool->QuickDialConnection(server.Addr(), wrongName));
  TLSConfOptions otherCA = ClientTLS();
  otherCA.RootCAFile = fixture->certs.otherCaCert;
  EXPECT_FALSE(pool->QuickDialConnection(server.Addr(), otherCA));
  EXPECT_FALSE(pool->QuickDialConnection(server.Addr(), {}));  // plain text to a TLS port
  // The free function takes an absolute deadline and leaves the pool untouched.
  auto direct = NewClientConnection(std::chrono::system_clock::now() + 5s,
                                    server.Addr().IP + ":" + server.Addr().Port, ClientTLS());
  EXPECT_TRUE(direct) << direct.error().Text();
}

TEST(GrpcConnPoolTest, ConcurrentGetsAndDisconnects) {
  Server server(false);
  for (int round = 0; round < 5; ++round) {
    auto pool = NewConnections(Patient());
    std::vector<std::jthread> users;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
      users.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Six threads share three names, so replacing, dropping and fetching the same entry
          // overlap.
          const std::string name = "peer" + std::to_string(i % 3);
          // The sum spreads the work: 0 drops, 1 builds, 2 and 3 fetch. For t = 2 and i = 3 the
          // sum is 5, so the thread builds "peer0".
          if ((t + i) % 4 == 0) {
            pool->DisConnection(name);
          } else if ((t + i) % 4 == 1) {
            auto c = pool->BuildConnection(
                name, server.Addr(), [](ClientConn, concurrency::StopSignal s) { s.Wait(); }, {});
            if (!c) ++failures;
          } else {
            if (!pool->LazyGetConnection(name, server.Addr(), {}, false)) ++failures;
          }
        }
      });
    }
    // Clearing joins the threads, which must happen before failures is read and while the pool
    // they use still exists.
    users.clear();
    EXPECT_EQ(failures.load(), 0);
    // The pool going away ends every probe still running.
  }
}

}  // namespace
}  // namespace taskweave::common::grpcconn
