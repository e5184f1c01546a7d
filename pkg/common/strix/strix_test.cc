// The wrapper: endpoint forms and resolution, secure clients against a loopback HTTPS server
// (a CA file, the system roots, an unreadable CA, two CAs in one process), the kept key copies,
// and the two body readers, including a body cut short.
#include "pkg/common/strix/strix.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "strix/object.h"
#include "test/support/keys/keys.h"
#include "test/support/objstore/scripted_fake.h"

namespace taskweave::common::strix {
namespace {

namespace sx = ::taskweave::strix;
namespace hs = common::httpserver;
namespace os = test::support::objstore;
namespace fs = std::filesystem;

TEST(StrixWrapperTest, EndpointForms) {
  struct Case {
    std::string in, host, scheme;
  };
  for (const auto& c : std::vector<Case>{{"h:9000", "h:9000", "http://"},
                                         {"http://h", "h", "http://"},
                                         {"https://h:9443", "h:9443", "https://"},
                                         {"http://https://h", "h", "https://"},
                                         {"https://http://h", "http://h", "https://"}}) {
    EXPECT_EQ(getEndpoint(c.in), std::make_pair(c.host, c.scheme)) << c.in;
  }
}

TEST(StrixWrapperTest, PlainEndpointsAreResolvedSecureOnesAreNot) {
  std::vector<std::string> asked;
  // The stub resolver records each host it is asked for and answers without any network. It
  // captures asked by reference, so the vector is declared before the wrapper and outlives it.
  Wrapper w([&](const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "nowhere.test") return Fail("lookup nowhere.test: no such host");
    return std::vector<std::string>{"10.1.2.3"};
  });
  Option o;
  o.AccessKey = "ak";
  o.SecretKey = "sk";
  o.Endpoint = "https://store.test:9443";
  auto plain = w.NewStrixClient(o);
  ASSERT_TRUE(plain) << plain.error().Text();
  // Only the name is replaced: the port survives, and so does the scheme written in the endpoint,
  // although Secure is false.
  EXPECT_EQ(plain->conf->endpoint, "https://10.1.2.3:9443");
  EXPECT_TRUE(plain->conf->pathStyle);
  EXPECT_EQ(plain->conf->signature, "v2");
  EXPECT_EQ(plain->conf->maxRetryCount, 0);
  // Timeout was left at 0, which is below 1 and so becomes 60 for both limits.
  EXPECT_EQ(plain->conf->connectTimeout, 60);
  EXPECT_EQ(plain->conf->socketTimeout, 60);
  // The resolver sees the bare host, with scheme and port already removed.
  EXPECT_EQ(asked, std::vector<std::string>{"store.test"});

  o.Endpoint = "nowhere.test:1";
  auto failed = w.NewStrixClient(o);
  ASSERT_FALSE(failed);
  // The resolver's error reaches the caller word for word, and no client is made.
  EXPECT_EQ(failed.error().Text(), "lookup nowhere.test: no such host");

