// Runs `taskweave --module admin-service` as a child process: start-up failures, the three
// transport modes, the loopback fall-back, signed and unsigned requests, and the shutdown.
#include "test/support/process/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/timeutil/timeutil.h"
#include "test/support/http/client.h"
#include "test/support/keys/environment.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_file.h"
#include "test/support/ports/ports.h"

namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
namespace keys = taskweave::test::support::keys;
namespace sign = taskweave::common::adminhttputil;
using namespace std::chrono_literals;
using taskweave::test::support::logging::ReadLogFile;

// Child process running the admin, whose Output() joins what the process wrote to dir/output with
// the run log it kept in dir/logs, so a test can search for a message without knowing which of the
// two received it.
class AdminChild : public taskweave::test::support::process::Child {
 public:
  // The base class is constructed before dir_, so the output path is built from the parameter dir
  // and not from the member.
  AdminChild(const fs::path& dir, std::vector<std::string> args,
             std::vector<std::pair<std::string, std::string>> env)
      : Child(Argv(std::move(args)), std::move(env), (dir / "output").string()), dir_(dir) {}
  std::string Output() const {
    return Child::Output() + ReadLogFile(dir_ / "logs" / "admin-run.log");
  }

 private:
  // Puts the binary first, as argv[0], and the module choice before the caller's own flags. Static
  // because it runs while the base is still being constructed.
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), {ADMIN_TASKWEAVE_BINARY, "--module", "admin-service"});
    return args;
  }
  fs::path dir_;
};

