// Packages in object storage: the client's five operations, the uploader (bucket probe and
// creation, the file's upload, its rollback) and the manager (deletion, signed download URLs),
// and the no-op forms used with local storage.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/pkgstore/strix_store.h"
#include "strix/bucket.h"
#include "strix/object.h"
#include "strix/signed_url.h"

namespace taskweave::function_repository::pkgstore {
namespace {

namespace sx = ::taskweave::strix;
using common::gofmt::Sprintf;

// Puts packages into object storage, deletes them and signs download links, by way of a thin
// adapter over the storage client. The builder picks a bucket from the tenant's business ID and
// gives each uploader the package's name as object name and its temporary file as source. Upload
// sends that file and Rollback deletes the same object, while the manager works later from a
// bucket and object ID pair given by its caller. Uploaders and managers wrap the store's failures
// in the package store's own codes but keep the text. The no-op forms succeed with empty IDs,
// which the manager takes to mean that nothing is stored.
const common::logger::FormatLogger& S3Log() { return common::logger::GetLogger(); }

// Client errors pass through unchanged, because Upload inspects their code and text through
// IsServiceError to tell an absent bucket from other failures.
class StrixObjectStore final : public ObjectStore {
 public:
  explicit StrixObjectStore(sx::StrixClient cli) : cli_(std::move(cli)) {}

  Status HeadBucket(std::string_view bucket) const override {
    auto r = cli_.HeadBucket(bucket);
    if (!r) return Fail(std::move(r.error()));
    return Ok();
  }
  Status CreateBucket(std::string_view bucket) const override {
    sx::CreateBucketInput in;
    in.Bucket = std::string(bucket);
    auto r = cli_.CreateBucket(&in);
    if (!r) return Fail(std::move(r.error()));
    return Ok();
  }
  Status PutFile(std::string_view bucket, std::string_view key, const std::string& path,
                 std::int64_t contentLength) const override {
    sx::PutFileInput in;
    in.Bucket = std::string(bucket);
    in.Key = std::string(key);
    in.SourceFile = path;
    in.ContentLength = contentLength;
    auto r = cli_.PutFile(&in);
    if (!r) return Fail(std::move(r.error()));
    return Ok();
  }
  Status DeleteObject(std::string_view bucket, std::string_view key) const override {
    sx::DeleteObjectInput in;
    in.Bucket = std::string(bucket);
    in.Key = std::string(key);
    auto r = cli_.DeleteObject(&in);
    if (!r) return Fail(std::move(r.error()));
    return Ok();
  }
  Result<std::string> CreateSignedUrl(std::string_view method, std::string_view bucket,
                                      std::string_view key, std::int64_t expires) const override {
    sx::CreateSignedUrlInput in;
    in.Method = std::string(method);
    in.Bucket = std::string(bucket);
    in.Key = std::string(key);
    in.Expires = expires;
    auto r = cli_.CreateSignedUrl(&in);
    if (!r) return Fail(std::move(r.error()));
    return std::move(r->SignedUrl);
  }

 private:
  sx::StrixClient cli_;
};

class S3Uploader final : public Uploader {
 public:
  S3Uploader(std::shared_ptr<const ObjectStore> cli, std::string bucket, std::string object,
             std::string filePath, bool create)
      : cli_(std::move(cli)),
        bucketName_(std::move(bucket)),
        objectName_(std::move(object)),
        filePath_(std::move(filePath)),
        createBucketIfNotExist_(create) {}

  std::string BucketID() const override { return bucketName_; }
  std::string ObjectID() const override { return objectName_; }

