// The signed admin client against the stand-in admin host: a login before every operation,
// the signature and token checked there, TLS with the client's CA file, retries on cut
// connections, and the whole road to a real admin frame behind the host.
#include "test/support/adminhost/adminhost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/admin/config/config.h"
#include "pkg/admin/router/router.h"
#include "pkg/common/adminhttputil/client.h"
#include "pkg/common/adminhttputil/sign.h"
#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/timeutil/timeutil.h"
#include "pkg/common/tls/openssl_context.h"
#include "pkg/common/tls/tls.h"
#include "test/support/keys/keys.h"

namespace taskweave::test::support::adminhost {
namespace {

namespace fs = std::filesystem;
namespace client = common::adminhttputil;
namespace hs = common::httpserver;
using namespace std::chrono_literals;

// Both sides must hold this same key: the client settings use it for the login password, and the
// host deciphers the password with it.
constexpr char kLoginKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The defaults match HostOptions, so a test makes a mismatch by changing one argument. An empty
// user makes the client skip the login.
client::Settings MakeSettings(const std::string& host, const std::string& user = "u",
                              const std::string& password = "pw") {
  client::Settings s;
  s.Cli.AdminHost = host;
  s.Cli.AccessName = "app";
  s.Cli.AccessKey = common::utils::SecretBuffer("key-1");
  s.Cli.Username = user;
  s.Cli.Password = common::utils::SecretBuffer(password);
  s.LoginKey = common::utils::SecretBuffer(kLoginKey);
  return s;
}

Options HostOptions() {
  Options o;
  o.loginKey = kLoginKey;
  o.users = {{"u", "pw"}};
  o.apps = {{"app", "key-1"}};
  return o;
}

class AdminHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep the directories of tests running at the same time
    // apart.
    dir_ = fs::path(::testing::TempDir()) /
           ("adminhost-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = (dir_ / "code.zip").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Its 16 bytes are the size the digest header reports later.
    std::ofstream(file_) << "PK-package-bytes";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string file_;
};

// Three operations give six recorded requests: logins at indexes 0, 2 and 4, and the operations at
// 1, 3 and 5.
TEST_F(AdminHostTest, EveryOperationLogsInFirstAndIsSigned) {
  auto host = AdminHost::Start(HostOptions());
  ASSERT_TRUE(host) << host.error().Text();
  (*host)->SetReply("GET", "/serverless/v1/functions/0-system-f", 200, R"({"function":{}})");
  (*host)->SetReply("POST", "/serverless/v1/functions", 200, "{}");
  (*host)->SetReply("PUT", "/serverless/v1/functions/id-1", 200, "{}");
  auto settings = MakeSettings((*host)->URL());
  auto fast = client::Fast::newClient(settings);

  // The query is not part of the canned key, so this URL still matches the reply set for the bare
  // path.
  auto got = fast->Get((*host)->URL() + "/serverless/v1/functions/0-system-f?qualifier=latest", {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Body, R"({"function":{}})");
  auto created = fast->PostMultipart((*host)->URL() + "/serverless/v1/functions",
                                     {{"name", "0-system-f"}, {"runtime", "go1.13"}}, {}, file_);
  ASSERT_TRUE(created) << created.error().Text();
  auto updated = fast->PutMultipart((*host)->URL() + "/serverless/v1/functions/id-1",
                                    {{"name", "0-system-f"}}, {{"X-Trace-ID", "mine"}}, file_);
  ASSERT_TRUE(updated) << updated.error().Text();

  EXPECT_EQ((*host)->Logins(), 3);
  auto seen = (*host)->Requests();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].authorized) << i;
    // Requests() returned a copy, so indexing the map here cannot change the host's record. An
    // absent header would read as an empty string.
    const std::string& auth = seen[i].headers["Authorization"];
    if (i % 2 == 0) {
      EXPECT_EQ(seen[i].path, "/serverless/v1/login");
      // A login is signed as well, but with no token yet, so its header ends right after "jwt=".
      EXPECT_EQ(auth.substr(auth.size() - 6), ", jwt=") << auth;
    } else {
      // The "tok-" prefix comes from the host's Login, which shows that the client passed on the
      // token it was given.
      EXPECT_NE(auth.find(", jwt=tok-"), std::string::npos) << auth;
    }
  }
  EXPECT_EQ(seen[1].headers["Content-Type"], "application/json;charset=UTF-8");
  // The GET passed no trace ID, so the client made one up. The PUT below passes its own, which
  // must arrive unchanged.
  EXPECT_EQ(seen[1].headers["X-Trace-Id"].size(), 36u);
  EXPECT_EQ(seen[1].query, "qualifier=latest");
  // Multipart: the size stands for the body; the file part comes first.
  EXPECT_EQ(seen[3].headers["X-File-Digest"], std::to_string(fs::file_size(file_)));
  EXPECT_EQ(seen[3].headers["Content-Type"].rfind("multipart/form-data; boundary=", 0), 0u);
  const auto filePart = seen[3].body.find("name=\"file\"; filename=\"code.zip\"");
  // This has to stop the test on failure, because the position is compared with another one next.
  ASSERT_NE(filePart, std::string::npos);
  EXPECT_LT(filePart, seen[3].body.find("name=\"runtime\""));
  EXPECT_NE(seen[3].body.find("PK-package-bytes"), std::string::npos);
  EXPECT_EQ(seen[5].method, "PUT");
  EXPECT_EQ(seen[5].headers["X-Trace-Id"], "mine");
}