// Dials up to 500 times with 10 ms pauses, so it sleeps about five seconds in all, plus the time
// the dials take, before it reports false. Pass tls for a port that speaks TLS.
bool Listening(uint16_t port, const http::TlsOptions* tls = nullptr) {
  for (int i = 0; i < 500; ++i) {
    if (auto c = http::Client::Dial(port, tls, 1s)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Whether something accepts TCP connections on ip:port.
bool Accepts(const char* ip, uint16_t port) {
  // A bare TCP connect with no HTTP or TLS on top, which is enough to tell which local address the
  // listener is bound to.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Headers for a request signed as app1 with the secret that Apps() puts into the configuration;
// the two must change together. The body given here has to be the body that is sent.
http::Headers Signed(const std::string& method, const std::string& path,
                     const std::string& body = "") {
  // One timestamp goes into both the signature and the authorization value. Reading the clock
  // twice could give two different texts.
  const std::string ts = std::to_string(taskweave::common::timeutil::NowUnixMillisecond());
  auto sig = sign::Sign({method, sign::NormalizePath(path), "", body, "app1", "s3cret", ts});
  EXPECT_TRUE(sig);
  return {{"authorization", sign::AuthorizationValue("app1", ts, *sig, "")},
          {"X-Trace-Id", "trace-1"}};
}

// Gives each test its own directory, key material and ports. The child is not started in SetUp,
// because the tests differ in configuration and POD_IP; they call WriteConfig and then Run.
class AdminProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time apart, for example
    // admin-4711-ATakenPortExitsOne.
    dir_ = fs::path(::testing::TempDir()) /
           ("admin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left behind under the same name could feed old log text into Output() and
    // satisfy a search wrongly.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    auto f = keys::WriteFixture((dir_ / "keys").string());
    ASSERT_TRUE(f) << f.error().Text();
    keys_ = std::move(*f);
    // Ports no other test process is handed while this test runs (an ephemeral port picked
    // here could be taken by another server before the child binds it).
    auto block = taskweave::test::support::ports::PortBlock::Reserve(2);
    ASSERT_TRUE(block) << block.error().Text();
    ports_ = std::move(*block);
    // The block holds two neighbouring ports: the first is for the admin itself, the next for the
    // health endpoint.
    port_ = static_cast<uint16_t>(ports_->First());
    healthPort_ = static_cast<uint16_t>(ports_->First() + 1);
    // Points the run log at dir_/logs, the place where AdminChild::Output() reads it.
    std::ofstream(dir_ / "log.json")
        << R"({"filepath":")" << (dir_ / "logs").string() << R"(","level":"DEBUG"})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns a JSON member without outer braces, meant for the extra argument of WriteConfig. The
  // secret is sealed with the fixture's work key, so the child needs the matching key environment
  // that Run passes.
  std::string Apps() {
    return R"("identity":{"apps":[{"app_id":"app1","app_secret":")" +
           keys::SealWithWorkKey(keys_, "s3cret") +
           R"(","tenant_id":"t1","business_id":"b1","privilege":"0001"}]})";
  }

  // Builds a full configuration and appends extra as further members; an empty extra adds no
  // comma, which keeps the JSON valid. Port 0 stands for port_. Because extra comes last, the TLS
  // tests can append a second "server" object and rely on it overriding the first. Use another
  // name when two configurations must exist at once.
  std::string WriteConfig(const std::string& extra, std::uint64_t writeTimeout = 5,
                          std::uint64_t port = 0, const std::string& name = "config.json") {
    std::string text = R"({"server":{"port":)" + std::to_string(port ? port : port_) +
                       R"(,"read_timeout":5,"write_timeout":)" + std::to_string(writeTimeout) +
                       R"(,"body_limit":"1m","health_port":)" + std::to_string(healthPort_) +
                       R"(},"cli_version":"2.0.1","rate_limit":{"query_weight":1,)"
                       R"("daily_token_of_tenant":100,"concurrent_token_of_tenant":10,)"
                       R"("total_concurrent_token":10})" +
                       (extra.empty() ? "" : "," + extra) + "}";
    auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path reaches a child.
    std::ofstream(path) << text;
    return path.string();
  }

  std::unique_ptr<AdminChild> Run(const std::string& config,
                                  const std::string& podIP = "127.0.0.1") {
    auto env = keys_.Environment();
    // An empty podIP adds no POD_IP entry at all, which is how the loopback test runs the admin
    // without one.
    if (!podIP.empty()) env.emplace_back("POD_IP", podIP);
    return std::make_unique<AdminChild>(
        dir_,
        std::vector<std::string>{"--config_path", config, "--log_config_path",
                                 (dir_ / "log.json").string()},
        env);
  }

  // Another member for extra, built from the fixture's certificates. The server name localhost is
  // also the one the clients put in their TlsOptions.
  std::string MutualTLS() const {
    return R"("mutualTLSConfig":{"tlsEnable":true,"rootCAFile":")" + keys_.certs.caCert +
           R"(","moduleCertFile":")" + keys_.certs.serverCert + R"(","moduleKeyFile":")" +
           keys_.certs.serverKeyValue + R"(","serverName":"localhost"})";
  }

  fs::path dir_;
  keys::Fixture keys_;
  // Keeps the reservation for as long as the fixture object lives, so the child and the later runs
  // of one test can use the same numbers.
  std::unique_ptr<taskweave::test::support::ports::PortBlock> ports_;
  uint16_t port_ = 0, healthPort_ = 0;
};

// The first configuration has port 0, the second lacks cli_version. Either must end the child with
// status 1 and leave its message in the output.
TEST_F(AdminProcess, ConfigurationFailuresStopTheStart) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"server":{"port":0,"read_timeout":1,"write_timeout":1,"body_limit":"1"},"cli_version":"v"})",
       "failed to init config"},
      {R"({"server":{"port":1,"read_timeout":1,"write_timeout":1,"body_limit":"1"}})",
       "'CLIVersion' failed on the 'required' tag"},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(dir_ / "bad.json") << text;
    auto child = Run((dir_ / "bad.json").string());
    // Waiting first means the child has ended, so Output() reads everything it wrote.
    EXPECT_EQ(child->Wait(), 1);
    EXPECT_NE(child->Output().find(want), std::string::npos) << child->Output();
  }
}

