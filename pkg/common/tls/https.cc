/*
 * Loads the process's shared HTTPS configuration once from four files in one directory.
 * InitTLSConfig passes through DefaultLoader to Init, whose call_once runs Load. Load locates the
 * files, parses the protocol and cipher names, reads the pass phrase, the CA pool and the key
 * pair, and stores the configuration only when all of that worked. The first outcome is final,
 * failure included, and the arguments of later calls are ignored.
 */
#include "pkg/common/tls/https.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "pkg/common/logger/log.h"
#include "pkg/common/utils/file.h"

namespace taskweave::common::tls {
namespace {

namespace utils = taskweave::common::utils;
namespace logger = taskweave::common::logger;

struct SuiteName {
  std::string_view name;
  uint16_t id;
};
// The names ParseSSLCipherSuites accepts, with their registered TLS numbers; a suite not listed
// here is skipped with a warning.
constexpr SuiteName kSuites[] = {
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The absolute path of name under root, or empty (with a log line) when it is not there.
std::string Locate(const std::string& root, const char* name) {
  auto& log = logger::GetLogger();
  if (root.empty()) {
    log.Errorf("failed to get SSL_ROOT");
    return "";
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(root) / name, ec);
  if (ec) {
    log.Errorf("failed to return an absolute representation of path: %s", ec.message());
    return "";
  }
  // A failed check also returns false, so a path that cannot be examined is treated as missing.
  if (!std::filesystem::exists(abs, ec)) {
    log.Errorf("failed to load the cert file: %s", abs.string());
    return "";
  }
  return abs.lexically_normal().string();
}

}  // namespace

// The match is exact: "TLSv1.3" and "tlsv1.2" both fail.
Result<uint16_t> ParseSSLProtocol(std::string_view name) {
  if (name == "TLSv1.2") return kVersionTLS12;
  return Fail("invalid TLS protocol");
}

Result<std::vector<uint16_t>> ParseSSLCipherSuites(std::string_view names) {
  std::vector<uint16_t> out;
  while (true) {
    size_t comma = names.find(',');
    // Without a comma the count is npos and the rest of the text is taken. For "A, ,B" the loop
    // sees "A", an empty name that is skipped, and "B".
    std::string_view name = Trim(names.substr(0, comma));
    if (!name.empty()) {
      bool known = false;
      for (const auto& s : kSuites) {
        if (s.name == name) {
          out.push_back(s.id);
          known = true;
          break;
        }
      }
      if (!known) logger::GetLogger().Warnf("cipher %s does not exist", name);
    }
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  // A list without a single known name is an error, so a caller never gets an empty set of suites.
  if (out.empty()) return Fail("invalid TLS ciphers");
  return out;
}

SharedTLSLoader::SharedTLSLoader(std::function<std::string()> sslRoot)
    : sslRoot_(std::move(sslRoot)) {
  // The variable is read when Load runs, not here, so it may still be set after construction.
  if (!sslRoot_) {
    sslRoot_ = [] {
      const char* v = std::getenv("SSL_ROOT");
      return std::string(v ? v : "");
    };
  }
}

Status SharedTLSLoader::Init(std::string_view protocol, std::string_view ciphers) {
  // Concurrent callers block until the first Load ends, so outcome_ can be read afterwards without
  // a lock.
  std::call_once(once_, [&] {
    outcome_ = Load(protocol, ciphers);
    // Set after a failed Load too, which is why Config also checks config_. Config does not pass
    // through once_, so this release store is what makes config_ visible to it.
    ready_.store(true, std::memory_order_release);
  });
  return outcome_;
}

const TLSConfig* SharedTLSLoader::Config() const {
  if (!ready_.load(std::memory_order_acquire) || !config_) return nullptr;
  // The pointer stays valid as long as the loader, because config_ is not written again after the
  // single Load.
  return &*config_;
}

Status SharedTLSLoader::Load(std::string_view protocol, std::string_view ciphers) {
  auto& log = logger::GetLogger();
  std::string root = sslRoot_();
  // A missing file is only logged here and gives an empty path, so one run reports every missing
  // file.
  std::string caFile = Locate(root, "trust.cer");
  std::string certFile = Locate(root, "server.cer");
  std::string keyFile = Locate(root, "server_key.pem");
  std::string pwdFile = Locate(root, "cert_pwd");

  auto version = ParseSSLProtocol(protocol);
  if (!version) return Fail("failed to load HTTPS config");
  auto suites = ParseSSLCipherSuites(ciphers);
  if (!suites) return Fail("failed to load HTTPS config");
  auto passPhrase = utils::ReadSecretFile(pwdFile);
  if (!passPhrase) {
    log.Errorf("failed to read file cert_pwd: %s", passPhrase.error().Text());
    return Fail("failed to load HTTPS config");
  }

  auto pool = GetX509CACertPool(caFile);
  if (!pool) {
    log.Errorf("failed to GetX509CACertPool: %s", pool.error().Text());
    return Fail(pool.error());
  }
  auto pair = LoadCertAndKeyBytes(certFile, keyFile, passPhrase->view());
  if (!pair) {
    log.Errorf("failed to loadServerTLSCertificate: %s", pair.error().Text());
    return Fail(pair.error());
  }
  auto cert = Certificate::FromPEM(pair->certPem, pair->keyPem.view());
  if (!cert) {
    log.Errorf("failed to load the X509 key pair from cert file %s with key file %s: %s", certFile,
               keyFile, cert.error().Text());
    log.Errorf("failed to loadServerTLSCertificate: %s", cert.error().Text());
    return Fail(cert.error());
  }

  TLSConfig c;
  c.Certificates = {std::move(*cert)};
  c.CipherSuites = std::move(*suites);
  c.MinVersion = *version;
  // Both bounds are TLS 1.2, the one version ParseSSLProtocol accepts.
  c.MaxVersion = kVersionTLS12;
  c.PreferServerCipherSuites = true;
  c.RenegotiationNever = true;
  c.ClientAuth = ClientAuthType::kNoClientCert;
  c.ClientCAs = *pool;
  c.RootCAs = *pool;
  // Assigned after the last step that can fail, so config_ is either empty or complete.
  config_ = std::move(c);
  return Ok();
}

namespace {
SharedTLSLoader& DefaultLoader() {
  // Never deleted, so pointers from SharedTLSConfig stay usable while the process shuts down.
  static SharedTLSLoader* loader = new SharedTLSLoader();
  return *loader;
}
}  // namespace

Status InitTLSConfig(std::string_view protocol, std::string_view ciphers) {
  return DefaultLoader().Init(protocol, ciphers);
}

const TLSConfig* SharedTLSConfig() { return DefaultLoader().Config(); }

}  // namespace taskweave::common::tls
