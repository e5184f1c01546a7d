// The process's work keys. The first GetWorkKey loads the root key and the work-key file once;
// a failed load is never retried. After loading, the keys are read-only; every call may run
// concurrently. Keys handed out are fresh copies owned by the caller.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/crypto/rootkey.h"
#include "pkg/common/crypto/workkey.h"
#include "pkg/common/result/result.h"
#include "pkg/common/utils/secret.h"

namespace taskweave::common::crypto {

// Work key names.
inline constexpr std::string_view kConfigWorkKey = "jvmqxd-cqg";
inline constexpr std::string_view kStoredValueWorkKey = "dbai-vae";
inline constexpr std::string_view kWorkerValueWorkKey = "lmhw-bpk";

class KeyStore {
 public:
  // component3 is the third key component in force, or why it could not be read.
  KeyStore(std::string resourceDir, Result<std::string> component3);

  // The process-wide store over GetResourcePath() and the configured third component.
  static KeyStore& Default();

  // The plain work key of that name; empty when unknown or when the keys failed to load.
  std::string GetWorkKey(std::string_view name);

  // The key bundle {"apple","boy","cat","dog","wdo"} for one work key, wrapped afresh.
  Result<std::string> GetResource(std::string_view name);

 private:
  void Load();

  const std::string resourceDir_;
  const Result<std::string> component3_;
  std::once_flag once_;
  std::atomic<bool> loaded_{false};
  std::optional<RootKey> root_;
  std::optional<WorkKeys> keys_;
};

std::string GetWorkKey(std::string_view name);
Result<std::string> GetResource(std::string_view name);

// A value of the configuration sealed under the process's work key of that name, opened into a
// buffer that wipes itself; the key copy is wiped as well.
Result<utils::SecretBuffer> OpenWithWorkKey(std::string_view cipher,
                                            std::string_view workKey = kConfigWorkKey);

// Builds the key bundle from the four file texts and the wrapped {"key","mac"} JSON text.
std::string BuildKeyBundle(std::string_view apple, std::string_view boy, std::string_view cat,
                           std::string_view dog, std::string_view wdo);

}  // namespace taskweave::common::crypto
