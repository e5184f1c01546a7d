// The value cipher: a text is sealed with AES-GCM under a work key into
// "<24 hex digits of the nonce>:<hex of cipher text and tag>" and opened again.
// Every call builds its own cipher; all functions may run concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::common::crypto {

// Seals plain under the key given as hexadecimal text (always decoded). Fresh random nonce.
Result<std::string> Encrypt(std::string_view plain, std::string_view hexKey);

// Opens an encrypted value. The key is decoded when it is hexadecimal text, otherwise it is
// used as raw key bytes. The caller's key is not changed.
Result<std::string> Decrypt(std::string_view value, std::string_view key);
Result<std::vector<uint8_t>> DecryptByte(std::string_view value, std::string_view key);

}  // namespace taskweave::common::crypto
