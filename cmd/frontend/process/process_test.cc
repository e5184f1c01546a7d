// Runs `taskweave --module frontend` as a child process: start-up failures, the three TLS
// modes of the HTTP/1.1 API, the server's own answers, and the shutdown on SIGTERM.
#include "test/support/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/etcd/etcd_server.h"
#include "test/support/http/client.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_file.h"
#include "test/support/wait/scale.h"

namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
namespace keys = taskweave::test::support::keys;
namespace process = taskweave::test::support::process;
using namespace std::chrono_literals;

using taskweave::test::support::logging::ReadLogFile;

// One frontend process with its output in a file.
class Child : public taskweave::test::support::process::Child {
 public:
  // Everything goes to the base constructor, with the output captured in `dir`/output, so the
  // directory must exist before a Child is made; the fixture's SetUp creates it.
  Child(const fs::path& dir, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> env)
      : process::Child(Argv(std::move(args)), std::move(env), (dir / "output").string()) {}

 private:
  // Static because it runs while the base class is still being initialised, before there is a
  // Child object to call it on.
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    // The binary and module choice go in front of the test's own arguments: {"--tcp_port", "1"}
    // becomes the binary, --module, frontend, --tcp_port, 1.
    args.insert(args.begin(), {TASKWEAVE_BINARY, "--module", "frontend"});
    return args;
  }
};

// Polls until a connection to the port succeeds, then drops it. The 500 pauses of 10ms add up to
// about 5 seconds, plus whatever the failed dials take. A listener that demands a client
// certificate needs `tls` to carry one, or the wait may run out although the port is open.
bool WaitListening(uint16_t port, const http::TlsOptions* tls = nullptr) {
  for (int i = 0; i < 500; ++i) {
    if (auto c = http::Client::Dial(port, tls, 1s)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives each test its own directory, key files and four ports, but starts nothing: the test body
// writes a configuration and then launches the child, so settings can differ per test.
class FrontendProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel out of each other's
    // files, as in frontend-4711-UnknownFlagExits2.
    dir_ = fs::path(::testing::TempDir()) /
           ("frontend-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    auto f = keys::WriteFixture((dir_ / "keys").string());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // keys_.
    ASSERT_TRUE(f) << f.error().Text();
    keys_ = std::move(*f);
    port_ = http::FreePort();
    grpcPort_ = http::FreePort();
    http2Port_ = http::FreePort();
    healthPort_ = http::FreePort();
    std::ofstream(dir_ / "log.json")
        << R"({"filepath":")" << (dir_ / "logs").string() << R"(","level":"DEBUG"})";
  }

  // The configuration with `extra` members added, on the shared etcd unless `etcd` names
  // another endpoint.
  std::string WriteConfig(const std::string& extra = "", std::string etcd = "") {
    // The shared etcd is asked for only when no endpoint is given, so the test with its own server
    // doesn't depend on it.
    if (etcd.empty()) etcd = taskweave::test::support::etcd::SharedEtcd().Endpoint();
    // `extra` is spliced in before the closing brace and gets its comma here, so it must be bare
    // members without outer braces or a leading comma: "a":1 gives ..."slaQuota":100,"a":1}.
    std::string text = R"({"runtime":{"host":"127.0.0.1","port":")" + std::to_string(port_) +
                       R"(","grpcport":")" + std::to_string(grpcPort_) + R"(","http2port":")" +
                       std::to_string(http2Port_) + R"("},"etcd":{"servers":[")" + etcd +
                       R"("]},"http":{"maxRequestBodySize":1},)"
                       R"("slaQuota":100)" +
                       (extra.empty() ? "" : "," + extra) + "}";
    auto path = dir_ / "config.json";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child can be given its path.
    std::ofstream(path) << text;
    return path.string();
  }

  std::vector<std::pair<std::string, std::string>> Env(bool withPodIP = true,
                                                       const std::string& hostIP = "") {
    auto env = keys_.Environment();
    if (withPodIP) env.emplace_back("POD_IP", "127.0.0.1");
    if (!hostIP.empty()) env.emplace_back("HOST_IP", hostIP);
    env.emplace_back("NODE_ID", "node-1");
    // The health port travels by environment variable, unlike the other three ports, which
    // WriteConfig puts in the configuration.
    env.emplace_back("FRONTEND_HEALTH_PORT", std::to_string(healthPort_));
    return env;
  }

  // Covers the usual launch only; tests that need HOST_IP or other arguments build a Child
  // directly.
  std::unique_ptr<Child> Run(const std::string& config, bool withPodIP = true) {
    return std::make_unique<Child>(
        dir_,
        std::vector<std::string>{"--config_path", config, "--log_config_path",
                                 (dir_ / "log.json").string()},
        Env(withPodIP));
  }

  // Reads the file afresh on each call, so a check for a shutdown line has to come after the child
  // has ended.
  std::string RunLog() const { return ReadLogFile(dir_ / "logs" / "frontend-run.log"); }

  // Shaped to be passed as `extra` to WriteConfig. The serverName matches the "localhost" that the
  // tests' TlsOptions use.
  std::string MutualTLS() const {
    return R"("mutualTLSConfig":{"tlsEnable":true,"rootCAFile":")" + keys_.certs.caCert +
           R"(","moduleCertFile":")" + keys_.certs.serverCert + R"(","moduleKeyFile":")" +
           keys_.certs.serverKeyValue + R"(","serverName":"localhost"})";
  }

  fs::path dir_;
  keys::Fixture keys_;
  uint16_t port_ = 0, grpcPort_ = 0, http2Port_ = 0, healthPort_ = 0;
};

