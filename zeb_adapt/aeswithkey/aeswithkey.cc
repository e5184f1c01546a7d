/*
 * Implements the engine that encrypts and decrypts under key chains read from two key files, or
 * under key material the caller passes in. Creation reads the root file, derives the root keys
 * with the mixing table, and uses them to open the shared file, whose chain then serves Encrypt
 * and Decrypt. Each such operation first compares the files' modification times with those seen at
 * creation and works on a freshly loaded chain if one is newer. Caller material goes through
 * CallerChain, which keeps parsed chains in a bounded cache. Initial builds an engine from
 * environment variables and is what RegisterEngine enters in the registry.
 */
#include "zeb_adapt/aeswithkey/aeswithkey.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "pkg/common/utils/file.h"

namespace taskweave::zeb_adapt::aeswithkey {
namespace {

namespace utils = taskweave::common::utils;

// Sixteen rows of 64 digits give 1024 digits, or 512 bytes. The table takes part in deriving the
// root keys, so changing a single digit makes existing shared key files undecryptable.
constexpr std::string_view kBuiltinMixTable =
    "f876d75c232b20ce84bddc7531ec13488868bb3d9d26a84e9f014a285ab2977b"
    "738dd8cf0445dd60802adb29715bd048f384b7bc94b11b85182d64102022caec"
    "b7f95916dad31b678ccb5b381ea254f3ee2b4b4862ca07af9e5588e86936207c"
    "04a86cd5fd23531b1125e2789a817668acef75f991f7ce68fb19d023fe1c6d66"
    "bc75b3f239f0d50a019c2834125772c2f33e5583da8637e379fe2dd10c178749"
    "42643e5472a307d455cfeef050cf35b171b28220f904d86e581f3b28d36347fd"
    "fe42b1545ecc00dc909db461fa4c76c47cb0d43b99f9aa417a6667388c72bba0"
    "ff98fdf665c91d3f647fe8c891c159718af134acd7b9652e89ce353ef1d756c6"
    "9eeca40a222f1a3bafef7bc01a78d736862a12df67f5b4b935ffabe5a175144d"
    "8fea3bfddd781bebed2c2891c1672a7671ad6938e19af423e5cfa65aa2cdc0a2"
    "9fc9ba8d16f0b71354ed3428f2e2c2236b5d63b4c6b86096eee749fa327f2fa4"
    "86999e586a3d49d4b9f70128b4c6d4f21c0144ac452fffab86a40f60232bdda9"
    "0b92cff7adb824a7b92f9c715f21413ccba5c82786be9720bae71e7241a8a0b5"
    "d73cf7ee59f365c5a9e90dec9eb4cd3f4b50d4daae01c3cc958bf5db6504f637"
    "bac13c8b69ba81a2bc65391adcf7e173c400a8419e43a773b9d310718ea5cc6f"
    "46bca0eca6773f4f7e68e9d67cb0b87ab0a275d7eadf251db4abaf6e4e662b62";
static_assert(kBuiltinMixTable.size() == 2 * kMixTableSize);

// Lower-cases the first letter so that the system text reads as the tail of a longer message, as
// in "stat x: no such file or directory".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<timespec> ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Fail(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  return st.st_mtim;
}

// Strict comparison: equal times are not later. Nanoseconds decide only when the seconds agree, so
// 10 s 5 ns is later than 10 s 4 ns.
bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Does not validate, so callers must pass hexadecimal digits only. Two digits make one byte: "f8"
// becomes 15 << 4 | 8, which is 0xf8. An odd last digit would be dropped.
std::string Unhex(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  auto v = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
  };
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(v(text[2 * i]) << 4 | v(text[2 * i + 1]));
  return out;
}

}  // namespace

// Decoded once, on the first call. The view points into a static string, so callers may keep it
// while the program runs.
std::string_view DefaultMixTable() {
  static const std::string table = Unhex(kBuiltinMixTable);
  return table;
}

// An unset or empty variable selects the built-in table, but a named file that is unreadable or
// malformed is an error and never falls back to it. Otherwise a wrong path would show up only
// later, as shared material that does not decrypt.
Result<std::string> MixTableFromEnvironment() {
  const char* file = std::getenv(kMixTableFileEnv);
  if (file == nullptr || *file == '\0') return std::string(DefaultMixTable());
  auto content = utils::ReadSecretFile(file);
  if (!content) return Fail(content.error().Wrap("read mix table file"));
  std::string_view text = content->view();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Length and digits are both checked here because Unhex checks neither.
  bool hex = text.size() == 2 * kMixTableSize;
  for (char c : text) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) {
    return Fail(
        fmt::format("mix table file {} must hold {} hexadecimal digits", file, 2 * kMixTableSize));
  }
  return Unhex(text);
}

