/*
 * Runs UserAgencyCache against a real etcd server started by the fixture. The tests write records
 * with the fixture's client, start the cache and compare lookups with the expected credentials.
 * Changes made after the start arrive on the watch task, so they are awaited with Eventually,
 * while loaded records can be checked at once. Captured logs serve as evidence of events that
 * leave no trace in the cache.
 */
#include "pkg/worker-manager/utils/agency.h"

#include <gtest/gtest.h>

#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::utils {
namespace {

namespace etcd3 = common::etcd3;
using test::support::Eventually;
using test::support::etcd::EtcdServer;

// Each test gets its own server and client. The short reopenDelay of 20 ms keeps tests quick; a
// test changes options_ before it builds its cache, since the constructor takes the options.
class AgencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = EtcdServer::Create();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    etcd3::EtcdConfig cfg;
    cfg.Servers = {server_->Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    options_.prefix = "/zd/agency/business/vqk/tenant/";
    options_.reopenDelay = std::chrono::milliseconds(20);
  }

  void Put(const std::string& key, const std::string& value) {
    etcd3::EtcdCtxInfo ctx{
        etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5))};
    ASSERT_TRUE(client_.Put(ctx, key, value));
  }
  void Delete(const std::string& key) {
    etcd3::EtcdCtxInfo ctx{
        etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5))};
    ASSERT_TRUE(client_.Delete(ctx, key));
  }
  // Compares all three fields, so three empty strings stand for an agency that is not cached.
  static bool Holds(const UserAgency& a, std::string_view ak, std::string_view sk,
                    std::string_view token) {
    return a.AccessKey == ak && a.SecretKey == sk && a.Token == token;
  }

  std::unique_ptr<EtcdServer> server_;
  etcd3::EtcdClient client_;
  UserAgencyCache::Options options_;
};

TEST_F(AgencyTest, PutDeleteAndLookup) {
  UserAgencyCache cache(client_, options_);
  const std::string k1 = cache.Key("t1", "d1", "a1");
  EXPECT_EQ(k1, "/zd/agency/business/vqk/tenant/t1/domain/d1/agency/a1");
  Put(k1, R"({"accessKey":"ak1","secretKey":"sk1","token":"tok1","other":1})");
  Put(cache.Key("t1", "d1", "bad"), "not json");

  test::support::logging::LogCapture logs;
  common::concurrency::StopSignal stop;
  ASSERT_TRUE(cache.WatcherUserAgency(stop));
  // No waiting here: the load has filled the cache by the time WatcherUserAgency returns.
  EXPECT_TRUE(Holds(cache.GetUserAgencyFromCacheMap("t1", "d1", "a1"), "ak1", "sk1", "tok1"));
  EXPECT_TRUE(Holds(cache.GetUserAgencyFromCacheMap("t1", "d1", "bad"), "", "", ""));
  // At least one, not exactly one, because the watch's own listing can deliver the same broken
  // record again after the load.
  EXPECT_GE(logs.Count("failed to unmarshal the json, error:"), 1);
  // Waits for the log line of HandleEvent's default branch, which SYNCED also reaches by falling
  // through.
  EXPECT_TRUE(Eventually([&] { return logs.Count("unknown event type: 3") == 1; }));

  // Put after the start, then a value that is not JSON: the earlier value stays.
  const std::string k2 = cache.Key("t2", "d2", "a2");
  Put(k2, R"({"accessKey":"ak2","secretKey":"sk2"})");
  EXPECT_TRUE(Eventually(
      [&] { return Holds(cache.GetUserAgencyFromCacheMap("t2", "d2", "a2"), "ak2", "sk2", ""); }));
  Put(k2, "{broken");
  // Written after the broken value of k2. etcd delivers changes in the order they were made, so
  // once the new k1 is visible the broken k2 has been handled too, and the check of k2 below needs
  // no wait.
  Put(k1, R"({"accessKey":"ak1b","secretKey":"sk1b","token":"tok1b"})");
  EXPECT_TRUE(Eventually([&] {
    return Holds(cache.GetUserAgencyFromCacheMap("t1", "d1", "a1"), "ak1b", "sk1b", "tok1b");
  }));
  EXPECT_TRUE(Holds(cache.GetUserAgencyFromCacheMap("t2", "d2", "a2"), "ak2", "sk2", ""));

  Delete(k1);
  EXPECT_TRUE(Eventually(
      [&] { return Holds(cache.GetUserAgencyFromCacheMap("t1", "d1", "a1"), "", "", ""); }));
  EXPECT_EQ(logs.Text().find("sk1b"), std::string::npos);  // secrets are never logged

  // The stop signal ends the watch: later changes are not seen.
  stop.Stop();
  // The first sleep gives the watch time to end, the second gives an event time to arrive if it
  // had not. Absence cannot be awaited with Eventually, which would succeed at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Put(cache.Key("t3", "d3", "a3"), R"({"accessKey":"late"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Holds(cache.GetUserAgencyFromCacheMap("t3", "d3", "a3"), "", "", ""));
}

