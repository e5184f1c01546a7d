// Decrypts values kept as cipher text of the building-block engine (pass phrases of private
// keys, values handed to workers). The engine is created once per process on first use; a
// failed creation is not retried. Calls may run concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"
#include "zeb_adapt/gcrypto/gcrypto.h"

namespace taskweave::common::localauth {

class LocalAuth {
 public:
  using EngineFactory = std::function<Result<std::unique_ptr<zeb_adapt::gcrypto::Engine>>()>;
  // The default factory creates the registered "aeswithkey" engine.
  explicit LocalAuth(EngineFactory factory = nullptr);

  // The plain bytes of a cipher text; the engine's copy of them is wiped.
  Result<std::vector<uint8_t>> Decrypt(std::string_view cipherText);

 private:
  EngineFactory factory_;
  std::once_flag once_;
  std::unique_ptr<zeb_adapt::gcrypto::Engine> engine_;
  Error createError_;
};

// The process-wide LocalAuth.
LocalAuth& Default();

Result<std::vector<uint8_t>> Decrypt(std::string_view cipherText);

}  // namespace taskweave::common::localauth