  // Stops at the first step that fails and returns kUploadFailed. It never calls Rollback itself,
  // so undoing a partial result is left to the caller.
  Status Upload() override {
    // With the flag off no probe is made, and trouble with the bucket first shows up as an error
    // from PutFile.
    if (createBucketIfNotExist_) {
      if (auto st = cli_->HeadBucket(bucketName_); !st) {
        // Only a 404 answered by the service leads to creation. Another failure, such as a 403,
        // does not show that the bucket is absent, so the upload ends there.
        if (IsServiceError(st.error(), 404)) {
          S3Log().Infof("bucket %s does not exist", bucketName_);
          if (auto c = cli_->CreateBucket(bucketName_); !c) {
            S3Log().Errorf(
                "failed to create bucket in S3, bucketName: %s, objectName: %s, uploadFilePath: "
                "%s: %s",
                bucketName_, objectName_, filePath_, c.error().Text());
            return Fail(kUploadFailed, c.error().Text());
          }
        } else {
          // The error is compared with its own code, so the outcome turns on the text prefix. An
          // error that did not come from the service is still returned, only without this log
          // line.
          if (IsServiceError(st.error(), st.error().CodeOr(0))) {
            S3Log().Errorf(
                "failed to check bucket exists in S3, bucketName: %s, objectName: %s, "
                "uploadFilePath: %s: %s",
                bucketName_, objectName_, filePath_, st.error().Text());
          }
          return Fail(kUploadFailed, st.error().Text());
        }
      }
    }
    struct stat sb {};
    // PutFile needs the length in advance. The uploader holds a path and not the file, so the
    // package must not be closed before Upload returns; otherwise this lookup fails and no object
    // is written.
    if (::stat(filePath_.c_str(), &sb) != 0) {
      // The text is built before logging, since the log call could change errno.
      const std::string why = Sprintf("stat %s: %s", filePath_, std::strerror(errno));
      S3Log().Errorf("failed to get file size. path: %s, error: %s", filePath_, why);
      return Fail(kUploadFailed, why);
    }
    if (auto st = cli_->PutFile(bucketName_, objectName_, filePath_,
                                static_cast<std::int64_t>(sb.st_size));
        !st) {
      S3Log().Errorf(
          "failed to writing to S3, bucketName: %s, objectName: %s, uploadFilePath: %s: %s",
          bucketName_, objectName_, filePath_, st.error().Text());
      return Fail(kUploadFailed, st.error().Text());
    }
    return Ok();
  }

  // Keeps no record of whether Upload ran or succeeded, so the caller decides when it is due. A
  // bucket that Upload created stays in place.
  Status Rollback() override {
    if (auto st = cli_->DeleteObject(bucketName_, objectName_); !st) {
      S3Log().Errorf(
          "failed to delete object from S3, bucketName: %s, objectName: %s, uploadFilePath: %s: "
          "%s",
          bucketName_, objectName_, filePath_, st.error().Text());
      return Fail(kDeleteObjectFailed, st.error().Text());
    }
    return Ok();
  }

 private:
  std::shared_ptr<const ObjectStore> cli_;
  std::string bucketName_;
  std::string objectName_;
  std::string filePath_;
  bool createBucketIfNotExist_;
};

class S3UploaderBuilder final : public UploaderBuilder {
 public:
  S3UploaderBuilder(std::shared_ptr<const ObjectStore> cli,
                    std::shared_ptr<const BucketChooser> chooser, bool create)
      : cli_(std::move(cli)), chooser_(std::move(chooser)), create_(create) {}

  // Failures to find the tenant or choose a bucket are returned with their own errors. The name
  // and path are taken from the package now, so this must run before Move or Close empties the
  // file name. Nothing is sent until Upload is called.
  Result<std::unique_ptr<Uploader>> NewUploader(server::Context& ctx,
                                                const Package& pkg) const override {
    auto tenant = ctx.GetTenantInfo();
    if (!tenant) return Fail(std::move(tenant.error()));
    auto bucket = chooser_->Choose(tenant->BusinessID);
    if (!bucket) return Fail(std::move(bucket.error()));
    return std::unique_ptr<Uploader>(
        std::make_unique<S3Uploader>(cli_, *bucket, pkg.Name(), pkg.FileName(), create_));
  }

 private:
  std::shared_ptr<const ObjectStore> cli_;
  std::shared_ptr<const BucketChooser> chooser_;
  bool create_;
};

class S3Manager final : public Manager {
 public:
  S3Manager(std::shared_ptr<const ObjectStore> cli, std::int64_t urlExpires)
      : cli_(std::move(cli)), urlExpires_(urlExpires) {}

