/*
 * Derives the two root keys from four component files and a third component that comes from the
 * environment setting or is built in. LoadRootKey reads and decodes the files, gathers the parts
 * in a RootKeyFactor and hands them to DeriveRootKey, which combines three of them into a password
 * and stretches it with PBKDF2. Each step passes its error up unchanged, so the first failing file
 * decides the message.
 */
#include "pkg/common/crypto/rootkey.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "pkg/common/crypto/files.h"
#include "pkg/common/crypto/hex.h"
#include "pkg/common/utils/file.h"
#include "pkg/common/utils/secret.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::crypto {
namespace {

namespace utils = taskweave::common::utils;

// Counted in characters, as the component is never decoded for the derivation.
constexpr size_t kComponent3Size = 256;
constexpr size_t kKeySize = 32;
// Counted in characters of the hexadecimal text; 16 of them decode to 8 bytes.
constexpr size_t kMinSaltText = 16;

constexpr std::string_view kBuiltinComponent3 =
    "61EEF278B40C0EF618CAD206757C4C6BCC3CB42A8B529E3466FA8E333344885551F67EA47E8A4CE76291F053C"
    "588EEEC55752C0185914C3E923034C7A07005C8D04BEABA546B07EF55C14151830BC15EC4329167928861C40D"
    "EE75F944DB7C0249339692825DA0EA3162A1C1CFE75E6AB1F0C763391EFA8433C3BD1866080EAB";
// Holds the built-in component to the length demanded of one read from a file.
static_assert(kBuiltinComponent3.size() == kComponent3Size);

Result<std::string> Pbkdf2(std::string_view password, std::string_view salt, int iter) {
  // Sized beforehand, because OpenSSL writes exactly kKeySize bytes into the buffer.
  std::string out(kKeySize, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iter, EVP_sha256(), kKeySize,
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return Fail("pbkdf2: key derivation failed");
  }
  return out;
}

// A key component: hexadecimal text in a file, decoded.
Result<std::string> ReadHexFile(const std::string& path) {
  auto content = utils::ReadSecretFile(path);
  if (!content) return Fail(content.error());
  // Nothing is trimmed, so a line end after the digits is an invalid byte.
  return DecodeHex(content->view());
}

}  // namespace

std::string_view DefaultComponent3() { return kBuiltinComponent3; }

Result<std::string> Component3FromEnvironment() {
  const char* file = std::getenv(kKeyComponentFileEnv);
  // A variable set to nothing counts as unset.
  if (file == nullptr || *file == '\0') return std::string(kBuiltinComponent3);
  auto content = ReadFile(file);
  if (!content) return Fail(content.error().Wrap("read key component file"));
  std::string text = std::move(*content);
  // Tested before the lone "\n", which would leave the "\r" behind. Only one line end goes: 256
  // digits and two "\n" leave 257 characters and are refused.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with("\n")) {
    text.pop_back();
  }
  // The digits are checked but returned as text, and their case matters: 'A' and 'a' are different
  // bytes in the password and give different root keys.
  if (text.size() != kComponent3Size || !utils::IsHexString(text)) {
    return Fail(fmt::format("key component file {} must hold {} hexadecimal digits", file,
                            kComponent3Size));
  }
  return text;
}

RootKeyFactor::~RootKeyFactor() {
  // Goes over pointers, since a list of strings would wipe copies and leave the members as they
  // are.
  for (std::string* s : {&k1Data, &k2Data, &macData, &saltData, &component3}) utils::Cleanse(*s);
}

RootKey::~RootKey() {
  utils::Cleanse(rootKey);
  utils::Cleanse(macSecretKey);
}

// Only joins strings; the disk is not touched and the files need not exist.
KeyFilePaths::KeyFilePaths(const std::string& r)
    : apple(r + "/rdo/v1/apple/a.txt"),
      boy(r + "/rdo/v1/boy/b.txt"),
      cat(r + "/rdo/v1/cat/c.txt"),
      dog(r + "/rdo/v1/dog/d.txt"),
      workKeys(r + "/wdo/wdo.json") {}

Result<RootKey> DeriveRootKey(const RootKeyFactor& f) {
  // The shortest part sets the password length, and what the others have beyond it is ignored:
  // parts of 16, 20 and 256 bytes give 16, parts of 300, 280 and 256 give 256.
  size_t n = std::min({f.k1Data.size(), f.k2Data.size(), f.component3.size()});
  utils::SecretBuffer password(n);
  // For example 0x00 ^ 0xff ^ '0' (0x30) gives 0xcf.
  for (size_t i = 0; i < n; ++i)
    password.data()[i] = static_cast<char>(f.k1Data[i] ^ f.k2Data[i] ^ f.component3[i]);
  RootKey key;
  auto root = Pbkdf2(password.view(), f.saltData, f.iterCount);
  if (!root) return Fail(root.error());
  key.rootKey = std::move(*root);
  auto mac = Pbkdf2(std::string(key.rootKey.size(), '\0'), f.macData, f.iterCount);
  if (!mac) return Fail(mac.error());
  key.macSecretKey = std::move(*mac);
  return key;
}

// A read error is replaced by the length error, so its own reason does not reach the caller.
Result<std::string> CheckSaltFile(const Result<std::string>& content) {
  size_t len = content ? content->size() : 0;
  if (len < kMinSaltText) return Fail(fmt::format("invalid salt data length of {}", len));
  return content;
}

Result<RootKey> LoadRootKey(const std::string& resourceDir, std::string_view component3) {
  KeyFilePaths paths(resourceDir);
  RootKeyFactor f;
  auto k1 = ReadHexFile(paths.apple);
  if (!k1) return Fail(k1.error());
  auto k2 = ReadHexFile(paths.boy);
  if (!k2) return Fail(k2.error());
  auto mac = ReadHexFile(paths.cat);
  if (!mac) return Fail(mac.error());
  // The length is checked on the text before decoding, so a short salt reports its length even
  // when its digits are bad as well.
  auto saltText = CheckSaltFile(ReadFile(paths.dog));
  if (!saltText) return Fail(saltText.error());
  auto salt = DecodeHex(*saltText);
  if (!salt) return Fail(salt.error());
  // Moved into f, whose destructor wipes them when this function returns.
  f.k1Data = std::move(*k1);
  f.k2Data = std::move(*k2);
  f.macData = std::move(*mac);
  f.saltData = std::move(*salt);
  f.component3 = std::string(component3);
  return DeriveRootKey(f);
}

}  // namespace taskweave::common::crypto
