/*
 * Generates random keys, key material and certificates and writes them as the file tree that a
 * test process is pointed at through environment variables. WriteFixture runs the steps in order
 * of need: work keys, then material, then certificates whose private keys are sealed with a work
 * key, then the SSL directory, which combines the last two. Each writer returns a struct of paths,
 * some with the secrets in clear, so that a test can compare or encrypt by itself. The first
 * failure ends the run and leaves the files already written in place.
 */
#include "test/support/keys/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/files.h"
#include "pkg/common/crypto/hex.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/crypto/rootkey.h"
#include "pkg/common/crypto/workkey.h"
#include "zeb_adapt/aeswithkey/aeswithkey.h"
#include "zeb_adapt/aeswithkey/material.h"

namespace taskweave::test::support::keys {
namespace {

namespace crypto = taskweave::common::crypto;
namespace aes = taskweave::zeb_adapt::aeswithkey;

std::string Random(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes ownership of bio. The text is copied out first, because data points into memory that
// BIO_free releases.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

// The traditional form names the algorithm in its PEM header ("RSA PRIVATE KEY", "EC PRIVATE
// KEY"), unlike the PKCS#8 form with its plain "PRIVATE KEY".
std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

// The same traditional form, but with the body encrypted under pass. The cipher and IV stand in
// PEM header lines, so a reader needs only the pass phrase.
std::string EncryptedKeyPem(EVP_PKEY* key, const std::string& pass) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_256_cbc(),
                                       reinterpret_cast<const unsigned char*>(pass.data()),
                                       static_cast<int>(pass.size()), nullptr, nullptr);
  return BioText(bio);
}

// The context gives OpenSSL both certificates, since some values are computed rather than literal:
// "hash" digests the public key of cert, and "keyid" copies the issuer's subject key identifier.
// The public key must therefore be set before this is called. X509_add_ext stores a copy, so ext
// is freed here in either case.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key signed by issuerKey (self-signed when issuer is null).
Result<X509Ptr> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                         int days, bool ca, const std::string& san, const char* eku) {
  X509Ptr cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Distinct serial numbers: 7 random bytes, the top bit clear.
  std::string serial = Random(7);
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 7, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour in the past, so a peer whose clock is slightly behind still accepts
  // the certificate. The end counts from now: days = 1 gives 86,400 seconds, and days = 0 gives a
  // certificate that expires at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("taskweave test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be complete before it is
  // copied into the issuer field.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok =
      AddExt(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") &&
      AddExt(cert.get(), signer, NID_subject_key_identifier, "hash") &&
      AddExt(cert.get(), signer, NID_key_usage,
             ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  // Only issued certificates get this one: it links them to the CA through the subject key
  // identifier that the CA received when it was made here.
  if (ok && issuer) ok = AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (ok && !san.empty()) ok = AddExt(cert.get(), signer, NID_subject_alt_name, san.c_str());
  if (ok && eku) ok = AddExt(cert.get(), signer, NID_ext_key_usage, eku);
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would make the certificate invalid.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
    return Fail("make certificate " + cn + ": openssl failed");
  }
  return cert;
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  // An error here is not reported by itself: if the directory is missing, opening the file fails
  // and the check below catches it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the check flushes the buffer, so a write that fails only then, as on a full
  // disk, is still seen.
  out.close();
  if (!out) return Fail("write " + path + " failed");
  return Ok();
}

// Makes the parts of a root key, writes them out, derives the root key from the same parts in
// memory, and wraps one random work key per name with it. Code that reads the files back can so
// derive the same root key and unwrap the work keys, whose clear values are kept in workKeys for
// the tests.
Result<WorkKeyFiles> WriteWorkKeyFiles(const std::string& dir, const WorkKeyOptions& opts) {
  WorkKeyFiles f;
  f.resourceDir = dir + "/resource";
  f.componentFile = dir + "/key_component.txt";
  f.component3 = crypto::EncodeHex(Random(128), true);
  crypto::KeyFilePaths paths(f.resourceDir);
  crypto::RootKeyFactor factor;
  factor.k1Data = Random(64);
  factor.k2Data = Random(64);
  factor.macData = Random(32);
  factor.saltData = Random(16);
  factor.component3 = f.component3;
  // The files hold hex text while factor keeps the raw bytes: the 64 bytes of k1Data become 128
  // hex digits on disk. component3 differs, as its hex text itself is what goes into both the
  // factor and the file.
  for (auto [path, content] : {std::pair{paths.apple, factor.k1Data},
                               {paths.boy, factor.k2Data},
                               {paths.cat, factor.macData},
                               {paths.dog, factor.saltData}}) {
    if (auto st = WriteFile(path, crypto::EncodeHex(content)); !st) return Fail(st.error());
  }
  if (auto st = WriteFile(f.componentFile, f.component3); !st) return Fail(st.error());
  auto root = crypto::DeriveRootKey(factor);
  if (!root) return Fail(root.error());
  std::string json = "{";
  for (const auto& name : opts.names) {
    // The work key is the hex text, not the raw bytes: keyBytes of 16 would give a key string of
    // 32 characters.
    std::string key = crypto::EncodeHex(Random(opts.keyBytes));
    auto wrapped = crypto::MarshalWorkKey(&*root, {key, ""});
    if (!wrapped) return Fail(wrapped.error());
    // The text starts as "{", so a size above 1 means an entry is already there and a comma is
    // due. Two names a and b give {"a":{...},"b":{...}}.
    if (json.size() > 1) json += ",";
    crypto::AppendJSONString(json, name);
    // The wrapped key goes in without quotes, so it has to be a JSON value already, while the name
    // passes through AppendJSONString to be quoted.
    json += ":{\"keys\":" + *wrapped + ",\"description\":\"test key\"}";
    f.workKeys[name] = key;
  }
  json += "}";
  if (auto st = WriteFile(paths.workKeys, json); !st) return Fail(st.error());
  return f;
}

std::string MakeMaterialRecord(uint32_t id, uint32_t kdfType, uint32_t iteration,
                               uint32_t keyLenBits) {
  aes::MaterialItem m;
  m.Id = id;
  m.KdfType = kdfType;
  m.Iteration = iteration;
  m.KeyLen = keyLenBits;
  m.Salt = Random(32);
  m.Material = Random(512);
  // MaterialLen must agree with the size of Material; code that replaces the material has to
  // update both, as WriteMaterialFiles does.
  m.MaterialLen = 512;
  m.Name = "test" + std::to_string(id);
  return aes::EncodeMaterial(m);
}

// Builds the root records first, because shared records may be encrypted with the root chain. The
// chain has to go through ResetRootKeys with the mix table before it can serve EncryptWithChain.
// The table is kept raw in the result and written to its file as hex.
Result<MaterialFiles> WriteMaterialFiles(const std::string& dir, const MaterialOptions& opts) {
  MaterialFiles f;
  f.dir = dir;
  f.mixTable = opts.mixTable.empty() ? Random(aes::kMixTableSize) : opts.mixTable;
  f.mixTableFile = dir + "/mix_table.txt";
  std::string rootData;
  for (uint32_t id : opts.rootIds) rootData += MakeMaterialRecord(id, 2, opts.iteration);
  auto root = aes::NewKeyChain(rootData);
  if (!root) return Fail(root.error());
  if (auto st = aes::ResetRootKeys(*root, f.mixTable); !st) return Fail(st.error());
  std::string sharedData;
  for (uint32_t id : opts.sharedIds) {
    std::string record = MakeMaterialRecord(id, 2, opts.iteration);
    // The record is taken apart so that its material can be swapped for the ciphertext. Length and
    // IsEncrypt change along with it, so that a reader knows to decrypt and how many bytes to
    // take.
    if (opts.encryptShared) {
      auto m = aes::ParseMaterial(record);
      if (!m) return Fail(m.error());
      auto sealed = aes::EncryptWithChain(*root, m->Material, true);
      if (!sealed) return Fail(sealed.error());
      m->Material = *sealed;
      m->MaterialLen = static_cast<uint32_t>(sealed->size());
      m->IsEncrypt = 1;
      record = aes::EncodeMaterial(*m);
    }
    sharedData += record;
  }
  for (auto [path, content] : {std::pair{dir + "/root.key", rootData},
                               {dir + "/common_shared.key", sharedData},
                               {f.mixTableFile, crypto::EncodeHex(f.mixTable)}}) {
    if (auto st = WriteFile(path, content); !st) return Fail(st.error());
  }
  return f;
}

// Reads both key files back from disk and rebuilds the chains, so the result depends on what was
// written and not on state left from WriteMaterialFiles. The root chain must be reset before the
// shared one, which needs it for its own reset. The mix table comes from memory.
Result<std::string> EngineEncrypt(const MaterialFiles& files, std::string_view plain) {
  auto rootData = crypto::ReadFile(files.dir + "/root.key");
  auto sharedData = crypto::ReadFile(files.dir + "/common_shared.key");
  if (!rootData) return Fail(rootData.error());
  if (!sharedData) return Fail(sharedData.error());
  auto root = aes::NewKeyChain(*rootData);
  if (!root) return Fail(root.error());
  if (auto st = aes::ResetRootKeys(*root, files.mixTable); !st) return Fail(st.error());
  auto shared = aes::NewKeyChain(*sharedData);
  if (!shared) return Fail(shared.error());
  if (auto st = aes::ResetKeys(*shared, &*root); !st) return Fail(st.error());
  return aes::EncryptWithChain(*shared, plain);
}

namespace {

#ifndef TW_TEST_KEY_CACHE_DIR
#define TW_TEST_KEY_CACHE_DIR ""
#endif

// Gives null when the text holds no readable key. The BIO reads straight from pem without copying,
// so pem must stay alive until the BIO is freed.
PkeyPtr ParsePrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// A 2048-bit RSA key takes from a tenth to half a second to generate, and most test processes
// write a certificate set, so the server key is made once per build tree and kept in its cache
// directory. Another process may write it at the same time: each writes a file of its own and
// renames it into place, so a reader sees either no file or a whole one.
PkeyPtr ServerRsaKey() {
  const std::string dir = TW_TEST_KEY_CACHE_DIR;
  if (dir.empty()) return PkeyPtr(EVP_RSA_gen(2048));
  const std::string path = dir + "/server_rsa2048.pem";
  // A cached file counts only if it parses as an RSA key of 2048 bits. A damaged or different one
  // is passed over, and a new key takes its place.
  if (auto pem = crypto::ReadFile(path)) {
    PkeyPtr key = ParsePrivateKey(*pem);
    if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA &&
        EVP_PKEY_get_bits(key.get()) == 2048) {
      return key;
    }
  }
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return key;
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  // The cache only saves time: when the write or the rename fails, the new key is still returned
  // and the next process generates its own.
  if (WriteFile(tmp, KeyPem(key.get()))) {
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) std::filesystem::remove(tmp, ec);
  }
  return key;
}

}  // namespace

