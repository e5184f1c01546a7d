#include "pkg/common/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/files.h"
#include "pkg/common/tls/https.h"
#include "pkg/common/tls/openssl_context.h"
#include "test/support/keys/environment.h"
#include "test/support/keys/keys.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::common::tls {
namespace {

namespace keys = taskweave::test::support::keys;
namespace logging = taskweave::test::support::logging;
namespace crypto = taskweave::common::crypto;

// One set of key files per test process, in force before any key is loaded.
const keys::Fixture* fixture = nullptr;

const auto* const env =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("tls_test", &fixture));

const keys::CertFiles& Certs() { return fixture->certs; }

std::string Read(const std::string& path) { return crypto::ReadFile(path).value(); }

// Runs a TLS handshake and one round trip between the two contexts over memory BIOs.
bool Talk(SSL_CTX* serverCtx, SSL_CTX* clientCtx, const TLSConfig& clientConfig,
          const std::string& dialHost, std::string* cipher = nullptr) {
  SSL* s = SSL_new(serverCtx);
  SSL* c = SSL_new(clientCtx);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool ok = static_cast<bool>(PrepareClientConnection(c, clientConfig, dialHost));
  auto pending = [](SSL* ssl, int rc) {
    int e = SSL_get_error(ssl, rc);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  };
  bool cDone = false, sDone = false;
  for (int i = 0; ok && i < 50 && !(cDone && sDone); ++i) {
    if (!cDone) {
      int rc = SSL_do_handshake(c);
      cDone = rc == 1;
      ok = cDone || pending(c, rc);
    }
    if (ok && !sDone) {
      int rc = SSL_do_handshake(s);
      sDone = rc == 1;
      ok = sDone || pending(s, rc);
    }
  }
  ok = ok && cDone && sDone;
  char buf[8];
  // The server reads first: with TLS 1.3 a refused client certificate shows up here.
  ok = ok && SSL_write(c, "ping", 4) == 4 && SSL_read(s, buf, sizeof buf) == 4 &&
       SSL_write(s, "pong", 4) == 4 && SSL_read(c, buf, sizeof buf) == 4;
  if (ok && cipher) *cipher = SSL_get_cipher_name(c);
  SSL_free(c);
  SSL_free(s);
  ERR_clear_error();
  return ok;
}

MutualTLSConfig ModuleConfig() {
  MutualTLSConfig m;
  m.TLSEnable = true;
  m.RootCAFile = Certs().caCert;
  m.ModuleCertFile = Certs().serverCert;
  m.ModuleKeyFile = Certs().serverKeyValue;
  return m;
}

TEST(TLSConfigTest, BaseConfigurationAndOptionOrder) {
  auto c = NewTLSConfig();
  EXPECT_EQ(c.MinVersion, 0x0303);
  EXPECT_EQ(c.MaxVersion, 0);
  EXPECT_TRUE(c.PreferServerCipherSuites);
  EXPECT_TRUE(c.RenegotiationNever);
  EXPECT_EQ(c.CipherSuites, (std::vector<uint16_t>{0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9,
                                                   0x1301, 0x1302, 0x1303}));
  EXPECT_EQ(c.ClientAuth, ClientAuthType::kNoClientCert);
  auto later = NewTLSConfig({WithServerName("a"), WithServerName("b")});
  EXPECT_EQ(later.ServerName, "b");

  auto client = NewTLSConfig(BuildClientTLSConfOpts(ModuleConfig()));
  ASSERT_EQ(client.Certificates.size(), 1u);
  EXPECT_FALSE(client.Certificates[0].Empty());
  ASSERT_TRUE(client.RootCAs);
  auto server = NewTLSConfig(BuildServerTLSConfOpts(ModuleConfig()));
  EXPECT_EQ(server.ClientAuth, ClientAuthType::kRequireAndVerifyClientCert);
  ASSERT_TRUE(server.ClientCAs);
  // Client certificates are checked against the CA file alone.
  EXPECT_EQ(server.ClientCAs->Size(), 1u);
}

