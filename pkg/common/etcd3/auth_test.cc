// Password and TLS authentication against servers of their own (auth changes server state).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/test_util.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/keys/keys.h"
#include "test/support/memory/alloc_probe.h"

namespace taskweave::common::etcd3 {
namespace {

using testing::Call;
namespace support = taskweave::test::support::etcd;
namespace probe = taskweave::test::support::memory;

TEST(EtcdAuthTest, UserAndPassword) {
  auto made = support::EtcdServer::Create();
  ASSERT_TRUE(made) << made.error().Text();
  std::unique_ptr<support::EtcdServer> server = std::move(*made);
  ASSERT_TRUE(server->Etcdctl({"user", "add", "root:s3cret", "--interactive=false"}));
  ASSERT_TRUE(server->Etcdctl({"auth", "enable"}));

  EtcdConfig cfg;
  cfg.Servers = {server->Endpoint()};
  cfg.User = "root";
  cfg.Passwd = "enciphered-form";
  EtcdOptions opts;
  opts.dialTimeout = std::chrono::seconds(5);
  opts.renewInterval = std::chrono::milliseconds(20);
  std::string seenCipher;
  opts.decryptPassword = [&](std::string_view cipher) -> Result<std::string> {
    seenCipher = cipher;
    return std::string("s3cret");
  };
  auto client = NewEtcdWatcher(cfg, opts);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(seenCipher, "enciphered-form");
  ASSERT_TRUE(client->Put(Call(), "/auth/k", "v"));
  EXPECT_EQ(*client->GetValues(Call(), "/auth/k"), std::vector<std::string>{"v"});
  auto w = client->Watch(Context::Background(), "/auth/k", 0, false);
  auto first = testing::NextEvent(w.ResultChan());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Value, "v");
  w.Stop();

  // Turning authentication off and on again drops every token: the client logs in again.
  ASSERT_TRUE(server->Etcdctl({"--user=root:s3cret", "auth", "disable"}));
  ASSERT_TRUE(server->Etcdctl({"auth", "enable"}));
  auto again = client->Put(Call(), "/auth/k", "v2");
  EXPECT_TRUE(again) << again.error().Text();

  // No credentials: the server refuses.
  auto anon = testing::Connect(server->Endpoint());
  ASSERT_TRUE(anon);
  auto refused = anon->Put(Call(), "/auth/k", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "etcdserver: user name is empty");