TEST_F(FrontendProcess, NoPodIPEndsStartUp) {
  auto child = Run(WriteConfig(), /*withPodIP=*/false);
  // 1 is what FailedStartStatus gives while listening_ is still false.
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_NE(child->Output().find("failed to get pod ip from environment"), std::string::npos)
      << child->Output();
  EXPECT_FALSE(http::Client::Dial(port_, nullptr, 200ms));
}

// etcd is down when the frontend starts (and HOST_IP is no address): it warns, serves at once,
// answers invocations as for an unknown function, and takes the function in once etcd is back.
TEST_F(FrontendProcess, ServesWhileEtcdIsUnreachable) {
  // A private server, because this test stops it and starts it again, which would disturb other
  // users of the shared one.
  auto made = taskweave::test::support::etcd::EtcdServer::Create();
  ASSERT_TRUE(made) << made.error().Text();
  std::unique_ptr<taskweave::test::support::etcd::EtcdServer> etcd = std::move(*made);
  etcd->Stop();
  const auto started = std::chrono::steady_clock::now();
  Child child(dir_,
              {"--config_path", WriteConfig("", etcd->Endpoint()), "--log_config_path",
               (dir_ / "log.json").string()},
              Env(true, "not-an-ip"));
  ASSERT_TRUE(WaitListening(port_)) << child.Output() << RunLog();
  auto health = http::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  // The clock started before the launch, so the bound covers process start, listening and the
  // first reply. A start-up that waited for etcd would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, taskweave::test::support::Scaled(3s));
  EXPECT_NE(child.Output().find("failed to get node ip from environment"), std::string::npos)
      << child.Output();

  // The URN has to name the function whose key is put below: vqk, t1, 0-svc-echo and $latest
  // appear in both.
  const std::string target =
      "/serverless/v1/functions/zd:cn:vqk:t1:function:0-svc-echo:$latest/invocations";
  auto unknown = http::Fetch(port_, "POST", target, "hi");
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_EQ(unknown->status, 500);
  EXPECT_EQ(unknown->body, R"({"code":4024,"message":"function metadata not found"})");

  // etcd comes up: the client and the watches connect by themselves.
  ASSERT_TRUE(etcd->Restart()) << "etcd did not start again";
  ASSERT_TRUE(etcd->Etcdctl({"put",
                             "/zd/functions/business/vqk/tenant/t1/function/0-svc-echo/version/"
                             "$latest",
                             R"({"resourceMetaData":{"cpu":500,"memory":256}})"}));
  // Keeps the latest body, so that if the time runs out the check after the loop still sees the
  // "not found" text and fails.
  std::string last;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto r = http::Fetch(port_, "POST", target, "hi");
    ASSERT_TRUE(r) << r.error().Text();
    last = r->body;
    // Any other answer ends the wait, even an error: the test only needs the metadata to have
    // arrived, not the call to succeed.
    if (last.find("function metadata not found") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(last.find("function metadata not found"), std::string::npos) << RunLog();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(FrontendProcess, UnknownFlagExits2) {
  // Needs no configuration, since flags are parsed before the Frontend is built.
  Child child(dir_, {"--tcp_port", "1"}, Env());
  EXPECT_EQ(child.Wait(), 2);
  EXPECT_NE(child.Output().find("flag provided but not defined: -tcp_port"), std::string::npos)
      << child.Output();
}

TEST_F(FrontendProcess, PlainServerAnswersAndShutsDown) {
  auto child = Run(WriteConfig());
  ASSERT_TRUE(WaitListening(port_)) << child->Output() << RunLog();

  // `value` need only occur somewhere in the named header, which must be present.
  struct Case {
    std::string method, target;
    int status;
    std::string header, value;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "Content-Length", "0"},
      {"POST", "/healthz", 405, "Allow", "GET"},
      {"GET", "/healthz/", 301, "Location", "/healthz"},
      {"GET", "/HEALTHZ", 301, "Location", "/healthz"},
      {"OPTIONS", "/healthz", 200, "Allow", "GET, OPTIONS"},
  };
  for (const auto& tc : cases) {
    auto r = http::Fetch(port_, tc.method, tc.target);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, tc.status) << tc.method << " " << tc.target;
    auto v = r->Header(tc.header);
    ASSERT_TRUE(v.has_value()) << tc.header;
    EXPECT_NE(v->find(tc.value), std::string::npos) << *v;
  }
  auto ok = http::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "");

  // A body over 100 MiB is refused before any handler runs, on its declared length alone (the
  // server answers before the body is sent, so writing it all could meet a closed socket).
  auto conn = http::Client::Dial(port_);
  ASSERT_TRUE(conn) << conn.error().Text();
  // 104857601 is 100 * 1024 * 1024 + 1, one byte past the limit. The request is written by hand so
  // that the declared length can differ from the two bytes sent.
  ASSERT_TRUE((*conn)->Write(
      "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857601\r\n\r\nxx"));
  auto refused = (*conn)->ReadReply();
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 413);

  // The HTTP/2 listener serves the POSIX routes for any method (HTTP/1.1 requests too); the
  // HTTP/1.1 API serves them for POST only.
  auto h2 = http::Fetch(http2Port_, "GET", "/serverless/v1/posix/instance/create");
  ASSERT_TRUE(h2) << h2.error().Text();
  // A 400 about the function's length, not a 405, shows that the GET got as far as the handler.
  EXPECT_EQ(h2->status, 400);
  EXPECT_NE(h2->body.find("invalid length of function"), std::string::npos);
  // The POSIX listener refuses a body over 100 MiB before any handler too.
  auto big = http::Client::Dial(http2Port_);
  ASSERT_TRUE(big) << big.error().Text();
  ASSERT_TRUE(
      (*big)->Write("POST /serverless/v1/posix/instance/create HTTP/1.1\r\nHost: "
                    "127.0.0.1\r\nContent-Length: 104857601\r\n\r\nxx"));
  auto tooBig = (*big)->ReadReply();
  ASSERT_TRUE(tooBig) << tooBig.error().Text();
  EXPECT_EQ(tooBig->status, 413);
  auto h1 = http::Fetch(port_, "GET", "/serverless/v1/posix/instance/create");
  ASSERT_TRUE(h1) << h1.error().Text();
  EXPECT_EQ(h1->status, 405);

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 0);
  std::string log = RunLog();
  // Exit status 0 alone proves little: StartFrontendProcess also returns it when the API ends by
  // itself or a listener fails to start. This line is logged only on the signal's path.
  EXPECT_NE(log.find("received termination signal"), std::string::npos) << log;
  EXPECT_NE(log.find("shutdown after processing graceful exit"), std::string::npos) << log;
}

