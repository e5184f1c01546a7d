/*
 * Encrypt decodes the key, draws a nonce, seals the text and joins nonce and sealed bytes as
 * hexadecimal around a colon. Both decrypt functions share DecryptInto, which reverses this, sizes
 * the output and lets Open write straight into it. Open decrypts first and verifies the tag last,
 * so its output counts only once it returns Ok. Failures travel up as Result errors whose texts
 * cipher_test.cc compares literally.
 */
#include "pkg/common/crypto/cipher.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "pkg/common/crypto/hex.h"
#include "pkg/common/utils/secret.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::crypto {
namespace {

namespace utils = taskweave::common::utils;

// This is OpenSSL's default IV length for GCM, so no call has to set it.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Result<const EVP_CIPHER*> GcmFor(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Fail(fmt::format("crypto/aes: invalid key size {}", keySize));
  }
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Opens nonce+sealed under the raw key; the result goes into out.
Status Open(std::string_view key, std::string_view nonce, std::string_view sealed,
            unsigned char* out) {
  // The key size is judged before the nonce and tag lengths; the KeySizes test opens "00:00" and
  // relies on this order to see the key error.
  auto cipher = GcmFor(key.size());
  if (!cipher) return Fail(cipher.error());
  if (nonce.size() != kNonceSize) return Fail("crypto/cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kTagSize) return Fail("cipher: message authentication failed");
  size_t n = sealed.size() - kTagSize;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  unsigned char dummy;
  // The expected tag must be set before the final call, which does the comparison. With n = 0 the
  // output may be a null pointer, which EVP_DecryptUpdate would take as a request to process
  // additional data, so dummy stands in for it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), n ? out : &dummy, &len, U(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(U(sealed.substr(n)))) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), n ? out + len : &dummy, &len) != 1) {
    return Fail("cipher: message authentication failed");
  }
  return Ok();
}

// Splits, decodes and opens a value; the plain bytes are written through resize/data of Out.
template <class Out>
Result<Out> DecryptInto(std::string_view value, std::string_view key) {
  size_t colon = value.find(':');
  // Exactly one colon is accepted, so "a:b:c" is refused before any decoding.
  if (colon == std::string_view::npos || value.find(':', colon + 1) != std::string_view::npos) {
    return Fail("wrong cipher text");
  }
  auto nonce = DecodeHex(value.substr(0, colon));
  if (!nonce) return Fail(nonce.error());
  auto sealed = DecodeHex(value.substr(colon + 1));
  if (!sealed) return Fail(sealed.error());
  // Declared outside the branch because rawKey points into it until Open has returned.
  utils::SecretBuffer decodedKey;
  std::string_view rawKey = key;
  if (utils::IsHexString(key)) {
    auto k = DecodeHex(key);
    if (!k) return Fail(k.error());
    decodedKey = utils::SecretBuffer(std::move(*k));
    rawKey = decodedKey.view();
  }
  Out out;
  // Sealed data shorter than a tag would wrap the subtraction, so it gets size 0 and Open reports
  // the error.
  out.resize(sealed->size() >= kTagSize ? sealed->size() - kTagSize : 0);
  auto st = Open(rawKey, *nonce, *sealed, reinterpret_cast<unsigned char*>(out.data()));
  if (!st) {
    // The plain text is written before the tag is checked: a forged value must not leave it.
    utils::Cleanse(out.data(), out.size());
    return Fail(st.error());
  }
  // Encrypt refuses empty text, so an empty result is not one of its values.
  if (out.empty()) return Fail("decrypt error");
  return out;
}

}  // namespace

Result<std::string> Encrypt(std::string_view plain, std::string_view hexKey) {
  if (plain.empty()) return Fail("body is empty");
  auto decoded = DecodeHex(hexKey);
  if (!decoded) return Fail(decoded.error());
  const utils::SecretBuffer key(std::move(*decoded));
  auto cipher = GcmFor(key.size());
  if (!cipher) return Fail(cipher.error());
  unsigned char nonce[kNonceSize];
  // GCM needs a new nonce for each message under one key; a repeat would undermine both secrecy
  // and authentication.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Fail("crypto/rand: failed to read random data");
  // GCM cipher text is as long as the plain text, so the tag starts at plain.size().
  std::string sealed(plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int fin = 0;
  // The tag exists only after the final call, so it is fetched last.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, U(key.view()), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &len, U(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
  if (!ok) return Fail("cipher: encryption failed");
  std::string value = EncodeHex(std::string_view(reinterpret_cast<char*>(nonce), kNonceSize));
  value.push_back(':');
  value += EncodeHex(sealed);
  return value;
}

Result<std::string> Decrypt(std::string_view value, std::string_view key) {
  return DecryptInto<std::string>(value, key);
}

Result<std::vector<uint8_t>> DecryptByte(std::string_view value, std::string_view key) {
  return DecryptInto<std::vector<uint8_t>>(value, key);
}

}  // namespace taskweave::common::crypto