// With a wrong password the host's error body must reach the caller as code and message, and the
// operation itself must not be sent.
TEST_F(AdminHostTest, AFailedLoginSendsNothingElse) {
  auto host = AdminHost::Start(HostOptions());
  ASSERT_TRUE(host) << host.error().Text();
  auto settings = MakeSettings((*host)->URL(), "u", "wrong");
  auto fast = client::Fast::newClient(settings);
  auto got = fast->Get((*host)->URL() + "/serverless/v1/functions/f", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "login failed");
  EXPECT_EQ(got.error().Code(), 4135);
  // The file does not exist either, yet a second login is recorded below. The client therefore
  // logs in before it looks at the upload file.
  auto put = fast->PutMultipart((*host)->URL() + "/serverless/v1/functions/f", {}, {},
                                (dir_ / "missing.zip").string());
  ASSERT_FALSE(put);
  auto seen = (*host)->Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s.path, "/serverless/v1/login");
}

TEST_F(AdminHostTest, WithoutAnAccountTheSignatureAloneIsSent) {
  auto options = HostOptions();
  // Both sides have to drop the account: without users the host stops asking for a token, and the
  // empty user below keeps the client from logging in.
  options.users.clear();
  auto host = AdminHost::Start(options);
  ASSERT_TRUE(host) << host.error().Text();
  (*host)->SetReply("GET", "/serverless/v1/functions/f", 200, "{}");
  auto settings = MakeSettings((*host)->URL(), "");
  auto fast = client::Fast::newClient(settings);
  ASSERT_TRUE(fast->Get((*host)->URL() + "/serverless/v1/functions/f", {}));
  // A missing upload file fails before anything is sent.
  auto put = fast->PutMultipart((*host)->URL() + "/serverless/v1/functions/f", {}, {},
                                (dir_ / "missing.zip").string());
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().Text().find("missing.zip"), std::string::npos) << put.error().Text();
  EXPECT_EQ((*host)->Logins(), 0);
  // Only the GET arrived; the failed upload left no trace on the host.
  ASSERT_EQ((*host)->Requests().size(), 1u);
  // The prefix is 27 characters long, counting the space and the equals sign.
  EXPECT_EQ((*host)->Requests()[0].headers["Authorization"].substr(0, 27),
            "MERIDOLA-HMAC-SHA256 appid=");
}

