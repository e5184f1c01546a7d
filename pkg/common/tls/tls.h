// TLS configuration of every client and server: the platform's base settings, options that set
// trusted roots, the own certificate, client CAs, client authentication and the expected server
// name, and the loaders of CA pools, certificates and private keys (private-key files hold the
// PEM key as a value under the configuration work key; the PEM block may itself be encrypted
// with a pass phrase kept as cipher text of the building-block engine).
//
// A TLSConfig is a plain value owned by its caller; the OpenSSL and gRPC builders
// (openssl_context.h, grpc_credentials.h) turn it into contexts and credentials. Pools and
// certificates are immutable and shared between copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/result/result.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::common::tls {

// The mutual-TLS section of a module's configuration.
struct MutualTLSConfig {
  bool TLSEnable = false;
  std::string RootCAFile;
  std::string ModuleCertFile;
  std::string ModuleKeyFile;
  std::string ServerName;
  std::string SecretName;
};

// The HTTPS section of a module's configuration.
struct InternalHTTPSConfig {
  bool HTTPSEnable = false;
  std::string TLSProtocol;
  std::string TLSCiphers;  // suite names separated by ","
};

// The JSON forms of both sections in the modules' configuration files.
TW_JSON_RECORD(MutualTLSConfig, Field("tlsEnable", &MutualTLSConfig::TLSEnable),
               Field("rootCAFile", &MutualTLSConfig::RootCAFile),
               Field("moduleCertFile", &MutualTLSConfig::ModuleCertFile),
               Field("moduleKeyFile", &MutualTLSConfig::ModuleKeyFile),
               Field("serverName", &MutualTLSConfig::ServerName),
               Field("secretName", &MutualTLSConfig::SecretName))
TW_JSON_RECORD(InternalHTTPSConfig, Field("httpsEnable", &InternalHTTPSConfig::HTTPSEnable),
               Field("tlsProtocol", &InternalHTTPSConfig::TLSProtocol),
               Field("tlsCiphers", &InternalHTTPSConfig::TLSCiphers))

inline constexpr uint16_t kVersionTLS12 = 0x0303;

// CA certificates as PEM text.
class CertPool {
 public:
  CertPool() = default;
  // Adds the PEM certificates of the text; false when none could be added.
  bool AppendCertsFromPEM(std::string_view pem);
  const std::string& PEM() const { return pem_; }
  size_t Size() const { return count_; }

 private:
  std::string pem_;
  size_t count_ = 0;
};
using CertPoolPtr = std::shared_ptr<const CertPool>;

// A certificate chain with its private key (PEM). An empty Certificate holds neither.
class Certificate {
 public:
  Certificate() = default;
  // Parses and checks the pair; the key must match the leaf certificate.
  static Result<Certificate> FromPEM(std::string_view certPem, std::string_view keyPem);
  bool Empty() const { return impl_ == nullptr; }
  const std::string& CertPEM() const;
  const std::string& KeyPEM() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

enum class ClientAuthType {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

struct TLSConfig {
  uint16_t MinVersion = kVersionTLS12;
  uint16_t MaxVersion = 0;             // 0: the highest the TLS stack offers
  std::vector<uint16_t> CipherSuites;  // TLS 1.2 suites in preference order
  bool PreferServerCipherSuites = true;
  bool RenegotiationNever = true;
  CertPoolPtr RootCAs;  // null: the system roots
  // Why the configured root CAs could not be loaded. The client builders refuse a configuration
  // that carries one, so that a broken CA file never silently means "trust the system roots".
  std::optional<Error> RootCAsError;
  std::vector<Certificate> Certificates;
  CertPoolPtr ClientCAs;  // null: no client certificate is trusted
  ClientAuthType ClientAuth = ClientAuthType::kNoClientCert;
  std::string ServerName;  // empty: the dialled host
};

// One setting applied to a configuration.
class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(TLSConfig& config) const = 0;
};
using OptionPtr = std::shared_ptr<const Option>;

// The base configuration with the options applied in order.
TLSConfig NewTLSConfig(const std::vector<OptionPtr>& options = {});

// The system roots plus the files' certificates. A file that cannot be read or holds no
// certificate logs a warning and leaves no pool, with the load error in RootCAsError.
OptionPtr WithRootCAs(std::vector<std::string> caFiles);
OptionPtr WithClientCAs(std::vector<std::string> caFiles);
OptionPtr WithCerts(const std::string& certFile, const std::string& keyFile);
OptionPtr WithCertsByEncryptedKey(const std::string& certFile, const std::string& keyFile);
// Wipes keyPem.
OptionPtr WithCertsContent(std::string_view certPem, std::string& keyPem);
OptionPtr WithClientAuth(ClientAuthType type);
OptionPtr WithServerName(std::string serverName);

std::vector<OptionPtr> BuildClientTLSConfOpts(const MutualTLSConfig& config);
std::vector<OptionPtr> BuildServerTLSConfOpts(const MutualTLSConfig& config);

// The system roots with the certificates of every file added.
Result<CertPoolPtr> LoadRootCAs(const std::vector<std::string>& files);
// A new pool (no system roots) with the file's certificates.
Result<CertPoolPtr> GetX509CACertPool(const std::string& file);
Result<std::string> LoadCACertBytes(const std::string& file);

struct CertAndKey {
  std::string certPem;
  utils::SecretBuffer keyPem;
};
// Reads the certificate, decrypts the key file under the configuration work key and opens an
// RFC 1423 encrypted PEM block with the pass phrase (cipher text of the building-block engine).
Result<CertAndKey> LoadCertAndKeyBytes(const std::string& certFile, const std::string& keyFile,
                                       std::string_view encryptedPassPhrase);
Result<std::vector<Certificate>> LoadServerTLSCertificate(const std::string& certFile,
                                                          const std::string& keyFile);

}  // namespace taskweave::common::tls