// Makes two unrelated CAs, a server and a client certificate under the first, and a client
// certificate under the second. Both client certificates have the same alternative name and usage,
// so a server that trusts only ca.pem can tell them apart by issuer alone. Keys, certificates and
// sealed values are all made before the first file goes into dir, so a failure up to there leaves
// dir untouched.
Result<CertFiles> WriteCertFiles(const std::string& dir, const std::string& workKey,
                                 const CertOptions& opts) {
  // RSA for the server (RSA key exchange suites, RFC 1423 "RSA PRIVATE KEY"); P-256 elsewhere,
  // which is quick to generate.
  PkeyPtr serverKey = ServerRsaKey();
  PkeyPtr caKey(EVP_EC_gen("P-256")), clientKey(EVP_EC_gen("P-256")), otherKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey || !clientKey || !otherKey) return Fail("generate RSA keys failed");
  auto ca = MakeCert(caKey.get(), "taskweave test CA", nullptr, nullptr, opts.validDays, true, "",
                     nullptr);
  if (!ca) return Fail(ca.error());
  auto other = MakeCert(otherKey.get(), "other test CA", nullptr, nullptr, opts.validDays, true, "",
                        nullptr);
  if (!other) return Fail(other.error());
  std::string san = "IP:127.0.0.1,DNS:localhost";
  if (opts.serverName != "localhost") san += ",DNS:" + opts.serverName;
  // Both usages are set, so a process can present this certificate as a server and also as a
  // client.
  auto server = MakeCert(serverKey.get(), opts.serverName, ca->get(), caKey.get(), opts.validDays,
                         false, san, "serverAuth,clientAuth");
  if (!server) return Fail(server.error());
  auto client = MakeCert(clientKey.get(), "test client", ca->get(), caKey.get(), opts.validDays,
                         false, "DNS:client.test", "clientAuth");
  if (!client) return Fail(client.error());
  PkeyPtr otherClientKey(EVP_EC_gen("P-256"));
  auto otherClient = MakeCert(otherClientKey.get(), "other client", other->get(), otherKey.get(),
                              opts.validDays, false, "DNS:client.test", "clientAuth");
  if (!otherClient) return Fail(otherClient.error());

  CertFiles f;
  f.caCert = dir + "/ca.pem";
  f.caKey = dir + "/ca_key.pem";
  f.otherCaCert = dir + "/other_ca.pem";
  f.otherClientCert = dir + "/other_client.pem";
  f.otherClientKey = dir + "/other_client_key.pem";
  f.serverCert = dir + "/server.pem";
  f.serverKey = dir + "/server_key.pem";
  f.serverKeyValue = dir + "/server_key.enc";
  f.clientCert = dir + "/client.pem";
  f.clientKey = dir + "/client_key.pem";
  f.clientKeyValue = dir + "/client_key.enc";
  f.rfc1423Key = dir + "/server_key_rfc1423.pem";
  f.rfc1423KeyValue = dir + "/server_key_rfc1423.enc";
  f.passPhrase = crypto::EncodeHex(Random(12));

  std::string serverPem = KeyPem(serverKey.get());
  std::string clientPem = KeyPem(clientKey.get());
  // This key is wrapped twice: the PEM is encrypted under the pass phrase here and then sealed
  // with the work key for rfc1423KeyValue. The plain server key is sealed only once, for
  // serverKeyValue.
  std::string rfcPem = EncryptedKeyPem(serverKey.get(), f.passPhrase);
  auto serverVal = crypto::Encrypt(serverPem, workKey);
  auto clientVal = crypto::Encrypt(clientPem, workKey);
  auto rfcVal = crypto::Encrypt(rfcPem, workKey);
  if (!serverVal || !clientVal || !rfcVal) return Fail("seal private keys failed");
  for (auto [path, content] : {std::pair{f.caCert, CertPem(ca->get())},
                               {f.caKey, KeyPem(caKey.get())},
                               {f.otherCaCert, CertPem(other->get())},
                               {f.otherClientCert, CertPem(otherClient->get())},
                               {f.otherClientKey, KeyPem(otherClientKey.get())},
                               {f.serverCert, CertPem(server->get())},
                               {f.serverKey, serverPem},
                               {f.serverKeyValue, *serverVal},
                               {f.clientCert, CertPem(client->get())},
                               {f.clientKey, clientPem},
                               {f.clientKeyValue, *clientVal},
                               {f.rfc1423Key, rfcPem},
                               {f.rfc1423KeyValue, *rfcVal}}) {
    if (auto st = WriteFile(path, content); !st) return Fail(st.error());
  }
  return f;
}

