/*
 * Checks retry counts, log lines, timing and stored values of the etcd helpers against a shared
 * test server. Each test of the fixture gets a fresh bus context and a key prefix, under which K
 * places its keys and which TearDown deletes. Because the context belongs to one test, that test
 * can change settings such as the retry pause. The last test does without the fixture, since it
 * needs an endpoint where nothing listens.
 */
#include "pkg/functionbus/utils/etcd.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::utils {
namespace {

namespace etcd3 = taskweave::common::etcd3;
namespace support = taskweave::test::support::etcd;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

std::unique_ptr<common::BusContext> MakeContext(const std::string& endpoint) {
  common::BusContextOptions opts;
  opts.env = common::Environment{"127.0.0.1", "127.0.0.1", "node", "node-1"};
  opts.etcdOptions.dialTimeout = 2s;
  auto ctx = std::make_unique<common::BusContext>(std::move(opts));
  etcd3::EtcdConfig cfg;
  cfg.Servers = {endpoint};
  ctx->MainConfig().EtcdConfig = cfg;
  return ctx;
}

class BusEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = MakeContext(support::SharedEtcd().Endpoint());
    prefix_ = support::TestPrefix();
  }
  void TearDown() override {
    // Takes the context's shared client; when there is none, nothing was written through it and
    // the clean-up is skipped.
    auto c = GetEtcdClient(*ctx_);
    if (c) {
      (void)c->Delete(
          etcd3::EtcdCtxInfo{etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)},
          prefix_, {etcd3::WithPrefix()});
    }
  }
  std::string K(const std::string& name) const { return prefix_ + name; }
  std::unique_ptr<common::BusContext> ctx_;
  std::string prefix_;
};

TEST_F(BusEtcd, TxnPutOfAnExistingKeyExhaustsItsTries) {
  ASSERT_TRUE(TxnPutInEtcd(K("route"), "v1", *ctx_));
  // Capture starts after the first put, so the counts below cover the failing put alone.
  LogCapture capture;
  auto start = std::chrono::steady_clock::now();
  auto st = TxnPutInEtcd(K("route"), "v2", *ctx_);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "retry etcd operation TxnPut exceed the max times");
  EXPECT_EQ(capture.Count("failed to TxnPut in etcd, error: duplicated key"), 3);
  EXPECT_EQ(capture.Count("the key has already exist: " + K("route")), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(capture.Count("etcd operation TxnPut timeout, try time " + std::to_string(i)), 1);
  }
  EXPECT_EQ(capture.Count("failed to txn put key " + K("route") +
                          " by etcd, err: retry etcd operation TxnPut exceed the max times"),
            1);
  // Three failures mean three pauses, the last one included, so the call cannot return before
  // their sum.
  EXPECT_GE(elapsed, 300ms);
  auto v = GetValueFromEtcd(K("route"), *ctx_);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "v1");
}

TEST_F(BusEtcd, PutGetAndExactDelete) {
  // One key is a prefix of the other two, so a delete by prefix would take all three and fail the
  // checks below.
  for (const char* k : {"a/b", "a/bc", "a/b/x"}) ASSERT_TRUE(PutValueToEtcd(K(k), k, *ctx_));
  ASSERT_TRUE(PutValueToEtcd(K("a/b"), "replaced", *ctx_));
  auto v = GetValueFromEtcd(K("a/b"), *ctx_);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "replaced");

  ASSERT_TRUE(DeleteValueInEtcd(K("a/b"), *ctx_));
  EXPECT_FALSE(GetValueFromEtcd(K("a/b"), *ctx_));
  auto rest = GetKVFromEtcd(K("a/"), {etcd3::WithPrefix()}, *ctx_);
  ASSERT_TRUE(rest) << rest.error().Text();
  ASSERT_EQ(rest->kvs.size(), 2u);
  // Keys come back in byte order: '/' (0x2F) sorts before 'c' (0x63), so a/b/x precedes a/bc.
  EXPECT_EQ(rest->kvs[0].key, K("a/b/x"));
  EXPECT_EQ(rest->kvs[1].key, K("a/bc"));
  auto bc = GetValueFromEtcd(K("a/bc"), *ctx_);
  ASSERT_TRUE(bc);
  EXPECT_EQ(*bc, "a/bc");
  // Deleting a key that is not there is no error.
  EXPECT_TRUE(DeleteValueInEtcd(K("none"), *ctx_));
}

TEST_F(BusEtcd, EmptyReadsFailAtOnce) {
  ctx_->GetSettings().etcdRetryPause = 5s;  // a retry would show in the time taken
  LogCapture capture;
  auto start = std::chrono::steady_clock::now();
  auto v = GetValueFromEtcd(K("missing"), *ctx_);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "the value got from etcd is empty");
  // The limit lies below one 5 s pause, so a single retry would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(capture.Count("failed to get value from etcd"), 1);
  EXPECT_EQ(capture.Count("timeout, try time"), 0);

  auto kv = GetKVFromEtcd(K("missing"), {}, *ctx_);
  // GetKVFromEtcd reports a missing key as success with no entries, unlike GetValueFromEtcd.
  ASSERT_TRUE(kv);
  EXPECT_TRUE(kv->kvs.empty());
}

TEST_F(BusEtcd, OperationErrorsOtherThanDuplicatesAreRetriedToo) {
  ctx_->GetSettings().etcdRetryPause = 1ms;
  int calls = 0;
  auto r = EtcdOpWithRetry(
      "Custom",
      [&](const etcd3::EtcdClient&,
          const etcd3::EtcdCtxInfo& info) -> Result<std::vector<std::string>> {
        ++calls;
        EXPECT_TRUE(info.Ctx.Deadline().has_value());
        // Calls 1 and 2 fail and call 3, the last try allowed, succeeds, so the result has to come
        // from the third.
        if (calls < 3) return Fail("boom");
        return std::vector<std::string>{"ok"};
      },
      *ctx_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"ok"});
  EXPECT_EQ(calls, 3);
}

TEST_F(BusEtcd, ClientIsSharedAndANewOneIsSeparate) {
  auto a = GetEtcdClient(*ctx_);
  auto b = GetEtcdClient(*ctx_);
  ASSERT_TRUE(a && b);
  // Equal impl() values show that both calls gave the same underlying client, not two built with
  // equal settings.
  EXPECT_EQ(a->impl(), b->impl());
  auto fresh = GetNewEtcdClient(*ctx_);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->impl(), a->impl());
}

TEST(BusEtcdUnreachable, AFailedFirstClientStaysFailed) {
  auto port = support::FreePort();
  ASSERT_TRUE(port);
  // With nothing listening on the free port, the connection attempt fails.
  auto ctx = MakeContext("127.0.0.1:" + std::to_string(*port));
  LogCapture capture;
  auto c = GetEtcdClient(*ctx);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "empty etcd client");
  EXPECT_EQ(capture.Count("failed to new Etcd watcher: "), 1);

  auto st = PutValueToEtcd("/k", "v", *ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "empty etcd client");
  // The put stops at the client lookup, so its operation is neither run nor retried.
  EXPECT_EQ(capture.Count("failed to get etcd client: empty etcd client"), 1);
  // No second connection attempt for the shared client.
  EXPECT_EQ(capture.Count("failed to new Etcd watcher: "), 1);
  EXPECT_FALSE(GetNewEtcdClient(*ctx));
  // GetNewEtcdClient does connect again, which adds the second log line.
  EXPECT_EQ(capture.Count("failed to new Etcd watcher: "), 2);
}

}  // namespace
}  // namespace taskweave::functionbus::utils