TEST(TLSConfigTest, ClientCertificatesNeverChainToTheSystemRoots) {
  // Make the other CA a system root for this test; the server must still refuse its clients,
  // while a client configuration does trust it.
  const char* envName = X509_get_default_cert_file_env();
  const char* saved = std::getenv(envName);
  std::string savedValue = saved ? saved : "";
  ::setenv(envName, Certs().otherCaCert.c_str(), 1);
  auto serverCfg = NewTLSConfig(BuildServerTLSConfOpts(ModuleConfig()));
  auto clientRoots = NewTLSConfig({WithRootCAs({Certs().caCert})});
  if (saved) {
    ::setenv(envName, savedValue.c_str(), 1);
  } else {
    ::unsetenv(envName);
  }
  ASSERT_TRUE(serverCfg.ClientCAs && clientRoots.RootCAs);
  EXPECT_EQ(serverCfg.ClientCAs->Size(), 1u);
  EXPECT_EQ(clientRoots.RootCAs->Size(), 2u);

  auto server = NewServerContext(serverCfg);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string cert, key;
    bool ok;
  } cases[] = {
      {"client of the configured CA", Certs().clientCert, Certs().clientKey, true},
      {"client of a system root", Certs().otherClientCert, Certs().otherClientKey, false},
  };
  for (const auto& c : cases) {
    std::string keyPem = Read(c.key);
    auto clientCfg =
        NewTLSConfig({WithRootCAs({Certs().caCert}), WithCertsContent(Read(c.cert), keyPem)});
    auto client = NewClientContext(clientCfg);
    ASSERT_TRUE(client) << c.name;
    EXPECT_EQ(Talk(server->get(), client->get(), clientCfg, "127.0.0.1"), c.ok) << c.name;
  }
}

TEST(TLSConfigTest, CaPoolLoaders) {
  std::string noCert = fixture->dir + "/nocert.pem";
  std::ofstream(noCert) << "not a certificate\n";
  struct Case {
    std::string file;
    bool pool;
  } cases[] = {{Certs().caCert, true}, {fixture->dir + "/missing.pem", false}, {noCert, false}};
  auto system = LoadRootCAs({});
  ASSERT_TRUE(system);
  for (const auto& c : cases) {
    auto pool = LoadRootCAs({c.file});
    EXPECT_EQ(pool.has_value(), c.pool) << c.file;
    if (pool) {
      EXPECT_EQ((*pool)->Size(), (*system)->Size() + 1);
    }
    // A failed pool logs one warning and keeps its error: client builders refuse the
    // configuration instead of falling back to the system roots.
    logging::LogCapture logs;
    auto cfg = NewTLSConfig({WithRootCAs({c.file})});
    EXPECT_EQ(cfg.RootCAs != nullptr, c.pool) << c.file;
    EXPECT_EQ(cfg.RootCAsError.has_value(), !c.pool) << c.file;
    EXPECT_EQ(logs.Count("failed to load root ca, err: "), c.pool ? 0 : 1) << logs.Text();
    auto ctx = NewClientContext(cfg);
    EXPECT_EQ(ctx.has_value(), c.pool) << c.file;
    if (!c.pool && !ctx) {
      EXPECT_EQ(ctx.error(), *cfg.RootCAsError);
    }
  }
  EXPECT_EQ(GetX509CACertPool(Certs().caCert).value()->Size(), 1u);
  EXPECT_EQ(GetX509CACertPool(noCert).value()->Size(), 0u);
  EXPECT_FALSE(GetX509CACertPool(fixture->dir + "/missing.pem"));
}

TEST(TLSConfigTest, MutualTLSHandshakes) {
  auto serverCfg = NewTLSConfig(BuildServerTLSConfOpts(ModuleConfig()));
  auto server = NewServerContext(serverCfg);
  ASSERT_TRUE(server) << server.error().Text();

  auto clientWith = [](const std::string& cert, const std::string& key, const std::string& ca,
                       const std::string& serverName) {
    std::vector<OptionPtr> opts = {WithRootCAs({ca}), WithServerName(serverName)};
    if (!cert.empty()) {
      std::string keyPem = Read(key);
      opts.push_back(WithCertsContent(Read(cert), keyPem));
    }
    return NewTLSConfig(opts);
  };
  struct Case {
    const char* name;
    TLSConfig client;
    std::string dial;
    bool ok;
  } cases[] = {
      {"module client", NewTLSConfig(BuildClientTLSConfOpts(ModuleConfig())), "127.0.0.1", true},
      {"by name", clientWith(Certs().clientCert, Certs().clientKey, Certs().caCert, ""),
       "localhost", true},
      {"no client certificate", clientWith("", "", Certs().caCert, ""), "127.0.0.1", false},
      {"client of another CA",
       clientWith(Certs().otherClientCert, Certs().otherClientKey, Certs().caCert, ""), "127.0.0.1",
       false},
      {"wrong server name",
       clientWith(Certs().clientCert, Certs().clientKey, Certs().caCert, "other.example"),
       "127.0.0.1", false},
      {"dialled host not in certificate",
       clientWith(Certs().clientCert, Certs().clientKey, Certs().caCert, ""), "127.0.0.2", false},
      {"server of an untrusted CA",
       clientWith(Certs().clientCert, Certs().clientKey, Certs().otherCaCert, ""), "127.0.0.1",
       false},
  };
  for (auto& c : cases) {
    auto client = NewClientContext(c.client);
    ASSERT_TRUE(client) << c.name;
    EXPECT_EQ(Talk(server->get(), client->get(), c.client, c.dial), c.ok) << c.name;
  }
}

