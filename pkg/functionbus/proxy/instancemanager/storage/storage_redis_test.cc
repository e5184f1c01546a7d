// The Redis kind of NewStoreClient against a real redis-server.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/common/crypto/cipher.h"
#include "pkg/functionbus/config/config.h"
#include "pkg/functionbus/proxy/instancemanager/storage/storage.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/ports/ports.h"
#include "test/support/redis/redis_server.h"

namespace taskweave::functionbus::proxy::instancemanager::storage {
namespace {

namespace keys = taskweave::test::support::keys;
namespace rs = taskweave::test::support::redis;
namespace twlog = taskweave::test::support::logging;

const keys::Fixture& RedisKeyFixture() { return keys::ProcessFixture("tw-storage-redis"); }

config::BusStorageConfig RedisConfig(std::string addr) {
  config::BusStorageConfig c;
  c.StorageType = "redis";
  c.RedisClientConfig.ServerAddr = std::move(addr);
  c.RedisClientConfig.ServerMode = "single";
  // The password goes into the configuration sealed with the work key, not as plain text.
  c.RedisClientConfig.ServerPassword =
      keys::SealWithWorkKey(RedisKeyFixture(), rs::SharedRedis().Password());
  return c;
}

TEST(NewStoreClientRedisTest, MakesTheRedisStoreOrNone) {
  auto store = NewStoreClient(RedisConfig(rs::SharedRedis().Addr()));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->String(), "redis");
  // The explicit length of 7 (NUL, 0x01 and five letters) keeps the leading NUL; without it the
  // string would end at once and be empty.
  const std::string value("\0\x01state", 7);
  ASSERT_TRUE(store->Put("choose-redis", value));
  EXPECT_EQ(store->Get("choose-redis").value(), value);
  EXPECT_TRUE(store->Delete("choose-redis"));
  // A deleted key must read as an error, not as an empty value.
  EXPECT_EQ(store->Get("choose-redis").error().Text(), "redis: nil");

  // "Redis" is no kind.
  auto capital = RedisConfig(rs::SharedRedis().Addr());
  capital.StorageType = "Redis";
  // Started before both failing calls; one capture serves both because the two counts look for
  // different texts.
  twlog::LogCapture capture;
  EXPECT_EQ(NewStoreClient(capital), nullptr);
  // The space after the kind belongs to the logged format.
  EXPECT_EQ(capture.Count("invalid StorageType, StorageType: Redis "), 1) << capture.Text();

  // A server that cannot be reached gives no store.
  EXPECT_EQ(NewStoreClient(RedisConfig("127.0.0.1:" + std::to_string(rs::FreePort().value()))),
            nullptr);
  // The kind is valid here, so the log line comes from the failed creation and not from the
  // unknown-kind branch.
  EXPECT_EQ(capture.Count("failed to new a redis client, "), 1) << capture.Text();
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager::storage
