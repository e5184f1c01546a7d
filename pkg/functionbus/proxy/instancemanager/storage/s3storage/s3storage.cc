/*
 * Stores each state value as one object in a bucket, with the key naming both, and builds the
 * object-store client from two enciphered keys. Put, Get and Delete check the key first, so a
 * refused one costs no request. Put needs two or three requests and Delete two, and nothing is
 * rolled back: when a later request fails, the earlier ones keep their effect. Apart from a failed
 * bucket listing, whose own error is returned, a failed request gives the caller a short fixed
 * text.
 */
#include "pkg/functionbus/proxy/instancemanager/storage/s3storage/s3storage.h"

#include <utility>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/strix/strix.h"
#include "pkg/common/utils/secret.h"
#include "strix/bucket.h"
#include "strix/io.h"
#include "strix/object.h"

namespace taskweave::functionbus::proxy::instancemanager::storage::s3storage {

namespace crypto = taskweave::common::crypto;
namespace gofmt = taskweave::common::gofmt;
namespace logger = taskweave::common::logger;
namespace utils = taskweave::common::utils;
namespace wrapper = taskweave::common::strix;
namespace sx = taskweave::strix;

namespace {

constexpr int kMaxRetryCount = 1;
constexpr int kTimeoutSeconds = 60;

// Turns ValidKey's answer into an error. %q quotes and escapes the key, so a line break in it
// cannot split the message.
Status CheckKey(std::string_view key) {
  if (ValidKey(key)) return Ok();
  return Fail(gofmt::Sprintf("invalid state key for the object store: %q", key));
}

// The option's copies of the plain keys are wiped when it goes out of scope.
struct WipedOption {
  wrapper::Option o;
  WipedOption() = default;
  // Copying is ruled out so that the plain keys are not spread over further option objects.
  WipedOption(const WipedOption&) = delete;
  WipedOption& operator=(const WipedOption&) = delete;
  ~WipedOption() {
    utils::Cleanse(o.AccessKey);
    utils::Cleanse(o.SecretKey);
  }
};

}  // namespace

// "." and ".." are refused only as the whole key, because a path segment of that form can be
// resolved away; "...a" passes.
bool ValidKey(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return false;
  for (const char ch : key) {
    // Where char is signed, a byte from 0x80 up would be negative and fall under the 0x20 test
    // below. As unsigned, 0xC3 is 195 instead of -61 and is accepted.
    const auto c = static_cast<unsigned char>(ch);
    // The bound includes 0x20, so the blank goes out together with the control characters below
    // it; 0x7f is the one control character above.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#') return false;
  }
  return true;
}

Status S3Client::Close() {
  client_.Close();
  return Ok();
}

Status S3Client::Put(std::string_view key, std::string_view value) {
  if (Status st = CheckKey(key); !st) return st;
  auto& log = logger::GetLogger();
  sx::ListBucketsInput list;
  list.QueryLocation = true;
  auto buckets = client_.ListBuckets(&list);
  if (!buckets) {
    log.Errorf("failed to get bucket list, error: %s ", buckets.error().Text());
    return Fail(std::move(buckets).error());
  }
  bool found = false;
  // The bucket is looked up by exact name, and creation is skipped when it is there, because a
  // server may refuse to create a bucket twice.
  for (const auto& b : buckets->Buckets) {
    if (b.Name == key) {
      found = true;
      break;
    }
  }
  if (!found) {
    sx::CreateBucketInput create;
    create.Bucket = std::string(key);
    // No location constraint: the store's own region. An instance ID is no region name, and
    // stores that check the constraint refuse one.
    if (auto r = client_.CreateBucket(&create); !r) {
      log.Errorf("failed to create bucket, error: %s ", r.error().Text());
      return Fail("failed to create bucket from S3");
    }
  }
  sx::PutObjectInput put;
  put.Bucket = std::string(key);
  put.Key = std::string(key);
  // The reader gets its own copy of the bytes, so it does not depend on the caller's view. An
  // empty value still writes an object, which Get returns as an empty string and not as a failure.
  put.Body = std::make_shared<sx::BytesReader>(std::string(value));
  if (auto r = client_.PutObject(&put); !r) return Fail("failed to save object from S3");
  return Ok();
}

// Fails in two places, the request and the reading of the body. Both give the same text, but only
// the first is logged here.
Result<std::string> S3Client::Get(std::string_view key) {
  if (Status st = CheckKey(key); !st) return Fail(std::move(st).error());
  sx::GetObjectInput get;
  get.Bucket = std::string(key);
  get.Key = std::string(key);
  auto out = client_.GetObject(&get);
  if (!out) {
    logger::GetLogger().Errorf("failed to get object: %s", out.error().Text());
    return Fail("failed to get object from S3");
  }
  auto body = wrapper::GetOutputObjectBuffer(*out);
  if (!body) return Fail("failed to get object from S3");
  return std::move(*body);
}

// The object has to go first, since S3 refuses to remove a bucket that is not empty. If removing
// the bucket then fails, the call reports a failure although the state is already gone.
Status S3Client::Delete(std::string_view key) {
  if (Status st = CheckKey(key); !st) return st;
  auto& log = logger::GetLogger();
  sx::DeleteObjectInput del;
  del.Bucket = std::string(key);
  del.Key = std::string(key);
  if (auto r = client_.DeleteObject(&del); !r) {
    log.Errorf("failed to delete object from S3, bucketName: %s, objectName: %s", key, key);
    return Fail("failed to delete object from S3");
  }
  if (auto r = client_.DeleteBucket(key); !r) {
    log.Errorf("failed to delete bucket from S3, bucketName: %s", key);
    return Fail("failed to delete bucket from S3");
  }
  return Ok();
}

Result<std::shared_ptr<S3Client>> CreateS3StoreClient(std::string_view endpoint,
                                                      std::string_view encryptedAccessKey,
                                                      std::string_view encryptedSecretKey,
                                                      bool secure, std::string_view caFile,
                                                      bool trustedCA) {
  auto& log = logger::GetLogger();
  // Needed for both keys, so it stays alive through the two decryptions and is wiped at return.
  const utils::SecretBuffer workKey(crypto::GetWorkKey(crypto::kConfigWorkKey));
  auto ak = crypto::Decrypt(encryptedAccessKey, workKey.view());
  if (!ak) {
    log.Errorf("failed to decrypt, error:%s", ak.error().Text());
    return Fail(std::move(ak).error());
  }
  // Taken over before the second key is deciphered, so a failure there still wipes this one.
  const utils::SecretBuffer accessKey(std::move(*ak));
  auto sk = crypto::Decrypt(encryptedSecretKey, workKey.view());
  if (!sk) {
    log.Errorf("failed to decrypt, error:%s", sk.error().Text());
    return Fail(std::move(sk).error());
  }
  const utils::SecretBuffer secretKey(std::move(*sk));

  WipedOption option;
  option.o.Secure = secure;
  option.o.AccessKey = accessKey.str();
  option.o.SecretKey = secretKey.str();
  option.o.Endpoint = std::string(endpoint);
  option.o.CaFile = std::string(caFile);
  option.o.TrustedCA = trustedCA;
  option.o.MaxRetryCount = kMaxRetryCount;
  option.o.Timeout = kTimeoutSeconds;
  auto client = wrapper::NewStrixClient(option.o);
  // Runs before the result is checked, so the wrapper's copies are cleared after a failed creation
  // too.
  wrapper::ClearSecretKeyMemory();
  if (!client) return Fail(std::move(client).error());
  return std::make_shared<S3Client>(std::move(*client));
}

}  // namespace taskweave::functionbus::proxy::instancemanager::storage::s3storage