// One host is called with three CA settings: the CA that signed its certificate, a different CA,
// and a file that does not exist. A new client is built for each.
TEST_F(AdminHostTest, TLSAgainstTheConfiguredCAFile) {
  auto certs = keys::WriteCertFiles((dir_ / "certs").string(), std::string(64, 'a'));
  ASSERT_TRUE(certs) << certs.error().Text();
  std::ifstream in(certs->serverKey);
  std::string keyPem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ifstream cin(certs->serverCert);
  std::string certPem((std::istreambuf_iterator<char>(cin)), std::istreambuf_iterator<char>());
  // The certificate and key are handed over as PEM text, which is why both files were read whole
  // above.
  auto ctx = common::tls::NewServerContext(
      common::tls::NewTLSConfig({common::tls::WithCertsContent(certPem, keyPem)}));
  ASSERT_TRUE(ctx) << ctx.error().Text();
  auto options = HostOptions();
  options.tls = ctx->get();
  auto host = AdminHost::Start(options);
  ASSERT_TRUE(host) << host.error().Text();
  (*host)->SetReply("GET", "/serverless/v1/functions/f", 200, "{}");

  auto settings = MakeSettings((*host)->URL());
  settings.Cli.CaPath = certs->caCert;
  auto ok =
      client::Fast::newClient(settings)->Get((*host)->URL() + "/serverless/v1/functions/f", {});
  EXPECT_TRUE(ok) << ok.error().Text();

  settings.Cli.CaPath = certs->otherCaCert;  // another CA: the host is not trusted
  EXPECT_FALSE(
      client::Fast::newClient(settings)->Get((*host)->URL() + "/serverless/v1/functions/f", {}));
  // The baseline is taken after the refused handshake, so the comparison below covers just the two
  // calls of the client whose CA file is missing. Those must fail without a request reaching the
  // host, rather than go on without a CA.
  const std::size_t before = (*host)->Requests().size();
  settings.Cli.CaPath = (dir_ / "no-ca.pem").string();
  auto broken = client::Fast::newClient(settings);
  EXPECT_FALSE(broken->Get((*host)->URL() + "/serverless/v1/functions/f", {}));
  EXPECT_FALSE(broken->PostMultipart((*host)->URL() + "/serverless/v1/functions", {}, {}, file_));
  EXPECT_EQ((*host)->Requests().size(), before);
}

