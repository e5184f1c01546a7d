/*
 * Turns 1024-byte key records into key chains and uses those chains to decrypt and encrypt
 * messages with AES-CBC. NewKeyChain leaves every key empty; ResetRootKeys or ResetKeys then
 * derives the keys through PBKDF2, and the root chain must come first because it decrypts the
 * material of the others. Messages carry a 24-byte header with the key id and the IV, so
 * decryption can pick the right item. Copies of a chain share their material through shared_ptr,
 * and the reset functions change it in place.
 */
#include "zeb_adapt/aeswithkey/material.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "pkg/common/utils/ascii.h"
#include "pkg/common/utils/secret.h"
#include "zeb_adapt/pbkdf2/pbkdf2.h"

namespace taskweave::zeb_adapt::aeswithkey {
namespace {

using ::taskweave::common::utils::HexDigitValue;

namespace utils = taskweave::common::utils;

constexpr uint32_t kMaxIteration = 20480;
constexpr size_t kMaterialOffset = 128;
// The material field fills the gap up to the checksum, 992 - 128 = 864, and the 32 checksum bytes
// end the record at 1024.
constexpr size_t kMaterialField = 864;
constexpr size_t kChecksumOffset = 992;
constexpr size_t kBlock = 16;
// Counted in characters of the text as given: a 24-byte header and one 16-byte block are 40 bytes,
// or 80 hexadecimal digits.
constexpr size_t kMinCipherText = 80;

// Reads without a bounds check, so off + 4 must not exceed s.size(). The cast through unsigned
// char stops bytes of 0x80 and above from being sign-extended into the higher bits.
uint32_t Be32(std::string_view s, size_t off) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void PutBe32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (24 - 8 * i));
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string UpperHex(std::string_view bytes) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = d[c >> 4];
    out[2 * i + 1] = d[c & 15];
  }
  return out;
}