// Issues another certificate from the CA files of an earlier WriteCertFiles, so peers that trust
// that CA accept it without new roots. name serves as common name, DNS name and file name stem,
// and must fit all three. Calling again with the same name and dir replaces the files with a new
// key and certificate.
Result<NamedCert> MintCert(const CertFiles& certs, const std::string& dir, const std::string& name,
                           const std::string& workKey, int validDays) {
  auto caPem = crypto::ReadFile(certs.caCert);
  auto caKeyPem = crypto::ReadFile(certs.caKey);
  if (!caPem || !caKeyPem) return Fail("read the CA of " + certs.caCert + " failed");
  BIO* cb = BIO_new_mem_buf(caPem->data(), static_cast<int>(caPem->size()));
  X509Ptr ca(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  PkeyPtr caKey = ParsePrivateKey(*caKeyPem);
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!ca || !caKey || !key) return Fail("load the CA or make a key for " + name + " failed");
  auto cert = MakeCert(key.get(), name, ca.get(), caKey.get(), validDays, false,
                       "IP:127.0.0.1,DNS:localhost,DNS:" + name, "serverAuth,clientAuth");
  if (!cert) return Fail(cert.error());
  NamedCert out{dir + "/" + name + ".pem", dir + "/" + name + "_key.pem",
                dir + "/" + name + "_key.enc"};
  const std::string keyPem = KeyPem(key.get());
  auto sealed = crypto::Encrypt(keyPem, workKey);
  if (!sealed) return Fail("seal the key of " + name + " failed");
  for (auto [path, content] :
       {std::pair{out.cert, CertPem(cert->get())}, {out.key, keyPem}, {out.keyValue, *sealed}}) {
    if (auto st = WriteFile(path, content); !st) return Fail(st.error());
  }
  return out;
}