TEST_F(AdminProcess, PlainServerAuthenticatesAndShutsDown) {
  auto child = Run(WriteConfig(Apps()));
  ASSERT_TRUE(Listening(port_)) << child->Output();

  auto health = http::Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "");
  auto cli = http::Fetch(port_, "GET", "/serverless/v1/releases/cli/latest");
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->body, R"({"version":"2.0.1"})");

  // Unsigned: no privilege. Signed by an app with the query privilege only: queries pass the
  // frame (and reach a route whose handler this build does not have), creations do not.
  const std::string path = "/serverless/v1/functions/f";
  auto unsignedGet = http::Fetch(port_, "GET", path, {}, {{"X-Tenant-ID", "t1"}});
  ASSERT_TRUE(unsignedGet);
  EXPECT_EQ(unsignedGet->body, R"({"code":4135,"message":"user permission deny"})");
  auto signedGet = http::Fetch(port_, "GET", path, {}, Signed("GET", path));
  ASSERT_TRUE(signedGet);
  EXPECT_EQ(signedGet->status, 500);
  EXPECT_EQ(signedGet->body, R"({"code":130500,"message":"internal system error"})");
  // Signed with the same body that is sent, so that the denial tests the app's privilege and not a
  // signature mismatch.
  auto create = http::Fetch(port_, "POST", "/serverless/v1/functions/f/versions", "{}",
                            Signed("POST", "/serverless/v1/functions/f/versions", "{}"));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->body, R"({"code":4135,"message":"user permission deny"})");

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 0);
  // gracefulServe logs this text after an orderly stop as well, so finding it shows that the
  // server ran through to its end.
  EXPECT_NE(child->Output().find("http: Server closed"), std::string::npos) << child->Output();
}

TEST_F(AdminProcess, LoopbackOnlyWithoutCredentials) {
  // With an app, the pod's address is served (and loopback is not).
  {
    auto child = Run(WriteConfig(Apps()), "127.0.0.2");
    bool up = false;
    // Listening() takes no address, so this wait polls Accepts() on the pod's address instead.
    for (int i = 0; i < 500 && !up; ++i, std::this_thread::sleep_for(10ms)) {
      up = Accepts("127.0.0.2", port_);
    }
    ASSERT_TRUE(up) << child->Output();
    // Means something only after the wait above succeeded; before that, no address would accept.
    EXPECT_FALSE(Accepts("127.0.0.1", port_));
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(), 0);
  }
  // Without apps, or without POD_IP, only loopback.
  for (const auto& [config, podIP] : std::vector<std::pair<std::string, std::string>>{
           {WriteConfig("", 5, 0, "noapps.json"), "127.0.0.2"}, {WriteConfig(Apps()), ""}}) {
    // Both configuration files were written when the list was built, before the first pass, which
    // is why one of them has its own name.
    auto child = Run(config, podIP);
    ASSERT_TRUE(Listening(port_)) << child->Output();
    EXPECT_FALSE(Accepts("127.0.0.2", port_));
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_NE(child->Output().find("serving on 127.0.0.1 only"), std::string::npos)
        << child->Output();
  }
}

TEST_F(AdminProcess, MutualTLSRefusesAClientWithoutCertificate) {
  // https_enable is ignored when mutual TLS is on (its files do not exist).
  auto child = Run(
      WriteConfig(Apps() + "," + MutualTLS() + R"(,"server":{"port":)" + std::to_string(port_) +
                  R"(,"read_timeout":5,"write_timeout":5,"body_limit":"1m","https_enable":true,)"
                  R"("cert_file":"/none","key_file":"/none","health_port":)" +
                  std::to_string(healthPort_) + "}"));
  // The wait for the main port needs a client certificate too, since mutual TLS turns away a
  // client without one.
  http::TlsOptions withCert{keys_.certs.caCert, "localhost", keys_.certs.clientCert,
                            keys_.certs.clientKey};
  ASSERT_TRUE(Listening(port_, &withCert)) << child->Output();
  auto ok = http::Fetch(port_, "GET", "/healthz", {}, {}, &withCert);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  http::TlsOptions noCert{keys_.certs.caCert, "localhost", "", ""};
  auto refused = http::Fetch(port_, "GET", "/healthz", {}, {}, &noCert);
  // The refusal may surface as a failed fetch or as a reply, so the test only rules out a 200.
  EXPECT_FALSE(refused && refused->status == 200);
  // The health endpoint runs on its own thread in the admin and may come up later than the main
  // port, hence its own wait. It must answer a client that shows no certificate.
  ASSERT_TRUE(Listening(healthPort_, &noCert)) << child->Output();
  auto health = http::Fetch(healthPort_, "GET", "/healthz", {}, {}, &noCert);
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 0);
}

