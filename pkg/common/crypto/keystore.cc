/*
 * Serves work keys out of memory and packs single ones into bundles for another installation. A
 * one-time load derives the root key and then unwraps the work-key file with it; failures are
 * logged, and callers of GetWorkKey only see an empty key. GetResource reads the loaded state
 * without starting a load, so a GetWorkKey call has to come first on the same store. The free
 * functions go through the process-wide store.
 */
#include "pkg/common/crypto/keystore.h"

#include <fmt/format.h>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/files.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::crypto {

namespace logger = taskweave::common::logger;
namespace utils = taskweave::common::utils;

KeyStore::KeyStore(std::string resourceDir, Result<std::string> component3)
    : resourceDir_(std::move(resourceDir)), component3_(std::move(component3)) {}

KeyStore& KeyStore::Default() {
  // Allocated once and never deleted, so the store stays usable while other static objects are
  // destroyed at exit. The environment is consulted only on this first call.
  static KeyStore* store = new KeyStore(utils::GetResourcePath(), Component3FromEnvironment());
  return *store;
}

void KeyStore::Load() {
  std::call_once(once_, [this] {
    Result<RootKey> root = component3_ ? LoadRootKey(resourceDir_, *component3_)
                                       : Result<RootKey>(Fail(component3_.error()));
    if (!root) {
      logger::GetLogger().Errorf("failed to load rootKey, err: %s", root.error().Text());
    } else {
      root_ = std::move(*root);
      auto keys = LoadWorkKeys(resourceDir_, *root_);
      if (!keys) {
        logger::GetLogger().Errorf("failed to load workKey, err: %s", keys.error().Text());
      } else {
        keys_ = std::move(*keys);
      }
    }
    // Set after root_ and keys_ are written, and on failure too. The release store pairs with the
    // acquire load in GetResource, which reads both fields without passing through call_once.
    loaded_.store(true, std::memory_order_release);
  });
}

std::string KeyStore::GetWorkKey(std::string_view name) {
  Load();
  if (!keys_) return "";
  const SecretWorkKey* key = keys_->GetKeyByName(name);
  return key ? key->Key : "";
}

// Reads the four component files anew on each call and checks them before looking at keys, so a
// file error wins over an unknown name. An empty text without an error means that no key could be
// unwrapped or wrapped.
Result<std::string> KeyStore::GetResource(std::string_view name) {
  KeyFilePaths paths(resourceDir_);
  auto apple = ReadFile(paths.apple);
  if (!apple) return Fail(apple.error());
  auto boy = ReadFile(paths.boy);
  if (!boy) return Fail(boy.error());
  auto cat = ReadFile(paths.cat);
  if (!cat) return Fail(cat.error());
  auto dog = CheckSaltFile(ReadFile(paths.dog));
  if (!dog) return Fail(dog.error());

  // Without a loaded root key the work-key file cannot be unwrapped; that is treated like an
  // unreadable work-key file.
  bool loaded = loaded_.load(std::memory_order_acquire);
  const RootKey* root = loaded && root_ ? &*root_ : nullptr;
  std::optional<WorkKeys> readNow;
  const WorkKeys* keys = loaded && keys_ ? &*keys_ : nullptr;
  // Reached with a root key when only the work-key file failed to load. The file is then read
  // again for this call alone; keys_ stays unset, so GetWorkKey keeps returning an empty key.
  if (keys == nullptr) {
    if (root == nullptr) return std::string();
    auto read = LoadWorkKeys(resourceDir_, *root);
    if (!read) return std::string();
    readNow = std::move(*read);
    keys = &*readNow;
  }
  const SecretWorkKey* key = keys->GetKeyByName(name);
  if (key == nullptr || key->Key.empty() || key->Mac.empty()) {
    return Fail(fmt::format("No key of {}", name));
  }
  // root is not null here: keys_ is set only after root_, and the path above returns early without
  // a root key.
  auto wdo = MarshalWorkKey(root, *key);
  if (!wdo) return std::string();
  return BuildKeyBundle(*apple, *boy, *cat, *dog, *wdo);
}

std::string BuildKeyBundle(std::string_view apple, std::string_view boy, std::string_view cat,
                           std::string_view dog, std::string_view wdo) {
  std::string out = "{\"apple\":";
  AppendJSONString(out, apple);
  out += ",\"boy\":";
  AppendJSONString(out, boy);
  out += ",\"cat\":";
  AppendJSONString(out, cat);
  out += ",\"dog\":";
  AppendJSONString(out, dog);
  out += ",\"wdo\":";
  AppendJSONString(out, wdo);
  out += "}";
  return out;
}

std::string GetWorkKey(std::string_view name) { return KeyStore::Default().GetWorkKey(name); }

Result<std::string> GetResource(std::string_view name) {
  return KeyStore::Default().GetResource(name);
}

Result<utils::SecretBuffer> OpenWithWorkKey(std::string_view cipher, std::string_view workKey) {
  utils::SecretBuffer key(GetWorkKey(workKey));
  // GetWorkKey reports every failure as an empty key, so this check turns it into an error before
  // Decrypt runs.
  if (key.empty()) return Fail("the configuration work key is not available");
  auto plain = Decrypt(cipher, key.view());
  if (!plain) return Fail(plain.error());
  return utils::SecretBuffer(std::move(*plain));
}

}  // namespace taskweave::common::crypto
