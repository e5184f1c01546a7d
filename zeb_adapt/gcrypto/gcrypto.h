// A registry of cipher engines by name. Engines are registered when the process starts and
// created on demand; registration and creation may run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::zeb_adapt::gcrypto {

// A cipher engine. An engine may be used by many threads at once.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<std::string> Decrypt(int domain, std::string_view cipherText) = 0;
  // keyMaterial is the content of a key-material file.
  virtual Result<std::string> DecryptWithKey(std::string_view keyMaterial,
                                             std::string_view cipherText) = 0;
  virtual Result<std::string> Encrypt(int domain, std::string_view plainText) = 0;
  virtual Result<std::string> EncryptWithKey(std::string_view keyMaterial,
                                             std::string_view plainText) = 0;
  virtual Status FileDecrypt(int domain, const std::string& source, const std::string& target) = 0;
  virtual Status FileEncrypt(int domain, const std::string& source, const std::string& target) = 0;
};

using InitFunc = std::function<Result<std::unique_ptr<Engine>>()>;

// Registers a creation function; a name registered before keeps its first function.
bool Register(std::string name, InitFunc init);

// A new engine from the function registered under name; "no such algorithm %s" otherwise.
Result<std::unique_ptr<Engine>> New(std::string_view name);

}  // namespace taskweave::zeb_adapt::gcrypto
