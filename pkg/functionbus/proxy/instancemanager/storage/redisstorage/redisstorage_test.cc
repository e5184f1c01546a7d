// The Redis state store against real redis-server processes: a single server with a password,
// a cluster and a TLS server; the password comes enciphered with the configuration work key.
#include "pkg/functionbus/proxy/instancemanager/storage/redisstorage/redisstorage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/common/crypto/cipher.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/redis/redis_server.h"

namespace taskweave::functionbus::proxy::instancemanager::storage::redisstorage {
namespace {

using namespace std::chrono_literals;
namespace keys = taskweave::test::support::keys;
namespace rs = taskweave::test::support::redis;
namespace twlog = taskweave::test::support::logging;
namespace redisclient = taskweave::common::redisclient;

// The key set is shared by the whole test process, so what Seal enciphers can be deciphered by the
// code under test.
const keys::Fixture& KeyFixture() { return keys::ProcessFixture("tw-redisstorage"); }
std::string Seal(std::string_view plain) { return keys::SealWithWorkKey(KeyFixture(), plain); }

// Short time-outs and no retries let the tests with a refused or stopped server end quickly, on
// the first error.
redisclient::Option Fast() {
  return [](redisclient::redisClientOption& o) {
    o.dialTimeout = 1s;
    o.readTimeout = 1s;
    o.writeTimeout = 1s;
    o.maxRetries = 0;
    o.minRetryBackoff = 1ms;
    o.maxRetryBackoff = 5ms;
  };
}

// Reports a failed creation without ending the test and returns null, which is why each caller
// follows up with ASSERT_TRUE on the pointer.
std::shared_ptr<Client> MustCreate(const std::string& addr, std::string_view mode,
                                   std::string_view password, bool tls = false,
                                   std::vector<redisclient::Option> options = {}) {
  // Added last, so these time-outs win over any the caller's options set.
  options.push_back(Fast());
  // No password is configured as an empty text, which deciphers to nothing.
  auto c = CreateRedisStoreClient(addr, mode, password.empty() ? "" : Seal(password), tls, options);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// What every kind of server must keep: values byte for byte, replacement, the nil error of a
// missing key and removal.
void ExpectStoreRoad(StoreProvider& store, const std::string& prefix) {
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The 12 bytes are three raw ones, a space, the five letters of "state", CR, LF and 0x80.
  const std::string binary("\0\xff\xfe state\r\n\x80", 12);
  // Half a mebibyte, 524288 bytes, to send a value far larger than the other cases.
  const std::string big(512 * 1024, '\x7f');
  struct Case {
    std::string key, value;
  };
  // The prefix keeps the keys of one test apart from those of another on the same server.
  const Case cases[] = {{prefix + "text", "{\"counter\":3}"},
                        {prefix + "empty", ""},
                        {prefix + "binary", binary},
                        {prefix + "big", big}};
  for (const auto& c : cases) {
    // A fatal assertion leaves only this helper; the calling test goes on after it.
    ASSERT_TRUE(store.Put(c.key, c.value)) << c.key;
    auto got = store.Get(c.key);
    ASSERT_TRUE(got) << c.key << ": " << got.error().Text();
    EXPECT_EQ(*got, c.value) << c.key;
  }
  // A second Put under an existing key must replace the value, neither failing nor appending.
  ASSERT_TRUE(store.Put(prefix + "text", "second"));
  EXPECT_EQ(store.Get(prefix + "text").value(), "second");

  for (const auto& c : cases) ASSERT_TRUE(store.Delete(c.key)) << c.key;
  auto gone = store.Get(prefix + "text");
  ASSERT_FALSE(gone);
  // The exact text matters because a missing key is told from other failures by it.
  EXPECT_EQ(gone.error().Text(), "redis: nil");
  // Deleting what is not there is no failure.
  EXPECT_TRUE(store.Delete(prefix + "never"));
}

// Besides the common checks, this test looks at the stored form from outside the store and at the
// log lines of each operation.
TEST(RedisStoreTest, SingleServerWithPassword) {
  auto store = MustCreate(rs::SharedRedis().Addr(), "single", rs::SharedRedis().Password());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->String(), "redis");
  ExpectStoreRoad(*store, "single:");

  // The value is the plain Redis string under the instance ID: no framing, no expiry.
  ASSERT_TRUE(store->Put("single:plain", "raw"));
  // Read with the command-line client, which ends its output with a newline, hence "raw\n" for the
  // value "raw".
  EXPECT_EQ(rs::SharedRedis().Cli({"get", "single:plain"}).value(), "raw\n");
  // Redis answers -1 for a key that exists and has no expiry; a missing key would give -2.
  EXPECT_EQ(rs::SharedRedis().Cli({"ttl", "single:plain"}).value(), "-1\n");

  // Started only now, so the many saves and deletions above are not in the counts below.
  twlog::LogCapture capture;
  ASSERT_TRUE(store->Put("single:logged", "v"));
  ASSERT_TRUE(store->Delete("single:logged"));
  EXPECT_EQ(capture.Count("save state successfully"), 1) << capture.Text();
  EXPECT_EQ(capture.Count("delete key successfully"), 1) << capture.Text();
  // Two lines name the key: one from Put and one from Delete.
  EXPECT_EQ(capture.Count("single:logged"), 2) << capture.Text();
  EXPECT_TRUE(store->Close());
  EXPECT_EQ(capture.Count("stopped connection to redis client"), 1);
  // Close leaves the connection up.
  EXPECT_TRUE(store->Put("single:after-close", "v"));
}

// Runs the common checks in cluster mode, where the address is a list of seeds and no password is
// set.
TEST(RedisStoreTest, Cluster) {
  auto store = MustCreate(rs::SharedRedisCluster().Seeds(), "cluster", "");
  ASSERT_TRUE(store);
  ExpectStoreRoad(*store, "cluster:");
  // Instance IDs spread over the nodes.
  for (int i = 0; i < 20; ++i) {
    // Different IDs hash to different slots, so the client has to find the right node for each key
    // instead of staying with one connection.
    const std::string id = "instance-" + std::to_string(i);
    ASSERT_TRUE(store->Put(id, id + "-state")) << id;
  }
  // Reading starts after all twenty writes are done, and each value contains its own ID, so a
  // value stored under the wrong key would show.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "instance-" + std::to_string(i);
    EXPECT_EQ(store->Get(id).value(), id + "-state");
  }
}

// The certificate files come in as an extra option, applied after the TLS switch that the true
// argument turns on.
TEST(RedisStoreTest, TLS) {
  const auto& f = rs::SharedRedisTLSFiles();
  auto store = MustCreate(rs::SharedTLSRedis().TlsAddr(), "single", "", true,
                          {redisclient::SetTLSFiles(f.caCert, f.clientCert, f.clientKey)});
  ASSERT_TRUE(store);
  ExpectStoreRoad(*store, "tls:");
}

// Each case must fail while the client is being created, before a store exists. A password that is
// not enciphered deciphers to an empty one, so the server sees no login and answers NOAUTH; a
// properly enciphered wrong one does reach the server and gives WRONGPASS.
TEST(RedisStoreTest, CreationFailures) {
  const std::string addr = rs::SharedRedis().Addr();
  struct Case {
    const char* name;
    std::string mode, password;
    bool sealed;
    const char* want;  // start of the error
  } cases[] = {
      {"mode is case-sensitive", "Single", "shared-test-password", true,
       "ServerMode is not single or cluster"},
      {"wrong password", "single", "not-the-password", true, "WRONGPASS"},
      {"password not enciphered", "single", "shared-test-password", false, "NOAUTH"},
  };
  for (const auto& c : cases) {
    twlog::LogCapture capture;
    // Only the sealed cases go through Seal; the other hands over the plain text as if it were
    // enciphered.
    auto r = CreateRedisStoreClient(addr, c.mode, c.sealed ? Seal(c.password) : c.password, false,
                                    {Fast()});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.name << ": " << r.error().Text();
    // The log must hold the same text as the returned error, and only once.
    EXPECT_EQ(capture.Count("failed to new a redis client, " + r.error().Text()), 1)
        << c.name << ": " << capture.Text();
  }
}

// Uses a server of its own, since stopping the shared one would break the other tests.
TEST(RedisStoreTest, FailuresOfAStoppedServer) {
  auto server = rs::RedisServer::Create();
  ASSERT_TRUE(server) << server.error().Text();
  auto store = MustCreate((*server)->Addr(), "single", "");
  ASSERT_TRUE(store);
  // A save that works first shows that the later failures come from the stop and not from the
  // set-up.
  ASSERT_TRUE(store->Put("k", "v"));
  (*server)->Stop();

  twlog::LogCapture capture;
  auto put = store->Put("k", "w");
  ASSERT_FALSE(put);
  EXPECT_EQ(capture.Count("failed to save state"), 1) << capture.Text();
  // Put logs the very error it returns, so its text must appear once.
  EXPECT_EQ(capture.Count(put.error().Text()), 1) << capture.Text();
  // Get logs nothing itself, so only the failure is checked.
  EXPECT_FALSE(store->Get("k"));
  auto del = store->Delete("k");
  ASSERT_FALSE(del);
  EXPECT_EQ(capture.Count("deleting key k error: " + del.error().Text()), 1) << capture.Text();
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager::storage::redisstorage