// Ties the two key systems together: server_key.pem is sealed with the work key and holds a PEM
// that still needs a pass phrase, and cert_pwd holds that pass phrase encrypted with the shared
// material. A reader needs both key sets to get at the private key.
Status WriteSSLRoot(const std::string& dir, const CertFiles& certs, const MaterialFiles& material) {
  auto ca = crypto::ReadFile(certs.caCert);
  auto cert = crypto::ReadFile(certs.serverCert);
  auto key = crypto::ReadFile(certs.rfc1423KeyValue);
  if (!ca || !cert || !key) return Fail("read certificate files failed");
  auto pwd = EngineEncrypt(material, certs.passPhrase);
  if (!pwd) return Fail(pwd.error());
  for (auto [name, content] : {std::pair{"trust.cer", *ca},
                               {"server.cer", *cert},
                               {"server_key.pem", *key},
                               {"cert_pwd", *pwd}}) {
    if (auto st = WriteFile(dir + "/" + name, content); !st) return Fail(st.error());
  }
  return Ok();
}

std::vector<std::pair<std::string, std::string>> Fixture::Environment() const {
  return {{"ResourcePath", workKeys.resourceDir},
          {crypto::kKeyComponentFileEnv, workKeys.componentFile},
          {"PAAS_CRYPTO_PATH", material.dir},
          {aes::kMixTableFileEnv, material.mixTableFile},
          {"SSL_ROOT", sslRoot}};
}

Result<Fixture> WriteFixture(const std::string& dir) {
  Fixture f;
  f.dir = dir;
  // The work keys must be in f before the certificates are made, since ConfigWorkKey is called on
  // f to seal the private keys.
  auto work = WriteWorkKeyFiles(dir);
  if (!work) return Fail(work.error());
  f.workKeys = std::move(*work);
  auto material = WriteMaterialFiles(dir + "/crypto");
  if (!material) return Fail(material.error());
  f.material = std::move(*material);
  auto certs = WriteCertFiles(dir + "/certs", f.ConfigWorkKey());
  if (!certs) return Fail(certs.error());
  f.certs = std::move(*certs);
  f.sslRoot = dir + "/ssl";
  // Comes last because it reads the certificate files back from disk and encrypts the pass phrase
  // with the material files.
  if (auto st = WriteSSLRoot(f.sslRoot, f.certs, f.material); !st) return Fail(st.error());
  return f;
}

void ExportEnvironment(const Fixture& fixture) {
  // The final 1 replaces values already set, so the fixture exported last wins. setenv must not
  // run while other threads read the environment, so export before starting any.
  for (const auto& [name, value] : fixture.Environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace taskweave::test::support::keys
