#include "pkg/common/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/localauth/localauth.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/file.h"

namespace taskweave::common::tls {
namespace {

namespace crypto = taskweave::common::crypto;
namespace logger = taskweave::common::logger;
namespace utils = taskweave::common::utils;

void Wipe(std::string& s) { utils::Cleanse(s); }

void Wipe(std::vector<uint8_t>& v) {
  utils::Cleanse(v.data(), v.size());
  v.clear();
}

// The system roots as PEM text; an unreadable bundle gives an empty pool.
CertPool SystemPool() {
  CertPool pool;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr || *file == '\0') file = X509_get_default_cert_file();
  if (auto pem = utils::ReadFile(file)) pool.AppendCertsFromPEM(*pem);
  return pool;
}

class RootCAOption : public Option {
 public:
  explicit RootCAOption(CertPoolPtr cas) : cas_(std::move(cas)) {}
  explicit RootCAOption(Error err) : err_(std::move(err)) {}
  void apply(TLSConfig& c) const override {
    c.RootCAs = cas_;
    c.RootCAsError = err_;
  }

 private:
  CertPoolPtr cas_;
  std::optional<Error> err_;
};

class ClientCAOption : public Option {
 public:
  explicit ClientCAOption(CertPoolPtr cas) : cas_(std::move(cas)) {}
  void apply(TLSConfig& c) const override { c.ClientCAs = cas_; }

 private:
  CertPoolPtr cas_;
};

class CertsOption : public Option {
 public:
  explicit CertsOption(Certificate cert) : certs_{std::move(cert)} {}
  void apply(TLSConfig& c) const override { c.Certificates = certs_; }

 private:
  std::vector<Certificate> certs_;
};

class ClientAuthOption : public Option {
 public:
  explicit ClientAuthOption(ClientAuthType t) : type_(t) {}
  void apply(TLSConfig& c) const override { c.ClientAuth = type_; }

 private:
  ClientAuthType type_;
};

class ServerNameOption : public Option {
 public:
  explicit ServerNameOption(std::string name) : name_(std::move(name)) {}
  void apply(TLSConfig& c) const override { c.ServerName = name_; }

 private:
  std::string name_;
};

OptionPtr CertsFromPEM(std::string_view certPem, std::string_view keyPem) {
  auto cert = Certificate::FromPEM(certPem, keyPem);
  if (!cert) {
    logger::GetLogger().Warnf("load cert.pem and key.pem error: %s", cert.error().Text());
    return std::make_shared<CertsOption>(Certificate());
  }
  return std::make_shared<CertsOption>(std::move(*cert));
}

// The base pool with the PEM certificates of every file added; a file that cannot be read or
// holds no certificate ends the loading with no pool.
Result<CertPoolPtr> LoadCAFiles(CertPool base, const std::vector<std::string>& files) {
  auto pool = std::make_shared<CertPool>(std::move(base));
  for (const auto& file : files) {
    auto pem = utils::ReadFile(file);
    if (!pem) return Fail(pem.error());
    if (!pool->AppendCertsFromPEM(*pem)) {
      return Fail("no certificate could be added from " + file);
    }
  }
  return CertPoolPtr(std::move(pool));
}

}  // namespace

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  bool added = false;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    pem_.append(data, static_cast<size_t>(n));
    BIO_free(out);
    X509_free(cert);
    ++count_;
    added = true;
  }
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

struct Certificate::Impl {
  std::string cert;
  utils::SecretBuffer key;
};

Result<Certificate> Certificate::FromPEM(std::string_view certPem, std::string_view keyPem) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (leaf == nullptr) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in certificate input");
  }
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  // An empty pass phrase callback: an encrypted key does not load here.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      kb, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(kb);
  if (key == nullptr) {
    X509_free(leaf);
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in key input");
  }
  bool match = X509_check_private_key(leaf, key) == 1;
  X509_free(leaf);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!match) return Fail("tls: private key does not match public key");
  Certificate c;
  auto impl = std::make_shared<Impl>();
  impl->cert = std::string(certPem);
  impl->key = utils::SecretBuffer(keyPem);
  c.impl_ = std::move(impl);
  return c;
}

const std::string& Certificate::CertPEM() const {
  static const std::string empty;
  return impl_ ? impl_->cert : empty;
}

const std::string& Certificate::KeyPEM() const {
  static const std::string empty;
  return impl_ ? impl_->key.str() : empty;
}

