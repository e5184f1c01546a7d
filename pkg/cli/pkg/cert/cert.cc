/*
 * Builds the client's TLS configuration and opens its private key file. GetTLSConf either returns
 * fixed settings or reads the certificate, gets the key through decryptModuleKeyFile and hands
 * both to the TLS library as text. decryptModuleKeyFile calls decrypt only when the context holds
 * a key, and that key is spent by the call. Problems with files are printed and do not reach the
 * caller as errors.
 */
#include "pkg/cli/pkg/cert/cert.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "pkg/common/utils/file.h"

namespace taskweave::cli::pkg::cert {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

void Report(const char* line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

}  // namespace

// The key length alone selects AES-128, AES-192 or AES-256. A 40-byte input splits into a 12-byte
// nonce, 12 bytes of enciphered text and a 16-byte tag, so 28 bytes is the shortest input that
// gets past the size checks.
Result<common::utils::SecretBuffer> decrypt(std::string_view cipherText, std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_gcm();
      break;
    case 24:
      cipher = EVP_aes_192_gcm();
      break;
    case 32:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  if (cipherText.size() < kNonce) return Fail("ciphertext too short");
  const auto* nonce = reinterpret_cast<const unsigned char*>(cipherText.data());
  std::string_view sealed = cipherText.substr(kNonce);
  if (sealed.size() < kTag) return Fail("cipher: message authentication failed");
  const std::size_t n = sealed.size() - kTag;
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  common::utils::SecretBuffer plain(n);
  int len = 0;
  int total = 0;
  // The order matters: the cipher is set first, then the nonce length, and only then the key and
  // nonce, which are read using that length. total keeps the count from the update because the
  // final call overwrites len. The tag must be set before the final call, which is the step that
  // verifies it, so plain may be returned only after that succeeds.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) ==
          1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(n)) == 1 &&
      (total = len, true) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                          const_cast<char*>(sealed.data() + n)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total,
                          &len) == 1;
  if (!ok) return Fail("cipher: message authentication failed");
  return plain;
}

common::utils::SecretBuffer decryptModuleKeyFile(const std::string& path, context::Context& ctx) {
  auto file = common::utils::ReadFile(path);
  if (!file) {
    Report("can not load ModuleKeyFile\n");
    return {};
  }
  common::utils::SecretBuffer content(std::move(*file));
  if (ctx.KeyFileKey.empty()) return content;
  // The key is used once: its text is wiped as soon as a copy is made.
  std::string keyText(ctx.KeyFileKey.view());
  // The key leaves the context even if decryption fails below, so another attempt needs it set
  // again.
  ctx.KeyFileKey.Clear();
  common::utils::SecretBuffer key(std::move(keyText));
  auto plain = decrypt(content.view(), key.view());
  if (!plain) {
    Report("can not decrypt ModuleKeyFile\n");
    return {};
  }
  return std::move(*plain);
}

common::tls::TLSConfig GetTLSConf(const constant::CliConfig& cfg, context::Context& ctx) {
  namespace tls = common::tls;
  const tls::MutualTLSConfig& m = cfg.MTLSConfig;
  if (!m.TLSEnable) {
    tls::TLSConfig c = tls::NewTLSConfig();
    c.MinVersion = tls::kVersionTLS12;
    c.CipherSuites = {0xC02F, 0xC030, 0xCCA8};
    c.RenegotiationNever = true;
    return c;
  }
  // The certificate is read before the key file, so a missing certificate returns early without
  // using up the context's key.
  auto certPem = common::utils::ReadFile(m.ModuleCertFile);
  if (!certPem) {
    Report("can not load ModuleCertFile\n");
    return tls::NewTLSConfig();
  }
  common::utils::SecretBuffer key = decryptModuleKeyFile(m.ModuleKeyFile, ctx);
  std::string keyPem(key.view());
  auto c =
      tls::NewTLSConfig({tls::WithRootCAs({m.RootCAFile}), tls::WithCertsContent(*certPem, keyPem),
                         tls::WithServerName(m.ServerName)});
  // keyPem is an ordinary string that would leave the key in freed memory, so it is wiped once the
  // configuration has been built from it.
  common::utils::Cleanse(keyPem);
  return c;
}

}  // namespace taskweave::cli::pkg::cert