size_t ParseCacheSize(const char* env) {
  if (env == nullptr) return 500;
  std::string_view s = env;
  // std::from_chars accepts a minus sign but no plus sign, so "+7" is reduced to "7" first.
  if (s.starts_with('+')) s.remove_prefix(1);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing ptr with the end refuses trailing text: "12x" parses as 12 but stops at the x, so
  // the result is 500.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v < 0 || v > 1000000) {
    return 500;
  }
  return static_cast<size_t>(v);
}

size_t CacheSizeFromEnvironment() {
  static const size_t size = ParseCacheSize(std::getenv("PAAS_CRYPTO_CACHE_SIZE"));
  return size;
}

// Builds everything in a new Loaded and changes no member, so a failed reload leaves the engine as
// it was. The root file comes first because its keys are needed to decrypt the shared records.
Result<AesWithKeyEngine::Loaded> AesWithKeyEngine::Reset() const {
  Loaded l;
  auto rootData = utils::ReadSecretFile(rootPath_);
  if (!rootData)
    return Fail(fmt::format("resetEngine read root material failed. {}", rootData.error().Text()));
  auto rootTime = ModTime(rootPath_);
  if (!rootTime)
    return Fail(fmt::format("resetEngine read root file info failed. {}", rootTime.error().Text()));
  auto root = NewKeyChain(rootData->view());
  if (!root)
    return Fail(fmt::format("resetEngine parse root material failed. {}", root.error().Text()));
  // Derives the root keys; it has to run before ResetKeys below, which looks them up by id.
  if (auto st = ResetRootKeys(*root, mixTable_); !st) {
    return Fail(fmt::format("resetEngine {}", st.error().Text()));
  }
  auto sharedData = utils::ReadSecretFile(sharedPath_);
  if (!sharedData)
    return Fail(
        fmt::format("resetEngine read shared material failed. {}", sharedData.error().Text()));
  auto sharedTime = ModTime(sharedPath_);
  if (!sharedTime)
    return Fail(
        fmt::format("resetEngine read shared file info failed. {}", sharedTime.error().Text()));
  auto shared = NewKeyChain(sharedData->view());
  if (!shared)
    return Fail(fmt::format("resetEngine parse shared material failed. {}", shared.error().Text()));
  if (auto st = ResetKeys(*shared, &*root); !st) {
    return Fail(fmt::format("resetEngine {}", st.error().Text()));
  }
  l.root = std::move(*root);
  l.shared = std::move(*shared);
  l.rootTime = *rootTime;
  l.sharedTime = *sharedTime;
  return l;
}

// The only place that fills the members. They stay unchanged afterwards, apart from the cache,
// which is why other methods read them without a lock.
Result<std::unique_ptr<AesWithKeyEngine>> AesWithKeyEngine::Create(const std::string& dir,
                                                                   std::string mixTable,
                                                                   size_t cacheSize) {
  std::unique_ptr<AesWithKeyEngine> e(new AesWithKeyEngine);
  e->rootPath_ = dir + "/root.key";
  e->sharedPath_ = dir + "/common_shared.key";
  e->mixTable_ = std::move(mixTable);
  e->cacheSize_ = cacheSize;
  auto loaded = e->Reset();
  if (!loaded) return Fail(fmt::format("Initial {}", loaded.error().Text()));
  e->rootChain_ = std::make_shared<const KeyChain>(std::move(loaded->root));
  e->sharedChain_ = std::make_shared<const KeyChain>(std::move(loaded->shared));
  e->rootTimestamp_ = loaded->rootTime;
  e->sharedTimestamp_ = loaded->sharedTime;
  return e;
}

// A reloaded chain is handed to the one operation and not stored, so the chains and times from
// creation remain the reference and need no lock. While a file stays newer, each operation
// therefore loads both files again. If a time cannot be read or the reload fails, the chain from
// creation is used.
std::shared_ptr<const KeyChain> AesWithKeyEngine::CurrentShared() const {
  auto rootNow = ModTime(rootPath_);
  auto sharedNow = ModTime(sharedPath_);
  if (!rootNow || !sharedNow) return sharedChain_;
  if (!Later(*rootNow, rootTimestamp_) && !Later(*sharedNow, sharedTimestamp_)) {
    return sharedChain_;
  }
  auto fresh = Reset();
  if (!fresh) return sharedChain_;
  return std::make_shared<const KeyChain>(std::move(fresh->shared));
}