TLSConfig NewTLSConfig(const std::vector<OptionPtr>& options) {
  TLSConfig c;
  c.CipherSuites = {0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9, 0x1301, 0x1302, 0x1303};
  for (const auto& o : options) {
    if (o) o->apply(c);
  }
  return c;
}

OptionPtr WithRootCAs(std::vector<std::string> caFiles) {
  auto pool = LoadRootCAs(caFiles);
  if (!pool) {
    logger::GetLogger().Warnf("failed to load root ca, err: %s", pool.error().Text());
    return std::make_shared<RootCAOption>(pool.error());
  }
  return std::make_shared<RootCAOption>(*pool);
}

OptionPtr WithClientCAs(std::vector<std::string> caFiles) {
  // Client certificates must chain to the configured CA files only, never to the system roots.
  auto pool = LoadCAFiles(CertPool(), caFiles);
  if (!pool) {
    logger::GetLogger().Warnf("failed to load client ca, err: %s", pool.error().Text());
    // No pool: no client certificate is trusted (the system roots never are).
    return std::make_shared<ClientCAOption>(nullptr);
  }
  return std::make_shared<ClientCAOption>(*pool);
}

OptionPtr WithCerts(const std::string& certFile, const std::string& keyFile) {
  auto cert = utils::ReadFile(certFile);
  auto key = utils::ReadSecretFile(keyFile);
  if (!cert || !key) {
    const Error& e = cert ? key.error() : cert.error();
    logger::GetLogger().Warnf("load cert.pem and key.pem error: %s", e.Text());
    return std::make_shared<CertsOption>(Certificate());
  }
  return CertsFromPEM(*cert, key->view());
}

OptionPtr WithCertsByEncryptedKey(const std::string& certFile, const std::string& keyFile) {
  auto cert = utils::ReadFile(certFile);
  auto sealed = utils::ReadSecretFile(keyFile);
  if (!cert || !sealed) return std::make_shared<CertsOption>(Certificate());
  const utils::SecretBuffer workKey(crypto::GetWorkKey(crypto::kConfigWorkKey));
  auto key = crypto::Decrypt(sealed->view(), workKey.view());
  if (!key) return std::make_shared<CertsOption>(Certificate());
  const utils::SecretBuffer plain(std::move(*key));
  return CertsFromPEM(*cert, plain.view());
}

OptionPtr WithCertsContent(std::string_view certPem, std::string& keyPem) {
  auto opt = CertsFromPEM(certPem, keyPem);
  Wipe(keyPem);
  return opt;
}

OptionPtr WithClientAuth(ClientAuthType type) { return std::make_shared<ClientAuthOption>(type); }

OptionPtr WithServerName(std::string serverName) {
  return std::make_shared<ServerNameOption>(std::move(serverName));
}

std::vector<OptionPtr> BuildClientTLSConfOpts(const MutualTLSConfig& c) {
  return {WithRootCAs({c.RootCAFile}), WithCertsByEncryptedKey(c.ModuleCertFile, c.ModuleKeyFile),
          WithServerName(c.ServerName)};
}

std::vector<OptionPtr> BuildServerTLSConfOpts(const MutualTLSConfig& c) {
  return {WithRootCAs({c.RootCAFile}), WithCertsByEncryptedKey(c.ModuleCertFile, c.ModuleKeyFile),
          WithClientCAs({c.RootCAFile}),
          WithClientAuth(ClientAuthType::kRequireAndVerifyClientCert)};
}

Result<CertPoolPtr> LoadRootCAs(const std::vector<std::string>& files) {
  return LoadCAFiles(SystemPool(), files);
}

Result<std::string> LoadCACertBytes(const std::string& file) {
  auto pem = utils::ReadFile(file);
  if (!pem) {
    logger::GetLogger().Errorf("failed to read ca cert file %s: %s", file, pem.error().Text());
    return Fail(pem.error());
  }
  return pem;
}

Result<CertPoolPtr> GetX509CACertPool(const std::string& file) {
  auto pem = LoadCACertBytes(file);
  if (!pem) return Fail(pem.error());
  auto pool = std::make_shared<CertPool>();
  pool->AppendCertsFromPEM(*pem);
  return CertPoolPtr(std::move(pool));
}