// The byte as a code point in "U+0067 'g'" form; the quoted character (UTF-8) only when it is
// printable.
Error InvalidByte(unsigned char c) {
  // Excludes control codes, the no-break space (0xa0) and the soft hyphen (0xad).
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
  std::string ch;
  if (c < 0x80) {
    ch.push_back(static_cast<char>(c));
  } else {
    // Two UTF-8 bytes are enough for 0x80 to 0xff: 0xe9 becomes 0xc3 0xa9.
    ch.push_back(static_cast<char>(0xc0 | (c >> 6)));
    ch.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch));
}

Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // j is the second digit of a pair, so after the loop text[j - 1] is the unpaired digit of an
  // odd-length text. For "abc" j ends at 3 and text[2] is 'c'.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = HexDigitValue(text[j - 1]);
    int b = HexDigitValue(text[j]);
    if (a < 0) return Fail(InvalidByte(static_cast<unsigned char>(text[j - 1])));
    if (b < 0) return Fail(InvalidByte(static_cast<unsigned char>(text[j])));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (text.size() % 2 == 1) {
    // A bad last character is reported in preference to the odd length.
    if (HexDigitValue(text[j - 1]) < 0) {
      return Fail(InvalidByte(static_cast<unsigned char>(text[j - 1])));
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

// keySize is in bytes. Other sizes, including the 0 of a key not derived yet, give nullptr, which
// Cbc reports as failure.
const EVP_CIPHER* CbcFor(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// AES-CBC without padding over whole blocks.
bool Cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view in,
         std::string& out) {
  const EVP_CIPHER* cipher = CbcFor(key.size());
  if (cipher == nullptr) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // With padding off, whole blocks produce exactly as many bytes as they take in, so no spare
  // block is needed. The callers add and check the padding themselves.
  out.resize(in.size());
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Each step runs only if the one before succeeded, so a null ctx is never used. The IV length is
  // not checked here; callers pass 16 bytes.
  bool ok =
      ctx != nullptr &&
      EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, o + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The PBKDF2 password is the upper-case hexadecimal text of the material, not its raw bytes: 512
// bytes give 1024 characters. Changing the case would change every key. KeyLen is in bits, so 256
// asks for 32 bytes.
Status DeriveKey(KeyChainItem& item) {
  const MaterialItem& m = *item.material;
  const utils::SecretBuffer password(UpperHex(m.Material));
  item.key =
      utils::SecretBuffer(pbkdf2::Key(password.view(), m.Salt, static_cast<int>(m.Iteration),
                                      m.KeyLen / 8, m.KdfType == kKdfSha1 ? EVP_sha1 : EVP_sha256));
  if (item.key.empty()) return Fail("KeyChainItem derive key failed.");
  return Ok();
}

// Decrypts the material in place if needed, then derives the key. It and DecryptWithChain call
// each other, but that call passes a null root, so encrypted material fails there instead of
// recursing further.
Status ResetItemKey(KeyChainItem& item, const KeyChain* root) {
  MaterialItem& m = *item.material;
  if (m.IsEncrypt == 1) {
    if (root == nullptr) return Fail("KeyChainItem no key to decrypt material.");
    auto plain = DecryptWithChain(*root, m.Material);
    if (!plain) {
      return Fail(
          fmt::format("KeyChainItem resetKey decrypt error. material {}", plain.error().Text()));
    }
    m.Material = std::move(*plain);
    m.MaterialLen = static_cast<uint32_t>(m.Material.size());
    // Cleared so that a later reset does not decrypt material that is already plain.
    m.IsEncrypt = 0;
  }
  return DeriveKey(item);
}

}  // namespace

// r must hold a full record, since the fixed offsets are read before any check; NewKeyChain cuts
// slices of that size.
Result<MaterialItem> ParseMaterial(std::string_view r) {
  MaterialItem m;
  m.Version = static_cast<uint8_t>(r[0]);
  // The first word shares its top byte with the version: 0x01234567 is version 1 and timestamp
  // 0x234567.
  m.Timestamp = Be32(r, 0) & 0xffffff;
  m.Id = Be32(r, 4);
  m.KdfType = Be32(r, 8);
  m.Iteration = Be32(r, 12);
  m.KeyLen = Be32(r, 16);
  m.Salt = std::string(r.substr(20, 32));
  m.MaterialLen = Be32(r, 52);
  m.IsEncrypt = static_cast<uint8_t>(r[56]);
  m.Name = std::string(r.substr(57, 23));
  if (m.Version != 1) return Fail(fmt::format("material version {} is not supported.", m.Version));
  if (m.Id == 0) return Fail(fmt::format("material id {} is not supported.", m.Id));
  if (m.KdfType != kKdfSha1 && m.KdfType != kKdfSha256) {
    return Fail(fmt::format("material kdf type {} is not supported.", m.KdfType));
  }
  if (m.KeyLen != 128 && m.KeyLen != 192 && m.KeyLen != 256) {
    return Fail(fmt::format("material keylen {} is not supported.", m.KeyLen));
  }
  // 512 bytes encrypted by EncryptWithChain in binary form become 24 + 512 + 16 = 552, the last 16
  // being a full block of padding.
  if (m.MaterialLen != 512 && m.MaterialLen != 552) {
    return Fail(fmt::format("material MaterialLen {} is not correct.", m.MaterialLen));
  }
  // The limit also keeps the later cast to int in range. Zero passes, and pbkdf2::Key runs it as
  // one round.
  if (m.Iteration > kMaxIteration) {
    return Fail(fmt::format("material iteration {} is too lager.", m.Iteration));
  }
  std::string sum = Sha256(r.substr(0, kChecksumOffset));
  if (CRYPTO_memcmp(sum.data(), r.data() + kChecksumOffset, sum.size()) != 0) {
    return Fail("material checksum error.");
  }
  m.Material = std::string(r.substr(kMaterialOffset, m.MaterialLen));
  return m;
}

// Does not validate m. MaterialLen is written as it stands, so it must agree with the size of
// Material for ParseMaterial to read the same bytes back.
std::string EncodeMaterial(const MaterialItem& m) {
  std::string r(kRecordSize, '\0');
  PutBe32(r, 0, m.Timestamp & 0xffffff);
  // Must follow the timestamp write, which sets byte 0 to zero.
  r[0] = static_cast<char>(m.Version);
  PutBe32(r, 4, m.Id);
  PutBe32(r, 8, m.KdfType);
  PutBe32(r, 12, m.Iteration);
  PutBe32(r, 16, m.KeyLen);
  // The replaced and inserted lengths are equal, so the record keeps its size and a short salt is
  // followed by zeros.
  r.replace(20, std::min<size_t>(m.Salt.size(), 32), m.Salt.substr(0, 32));
  PutBe32(r, 52, m.MaterialLen);
  r[56] = static_cast<char>(m.IsEncrypt);
  r.replace(57, std::min<size_t>(m.Name.size(), 23), m.Name.substr(0, 23));
  r.replace(kMaterialOffset, std::min(m.Material.size(), kMaterialField),
            m.Material.substr(0, kMaterialField));
  // Comes last because the checksum covers all the bytes before it.
  r.replace(kChecksumOffset, 32, Sha256(std::string_view(r).substr(0, kChecksumOffset)));
  return r;
}

// One bad record rejects the whole input. Duplicate ids are accepted, and lookups then use the
// first.
Result<KeyChain> NewKeyChain(std::string_view data) {
  if (data.data() == nullptr) return Fail("newKeyChain input is nil.");
  if (data.empty() || data.size() % kRecordSize != 0) {
    return Fail(fmt::format("newKeyChain key len {} is not correct.", data.size()));
  }
  size_t count = data.size() / kRecordSize;
  if (count > kMaxRecords) {
    return Fail(fmt::format("newKeyChain key item {} is larger than max value.", count));
  }
  KeyChain chain;
  chain.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto item = ParseMaterial(data.substr(i * kRecordSize, kRecordSize));
    if (!item) {
      return Fail(
          fmt::format("newKeyChain create item failed. newKeyChainItem key format error. {}",
                      item.error().Text()));
    }
    chain.push_back({utils::SecretBuffer(), std::make_shared<MaterialItem>(std::move(*item))});
  }
  return chain;
}

Status ResetRootKeys(KeyChain& chain, std::string_view mixTable) {
  for (auto& item : chain) {
    MaterialItem& m = *item.material;
    if (m.IsEncrypt == 1) {
      return Fail(
          "KeyChain reset root key failed. KeyChainItem root key material can't be encrypted.");
    }
    if (m.Material.size() > mixTable.size()) {
      return Fail(fmt::format(
          "KeyChain reset root key failed. KeyChainItem root key material len {} is longer than "
          "the mix table.",
          m.Material.size()));
    }
    // XOR undoes itself, so run this once on a freshly parsed chain; a second pass would restore
    // the unmixed material and derive different keys.
    for (size_t i = 0; i < m.Material.size(); ++i) m.Material[i] ^= mixTable[i];
    if (auto st = DeriveKey(item); !st) {
      return Fail(fmt::format("KeyChain reset root key failed. {}", st.error().Text()));
    }
  }
  return Ok();
}

// Root should already have been through ResetRootKeys, or its keys would be derived from unmixed
// material. The first failure stops the loop, leaving earlier items already reset.
Status ResetKeys(KeyChain& chain, const KeyChain* root) {
  for (auto& item : chain) {
    if (auto st = ResetItemKey(item, root); !st) {
      return Fail(fmt::format("KeyChain reset key failed. {}", st.error().Text()));
    }
  }
  return Ok();
}

Result<std::string> DecryptWithChain(const KeyChain& chain, std::string_view text) {
  if (text.size() < kMinCipherText) {
    return Fail(fmt::format("Decrypt data len {} is less than minimal len {}.", text.size(),
                            kMinCipherText));
  }
  std::string decoded;
  std::string_view data = text;
  // Binary output of EncryptWithChain starts with the high byte of a big-endian 1, which is 0x00,
  // while hexadecimal digits start at '0' (0x30).
  if (static_cast<unsigned char>(text[0]) >= '0') {
    auto d = DecodeHex(text);
    if (!d) {
      return Fail(fmt::format("Decrypt change ascii to bits stream failed. {}", d.error().Text()));
    }
    decoded = std::move(*d);
    // data now points into decoded, which must stay alive and unchanged until the body is
    // decrypted.
    data = decoded;
  }
  if (data.size() < kHeaderSize) {
    return Fail(
        fmt::format("Decrypt parse header failed. {}", data.empty() ? "EOF" : "unexpected EOF"));
  }
  uint32_t keyId = Be32(data, 4);
  std::string_view iv = data.substr(8, 16);
  const KeyChainItem* found = nullptr;
  for (const auto& item : chain) {
    if (item.material->Id == keyId) {
      found = &item;
      break;
    }
  }
  if (found == nullptr) {
    return Fail(fmt::format("Decrypt key error. KeyChain the key {} is not exist.", keyId));
  }
  KeyChainItem derived;
  if (found->key.empty()) {
    // Works on a copy so the const chain and its shared material stay unchanged; the key is
    // therefore derived again on each such call.
    derived.material = std::make_shared<MaterialItem>(*found->material);
    if (auto st = ResetItemKey(derived, nullptr); !st) {
      return Fail(fmt::format("Decrypt key error. KeyChain get key failed. {}", st.error().Text()));
    }
    found = &derived;
  }
  std::string_view body = data.substr(kHeaderSize);
  if (body.size() % kBlock != 0) {
    return Fail(fmt::format("Decrypt cipher data len {} is not correct, not a multiple of {}.",
                            body.size(), kBlock));
  }
  // Must be declared before the guard, whose destructor still refers to it.
  std::string plain;
  // The plain text is wiped on every way out but success.
  struct WipeUnlessKept {
    std::string& s;
    bool keep = false;
    ~WipeUnlessKept() {
      if (!keep) utils::Cleanse(s);
    }
  } guard{plain};
  if (!Cbc(false, found->key.view(), iv, body, plain)) {
    return Fail("Decrypt create cipher failed. crypto/aes: invalid key size");
  }
  size_t pad = plain.empty() ? 0 : static_cast<unsigned char>(plain.back());
  if (pad < 1 || pad > kBlock) {
    return Fail(fmt::format("Decrypt unpadding failed, pad number {} is not correct.", pad));
  }
  // Every padding byte must hold the pad length.
  unsigned char diff = 0;
  // The body is whole blocks and pad is 1 to 16, so the subtraction cannot go below zero.
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    diff |= static_cast<unsigned char>(plain[i]) ^ static_cast<unsigned char>(pad);
  }
  if (diff != 0) {
    return Fail("Decrypt unpadding failed, data abnormal, maybe encrypted by other key.");
  }
  // Wiped before the resize, which only shortens the string and leaves the bytes in its buffer.
  utils::Cleanse(plain.data() + plain.size() - pad, pad);
  plain.resize(plain.size() - pad);
  guard.keep = true;
  return plain;
}