  // One empty ID is enough to skip the call and report success: bucket "b" with object "" only
  // logs a warning. That lets callers delete packages whose uploader was the no-op one without a
  // special case.
  Status Delete(std::string_view bucketID, std::string_view objectID) const override {
    if (bucketID.empty() || objectID.empty()) {
      S3Log().Warnf("deleting with empty bucketName or empty objectName");
      return Ok();
    }
    if (auto st = cli_->DeleteObject(bucketID, objectID); !st) {
      S3Log().Errorf("failed to delete object url from strix with bucketName %s, objectName %s: %s",
                     bucketID, objectID, st.error().Text());
      return Fail(kDeleteObjectFailed, st.error().Text());
    }
    return Ok();
  }

  // Success can carry an empty string, so callers must test for it before using the result as a
  // link.
  Result<std::string> DownloadURL(std::string_view bucketID,
                                  std::string_view objectID) const override {
    // Code kept in local storage names no object: there is nothing to download.
    if (bucketID.empty() || objectID.empty()) return std::string();
    // The link is signed for GET alone, so it cannot serve for an upload or a deletion.
    auto url = cli_->CreateSignedUrl("GET", bucketID, objectID, urlExpires_);
    if (!url) {
      S3Log().Errorf("failed to get download url from strix with bucketName %s, objectName %s: %s",
                     bucketID, objectID, url.error().Text());
      return Fail(kDownloadURLFailed, url.error().Text());
    }
    return url;
  }

 private:
  std::shared_ptr<const ObjectStore> cli_;
  // Handed unchanged to the signing call as its expiry, without a range check here.
  std::int64_t urlExpires_;
};

// Leaves the package's file where it is. The empty IDs matter: when they are stored and later
// given to S3Manager, they lead to its early returns instead of a storage call.
class NoopUploader final : public Uploader {
 public:
  std::string BucketID() const override { return {}; }
  std::string ObjectID() const override { return {}; }
  Status Rollback() override { return Ok(); }
  Status Upload() override { return Ok(); }
};

// Ignores the context, so it works even when no tenant information can be obtained.
class NoopUploaderBuilder final : public UploaderBuilder {
 public:
  Result<std::unique_ptr<Uploader>> NewUploader(server::Context&, const Package&) const override {
    return std::unique_ptr<Uploader>(std::make_unique<NoopUploader>());
  }
};

// Returns the same empty URL as S3Manager does for empty IDs, so callers handle a single case for
// both managers.
class NoopManager final : public Manager {
 public:
  Status Delete(std::string_view, std::string_view) const override { return Ok(); }
  Result<std::string> DownloadURL(std::string_view, std::string_view) const override {
    return std::string();
  }
};

}  // namespace

// Both the code and the start of the text must match. With status 404, an error coded 404 whose
// text starts with this prefix passes; the same code under other text fails, and so does a 403.
// The prefix has to stay equal to the client's wording, or Upload stops creating missing buckets.
// Searching backwards from position 0 tests the start of the text only.
bool IsServiceError(const Error& err, int status) {
  return err.Code() == status && err.Text().rfind("strix: service returned error:", 0) == 0;
}

std::shared_ptr<const ObjectStore> NewStrixObjectStore(sx::StrixClient cli) {
  return std::make_shared<StrixObjectStore>(std::move(cli));
}

// The same store can be given to this and to NewS3Manager, since both keep a shared pointer to a
// const object.
std::shared_ptr<const UploaderBuilder> NewS3UploaderBuilder(
    std::shared_ptr<const ObjectStore> store, std::shared_ptr<const BucketChooser> chooser,
    bool createBucketIfNotExist) {
  return std::make_shared<S3UploaderBuilder>(std::move(store), std::move(chooser),
                                             createBucketIfNotExist);
}

std::shared_ptr<const Manager> NewS3Manager(std::shared_ptr<const ObjectStore> store,
                                            std::int64_t urlExpires) {
  return std::make_shared<S3Manager>(std::move(store), urlExpires);
}

std::shared_ptr<const UploaderBuilder> NewNoopUploaderBuilder() {
  return std::make_shared<NoopUploaderBuilder>();
}
std::shared_ptr<const Manager> NewNoopManager() { return std::make_shared<NoopManager>(); }

}  // namespace taskweave::function_repository::pkgstore
