// The choice of state store by "storagetype": the object-store kind against s3rver and the
// kinds that give no store. (The Redis kind is in storage_redis_test.cc: one test binary links
// one server fixture library.)
#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/common/crypto/cipher.h"
#include "pkg/functionbus/config/config.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/objstore/s3rver.h"

namespace taskweave::functionbus::proxy::instancemanager::storage {
namespace {

namespace keys = taskweave::test::support::keys;
namespace os = taskweave::test::support::objstore;
namespace twlog = taskweave::test::support::logging;

const keys::Fixture& KeyFixture() { return keys::ProcessFixture("tw-storage"); }
std::string Seal(std::string_view plain) { return keys::SealWithWorkKey(KeyFixture(), plain); }

config::BusStorageConfig S3Config(std::string endpoint) {
  config::BusStorageConfig c;
  c.StorageType = "minio";
  c.S3ClientConfig.Endpoint = std::move(endpoint);
  // Both S3 keys are stored sealed; the endpoint stays plain.
  c.S3ClientConfig.AccessKey = Seal(os::kS3rverAccessKey);
  c.S3ClientConfig.SecretKey = Seal(os::kS3rverSecretKey);
  return c;
}

TEST(NewStoreClientTest, ChoosesTheConfiguredKind) {
  struct Case {
    config::BusStorageConfig conf;
    std::string kind;
    std::string key;
  } cases[] = {
      {S3Config(os::SharedS3rver().Endpoint()), "minio", "choose-minio"},
  };
  for (const auto& c : cases) {
    auto store = NewStoreClient(c.conf);
    ASSERT_TRUE(store) << c.kind;
    EXPECT_EQ(store->String(), c.kind);
    // Seven bytes with a NUL in front: a store that treated the value as a C string would lose all
    // of it.
    const std::string value("\0\x01state", 7);
    ASSERT_TRUE(store->Put(c.key, value)) << c.kind;
    EXPECT_EQ(store->Get(c.key).value(), value) << c.kind;
    EXPECT_TRUE(store->Delete(c.key)) << c.kind;
    // Checks only that reading a deleted key fails, not the error's text.
    EXPECT_FALSE(store->Get(c.key)) << c.kind;
  }
}

TEST(NewStoreClientTest, NoStoreForAnUnknownKindOrAFailedCreation) {
  // Near misses of the two valid names: other case, a leading space, the empty text. None may be
  // trimmed or folded into a match.
  for (const char* kind : {"Redis", "MINIO", "", "s3", " redis"}) {
    auto conf = S3Config(os::SharedS3rver().Endpoint());
    conf.StorageType = kind;
    conf.RedisClientConfig.ServerAddr = "127.0.0.1:1";
    conf.RedisClientConfig.ServerMode = "single";
    // A new capture for each kind, so the count of 1 belongs to that kind alone.
    twlog::LogCapture capture;
    EXPECT_EQ(NewStoreClient(conf), nullptr) << kind;
    // Null alone would not tell an unknown kind from a failed creation; the log line does. For the
    // empty kind the text ends in two spaces, one from the format on each side of the value.
    EXPECT_EQ(capture.Count(std::string("invalid StorageType, StorageType: ") + kind + " "), 1)
        << capture.Text();
  }

  twlog::LogCapture capture;
  auto badKeys = S3Config(os::SharedS3rver().Endpoint());
  // Only the secret key is spoilt, while type, endpoint and access key stay valid, so the null
  // must come from the failed decryption.
  badKeys.S3ClientConfig.SecretKey = "not-enciphered";
  EXPECT_EQ(NewStoreClient(badKeys), nullptr);
  EXPECT_EQ(capture.Count("failed to decrypt, error:"), 1) << capture.Text();
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager::storage