TEST(TLSConfigTest, UnloadableClientCaFileTrustsNoClient) {
  MutualTLSConfig m = ModuleConfig();
  auto client = NewTLSConfig(BuildClientTLSConfOpts(m));
  m.RootCAFile = fixture->dir + "/missing.pem";
  auto serverCfg = NewTLSConfig(BuildServerTLSConfOpts(m));
  EXPECT_EQ(serverCfg.ClientCAs, nullptr);
  auto server = NewServerContext(serverCfg);
  auto clientCtx = NewClientContext(client);
  ASSERT_TRUE(server && clientCtx);
  EXPECT_FALSE(Talk(server->get(), clientCtx->get(), client, "127.0.0.1"));
}

TEST(TLSConfigTest, CertificateOptionsDegradeToAnEmptyCertificate) {
  std::string key = Read(Certs().clientKey);
  auto mismatched = NewTLSConfig({WithCertsContent(Read(Certs().serverCert), key)});
  EXPECT_EQ(key, "") << "the given key bytes are wiped";
  ASSERT_EQ(mismatched.Certificates.size(), 1u);
  EXPECT_TRUE(mismatched.Certificates[0].Empty());
  struct Case {
    const char* name;
    OptionPtr option;
    bool empty;
  } cases[] = {
      {"plain files", WithCerts(Certs().serverCert, Certs().serverKey), false},
      {"plain key given as encrypted",
       WithCertsByEncryptedKey(Certs().serverCert, Certs().serverKey), true},
      {"encrypted key", WithCertsByEncryptedKey(Certs().serverCert, Certs().serverKeyValue), false},
      {"missing key file", WithCertsByEncryptedKey(Certs().serverCert, "/nonexistent"), true},
      {"encrypted key given as plain", WithCerts(Certs().serverCert, Certs().serverKeyValue), true},
  };
  for (const auto& c : cases) {
    auto cfg = NewTLSConfig({c.option});
    ASSERT_EQ(cfg.Certificates.size(), 1u) << c.name;
    EXPECT_EQ(cfg.Certificates[0].Empty(), c.empty) << c.name;
  }
}

