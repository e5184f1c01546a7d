// The repository's only door to code packages: a package (ZIP archive) is taken into an
// exclusive temporary file while it is hashed, checked from its central directory against the
// configured limits, stored as an object in the bucket chosen for the tenant's business, rolled
// back, deleted and handed out through time-limited download URLs.
//
// The module's start builds the four parts (Build) and hands them to its requests
// (server::Parts). The process-wide ones (Install, Current) serve tests that install their own
// between requests; they are only read meanwhile (no locks). With the
// storage type "local" the uploader builder, the manager and the chooser stay no-ops, and only the
// intake and its checks apply.
//
// Calling order for one upload: NewPackage, NewUploader, Upload; the caller changes its records
// and calls Rollback when that fails; finally Close (or Move when it keeps the temporary file).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/pkgstore/chooser.h"
#include "pkg/function-repository/server/context.h"

namespace taskweave::function_repository::pkgstore {

// Codes of the package store.
inline constexpr int kZipFileCountExceeded = 4127;
inline constexpr int kZipFilePathInvalid = 4128;
inline constexpr int kZipUnzipSizeExceeded = 4129;
inline constexpr int kZipFileSizeExceeded = 4130;
inline constexpr int kTempFileError = 121016;
inline constexpr int kUploadFailed = 121017;
inline constexpr int kWriteTimeout = 121019;
inline constexpr int kZipFileError = 121029;
inline constexpr int kDownloadURLFailed = 121030;
inline constexpr int kDeleteObjectFailed = 121032;

// A source of package bytes: Read fills up to buf.size() bytes and returns how many, 0 at the
// end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// The stream over bytes held by the caller.
class BytesStream final : public ByteStream {
 public:
  explicit BytesStream(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// One taken-in package: its temporary file (owned until Move), object name, SHA-256 and size.
class Package {
 public:
  virtual ~Package() = default;
  // Removes the temporary file while the package still owns it (121029 when that fails).
  virtual Status Close() = 0;
  virtual std::string FileName() const = 0;
  // Hands the temporary file over: its path, after which Close removes nothing.
  virtual std::string Move() = 0;
  virtual std::string Name() const = 0;
  // Lower-case hexadecimal SHA-256 of the package bytes.
  virtual std::string Signature() const = 0;
  virtual std::int64_t Size() const = 0;
};

class PackageBuilder {
 public:
  virtual ~PackageBuilder() = default;
  // Copies exactly size bytes of stream into a new temporary file, hashing them, and checks
  // the archive. A failed intake leaves no file behind.
  virtual Result<std::unique_ptr<Package>> NewPackage(server::Context& ctx, std::string_view name,
                                                      ByteStream& stream, std::int64_t size) = 0;
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual std::string BucketID() const = 0;
  virtual std::string ObjectID() const = 0;
  virtual Status Rollback() = 0;
  virtual Status Upload() = 0;
};

class UploaderBuilder {
 public:
  virtual ~UploaderBuilder() = default;
  virtual Result<std::unique_ptr<Uploader>> NewUploader(server::Context& ctx,
                                                        const Package& pkg) const = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status Delete(std::string_view bucketID, std::string_view objectID) const = 0;
  virtual Result<std::string> DownloadURL(std::string_view bucketID,
                                          std::string_view objectID) const = 0;
};

// The five operations of the object storage client the store uses; an error of the service is
// the client's StrixError form (code = HTTP status, text "strix: service returned error: ...").
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual Status HeadBucket(std::string_view bucket) const = 0;
  virtual Status CreateBucket(std::string_view bucket) const = 0;
  virtual Status PutFile(std::string_view bucket, std::string_view key, const std::string& path,
                         std::int64_t contentLength) const = 0;
  virtual Status DeleteObject(std::string_view bucket, std::string_view key) const = 0;
  virtual Result<std::string> CreateSignedUrl(std::string_view method, std::string_view bucket,
                                              std::string_view key, std::int64_t expires) const = 0;
};
// True when err is the service's refusal with that HTTP status.
bool IsServiceError(const Error& err, int status);

// The limits of the intake and the checks.
struct ZipLimits {
  std::string tempFileDir;
  std::int64_t maxZipFileSize = 0;       // bytes
  std::int64_t maxZipFileUnzipSize = 0;  // bytes
  std::int64_t maxZipFileCount = 0;
  std::int64_t maxZipFileDepth = 0;
  std::chrono::milliseconds maxZipFileTimeout{0};
};

std::shared_ptr<PackageBuilder> NewZipPackageBuilder(ZipLimits limits);
std::shared_ptr<const UploaderBuilder> NewS3UploaderBuilder(
    std::shared_ptr<const ObjectStore> store, std::shared_ptr<const BucketChooser> chooser,
    bool createBucketIfNotExist = true);
std::shared_ptr<const Manager> NewS3Manager(std::shared_ptr<const ObjectStore> store,
                                            std::int64_t urlExpires);
std::shared_ptr<const UploaderBuilder> NewNoopUploaderBuilder();
std::shared_ptr<const Manager> NewNoopManager();

// The process's parts. Before Init (and with "local") the uploader builder, manager and
// chooser are the no-ops; the package builder is null before Init.
struct Components {
  std::shared_ptr<PackageBuilder> packages;
  std::shared_ptr<const UploaderBuilder> uploaders;
  std::shared_ptr<const Manager> manager;
  std::shared_ptr<const BucketChooser> chooser;
};
const Components& Current();
// Installs parts built by the caller (Init, and tests between their requests).
void Install(Components parts);

PackageBuilder& Packages();
const UploaderBuilder& Uploaders();
const Manager& PackageManager();
const BucketChooser& Chooser();

// The parts the configuration asks for (the package builder and, with "s3", the object store's
// uploader builder, manager and chooser).
Result<Components> Build(const config::Configs& cfg);
// Builds the parts from the process's configuration and installs them.
Status Init();
// Back to the parts before Init (the running module's end).
void Uninstall();

}  // namespace taskweave::function_repository::pkgstore
