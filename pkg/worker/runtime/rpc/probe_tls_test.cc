// The readiness probe of POSIX runtimes when the worker runs with mutual TLS: it dials with the
// module's certificate and succeeds only once a TLS session is set up, within its deadline.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/common/tls/grpc_credentials.h"
#include "pkg/common/tls/tls.h"
#include "pkg/worker/runtime/rpc/rpc.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/ports/ports.h"

namespace taskweave::worker::runtime::rpc {
namespace {

namespace keys = taskweave::test::support::keys;
namespace tls = taskweave::common::tls;
namespace twlog = taskweave::test::support::logging;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Null until the environment registered below has set it, so it may be read only while tests run.
const keys::Fixture* fixture = nullptr;
// Registered during static initialisation, before the tests start; googletest takes ownership of
// the environment.
const auto* const env =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("rpc_probe_tls", &fixture));

// A gRPC server on 127.0.0.1 that answers nothing but sets up sessions: mutual TLS with the
// fixture's server certificate, or plain.
struct Listener {
  explicit Listener(bool mutualTLS) {
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (mutualTLS) {
      tls::MutualTLSConfig m;
      m.TLSEnable = true;
      m.RootCAFile = fixture->certs.caCert;
      m.ModuleCertFile = fixture->certs.serverCert;
      m.ModuleKeyFile = fixture->certs.serverKeyValue;
      auto c = tls::GrpcServerCredentials(tls::NewTLSConfig(tls::BuildServerTLSConfOpts(m)));
      // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot
      // be used in a constructor.
      EXPECT_TRUE(c) << c.error().Text();
      if (c) creds = *c;
    }
    grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(&service);
    // Port 0 lets the system choose a free port, which BuildAndStart writes to port.
    b.AddListeningPort("127.0.0.1:0", creds, &port);
    server = b.BuildAndStart();
    EXPECT_TRUE(server);
  }
  ~Listener() {
    if (server) server->Shutdown();
  }
  // Declared before server so that it is destroyed after it; gRPC needs a registered service to
  // outlive the server.
  grpc::CallbackGenericService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

class ProbeTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_.Server.MutualTLSConfig.TLSEnable = true;
    conf_.Server.MutualTLSConfig.RootCAFile = fixture->certs.caCert;
    conf_.Server.MutualTLSConfig.ModuleCertFile = fixture->certs.clientCert;
    conf_.Server.MutualTLSConfig.ModuleKeyFile = fixture->certs.clientKeyValue;
    conf_.Server.MutualTLSConfig.ServerName = "localhost";
    auto& s = ProcessSettings();
    // The lambda holds this, so the settings must not outlive the test object; TearDown replaces
    // them.
    s.workerConfig = [this]() -> Result<config::Configuration*> { return &conf_; };
    // Keeps the variables of the machine running the test out of the address lookup.
    s.getenv = [](const char*) { return std::string(); };
    s.probeTimeout = 5000ms;
  }
  void TearDown() override { ProcessSettings() = Settings(); }

  // The copy supplies only the runtime's fields. The probe reads its TLS settings from conf_
  // itself, through workerConfig, so a test changes those there.
  Status Probe(int port) {
    config::Configuration c = conf_;
    c.Runtime.RuntimeID = "posix-rt";
    c.Runtime.Language = "posix-custom-runtime";
    c.Runtime.GRPCPort = port;
    return posixRPC().HotLoad(c);
  }

  config::Configuration conf_;
};

TEST_F(ProbeTLSTest, SucceedsOnlyWithAMutualTLSSession) {
  Listener tlsServer(true);
  ASSERT_GT(tlsServer.port, 0);
  twlog::LogCapture capture;
  const auto t0 = Clock::now();
  Status ok = Probe(tlsServer.port);
  EXPECT_TRUE(ok) << ok.error().Text();
  // Well under the 5 s deadline, which shows that the probe returned on the session and not on a
  // timeout.
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(capture.Count("succeed to init runtime: posix-rt"), 1) << capture.Text();

  // A plain server on the port: no session, so the probe waits out its deadline.
  ProcessSettings().probeTimeout = 700ms;
  // The client still speaks TLS, so the handshake with this server cannot finish; the 700 ms
  // deadline keeps the wait short.
  Listener plain(false);
  auto refused = Probe(plain.port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "context deadline exceeded");

  // Broken TLS settings fail before any dial.
  for (auto broken : {&tls::MutualTLSConfig::ModuleKeyFile, &tls::MutualTLSConfig::ServerName}) {
    // Each round changes one field and then restores the whole configuration, so the second round
    // tests ServerName with the key back in place. The TLS server is still up, so the error comes
    // from the settings.
    config::Configuration saved = conf_;
    conf_.Server.MutualTLSConfig.*broken = "";
    auto r = Probe(tlsServer.port);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("failed to get grpc transport credentials, error: "))
        << r.error().Text();
    conf_ = saved;
  }
}

TEST_F(ProbeTLSTest, AClosedPortFailsAfterTheFiveSecondDeadline) {
  auto closed = test::support::ports::FreePort();
  ASSERT_TRUE(closed);
  twlog::LogCapture capture;
  const auto t0 = Clock::now();
  auto r = Probe(*closed);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  // The lower bound shows that the probe keeps trying after a refused connection instead of giving
  // up at once. It sits 100 ms below the deadline to leave room for rounding.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  // The dial logs this line, and HotLoad adds the next one when the probe has failed.
  EXPECT_EQ(capture.Count("failed to buildConn of posix custom runtime posix-rt error context "
                          "deadline exceeded"),
            1)
      << capture.Text();
  EXPECT_EQ(capture.Count("failed to wait posix custom runtime service posix-rt error "), 1);
}

}  // namespace
}  // namespace taskweave::worker::runtime::rpc
