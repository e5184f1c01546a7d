// The root key of the configuration secrets: derived from the four key-component files under
// the resource directory and the third key component, a setting of the installation.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::crypto {

// Environment variable naming a file that holds the third key component (256 hexadecimal
// digits); without it the built-in component applies.
inline constexpr const char* kKeyComponentFileEnv = "ZD_KEY_COMPONENT_FILE";

// The built-in third key component.
std::string_view DefaultComponent3();

// The third key component in force: the file named by ZD_KEY_COMPONENT_FILE (one trailing
// line end allowed), else the built-in one.
Result<std::string> Component3FromEnvironment();

// Decoded key components; component3 is used as its character bytes. Wiped on destruction.
struct RootKeyFactor {
  ~RootKeyFactor();
  std::string k1Data;
  std::string k2Data;
  std::string macData;
  std::string saltData;
  int iterCount = 10000;
  std::string component3;
};

// Wiped on destruction.
struct RootKey {
  RootKey() = default;
  RootKey(RootKey&&) = default;
  RootKey& operator=(RootKey&&) = default;
  RootKey(const RootKey&) = default;
  RootKey& operator=(const RootKey&) = default;
  ~RootKey();
  std::string rootKey;       // 32 bytes
  std::string macSecretKey;  // 32 bytes
};

// Paths of the key-component files under a resource directory.
struct KeyFilePaths {
  explicit KeyFilePaths(const std::string& resourceDir);
  std::string apple, boy, cat, dog, workKeys;
};

Result<RootKey> DeriveRootKey(const RootKeyFactor& factor);

// Reads a.txt, b.txt, c.txt and d.txt under the resource directory and derives both keys.
Result<RootKey> LoadRootKey(const std::string& resourceDir, std::string_view component3);

// Fails with "invalid salt data length of %d" for a salt file text shorter than 16
// characters (0 when it could not be read), else passes on the read result.
Result<std::string> CheckSaltFile(const Result<std::string>& content);

}  // namespace taskweave::common::crypto