// A listener that accepts connections and closes them at once, counting them.
class Cutter {
 public:
  Cutter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, so the system picks a free one at bind, and
    // getsockname reads it back for URL().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failed accept is the signal to end, and the destructor causes it by shutting the
        // listener down.
        if (c < 0) return;
        // Counting comes before the close, so by the time a client sees its connection cut, Take()
        // already includes it.
        accepted_.fetch_add(1);
        char buf[4096];
        (void)!::recv(c, buf, sizeof(buf), 0);  // the request's start, then cut
        ::close(c);
      }
    });
  }
  ~Cutter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The join comes after the listener is shut down. Before that the thread could still be
    // blocked in accept, and the join would not return.
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Reading also resets the counter, so each result covers just the connections since the previous
  // call.
  int Take() { return accepted_.exchange(0); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Three connections mean one attempt and two retries. A cut POST may already have been carried
// out, so repeating it could create something twice; it must connect just once.
TEST_F(AdminHostTest, CutConnectionsAreRetriedForGetAndPutOnly) {
  Cutter cut;
  // The empty user avoids logins, so the connections counted are those of the operation itself.
  auto settings = MakeSettings(cut.URL(), "");
  auto fast = client::Fast::newClient(settings);
  EXPECT_FALSE(fast->Get(cut.URL() + "/serverless/v1/functions/f", {}));
  EXPECT_EQ(cut.Take(), 3);
  EXPECT_FALSE(fast->PutMultipart(cut.URL() + "/serverless/v1/functions/f", {}, {}, file_));
  EXPECT_EQ(cut.Take(), 3);
  EXPECT_FALSE(fast->PostMultipart(cut.URL() + "/serverless/v1/functions", {}, {}, file_));
  EXPECT_EQ(cut.Take(), 1);
  EXPECT_FALSE(fast->Post(cut.URL() + "/serverless/v1/functions/f/versions", "{}", {}));
  EXPECT_EQ(cut.Take(), 1);
}

// A real admin frame behind the host.
class AdminBehind {
 public:
  AdminBehind() {
    cfg_.CLIVersion = "1";
    auto apps = std::make_shared<taskweave::admin::config::Credentials>();
    // The app ID and key equal those in MakeSettings, so a signature made by the client also holds
    // here. The tenant "t1" appears nowhere else, which lets the test recognise it.
    apps->Add({"app", common::utils::SecretBuffer("key-1"), "t1", "b1", "", "1111"});
    cfg_.Apps = std::move(apps);
    taskweave::admin::router::Frame f;
    // The frame keeps a pointer to cfg_. As cfg_ is declared before server_, it is destroyed after
    // the server that uses it.
    f.config = &cfg_;
    f.nowMillis = common::timeutil::NowUnixMillisecond;
    auto router = std::make_shared<hs::Router>(hs::RouterProfile::kRest);
    router->Use(taskweave::admin::router::Recovery());
    taskweave::admin::router::Init(
        *router, f,
        {{"getFunction",
          [](hs::Request& req, hs::Responder r) {
            // The reply echoes the tenant header. The test's client does not send one, so the
            // value comes from the frame, which takes it from the app's credentials.
            r.Reply().body =
                R"({"tenant":")" + std::string(req.Header("X-Tenant-ID").value_or("")) + R"("})";
            r.Send();
          }},
         {"publishFunction", [](hs::Request&, hs::Responder r) { r.Send(); }}});
    hs::ServerOptions so;
    so.address = "127.0.0.1";
    auto s = hs::Server::Create(so, std::shared_ptr<const hs::Router>(router));
    // A constructor cannot use the ASSERT macros, since they return from the function, so the
    // start is checked with EXPECT.
    EXPECT_TRUE(s && (*s)->Start());
    server_ = std::move(*s);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  taskweave::admin::config::Config cfg_;
  std::unique_ptr<hs::Server> server_;
};

// The host answers the login itself and relays the GET with its signature intact, so the admin can
// verify the same header again.
TEST_F(AdminHostTest, ThroughTheHostToARealAdminFrame) {
  AdminBehind admin;
  auto options = HostOptions();
  options.upstream = admin.URL();
  auto host = AdminHost::Start(options);
  ASSERT_TRUE(host) << host.error().Text();
  auto settings = MakeSettings((*host)->URL());
  auto fast = client::Fast::newClient(settings);
  auto got = fast->Get((*host)->URL() + "/serverless/v1/functions/f?qualifier=latest", {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Body, R"({"tenant":"t1"})");

  // A body changed after signing: the host here only relays, the admin refuses it.
  options.verify = false;
  auto relay = AdminHost::Start(options);
  ASSERT_TRUE(relay) << relay.error().Text();
  const std::string url = (*relay)->URL() + "/serverless/v1/functions/f/versions";
  std::string signedBody = R"({"revisionId":"1"})";
  // The header is built directly instead of through Fast, so that it can be sent with a body it
  // was not signed for.
  auto auth = client::CreateAuthorization("POST", url, signedBody, "app", "key-1", "",
                                          common::timeutil::NowUnixMillisecond());
  ASSERT_TRUE(auth);
  common::httpclient::Config hc;
  auto transport = common::httpclient::New(hc);
  // Both rounds send the same header. The first body is the signed one and must pass, shown by an
  // empty expected text; the second differs in one digit and must be refused.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {signedBody, ""}, {R"({"revisionId":"2"})", "user permission deny"}}) {
    auto r = transport->Do("POST", url,
                           {common::httpclient::WithHeaders({{"Authorization", *auth}}),
                            common::httpclient::WithBody(body)});
    // A refusal is still a complete HTTP response, so the transport succeeds in both rounds. It is
    // parseFastResponse that turns the second one into an error.
    ASSERT_TRUE(r) << r.error().Text();
    auto parsed = client::parseFastResponse(*r);
    if (want.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().Text();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Code(), 4135);
      EXPECT_EQ(parsed.error().Text(), want);
    }
  }
}

}  // namespace
}  // namespace taskweave::test::support::adminhost