// Runs the server twice with the same key, once as the PEM file and once sealed with the work key,
// to cover both branches of ReadKeyFile.
TEST_F(AdminProcess, HTTPSWithAPlainOrAnEncipheredKey) {
  const std::string sealedKey = (dir_ / "server.key.sealed").string();
  std::ifstream in(keys_.certs.serverKey);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line end after the sealed text makes ReadKeyFile strip it before deciphering.
  std::ofstream(sealedKey) << keys::SealWithWorkKey(keys_, pem) << "\n";
  for (const std::string& key : {keys_.certs.serverKey, sealedKey}) {
    auto child = Run(
        WriteConfig(Apps() + R"(,"server":{"port":)" + std::to_string(port_) +
                    R"(,"read_timeout":5,"write_timeout":5,"body_limit":"1m","https_enable":true,)"
                    R"("cert_file":")" +
                    keys_.certs.serverCert + R"(","key_file":")" + key + R"("})"));
    http::TlsOptions noCert{keys_.certs.caCert, "localhost", "", ""};
    ASSERT_TRUE(Listening(port_, &noCert)) << key << child->Output();
    auto ok = http::Fetch(port_, "GET", "/healthz", {}, {}, &noCert);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->status, 200);
    // Plain HTTP sent to the TLS port must not get a normal answer.
    auto plain = http::Fetch(port_, "GET", "/healthz");
    EXPECT_FALSE(plain && plain->status == 200);
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(), 0);
  }
}

TEST_F(AdminProcess, ATakenPortExitsOne) {
  // Occupies the port until the test ends, so it is still taken when the child tries to listen on
  // it.
  http::PortHolder taken;
  auto child = Run(WriteConfig(Apps(), 5, taken.Port()));
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_NE(child->Output().find("failed to serve, err: "), std::string::npos) << child->Output();
}

TEST_F(AdminProcess, ARunningRequestFinishesAfterTheFirstSignalAndASecondExitsOne) {
  // The 3 is the write time-out in seconds, which gracefulServe also uses as the grace period for
  // running requests.
  auto child = Run(WriteConfig(Apps(), 3));
  ASSERT_TRUE(Listening(port_)) << child->Output();
  // A request whose body is still on its way when the stop comes.
  const std::string path = "/serverless/v1/functions/f";
  auto send = [&](http::Client& c) {
    // Announces four body bytes but sends only "ab", so the request stays open until the test
    // writes "cd". The signature already covers the full "abcd".
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n";
    for (const auto& [k, v] : Signed("GET", path, "abcd")) head += k + ": " + v + "\r\n";
    return c.Write(head + "\r\nab");
  };
  {
    auto conn = http::Client::Dial(port_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(send(**conn));
    // Gives the child time to take in the partial request before the signal arrives.
    std::this_thread::sleep_for(100ms);
    child->Signal(SIGTERM);
    // The listener closes at the stop, while the request still runs.
    bool refused = false;
    // At most 200 pauses of 10 ms, about two seconds, which leaves part of the three-second grace
    // period for the rest of the body.
    for (int i = 0; i < 200 && !refused; ++i, std::this_thread::sleep_for(10ms)) {
      refused = !Accepts("127.0.0.1", port_);
    }
    EXPECT_TRUE(refused) << "still accepting after the stop";
    ASSERT_TRUE((*conn)->Write("cd"));
    auto reply = (*conn)->ReadReply();
    ASSERT_TRUE(reply) << reply.error().Text();
    // The same reply a signed query gets in the plain test, so the request passed the whole frame
    // although the stop had begun.
    EXPECT_EQ(reply->body, R"({"code":130500,"message":"internal system error"})");
    EXPECT_EQ(child->Wait(), 0);
  }
  // Same port as before, free again because the first child has ended. This time the body is never
  // completed.
  auto second = Run(WriteConfig(Apps(), 3));
  ASSERT_TRUE(Listening(port_)) << second->Output();
  auto conn = http::Client::Dial(port_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(send(**conn));
  std::this_thread::sleep_for(100ms);
  second->Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  // Sent about 100 ms after the first signal, well inside the grace period, so the status 1 comes
  // while the first stop is still waiting for the open request.
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 1);
}

}  // namespace