Result<std::string> AesWithKeyEngine::Decrypt(int, std::string_view cipherText) {
  // The domain is ignored. The temporary shared pointer lives until the full expression ends, so
  // the chain outlasts the call that uses it.
  return DecryptWithChain(*CurrentShared(), cipherText);
}

Result<std::string> AesWithKeyEngine::Encrypt(int, std::string_view plainText) {
  return EncryptWithChain(*CurrentShared(), plainText);
}

// Looks up the parsed chain by the SHA-1 digest of the material, so the map's keys do not hold the
// material itself. Returning a shared pointer keeps a chain alive for its user even if another
// thread evicts it meanwhile.
Result<std::shared_ptr<const KeyChain>> AesWithKeyEngine::CallerChain(std::string_view material) {
  std::string index(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(),
       reinterpret_cast<unsigned char*>(index.data()));
  if (cacheSize_ > 0) {
    std::shared_lock lock(cacheMutex_);
    if (auto it = userInputCache_.find(index); it != userInputCache_.end()) return it->second;
  }
  // Parsing and key derivation run without the lock. Two threads may build the same chain at once;
  // the later one simply replaces the entry.
  auto chain = NewKeyChain(material);
  if (!chain) return Fail(chain.error());
  // No parent chain is given, so material whose records are themselves encrypted is refused.
  if (auto st = ResetKeys(*chain, nullptr); !st) return Fail(st.error());
  auto shared = std::make_shared<const KeyChain>(std::move(*chain));
  if (cacheSize_ > 0) {
    std::unique_lock lock(cacheMutex_);
    // Evicts one entry only when a new key would exceed the limit. The first entry of an unordered
    // map is an arbitrary one, not the oldest.
    if (userInputCache_.size() >= cacheSize_ && !userInputCache_.contains(index)) {
      userInputCache_.erase(userInputCache_.begin());
    }
    userInputCache_[index] = shared;
  }
  return shared;
}

Result<std::string> AesWithKeyEngine::DecryptWithKey(std::string_view keyMaterial,
                                                     std::string_view cipherText) {
  auto chain = CallerChain(keyMaterial);
  if (!chain) return Fail(fmt::format("DecryptWithKey {}", chain.error().Text()));
  return DecryptWithChain(**chain, cipherText);
}

Result<std::string> AesWithKeyEngine::EncryptWithKey(std::string_view keyMaterial,
                                                     std::string_view plainText) {
  auto chain = CallerChain(keyMaterial);
  if (!chain) return Fail(fmt::format("EncryptWithKey {}", chain.error().Text()));
  return EncryptWithChain(**chain, plainText);
}

Status AesWithKeyEngine::FileDecrypt(int, const std::string&, const std::string&) {
  return Fail("Not Implemented");
}

Status AesWithKeyEngine::FileEncrypt(int, const std::string&, const std::string&) {
  return Fail("Not Implemented");
}

size_t AesWithKeyEngine::CachedChains() const {
  std::shared_lock lock(cacheMutex_);
  return userInputCache_.size();
}

Result<std::unique_ptr<gcrypto::Engine>> Initial() {
  const char* env = std::getenv("PAAS_CRYPTO_PATH");
  std::string dir = (env != nullptr && *env != '\0') ? env : ".";
  std::error_code ec;
  // Making the path absolute here pins it, so a later change of working directory does not move
  // the key files that reloads read.
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return Fail(fmt::format("Initial env workpath is not correct. {}", ec.message()));
  auto table = MixTableFromEnvironment();
  if (!table) return Fail(fmt::format("Initial {}", table.error().Text()));
  auto engine = AesWithKeyEngine::Create(abs.lexically_normal().string(), std::move(*table),
                                         CacheSizeFromEnvironment());
  // Create has already put "Initial" in front of its message, so the error passes through as it
  // is.
  if (!engine) return Fail(engine.error());
  return std::unique_ptr<gcrypto::Engine>(std::move(*engine));
}

bool RegisterEngine() {
  // The static makes repeated calls register once. This matters because a second registration
  // under a taken name is refused and returns false.
  static const bool registered = gcrypto::Register(std::string(kEngineName), Initial);
  return registered;
}

}  // namespace taskweave::zeb_adapt::aeswithkey