Result<CertAndKey> LoadCertAndKeyBytes(const std::string& certFile, const std::string& keyFile,
                                       std::string_view encryptedPassPhrase) {
  auto& log = logger::GetLogger();
  auto cert = utils::ReadFile(certFile);
  if (!cert) {
    log.Errorf("failed to read cert file %s", cert.error().Text());
    return Fail(cert.error());
  }
  auto sealed = utils::ReadSecretFile(keyFile);
  if (!sealed) {
    log.Errorf("failed to read key file %s", sealed.error().Text());
    return Fail(sealed.error());
  }
  const utils::SecretBuffer workKey(crypto::GetWorkKey(crypto::kConfigWorkKey));
  auto key = crypto::DecryptByte(sealed->view(), workKey.view());
  if (!key) {
    log.Errorf("failed to decrypt key content, err: %s", key.error().Text());
    return Fail(key.error());
  }
  BIO* bio = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLen = 0;
  int found = PEM_read_bio(bio, &name, &header, &der, &derLen);
  BIO_free(bio);
  ERR_clear_error();
  auto freeBlock = [&] {
    if (der != nullptr) utils::Cleanse(der, static_cast<size_t>(derLen));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  };
  if (found != 1) {
    freeBlock();
    Wipe(*key);
    log.Errorf("failed to decode key file");
    return Fail("failed to decode key file");
  }
  if (std::strstr(header, "DEK-Info") == nullptr) {
    freeBlock();
    CertAndKey out{std::move(*cert), utils::SecretBuffer(std::string_view(
                                         reinterpret_cast<const char*>(key->data()), key->size()))};
    Wipe(*key);
    return out;
  }
  Wipe(*key);

  std::vector<uint8_t> password;
  if (!encryptedPassPhrase.empty()) {
    auto plain = localauth::Decrypt(encryptedPassPhrase);
    if (!plain) {
      log.Errorf("failed to decrypt the ssl passPhase(%d): %s", encryptedPassPhrase.size(),
                 plain.error().Text());
      freeBlock();
      return Fail(plain.error());
    }
    password = std::move(*plain);
  }
  EVP_CIPHER_INFO info;
  bool ok = PEM_get_EVP_CIPHER_INFO(header, &info) == 1;
  struct Pass {
    const std::vector<uint8_t>* bytes;
  } pass{&password};
  ok = ok && PEM_do_header(
                 &info, der, &derLen,
                 [](char* buf, int size, int, void* u) {
                   const auto* p = static_cast<Pass*>(u)->bytes;
                   int n = static_cast<int>(std::min<size_t>(p->size(), static_cast<size_t>(size)));
                   if (n > 0) std::memcpy(buf, p->data(), static_cast<size_t>(n));
                   return n;
                 },
                 &pass) == 1;
  Wipe(password);
  if (ok) {
    // The format checks only the padding of the last block, so about one wrong pass phrase in
    // 256 decrypts "successfully" into garbage: the key must also parse, whole.
    const unsigned char* p = der;
    EVP_PKEY* parsed = d2i_AutoPrivateKey(nullptr, &p, derLen);
    ok = parsed != nullptr && p == der + derLen;
    EVP_PKEY_free(parsed);
  }
  ERR_clear_error();
  if (!ok) {
    freeBlock();
    std::string text = "failed to decrypt key file, error: x509: decryption password incorrect";
    log.Errorf("%s", text);
    return Fail(text);
  }
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio(out, "RSA PRIVATE KEY", "", der, derLen);
  freeBlock();
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  CertAndKey result{std::move(*cert),
                    utils::SecretBuffer(std::string_view(data, static_cast<size_t>(n)))};
  utils::Cleanse(data, static_cast<size_t>(n));
  BIO_free(out);
  return result;
}

Result<std::vector<Certificate>> LoadServerTLSCertificate(const std::string& certFile,
                                                          const std::string& keyFile) {
  auto pair = LoadCertAndKeyBytes(certFile, keyFile, "");
  if (!pair) return Fail(pair.error());
  auto cert = Certificate::FromPEM(pair->certPem, pair->keyPem.view());
  if (!cert) {
    logger::GetLogger().Errorf(
        "failed to load the X509 key pair from cert file %s with key file %s: %s", certFile,
        keyFile, cert.error().Text());
    return Fail(cert.error());
  }
  return std::vector<Certificate>{std::move(*cert)};
}

}  // namespace taskweave::common::tls