TEST_F(FrontendProcess, MutualTLSRefusesClientWithoutCertificate) {
  auto child = Run(WriteConfig(MutualTLS()));
  http::TlsOptions withCert{keys_.certs.caCert, "localhost", keys_.certs.clientCert,
                            keys_.certs.clientKey};
  ASSERT_TRUE(WaitListening(port_, &withCert)) << child->Output() << RunLog();
  auto ok = http::Fetch(port_, "GET", "/healthz", {}, {}, &withCert);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);

  // Same CA and server name as withCert, so the missing client certificate is the only difference
  // between the two.
  http::TlsOptions noCert{keys_.certs.caCert, "localhost", "", ""};
  auto refused = http::Fetch(port_, "GET", "/healthz", {}, {}, &noCert);
  // Passes on a failed fetch as well as on any status but 200, so it doesn't matter at which point
  // the refusal shows.
  EXPECT_FALSE(refused && refused->status == 200);

  // The TLS health endpoint answers on its own port.
  ASSERT_TRUE(WaitListening(healthPort_, &noCert)) << RunLog();
  // Fetched with noCert, so this also shows that the health endpoint asks for no client
  // certificate, unlike the API.
  auto health = http::Fetch(healthPort_, "GET", "/healthz", {}, {}, &noCert);
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  // The POSIX listener serves mutual TLS too.
  ASSERT_TRUE(WaitListening(http2Port_, &withCert)) << RunLog();
  auto h2 = http::Fetch(http2Port_, "GET", "/", {}, {}, &withCert);
  ASSERT_TRUE(h2) << h2.error().Text();
  // No route matches "/", so 404 is the sign that a request got through TLS to the routing; the
  // check without a certificate therefore looks for the absence of 404.
  EXPECT_EQ(h2->status, 404);
  auto h2NoCert = http::Fetch(http2Port_, "GET", "/", {}, {}, &noCert);
  EXPECT_FALSE(h2NoCert && h2NoCert->status == 404);
  EXPECT_FALSE(http::Fetch(http2Port_, "GET", "/"));
}

TEST_F(FrontendProcess, ServerOnlyTLS) {
  auto child = Run(WriteConfig(
      R"("httpsConfig":{"httpsEnable":true,"tlsProtocol":"TLSv1.2","tlsCiphers":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"})"));
  // No client certificate here: being served with these options is what separates this mode from
  // mutual TLS.
  http::TlsOptions noCert{keys_.certs.caCert, "localhost", "", ""};
  ASSERT_TRUE(WaitListening(port_, &noCert)) << child->Output() << RunLog();
  auto ok = http::Fetch(port_, "GET", "/healthz", {}, {}, &noCert);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  // Plain HTTP is not served there.
  auto plain = http::Fetch(port_, "GET", "/healthz");
  EXPECT_FALSE(plain && plain->status == 200);
}

}  // namespace
