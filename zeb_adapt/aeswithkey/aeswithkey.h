// The "aeswithkey" engine: AES-CBC under keys derived from the key-material files
// root.key and common_shared.key. Its chains are read-only after creation, so one engine may
// be used by many threads; the cache of caller-given chains has its own reader-writer lock.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/common/result/result.h"
#include "zeb_adapt/aeswithkey/material.h"
#include "zeb_adapt/gcrypto/gcrypto.h"

namespace taskweave::zeb_adapt::aeswithkey {

inline constexpr std::string_view kEngineName = "aeswithkey";
// Environment variable naming a file with the mixing table as 1024 hexadecimal digits;
// without it the built-in table applies.
inline constexpr const char* kMixTableFileEnv = "ZD_KEY_MIX_TABLE_FILE";

// The built-in mixing table (512 bytes).
std::string_view DefaultMixTable();
// The mixing table in force (see kMixTableFileEnv).
Result<std::string> MixTableFromEnvironment();
// PAAS_CRYPTO_CACHE_SIZE, read once: 500 unless an integer in 0..1000000.
size_t CacheSizeFromEnvironment();
// A cache size text: 500 unless an integer in 0..1000000 (null: unset).
size_t ParseCacheSize(const char* text);

class AesWithKeyEngine : public gcrypto::Engine {
 public:
  // Loads dir/root.key and dir/common_shared.key.
  static Result<std::unique_ptr<AesWithKeyEngine>> Create(const std::string& dir,
                                                          std::string mixTable, size_t cacheSize);

  Result<std::string> Decrypt(int domain, std::string_view cipherText) override;
  Result<std::string> DecryptWithKey(std::string_view keyMaterial,
                                     std::string_view cipherText) override;
  Result<std::string> Encrypt(int domain, std::string_view plainText) override;
  Result<std::string> EncryptWithKey(std::string_view keyMaterial,
                                     std::string_view plainText) override;
  Status FileDecrypt(int domain, const std::string& source, const std::string& target) override;
  Status FileEncrypt(int domain, const std::string& source, const std::string& target) override;

  size_t CachedChains() const;

 private:
  struct Loaded {
    KeyChain root, shared;
    timespec rootTime{}, sharedTime{};
  };
  AesWithKeyEngine() = default;
  Result<Loaded> Reset() const;
  // The shared chain for one operation: reloaded while a key file is newer than at creation.
  std::shared_ptr<const KeyChain> CurrentShared() const;
  Result<std::shared_ptr<const KeyChain>> CallerChain(std::string_view keyMaterial);

  std::string rootPath_, sharedPath_, mixTable_;
  size_t cacheSize_ = 0;
  timespec rootTimestamp_{}, sharedTimestamp_{};
  std::shared_ptr<const KeyChain> rootChain_, sharedChain_;
  mutable std::shared_mutex cacheMutex_;
  std::unordered_map<std::string, std::shared_ptr<const KeyChain>> userInputCache_;
};

// The registered creation function: the directory is PAAS_CRYPTO_PATH (else ".") made absolute.
Result<std::unique_ptr<gcrypto::Engine>> Initial();

// Registers Initial under "aeswithkey"; including this header registers it at start.
bool RegisterEngine();
inline const bool kRegistered = RegisterEngine();

}  // namespace taskweave::zeb_adapt::aeswithkey