TEST(TLSConfigTest, LoadCertAndKeyBytes) {
  std::string pass = keys::EngineEncrypt(fixture->material, Certs().passPhrase).value();
  // A plain PEM key comes back unchanged.
  auto plain = LoadCertAndKeyBytes(Certs().serverCert, Certs().serverKeyValue, "");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->keyPem.view(), Read(Certs().serverKey));
  EXPECT_EQ(plain->certPem, Read(Certs().serverCert));
  // An RFC 1423 block is opened with the pass phrase and returned as an RSA key.
  auto opened = LoadCertAndKeyBytes(Certs().serverCert, Certs().rfc1423KeyValue, pass);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->keyPem.view().rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(opened->keyPem.view().find("DEK-Info"), std::string::npos);
  EXPECT_TRUE(Certificate::FromPEM(opened->certPem, opened->keyPem.view()));

  std::string garbageKey = fixture->dir + "/garbage.enc";
  std::ofstream(garbageKey) << crypto::Encrypt("no pem here", fixture->ConfigWorkKey()).value();
  std::string wrongPass = keys::EngineEncrypt(fixture->material, "wrong").value();
  struct Case {
    const char* name;
    std::string cert, key, pass, error, log;
  } cases[] = {
      {"key not a value", Certs().serverCert, Certs().serverKey, "", "wrong cipher text",
       "failed to decrypt key content, err: wrong cipher text"},
      {"missing cert", "/nonexistent/c.pem", Certs().serverKeyValue, "",
       "open /nonexistent/c.pem: no such file or directory",
       "failed to read cert file open /nonexistent/c.pem"},
      {"missing key", Certs().serverCert, "/nonexistent/k.pem", "",
       "open /nonexistent/k.pem: no such file or directory",
       "failed to read key file open /nonexistent/k.pem"},
      {"no PEM block", Certs().serverCert, garbageKey, "", "failed to decode key file",
       "failed to decode key file"},
      {"empty pass phrase", Certs().serverCert, Certs().rfc1423KeyValue, "",
       "failed to decrypt key file, error: x509: decryption password incorrect",
       "failed to decrypt key file, error: "},
      {"wrong pass phrase", Certs().serverCert, Certs().rfc1423KeyValue, wrongPass,
       "failed to decrypt key file, error: x509: decryption password incorrect",
       "failed to decrypt key file, error: "},
      {"pass phrase not engine cipher text", Certs().serverCert, Certs().rfc1423KeyValue, "00",
       "failed to decrypt the ciphertext",
       "failed to decrypt the ssl passPhase(2): failed to decrypt the ciphertext"},
  };
  for (const auto& c : cases) {
    logging::LogCapture logs;
    auto r = LoadCertAndKeyBytes(c.cert, c.key, c.pass);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    EXPECT_EQ(logs.Count(c.log), 1) << c.name << ": " << logs.Text();
  }
  // The format checks only the padding of the last block, which about one wrong pass phrase in
  // 256 gets through: none of a thousand may load a key.
  int loaded = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string wrong =
        keys::EngineEncrypt(fixture->material, "wrong-" + std::to_string(i)).value();
    if (LoadCertAndKeyBytes(Certs().serverCert, Certs().rfc1423KeyValue, wrong)) ++loaded;
  }
  EXPECT_EQ(loaded, 0);
  auto certs = LoadServerTLSCertificate(Certs().serverCert, Certs().serverKeyValue);
  ASSERT_TRUE(certs);
  EXPECT_EQ(certs->size(), 1u);
}

TEST(SharedTLSTest, LoadsOnceWithTheConfiguredSuites) {
  int calls = 0;
  SharedTLSLoader loader([&] {
    ++calls;
    return fixture->sslRoot;
  });
  logging::LogCapture logs;
  ASSERT_TRUE(loader.Init("TLSv1.2", " TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 , NO_SUCH_SUITE,"));
  EXPECT_EQ(logs.Count("cipher NO_SUCH_SUITE does not exist"), 1) << logs.Text();
  EXPECT_TRUE(loader.Init("bad", ""));
  EXPECT_EQ(calls, 1);
  const TLSConfig* c = loader.Config();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->MinVersion, 0x0303);
  EXPECT_EQ(c->MaxVersion, 0x0303);
  EXPECT_EQ(c->CipherSuites, std::vector<uint16_t>{0xC02F});
  EXPECT_EQ(c->ClientAuth, ClientAuthType::kNoClientCert);

  auto server = NewServerContext(*c);
  auto client = NewClientContext(*c);
  ASSERT_TRUE(server && client);
  std::string cipher;
  EXPECT_TRUE(Talk(server->get(), client->get(), *c, "127.0.0.1", &cipher));
  EXPECT_EQ(cipher, "ECDHE-RSA-AES128-GCM-SHA256");
  // Clients of the shared configuration check the dialled address as well.
  EXPECT_FALSE(Talk(server->get(), client->get(), *c, "127.0.0.9"));
}

TEST(SharedTLSTest, Failures) {
  struct Case {
    const char* name;
    std::string root, protocol, ciphers, error;
  } cases[] = {
      {"protocol", fixture->sslRoot, "TLSv1.3", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
       "failed to load HTTPS config"},
      {"no ciphers", fixture->sslRoot, "TLSv1.2", " , ", "failed to load HTTPS config"},
      {"only unknown ciphers", fixture->sslRoot, "TLSv1.2", "RC4", "failed to load HTTPS config"},
      {"no SSL_ROOT", "", "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
       "failed to load HTTPS config"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    SharedTLSLoader loader([&] {
      ++calls;
      return c.root;
    });
    auto first = loader.Init(c.protocol, c.ciphers);
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(first.error().Text(), c.error) << c.name;
    EXPECT_EQ(loader.Init("TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256").error(),
              first.error());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loader.Config(), nullptr);
  }
  // The process-wide configuration reads SSL_ROOT.
  EXPECT_TRUE(InitTLSConfig("TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"));
  ASSERT_NE(SharedTLSConfig(), nullptr);
  EXPECT_EQ(SharedTLSConfig()->CipherSuites, std::vector<uint16_t>{0xC030});
}

}  // namespace
}  // namespace taskweave::common::tls
