/*
 * Loads the work-key file into a map from name to plain key, and writes a single key out as JSON.
 * LoadWorkKeys hands the file text to ParseWorkKeys, which walks the top-level object and passes
 * each wrapped key with its MAC to UnwrapWorkKey; one failure discards the whole map. The MAC
 * covers the plain key, not the wrapped text, so it can be checked only after decryption. Nothing
 * is kept between calls: root keys come in as arguments and results go out by value.
 */
#include "pkg/common/crypto/workkey.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/files.h"
#include "pkg/common/crypto/hex.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/ascii.h"

namespace taskweave::common::crypto {
namespace {

using Json = nlohmann::ordered_json;

// Whatever is left falls through to "number", null included, so callers rule out null before
// asking.
const char* KindName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

// The member that fills a field: the last one whose name matches in any case.
const Json* Member(const Json& obj, std::string_view name) {
  // The scan goes on after a match: {"key":"a","KEY":"b"} yields "b" for "key". The pointer leads
  // into obj and is valid only as long as obj is.
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (utils::EqualFoldAscii(it.key(), name)) found = &it.value();
  }
  return found;
}

Status ReadStringField(const Json& obj, std::string_view name, std::string_view record,
                       std::string& out) {
  const Json* v = Member(obj, name);
  // A missing or null field is no error and leaves out untouched, so the caller's initial value
  // stands.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type string",
                            KindName(*v), record, name));
  }
  out = v->get<std::string>();
  return Ok();
}

}  // namespace

const SecretWorkKey* WorkKeys::GetKeyByName(std::string_view name) const {
  auto it = entries.find(name);
  if (it == entries.end() || !it->second.Keys) return nullptr;
  return &*it->second.Keys;
}

std::string HmacHash(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    taskweave::common::logger::GetLogger().Errorf("failed to hmacHash write data: %s ",
                                                  "hmac failed");
    return "";
  }
  // len is 32 for SHA-256, which makes 64 hexadecimal characters.
  return EncodeHex(std::string_view(reinterpret_cast<char*>(md), len));
}

Result<SecretWorkKey> UnwrapWorkKey(const RootKey& root, std::string_view wrapped,
                                    std::string_view mac) {
  auto plain = Decrypt(wrapped, root.rootKey);
  if (!plain) return Fail(plain.error());
  std::string want = HmacHash(root.macSecretKey, *plain);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its running time does not tell where they differ. The stored MAC must be lower-case, as
  // the comparison is byte for byte.
  if (want.size() != mac.size() || CRYPTO_memcmp(want.data(), mac.data(), want.size()) != 0) {
    return Fail("workKey is changed");
  }
  return SecretWorkKey{std::move(*plain), std::string(mac)};
}

Result<std::string> MarshalWorkKey(const RootKey* root, const SecretWorkKey& key) {
  if (root == nullptr || root->rootKey.empty() || root->macSecretKey.empty()) {
    return Fail("rootKey is nil");
  }
  auto wrapped = Encrypt(key.Key, EncodeHex(root->rootKey));
  if (!wrapped) return Fail(wrapped.error());
  std::string out = "{\"key\":";
  AppendJSONString(out, *wrapped);
  out += ",\"mac\":";
  // The MAC is computed afresh from the plain key; key.Mac is not consulted, so a stale value
  // there cannot reach the output.
  AppendJSONString(out, HmacHash(root->macSecretKey, key.Key));
  out += "}";
  return out;
}

Result<WorkKeys> ParseWorkKeys(const RootKey& root, std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!doc.is_object()) {
    // The text "null" gives an empty set of keys, while empty text has already failed in the
    // parser.
    if (doc.is_null()) return WorkKeys{};
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type crypto.WorkKeys",
                            KindName(doc)));
  }
  WorkKeys keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    SecretNamedWorkKeys entry;
    const Json& v = it.value();
    // A null entry still puts its name in the map, but without Keys, so GetKeyByName returns
    // nullptr for it.
    if (!v.is_null()) {
      if (!v.is_object()) {
        return Fail(fmt::format(
            "json: cannot unmarshal {} into Go value of type crypto.SecretNamedWorkKeys",
            KindName(v)));
      }
      if (auto st = ReadStringField(v, "description", "SecretNamedWorkKeys", entry.Description);
          !st) {
        return Fail(st.error());
      }
      const Json* k = Member(v, "keys");
      if (k != nullptr && !k->is_null()) {
        if (!k->is_object()) {
          return Fail(fmt::format(
              "json: cannot unmarshal {} into Go struct field SecretNamedWorkKeys.keys of type "
              "crypto.SecretWorkKey",
              KindName(*k)));
        }
        std::string wrapped, mac;
        if (auto st = ReadStringField(*k, "key", "SecretWorkKeyJSON", wrapped); !st) {
          return Fail(st.error());
        }
        if (auto st = ReadStringField(*k, "mac", "SecretWorkKeyJSON", mac); !st) {
          return Fail(st.error());
        }
        auto unwrapped = UnwrapWorkKey(root, wrapped, mac);
        if (!unwrapped) return Fail(unwrapped.error());
        entry.Keys = std::move(*unwrapped);
      }
    }
    // Entry names are kept exactly as written, unlike the field names inside an entry, which match
    // in any case.
    keys.entries[it.key()] = std::move(entry);
  }
  return keys;
}

Result<WorkKeys> LoadWorkKeys(const std::string& resourceDir, const RootKey& root) {
  auto text = ReadFile(KeyFilePaths(resourceDir).workKeys);
  if (!text) return Fail(text.error());
  return ParseWorkKeys(root, *text);
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // U+2028 and U+2029 are the UTF-8 bytes e2 80 a8 and e2 80 a9; masking the last bit lets one
      // test catch both. The two extra bytes are skipped here and the loop skips the first. A
      // sequence cut off by the end of the text is copied as it is.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xa8) ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace taskweave::common::crypto
