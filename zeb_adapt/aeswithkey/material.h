// Key-material records (1024 bytes, big-endian) and key chains built from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::zeb_adapt::aeswithkey {

inline constexpr size_t kRecordSize = 1024;
inline constexpr size_t kMaxRecords = 16;
inline constexpr size_t kMixTableSize = 512;
inline constexpr size_t kHeaderSize = 24;
inline constexpr uint32_t kKdfSha1 = 1;
inline constexpr uint32_t kKdfSha256 = 2;

// Its Material is wiped on destruction.
struct MaterialItem {
  MaterialItem() = default;
  MaterialItem(MaterialItem&&) = default;
  MaterialItem& operator=(MaterialItem&&) = default;
  MaterialItem(const MaterialItem&) = default;
  MaterialItem& operator=(const MaterialItem&) = default;
  ~MaterialItem() { common::utils::Cleanse(Material); }

  uint8_t Version = 1;
  uint32_t Timestamp = 0;  // 24 bits
  uint32_t Id = 0;
  uint32_t KdfType = kKdfSha256;
  uint32_t Iteration = 0;
  uint32_t KeyLen = 256;  // bits
  std::string Salt;       // 32 bytes
  uint32_t MaterialLen = 512;
  uint8_t IsEncrypt = 0;
  std::string Name;      // up to 23 bytes
  std::string Material;  // the first MaterialLen bytes of the material field
};

// Parses and checks one record.
Result<MaterialItem> ParseMaterial(std::string_view record);

// The 1024-byte record of an item, with its checksum.
std::string EncodeMaterial(const MaterialItem& item);

struct KeyChainItem {
  common::utils::SecretBuffer key;  // derived AES key; empty until derived
  std::shared_ptr<MaterialItem> material;
};
using KeyChain = std::vector<KeyChainItem>;

// Parses the content of a key-material file into a chain (keys not derived yet).
Result<KeyChain> NewKeyChain(std::string_view data);

// Derives the keys of root-chain items: material mixed with the table first.
Status ResetRootKeys(KeyChain& chain, std::string_view mixTable);

// Derives the keys of items, decrypting encrypted material with the root chain when given.
Status ResetKeys(KeyChain& chain, const KeyChain* root);

// Decrypts a cipher text (hexadecimal of either case, or binary) with the chain.
Result<std::string> DecryptWithChain(const KeyChain& chain, std::string_view cipherText);

// Encrypts with the chain's highest key id: header and AES-CBC output, binary or as
// upper-case hexadecimal text.
Result<std::string> EncryptWithChain(const KeyChain& chain, std::string_view plain,
                                     bool binary = false);

}  // namespace taskweave::zeb_adapt::aeswithkey