// A record deleted while etcd was away (and no watch open) is dropped once the watch lists again.
TEST_F(AgencyTest, DeleteWhileEtcdRestarts) {
  // A delay of 1.5 s leaves room to delete the key after the restart and before the watch opens
  // again, so that no watch sees the delete itself.
  options_.reopenDelay = std::chrono::milliseconds(1500);
  UserAgencyCache cache(client_, options_);
  const std::string k = cache.Key("t1", "d1", "a1");
  const std::string kept = cache.Key("t1", "d1", "a2");
  Put(k, R"({"accessKey":"ak","secretKey":"sk","token":"tok"})");
  Put(kept, R"({"accessKey":"ak2"})");
  ASSERT_TRUE(cache.WatcherUserAgency(common::concurrency::StopSignal()));
  ASSERT_TRUE(Holds(cache.GetUserAgencyFromCacheMap("t1", "d1", "a1"), "ak", "sk", "tok"));

  test::support::logging::LogCapture logs;
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(server_->Etcdctl({"del", k}));
  // Still the old credentials: nothing has told the cache about the delete yet. If this failed,
  // the watch would have reopened too early for the test to prove anything.
  EXPECT_TRUE(Holds(cache.GetUserAgencyFromCacheMap("t1", "d1", "a1"), "ak", "sk", "tok"));
  // The client's channel reconnects with a growing back-off, which a slow restart stretches.
  EXPECT_TRUE(Eventually(
      [&] { return Holds(cache.GetUserAgencyFromCacheMap("t1", "d1", "a1"), "", "", ""); },
      std::chrono::seconds(30)))
      << logs.Text();
  // Shows that the watch really closed and was reopened, so the record did not vanish through an
  // ordinary delete event.
  EXPECT_GE(logs.Count("closed, reopening"), 1);
  // The neighbouring record survives, so the new listing dropped only the absent key. Its JSON has
  // no secretKey or token, which leaves those two empty.
  EXPECT_TRUE(Holds(cache.GetUserAgencyFromCacheMap("t1", "d1", "a2"), "ak2", "", ""));
}

// The server is stopped first, and a second client with a 100 ms dial time-out is made for its
// endpoint. Making that client succeeds; the failure comes from the listing, which gets 200 ms.
// Both error lines must appear exactly once, so the load is not repeated.
TEST_F(AgencyTest, FailedLoadStartsNoWatch) {
  server_->Stop();
  etcd3::EtcdConfig cfg;
  cfg.Servers = {server_->Endpoint()};
  etcd3::EtcdOptions eo;
  eo.dialTimeout = std::chrono::milliseconds(100);
  auto c = etcd3::NewEtcdWatcher(cfg, eo);
  ASSERT_TRUE(c);
  options_.listTimeout = std::chrono::milliseconds(200);
  UserAgencyCache cache(*c, options_);
  test::support::logging::LogCapture logs;
  EXPECT_FALSE(cache.WatcherUserAgency(common::concurrency::StopSignal()));
  EXPECT_EQ(logs.Count("list path(/zd/agency/business/vqk/tenant/) error:"), 1);
  EXPECT_EQ(logs.Count("init userAgencyCacheMap with error"), 1);
}

}  // namespace
}  // namespace taskweave::worker_manager::utils