  // Emptied so that the last check can show that the secure client caused no lookup at all.
  asked.clear();
  o.Secure = true;
  o.TrustedCA = true;
  o.Endpoint = "http://store.test";
  o.MaxRetryCount = 2;
  auto secure = w.NewStrixClient(o);
  ASSERT_TRUE(secure) << secure.error().Text();
  EXPECT_EQ(secure->conf->endpoint, "https://store.test");
  EXPECT_EQ(secure->conf->urlHolder->port, 443);
  EXPECT_EQ(secure->conf->maxRetryCount, 2);
  EXPECT_TRUE(asked.empty());
}

// Runs a loopback HTTPS server with a certificate from a generated test authority, so that
// verification is exercised by real handshakes. The certificate files, the server and the scratch
// directory live for one test.
class StrixWrapperTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw-strix-wrapper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    auto certs = test::support::keys::WriteCertFiles(dir_.string(), std::string(64, 'a'));
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, certs_.serverCert.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs_.serverKey.c_str(), SSL_FILETYPE_PEM), 1);
    auto router = std::make_shared<hs::Router>();
    // The empty handler leaves the response at its default, which the tests see as status 200;
    // HEAD is the only method HeadBucket needs.
    router->HandlePrefix("HEAD", "/", [](const hs::Request&, hs::Response&) {});
    hs::ServerOptions so;
    so.address = "127.0.0.1";
    so.tls = ctx;
    auto s = hs::Server::Create(so, std::shared_ptr<const hs::Router>(router));
    // OpenSSL contexts are reference counted. The test gives up its own reference before checking
    // the result, so it is released even when Create failed.
    SSL_CTX_free(ctx);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The server is null when SetUp stopped early, and TearDown still runs then.
    if (server_) server_->Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The wrapper comes from the caller, so several clients in one test share its cache of TLS
  // configurations.
  Result<sx::StrixClient> Secure(Wrapper& w, const std::string& caFile, bool trusted) {
    Option o;
    o.Secure = true;
    o.AccessKey = "ak";
    o.SecretKey = "sk";
    o.Endpoint = "127.0.0.1:" + std::to_string(server_->Port());
    o.CaFile = caFile;
    o.TrustedCA = trusted;
    o.Timeout = 5;
    return w.NewStrixClient(o);
  }

  fs::path dir_;
  test::support::keys::CertFiles certs_;
  std::unique_ptr<hs::Server> server_;
};

TEST_F(StrixWrapperTlsTest, VerifiesAgainstTheConfiguredAuthority) {
  Wrapper w;
  auto good = Secure(w, certs_.caCert, false);
  ASSERT_TRUE(good) << good.error().Text();
  auto head = good->HeadBucket("b");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->StatusCode, 200);

  // A second authority in the same process is used for its own client, not the first one's.
  auto other = Secure(w, certs_.otherCaCert, false);
  ASSERT_TRUE(other) << other.error().Text();
  auto refused = other->HeadBucket("b");
  ASSERT_FALSE(refused);
  // Making the client succeeded; the wrong authority shows only when the handshake checks the
  // server's certificate.
  EXPECT_NE(refused.error().Text().find("tls: failed to verify certificate"), std::string::npos)
      << refused.error().Text();
  // Asked again after the second client was built, to show that the first kept its own authority.
  EXPECT_TRUE(good->HeadBucket("b"));

  // TrustedCA means the system roots, which do not know the test authority.
  auto system = Secure(w, certs_.caCert, true);
  ASSERT_TRUE(system) << system.error().Text();
  EXPECT_FALSE(system->HeadBucket("b"));

  // An unreadable CA file is an error, not a silent fall-back to the system roots.
  auto missing = Secure(w, (dir_ / "missing-ca.crt").string(), false);
  // This failure comes from NewStrixClient itself, before any connection is tried, and names the
  // file.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("missing-ca.crt"), std::string::npos)
      << missing.error().Text();
}

TEST(StrixWrapperKeysTest, ClearSecretKeyMemoryWipesOnlyTheCopies) {
  auto f = os::ScriptedFake::Start();
  ASSERT_TRUE(f);
  Wrapper w;
  Option o;
  o.AccessKey = "access-key";
  o.SecretKey = "secret";
  o.Endpoint = (*f)->Endpoint();
  auto c = w.NewStrixClient(o);
  ASSERT_TRUE(c) << c.error().Text();
  // The pair is ordered secret key first, access key second.
  EXPECT_EQ(w.KeptKeys(), std::make_pair(std::string("secret"), std::string("access-key")));
  w.ClearSecretKeyMemory();
  // Wiping overwrites the bytes but keeps the lengths: 6 zeros for "secret" and 10 for
  // "access-key".
  EXPECT_EQ(w.KeptKeys(), std::make_pair(std::string(6, '\0'), std::string(10, '\0')));
  // The request goes out after the wipe and must still carry a signature header with the access
  // key, so the client does not depend on the wrapper's copies.
  ASSERT_TRUE(c->HeadBucket("b"));
  EXPECT_EQ((*f)->Requests().at(0).Header("Authorization").value_or("").rfind("AWS access-key:", 0),
            0u);
}

