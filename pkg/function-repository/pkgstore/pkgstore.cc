/*
 * Assembles the package store from configuration and holds the process-wide set of parts that the
 * accessors hand out. BuildOver takes a set of parts, replaces what the configuration asks for and
 * returns the result without touching the installed set. Build starts from the no-op parts and
 * leaves installing to its caller; Init starts from the installed ones and installs the outcome.
 */
#include "pkg/function-repository/pkgstore/pkgstore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/strix/strix.h"
#include "pkg/common/utils/secret.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/strix_store.h"

namespace taskweave::function_repository::pkgstore {
namespace {

using common::gofmt::Sprintf;
constexpr std::int64_t kMiB = 1 << 20;

const common::logger::FormatLogger& StoreLog() { return common::logger::GetLogger(); }

Components BeforeInit() {
  return Components{nullptr, NewNoopUploaderBuilder(), NewNoopManager(), NewNoopChooser()};
}

Components& Installed() {
  // Allocated on first use and never deleted, so the parts remain usable while other static
  // objects are destroyed at exit.
  static auto* const parts = new Components(BeforeInit());
  return *parts;
}

Result<std::string> TempFileDir(const std::string& configured) {
  if (configured.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(configured, ec);
  if (ec) return Fail(ec.message());
  const std::string dir = p.lexically_normal().string();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Creates one level only: for /a/b/c with /a/b absent, mkdir fails and the configuration is
    // refused. Mode 0700 keeps uploaded packages private to the service's user.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      return Fail(Sprintf("mkdir %s: %s", dir, std::strerror(errno)));
    }
  }
  return dir;
}

// The plain key in a wiped buffer.
Result<common::utils::SecretBuffer> DecryptKey(std::string_view cipherText) {
  const common::utils::SecretBuffer workKey(
      common::crypto::GetWorkKey(common::crypto::kConfigWorkKey));
  auto plain = common::crypto::Decrypt(cipherText, workKey.view());
  if (!plain) {
    StoreLog().Errorf("failed to decrypt, error:%s", plain.error().Text());
    return Fail(std::move(plain.error()));
  }
  return common::utils::SecretBuffer(std::move(*plain));
}

}  // namespace

const Components& Current() { return Installed(); }
void Install(Components parts) { Installed() = std::move(parts); }
void Uninstall() { Installed() = BeforeInit(); }

// The accessors return references into the installed set, so none may be kept across Install or
// Uninstall. This one also needs an earlier Init or Install, because its pointer starts out null.
PackageBuilder& Packages() { return *Installed().packages; }
const UploaderBuilder& Uploaders() { return *Installed().uploaders; }
const Manager& PackageManager() { return *Installed().manager; }
const BucketChooser& Chooser() { return *Installed().chooser; }

namespace {

// The parts cfg asks for over the given ones, which keep what cfg does not replace.
Result<Components> BuildOver(Components parts, const config::Configs& cfg) {
  const config::PackageConfig& pc = cfg.Function.Package;
  auto dir = TempFileDir(pc.UploadTempPath);
  if (!dir) {
    StoreLog().Errorf("invalid upload tmp path: %s", dir.error().Text());
    StoreLog().Errorf("failed to create zip package builder: %s", dir.error().Text());
    return Fail(std::move(dir.error()));
  }
  parts.packages = NewZipPackageBuilder(ZipLimits{
      *dir, static_cast<std::int64_t>(pc.ZipFileSizeMaxMB) * kMiB,
      static_cast<std::int64_t>(pc.UnzipFileSizeMaxMB) * kMiB,
      static_cast<std::int64_t>(pc.FileCountsMax), static_cast<std::int64_t>(pc.DirDepthMax),
      std::chrono::milliseconds(pc.IOReadTimeout)});

  const std::string& storageType = cfg.FileServer.StorageType;
  if (storageType == "s3") {
    const config::S3Config& s3 = cfg.FileServer.S3;
    auto ak = DecryptKey(s3.AccessKey);
    if (!ak) return Fail(std::move(ak.error()));
    auto sk = DecryptKey(s3.SecretKey);
    if (!sk) return Fail(std::move(sk.error()));
    common::strix::Option option;
    option.Secure = s3.Secure;
    option.AccessKey = ak->str();
    option.SecretKey = sk->str();
    option.Endpoint = s3.Endpoint;
    option.CaFile = s3.CAFile;
    option.TrustedCA = s3.TrustedCA;
    option.MaxRetryCount = 0;
    option.Timeout = static_cast<int>(s3.Timeout);
    auto cli = common::strix::NewStrixClient(option);
    // The wiping comes before the check of cli so that a failed client creation also passes
    // through it. The SecretBuffers ak and sk are separate copies that end with this block.
    common::strix::ClearSecretKeyMemory();
    common::utils::Cleanse(option.AccessKey);
    common::utils::Cleanse(option.SecretKey);
    if (!cli) return Fail(std::move(cli.error()));
    auto store = NewStrixObjectStore(std::move(*cli));
    parts.chooser = NewStrixBucketChooser(cfg.Bucket);
    // The uploader builder shares the chooser installed beside it, so uploads and direct lookups
    // see the same buckets.
    parts.uploaders = NewS3UploaderBuilder(store, parts.chooser, true);
    parts.manager = NewS3Manager(store, static_cast<std::int64_t>(s3.PresignedURLExpires));
  } else if (storageType != "local") {
    return Fail("unknown storage type");
  }
  return parts;
}

}  // namespace

Result<Components> Build(const config::Configs& cfg) { return BuildOver(BeforeInit(), cfg); }

// With "local" the uploader builder, manager and chooser already installed stay in place.
// Installing comes last, so a failed Init leaves the earlier parts untouched.
Status Init() {
  auto parts = BuildOver(Installed(), config::GetConfig());
  if (!parts) return Fail(std::move(parts.error()));
  Install(std::move(*parts));
  return Ok();
}

}  // namespace taskweave::function_repository::pkgstore
