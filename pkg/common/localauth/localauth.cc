/*
 * Turns cipher text into plain bytes through an engine built lazily: the first Decrypt runs the
 * factory under call_once, and later calls reuse the engine or the stored error.
 */
#include "pkg/common/localauth/localauth.h"

#include <openssl/crypto.h>

#include "pkg/common/logger/log.h"
#include "zeb_adapt/aeswithkey/aeswithkey.h"

namespace taskweave::common::localauth {

LocalAuth::LocalAuth(EngineFactory factory) : factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [] { return zeb_adapt::gcrypto::New(zeb_adapt::aeswithkey::kEngineName); };
  }
}

Result<std::vector<uint8_t>> LocalAuth::Decrypt(std::string_view cipherText) {
  std::call_once(once_, [this] {
    auto engine = factory_();
    if (!engine) {
      createError_ = engine.error();
      common::logger::GetLogger().Errorf("failed to initialize the crypto engine");
      return;
    }
    engine_ = std::move(*engine);
  });
  // A creation failure returns normally from the call_once lambda, so once_ counts as done and
  // engine_ stays null; each later call then ends here with the stored error.
  if (!engine_) return Fail(createError_);
  auto plain = engine_->Decrypt(0, cipherText);
  if (!plain) return Fail("failed to decrypt the ciphertext");
  std::vector<uint8_t> out(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

LocalAuth& Default() {
  static LocalAuth* auth = new LocalAuth();
  return *auth;
}

Result<std::vector<uint8_t>> Decrypt(std::string_view cipherText) {
  return Default().Decrypt(cipherText);
}

}  // namespace taskweave::common::localauth