Result<std::string> EncryptWithChain(const KeyChain& chain, std::string_view plain, bool binary) {
  const KeyChainItem* best = nullptr;
  for (const auto& item : chain) {
    // The strict comparison keeps the first of equal ids, the same item DecryptWithChain finds.
    if (best == nullptr || item.material->Id > best->material->Id) best = &item;
  }
  // Unlike decryption, this does not derive a missing key.
  if (best == nullptr || best->key.empty()) {
    return Fail("Encrypt create cipher failed. crypto/aes: invalid key size 0");
  }
  std::string header(kHeaderSize, '\0');
  PutBe32(header, 0, 1);
  PutBe32(header, 4, best->material->Id);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(header.data() + 8), 16) != 1) {
    return Fail("Encrypt create rand IV failed. crypto/rand: failed to read random data");
  }
  // Always 1 to 16: 5 bytes get 11, and 16 bytes get a whole extra block, so the last byte is
  // always a pad length.
  size_t pad = kBlock - plain.size() % kBlock;
  // Sized once: a growing copy would leave the plain text in the blocks it outgrew.
  utils::SecretBuffer padded(plain.size() + pad);
  std::memcpy(padded.data(), plain.data(), plain.size());
  std::memset(padded.data() + plain.size(), static_cast<int>(pad), pad);
  std::string body;
  bool ok =
      Cbc(true, best->key.view(), std::string_view(header).substr(8, 16), padded.view(), body);
  if (!ok) return Fail("Encrypt create cipher failed. crypto/aes: invalid key size");
  std::string out = header + body;
  return binary ? out : UpperHex(out);
}

}  // namespace taskweave::zeb_adapt::aeswithkey