// Pairs a client with a scripted server, so each test decides the exact reply, including one that
// breaks off partway.
class StrixWrapperBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = os::ScriptedFake::Start();
    ASSERT_TRUE(f);
    fake_ = std::move(*f);
    Option o;
    o.AccessKey = "ak";
    o.SecretKey = "sk";
    o.Endpoint = fake_->Endpoint();
    auto c = wrapper_.NewStrixClient(o);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::make_unique<sx::StrixClient>(std::move(*c));
    dir_ = fs::temp_directory_path() / ("tw-strix-body-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
  // caller gets an empty output with no body.
  sx::GetObjectOutput Get() {
    sx::GetObjectInput in;
    in.Bucket = "b";
    in.Key = "k";
    auto out = client_->GetObject(&in);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? std::move(*out) : sx::GetObjectOutput();
  }
  Wrapper wrapper_;
  std::unique_ptr<os::ScriptedFake> fake_;
  std::unique_ptr<sx::StrixClient> client_;
  fs::path dir_;
};

TEST_F(StrixWrapperBodyTest, ShortBodiesAreRefused) {
  os::FakeReply cut = os::FakeReply::Status(200, "OK", "0123456789");
  // The reply declares 10 bytes but the connection ends after 4.
  cut.cutAfterBodyBytes = 4;
  fake_->Push(cut);
  auto out = Get();
  const fs::path target = dir_ / "pkg.zip";
  Status st = DownloadFileToPath(target.string(), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "download size does not match the origin size. download size: 4. origin size: 10");
  // The bytes that did arrive remain in the target after the refusal, so the returned status, not
  // the presence of the file, tells whether a download is complete.
  EXPECT_EQ(fs::file_size(target), 4u);

  fake_->Push(cut);
  auto again = Get();
  auto buf = GetOutputObjectBuffer(again);
  ASSERT_FALSE(buf);
  // The in-memory reader notices the cut through the failed Read, not through a byte count, hence
  // the different message.
  EXPECT_EQ(buf.error().Text().rfind("filed read buffer error: ", 0), 0u) << buf.error().Text();

  fake_->Push(os::FakeReply::Status(200, "OK", "0123456789"));
  auto whole = Get();
  auto data = GetOutputObjectBuffer(whole);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, "0123456789");
}

TEST_F(StrixWrapperBodyTest, DownloadsNeverFollowALinkAndStayPrivate) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  const fs::path link = dir_ / "link";
  fs::create_symlink(victim, link);
  fake_->Push(os::FakeReply::Status(200, "OK", "new"));
  auto out = Get();
  Status st = DownloadFileToPath(link.string(), out);
  // O_NOFOLLOW makes open fail on the link itself, before anything is truncated, so the victim
  // keeps its text.
  ASSERT_FALSE(st);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

  // An existing file readable by others is truncated and made private.
  const fs::path existing = dir_ / "existing";
  std::ofstream(existing) << "old contents";
  ::chmod(existing.c_str(), 0644);
  fake_->Push(os::FakeReply::Status(200, "OK", "new"));
  auto fresh = Get();
  // The old file is 12 bytes long and the new body 3, so the size check below would catch a
  // missing truncation. The mode check covers the fchmod, because open leaves the mode of an
  // existing file alone.
  ASSERT_TRUE(DownloadFileToPath(existing.string(), fresh));
  struct stat sb {};
  ASSERT_EQ(::stat(existing.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(existing), 3u);
}

}  // namespace
}  // namespace taskweave::common::strix
