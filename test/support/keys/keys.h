// Key fixtures for tests and local set-ups: key-component files and a work-key file under a
// resource directory, building-block key-material files, and certificates (CA, server,
// client) with private keys stored as values under a work key. Every value is random per call,
// but for the server's RSA key, which is generated once per build tree and shared; nothing here
// uses the built-in key component or mixing table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::support::keys {

struct WorkKeyFiles {
  std::string resourceDir;    // holds rdo/v1/... and wdo/wdo.json
  std::string componentFile;  // the third key component (set ZD_KEY_COMPONENT_FILE to it)
  std::string component3;     // its content
  std::map<std::string, std::string> workKeys;  // name -> plain work key (hexadecimal)
};

struct WorkKeyOptions {
  std::vector<std::string> names = {"jvmqxd-cqg", "dbai-vae", "lmhw-bpk"};
  size_t keyBytes = 32;
};

// Writes dir/resource/... and dir/key_component.txt.
Result<WorkKeyFiles> WriteWorkKeyFiles(const std::string& dir, const WorkKeyOptions& opts = {});

struct MaterialFiles {
  std::string dir;           // holds root.key and common_shared.key (PAAS_CRYPTO_PATH)
  std::string mixTableFile;  // the mixing table as hexadecimal text (ZD_KEY_MIX_TABLE_FILE)
  std::string mixTable;      // its 512 bytes
};

struct MaterialOptions {
  std::vector<uint32_t> rootIds = {1};
  std::vector<uint32_t> sharedIds = {1, 2};
  bool encryptShared = true;  // shared material stored encrypted under the root chain
  uint32_t iteration = 1000;
  std::string mixTable;  // 512 bytes; empty: random
};

// Writes dir/root.key, dir/common_shared.key and dir/mix_table.txt.
Result<MaterialFiles> WriteMaterialFiles(const std::string& dir, const MaterialOptions& opts = {});

// A random 512-byte material record (plain), checksum included.
std::string MakeMaterialRecord(uint32_t id, uint32_t kdfType = 2, uint32_t iteration = 1000,
                               uint32_t keyLenBits = 256);

// Cipher text of the building-block engine over the shared chain of the files.
Result<std::string> EngineEncrypt(const MaterialFiles& files, std::string_view plain);

struct CertFiles {
  std::string caCert;          // PEM CA certificate
  std::string caKey;           // its plain PEM key (for MintCert)
  std::string serverCert;      // SANs 127.0.0.1 and localhost
  std::string serverKey;       // plain PEM key
  std::string serverKeyValue;  // the key as a value under the work key
  std::string clientCert;
  std::string clientKey;
  std::string clientKeyValue;
  std::string otherCaCert;      // another CA
  std::string otherClientCert;  // a client certificate of the other CA
  std::string otherClientKey;
  std::string rfc1423Key;       // server key PEM-encrypted with a pass phrase (DEK-Info), plain
  std::string rfc1423KeyValue;  // the same as a value under the work key
  std::string passPhrase;
};

struct CertOptions {
  std::string serverName = "localhost";
  int validDays = 2;
};

// Writes PEM files into dir; key values are sealed with workKey (hexadecimal).
Result<CertFiles> WriteCertFiles(const std::string& dir, const std::string& workKey,
                                 const CertOptions& opts = {});

// A certificate of the files' CA for a chosen name (common name and DNS name, beside
// IP:127.0.0.1 and DNS:localhost), for servers and clients alike.
struct NamedCert {
  std::string cert;
  std::string key;       // plain PEM key
  std::string keyValue;  // the key as a value under the work key
};
// Writes dir/<name>.pem, dir/<name>_key.pem and dir/<name>_key.enc.
Result<NamedCert> MintCert(const CertFiles& certs, const std::string& dir, const std::string& name,
                           const std::string& workKey, int validDays = 2);

// Writes the shared HTTPS directory (trust.cer, server.cer, server_key.pem, cert_pwd) into dir:
// server_key.pem is the RFC 1423 key as a value under workKey and cert_pwd its pass phrase as
// cipher text of the engine.
Status WriteSSLRoot(const std::string& dir, const CertFiles& certs, const MaterialFiles& material);

// Everything above under one directory: resource/ (key components and work keys),
// key_component.txt, crypto/ (key-material files, mix_table.txt), certs/ and ssl/ (SSL_ROOT).
struct Fixture {
  std::string dir;
  WorkKeyFiles workKeys;
  MaterialFiles material;
  CertFiles certs;
  std::string sslRoot;
  // The configuration work key "jvmqxd-cqg" (plain, hexadecimal).
  const std::string& ConfigWorkKey() const { return workKeys.workKeys.at("jvmqxd-cqg"); }
  // NAME=value settings that make a process use these files.
  std::vector<std::pair<std::string, std::string>> Environment() const;
};
Result<Fixture> WriteFixture(const std::string& dir);
// Sets the fixture's environment in this process (before any key is loaded).
void ExportEnvironment(const Fixture& fixture);

// Writes content to path, creating parent directories.
Status WriteFile(const std::string& path, std::string_view content);

}  // namespace taskweave::test::support::keys
