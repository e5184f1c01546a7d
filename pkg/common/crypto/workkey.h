// Named work keys: kept in the work-key file wrapped under the root key and checked with an
// HMAC-SHA256 under the MAC key. In memory a SecretWorkKey holds the plain work key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/crypto/rootkey.h"
#include "pkg/common/result/result.h"

namespace taskweave::common::crypto {

struct SecretWorkKey {
  std::string Key;  // plain work key (hexadecimal text)
  std::string Mac;  // lower-case hexadecimal HMAC-SHA256 of Key
};

struct SecretNamedWorkKeys {
  std::optional<SecretWorkKey> Keys;
  std::string Description;
};

struct WorkKeys {
  std::map<std::string, SecretNamedWorkKeys, std::less<>> entries;
  // The work key of that name, or nullptr when unknown or without "keys".
  const SecretWorkKey* GetKeyByName(std::string_view name) const;
};

// Lower-case hexadecimal HMAC-SHA256 of data under key; empty when the MAC cannot be made.
std::string HmacHash(std::string_view key, std::string_view data);

// Unwraps a {"key","mac"} pair: decrypts key under the raw root key and checks the MAC.
Result<SecretWorkKey> UnwrapWorkKey(const RootKey& root, std::string_view wrapped,
                                    std::string_view mac);

// The JSON {"key": <wrapped afresh>, "mac": <MAC>} of a plain work key; "rootKey is nil"
// without a root key.
Result<std::string> MarshalWorkKey(const RootKey* root, const SecretWorkKey& key);

// Parses the work-key file text, unwrapping every entry; any failing entry fails all.
Result<WorkKeys> ParseWorkKeys(const RootKey& root, std::string_view json);

// Reads and parses R/wdo/wdo.json.
Result<WorkKeys> LoadWorkKeys(const std::string& resourceDir, const RootKey& root);

// Appends text as a JSON string literal with the escapes the system writes (<, >, & and the
// line separators as \u escapes).
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace taskweave::common::crypto