  // A wrong password fails at creation.
  opts.decryptPassword = [](std::string_view) -> Result<std::string> {
    return std::string("wrong");
  };
  auto bad = NewEtcdWatcher(cfg, opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "etcdserver: authentication failed, invalid user ID or password");
}

// The token renewal's call ends when the client goes, not at its own 5 s deadline: a client
// whose server hangs is still closed at once.
TEST(EtcdAuthTest, ClientEndCutsAHangingTokenRenewal) {
  auto made = support::EtcdServer::Create();
  ASSERT_TRUE(made) << made.error().Text();
  std::unique_ptr<support::EtcdServer> server = std::move(*made);
  ASSERT_TRUE(server->Etcdctl({"user", "add", "root:s3cret", "--interactive=false"}));
  ASSERT_TRUE(server->Etcdctl({"auth", "enable"}));
  EtcdConfig cfg;
  cfg.Servers = {server->Endpoint()};
  cfg.User = "root";
  cfg.Passwd = "enciphered-form";
  EtcdOptions opts;
  opts.dialTimeout = std::chrono::seconds(5);
  opts.renewInterval = std::chrono::milliseconds(20);
  opts.decryptPassword = [](std::string_view) -> Result<std::string> {
    return std::string("s3cret");
  };
  auto client = NewEtcdWatcher(cfg, opts);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(server->Pause());
  // Long enough for a renewal to be waiting on the paused server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  { EtcdClient last = std::move(*client); }
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_EQ(::kill(server->Pid(), SIGCONT), 0);
  EXPECT_LT(took, std::chrono::seconds(2));
}

// TLS settings that cannot work fail before any dial, with the file's real error, and leave no
// copy of the plain key behind.
TEST(EtcdAuthTest, TlsSettingsFailBeforeDialing) {
  char tmpl[] = "/tmp/tw-etcd-tlsfail-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string workKey(64, 'a');
  auto certs = taskweave::test::support::keys::WriteCertFiles(dir, workKey);
  ASSERT_TRUE(certs) << certs.error().Text();
  const std::string emptyCa = dir + "/empty-ca.pem";
  { std::ofstream(emptyCa) << "no certificate here\n"; }
  // A line from the middle of the plain key: no other text holds it.
  std::string keyLine;
  {
    std::ifstream in(certs->clientKey);
    for (int i = 0; i < 3; ++i) std::getline(in, keyLine);
  }
  ASSERT_GE(keyLine.size(), 40u);
  struct Case {
    std::string caFile, error;
  } cases[] = {
      {certs->caCert + "/below", "open " + certs->caCert + "/below: not a directory"},
      {dir, "read " + dir + ": is a directory"},
      {emptyCa, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    EtcdConfig cfg;
    cfg.Servers = {"127.0.0.1:1"};
    cfg.SslEnable = true;
    cfg.CaFile = c.caFile;
    cfg.CertFile = certs->clientCert;
    cfg.KeyFile = certs->clientKeyValue;
    EtcdOptions opts;
    opts.dialTimeout = std::chrono::seconds(30);
    opts.decryptKey = [&](std::string_view content) { return crypto::Decrypt(content, workKey); };
    const auto before = std::chrono::steady_clock::now();
    probe::FreedBlockWatch watch(keyLine);
    auto r = NewEtcdWatcher(cfg, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(watch.Hits(), 0u) << c.error;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  }
  std::filesystem::remove_all(dir);
}

TEST(EtcdAuthTest, TlsWithClientCertificateIgnoresPassword) {
  char tmpl[] = "/tmp/tw-etcd-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string workKey(64, 'a');
  auto certs = taskweave::test::support::keys::WriteCertFiles(dir, workKey);
  ASSERT_TRUE(certs) << certs.error().Text();

  support::EtcdServerOptions so;
  so.certFile = certs->serverCert;
  so.keyFile = certs->serverKey;
  so.trustedCaFile = certs->caCert;
  auto made = support::EtcdServer::Create(so);
  ASSERT_TRUE(made) << made.error().Text();
  std::unique_ptr<support::EtcdServer> server = std::move(*made);

  EtcdConfig cfg;
  cfg.Servers = {server->Endpoint()};
  cfg.SslEnable = true;
  cfg.User = "root";  // not used under TLS: no password decrypter is needed
  cfg.Passwd = "ignored";
  cfg.CaFile = certs->caCert;
  cfg.CertFile = certs->clientCert;
  cfg.KeyFile = certs->clientKeyValue;
  EtcdOptions opts;
  opts.dialTimeout = std::chrono::seconds(5);
  opts.decryptKey = [&](std::string_view content) { return crypto::Decrypt(content, workKey); };
  auto client = NewEtcdWatcher(cfg, opts);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(client->Put(Call(), "/tls/k", "v"));
  EXPECT_EQ(*client->GetValues(Call(), "/tls/k"), std::vector<std::string>{"v"});

  // A CA that did not sign the server's certificate: the handshake never succeeds.
  cfg.CaFile = certs->otherCaCert;
  opts.dialTimeout = std::chrono::milliseconds(500);
  EXPECT_FALSE(NewEtcdWatcher(cfg, opts));
  // An unreadable CA file fails before any connection.
  cfg.CaFile = dir + "/missing.pem";
  auto missing = NewEtcdWatcher(cfg, opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir + "/missing.pem: no such file or directory");
  // A key that does not belong to the certificate fails before any connection.
  cfg.CaFile = certs->caCert;
  cfg.KeyFile = certs->serverKeyValue;
  opts.dialTimeout = std::chrono::seconds(30);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(NewEtcdWatcher(cfg, opts));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  cfg.KeyFile = certs->clientKeyValue;
  opts.dialTimeout = std::chrono::milliseconds(500);
  // A CA file without any certificate trusts no server (and never the system's roots).
  cfg.CaFile = dir + "/empty-ca.pem";
  { std::ofstream(cfg.CaFile) << "no certificate here\n"; }
  auto empty = NewEtcdWatcher(cfg, opts);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "context deadline exceeded");
  server.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::common::etcd3
