/*
 * Checks the function-service table and its etcd side against an etcd test server: reading one
 * function, listing them, rewriting a status record while another writer races it, and the status
 * task. The fixture empties both key prefixes before a test, and options_ supplies the etcd
 * client, the pause and the conversion inputs, so a test sets what it needs in options_ before
 * building a cache from them. Tests observe results through stored records, returned errors,
 * counted pauses and captured log lines. The last test uses the process-wide cache instead and
 * needs a process in which it has not been installed yet.
 */
#include "pkg/worker-manager/cache/functionservicecache/functionservicecache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/zderror/zderror.h"
#include "pkg/worker-manager/utils/errors.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::cache::functionservicecache {
namespace {

namespace etcd3 = common::etcd3;
using nlohmann::json;
using test::support::Eventually;

// Built anew for each call, because the five seconds start running when the context is made; one
// shared context would let early calls use up the time of later ones.
etcd3::EtcdCtxInfo Ctx() {
  return {etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5))};
}

// A record that passes validation and that tests then spoil in one place, such as timeout 0. The
// name is given in its stored form: "0-svc-fn" comes back as service "svc" and function "fn".
// minInstance 2 comes back as MinimumScale 2.
json Function(const std::string& name, const std::string& version) {
  return {{"funcMetaData",
           {{"name", name},
            {"functionUrn", "zd:cn:vqk:t1:function:" + name},
            {"functionVersionUrn", "zd:cn:vqk:t1:function:" + name + ":" + version},
            {"runtime", "java8"},
            {"handler", "a::b"},
            {"timeout", 30},
            {"version", version}}},
          {"resourceMetaData", {{"cpu", 500}, {"memory", 256}}},
          {"extendedMetaData", {{"instance_meta_data", {{"minInstance", 2}}}}}};
}

// Declared state outlives the caches, which are locals of the test bodies, so the callbacks in
// options_ may capture the fixture.
class FunctionServiceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = test::support::etcd::SharedEtcd();
    etcd3::EtcdConfig cfg;
    cfg.Servers = {server.Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    // A fatal failure here makes gtest skip the test body, so no test runs with an unset client.
    ASSERT_TRUE(c);
    client_ = *c;
    // The server is shared between tests, so records left by an earlier one would show up in the
    // listing or make an absent key present.
    ASSERT_TRUE(client_.Delete(Ctx(), "/zd/functions", {etcd3::WithPrefix()}));
    ASSERT_TRUE(client_.Delete(Ctx(), "/repo/FunctionStatus/", {etcd3::WithPrefix()}));
    options_.etcd = [this] { return std::optional<etcd3::EtcdClient>(client_); };
    // Counts the pauses instead of waiting, and checks that the default retryPause of 24 ms is
    // what gets passed.
    options_.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps_;
      EXPECT_EQ(d, std::chrono::milliseconds(24));
    };
    // A fixed directory and an empty work key keep the conversion independent of the process's own
    // settings.
    options_.deployDir = [] { return std::string("/dcache"); };
    options_.keys = [](std::string_view) { return std::string(); };
  }

  // The assertion leaves this helper, not the calling test, which goes on after a failed put.
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(client_.Put(Ctx(), key, value));
  }
  // A missing key gives a null json after the failed expectation; indexing that yields null, so
  // the caller's comparisons fail instead of crashing.
  json Get(const std::string& key) {
    auto got = client_.GetResponse(Ctx(), key);
    EXPECT_TRUE(got && got->kvs.size() == 1);
    return got && got->kvs.size() == 1 ? json::parse(got->kvs[0].value) : json();
  }

  etcd3::EtcdClient client_;
  FunctionServiceCache::Options options_;
  std::atomic<int> sleeps_{0};
};

// An absent function is an answer, not an error to retry, hence zero pauses; a valid record is
// converted and an invalid one is refused.
TEST_F(FunctionServiceCacheTest, ReadOneFunction) {
  FunctionServiceCache cache(options_);
  const FunctionKey key{"vqk", "t1", "svc", "fn", "$latest"};
  auto absent = cache.GetFunctionServiceFromEtcd(key);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Code(), 4024);
  EXPECT_EQ(absent.error().Text(), "function metadata not found");
  EXPECT_EQ(sleeps_.load(), 0);  // found nothing after one good read

  Put("/zd/functions/business/vqk/tenant/t1/function/0-svc-fn/version/$latest",
      Function("0-svc-fn", "$latest").dump());
  auto got = cache.GetFunctionServiceFromEtcd(key);
  ASSERT_TRUE(got) << got.error().Text();
  // The key built from the record must equal the one asked for, so the "0-svc-fn" segment has been
  // split back into service and function name.
  EXPECT_EQ(got->FuncMeta, key);
  EXPECT_EQ(got->Spec.Configuration.Handler.Module, "a");
  EXPECT_EQ(got->Spec.Configuration.AutoScalerConfig.MinimumScale, 2);

  // A stored record that breaks its rules cannot be used.
  json invalid = Function("0-svc-fn", "1");
  // The JSON stays well formed, so the refusal comes from validation and not from parsing.
  invalid["funcMetaData"]["timeout"] = 0;
  Put("/zd/functions/business/vqk/tenant/t1/function/0-svc-fn/version/1", invalid.dump());
  test::support::logging::LogCapture logs;
  EXPECT_FALSE(cache.GetFunctionServiceFromEtcd({"vqk", "t1", "svc", "fn", "1"}));
  EXPECT_EQ(logs.Count("failed to validate function info error"), 1);
}

TEST_F(FunctionServiceCacheTest, UnreachableEtcdIsTriedThreeTimes) {
  // A server of its own, because stopping the shared one would break the other tests.
  auto server = test::support::etcd::EtcdServer::Create();
  ASSERT_TRUE(server);
  etcd3::EtcdConfig cfg;
  cfg.Servers = {(*server)->Endpoint()};
  auto dead = etcd3::NewEtcdWatcher(cfg);
  ASSERT_TRUE(dead);
  (*server)->Stop();
  options_.etcd = [&] { return std::optional<etcd3::EtcdClient>(*dead); };
  // Three tries at 100 ms each bound the wait to about 0.3 s; the default of 5 s could take 15.
  options_.callTimeout = std::chrono::milliseconds(100);
  FunctionServiceCache cache(options_);
  test::support::logging::LogCapture logs;
  auto got = cache.GetFunctionServiceFromEtcd({"vqk", "t1", "svc", "fn", "$latest"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), 4024);
  // Three pauses for three tries: a pause follows the last failure too.
  EXPECT_EQ(sleeps_.load(), 3);
  EXPECT_EQ(logs.Count("failed to get function info from etcd with error"), 3);

  // No client at all is reported apart from an unreachable server, and the single read and the
  // listing word it differently.
  options_.etcd = [] { return std::optional<etcd3::EtcdClient>(); };
  FunctionServiceCache noClient(options_);
  EXPECT_EQ(noClient.GetFunctionServiceFromEtcd({}).error().Text(), "etcd client is nil");
  EXPECT_EQ(noClient.GetAllFunctionServiceFromEtcd().error().Text(), "failed to get etcd client");
}

// One bad record must not fail the whole listing: b does not parse, c parses but fails validation,
// a and d remain. Each refusal leaves its own log line.
TEST_F(FunctionServiceCacheTest, ListingLeavesOutWhatCannotBeUsed) {
  Put("/zd/functions/business/vqk/tenant/t1/function/0-svc-a/version/1",
      Function("0-svc-a", "1").dump());
  Put("/zd/functions/business/vqk/tenant/t1/function/0-svc-b/version/1", "{not json");
  json invalid = Function("0-svc-c", "1");
  invalid["funcMetaData"]["timeout"] = 0;
  Put("/zd/functions/business/vqk/tenant/t1/function/0-svc-c/version/1", invalid.dump());
  Put("/zd/functions/business/vqk/tenant/t1/function/0-svc-d/version/1",
      Function("0-svc-d", "1").dump());
  FunctionServiceCache cache(options_);
  test::support::logging::LogCapture logs;
  auto all = cache.GetAllFunctionServiceFromEtcd();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // etcd returns a prefix in ascending key order, so a comes before d.
  EXPECT_EQ((*all)[0].FuncMeta.FuncName, "a");
  EXPECT_EQ((*all)[1].FuncMeta.FuncName, "d");
  EXPECT_EQ(logs.Count("failed to unmarshal data {not json"), 1);
  EXPECT_EQ(logs.Count("failed to validate function info error"), 1);
}

// Leading zeros go, so "00012" becomes "12"; "000" loses all its digits and leaves an empty
// segment, which shows as the double slash at the end.
TEST(FunctionStatusKey, Versions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "/repo/FunctionStatus/b/t//0-s-f/1/"},
      {"l.s.t", "/repo/FunctionStatus/b/t//0-s-f/$latest/"},
      {"$latest", "/repo/FunctionStatus/b/t//0-s-f/$latest/"},
      {"00012", "/repo/FunctionStatus/b/t//0-s-f/12/"},
      {"000", "/repo/FunctionStatus/b/t//0-s-f//"},
  };
  for (const auto& [version, key] : cases) {
    EXPECT_EQ(FunctionMetadataKeyByCr("b", "t", "s", "f", version), key) << version;
  }
}

// A count above zero makes the record available even below the minimum (3 of 5). With no instances
// the minimum decides: 0 is available, 2 is not.
TEST_F(FunctionServiceCacheTest, StatusRewrite) {
  const std::string key = FunctionMetadataKeyByCr("vqk", "t1", "svc", "fn", "1");
  struct Case {
    int count;
    std::int64_t minimum;
    const char* status;
  };
  for (const Case& tc :
       std::vector<Case>{{0, 0, "available"}, {0, 2, "unavailable"}, {3, 5, "available"}}) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a rewrite that passed numbers
    // through doubles would change it.
    Put(key, R"({"Status":"unavailable","InstanceNum":0,"Big":9007199254740993,"Name":"x"})");
    UpdateInstanceNum(client_, key, tc.minimum, tc.count);
    json rec = Get(key);
    EXPECT_EQ(rec["Status"], tc.status) << tc.count << " " << tc.minimum;
    EXPECT_EQ(rec["InstanceNum"], tc.count);
    EXPECT_EQ(rec["Name"], "x");
    EXPECT_EQ(rec["Big"].get<std::int64_t>(), 9007199254740993);  // not rounded through a double
  }

  // Absent record: not created.
  test::support::logging::LogCapture logs;
  // The longer tenant shows the masking in the log: "tenant-long" appears as "ten****ong", while
  // the key used for the read keeps the full name.
  const std::string missing = FunctionMetadataKeyByCr("vqk", "tenant-long", "svc", "fn", "2");
  UpdateInstanceNum(client_, missing, 0, 1);
  EXPECT_EQ(logs.Count("failed to get function metadata, kv is nil: "
                       "/repo/FunctionStatus/vqk/ten****ong//0-svc-fn/2/"),
            1);
  auto none = client_.GetResponse(Ctx(), missing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->kvs.empty());
}

// A transaction on a stale revision must fail and lead to a new read, otherwise the other writer's
// change would be overwritten.
TEST_F(FunctionServiceCacheTest, StatusRewriteRacedBySecondWriter) {
  const std::string key = FunctionMetadataKeyByCr("vqk", "t1", "svc", "fn", "1");
  Put(key, R"({"Status":"unavailable","InstanceNum":0,"Writer":0})");
  test::support::logging::LogCapture logs;
  // The other writer changes the record between the read and the write of the first three tries.
  UpdateInstanceNum(client_, key, 1, 4, std::chrono::seconds(5), [&](int attempt) {
    // Attempts count from 0, so tries 0, 1 and 2 lose to Writer 1, 2 and 3, and the fourth try,
    // left alone, writes over the record holding Writer 3.
    if (attempt < 3)
      Put(key, json{{"Status", "unavailable"}, {"InstanceNum", 0}, {"Writer", attempt + 1}}.dump());
  });
  json rec = Get(key);
  EXPECT_EQ(rec["Status"], "available");
  EXPECT_EQ(rec["InstanceNum"], 4);
  EXPECT_EQ(rec["Writer"], 3);  // the other writer's member is kept
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logs.Count("retry times " + std::to_string(i)), 1) << i;
  }

  // Four conflicts: given up, the other writer's record stands.
  UpdateInstanceNum(client_, key, 1, 9, std::chrono::seconds(5), [&](int attempt) {
    // Every try is raced here, the last with attempt 3, so Writer ends at 10 + 3 = 13 and the
    // count 9 is not stored.
    Put(key, json{{"Status", "x"}, {"InstanceNum", 0}, {"Writer", 10 + attempt}}.dump());
  });
  rec = Get(key);
  EXPECT_EQ(rec["Writer"], 13);
  EXPECT_EQ(rec["InstanceNum"], 0);
}

TEST_F(FunctionServiceCacheTest, StatusTaskMergesSignalsAndEndsOnCancel) {
  FunctionServiceCache cache(options_);
  const FunctionKey key{"vqk", "t1", "svc", "fn", "1"};
  const std::string statusKey = FunctionMetadataKeyByCr("vqk", "t1", "svc", "fn", "1");
  Put(statusKey, R"({"Status":"unavailable","InstanceNum":0})");
  auto object = std::make_shared<FunctionServiceObject>();
  object->FuncSvc.FuncMeta = key;
  // The signal finds its task through the table, so the object has to be stored under the key
  // before the first signal.
  ASSERT_TRUE(cache.PutFunctionService(key, object));

  std::atomic<int> counts{0};
  std::atomic<bool> release{false};
  std::thread task([&] {
    cache.UpdateFunctionStatusLoop(object, [&](const FunctionKey&) {
      // The first count is held open until release, so the ten signals below arrive while a
      // rewrite is in progress.
      if (counts.fetch_add(1) == 0) {
        while (!release.load()) std::this_thread::yield();
      }
      return 3;
    });
  });
  cache.UpdateFunctionStatus(key);
  ASSERT_TRUE(Eventually([&] { return counts.load() == 1; }));
  for (int i = 0; i < 10; ++i) cache.UpdateFunctionStatus(key);  // while the first rewrite runs
  release = true;
  // Ten signals collapse into one pending signal, giving two counts in all: the held one and one
  // more.
  ASSERT_TRUE(Eventually([&] { return Get(statusKey)["InstanceNum"] == 3 && counts.load() == 2; }));
  // Leaves time for a surplus third rewrite to show itself before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(counts.load(), 2);

  test::support::logging::LogCapture logs;
  // Cancelling the object's context is what ends the loop; without it the join would wait forever.
  object->CancelFunc();
  task.join();
  EXPECT_EQ(logs.Count("no longer need to update function status"), 1);
  cache.UpdateFunctionStatus(key);  // closed: dropped
  EXPECT_EQ(counts.load(), 2);

  cache.UpdateFunctionStatus({"vqk", "t1", "svc", "other", "1"});
  EXPECT_EQ(logs.Count("functionService {vqk t1 svc other 1} cache is not exist."), 1);
  auto miss = cache.GetFunctionServiceFromCache({"vqk", "t1", "svc", "other", "1"});
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), utils::ErrFunctionNameNotFound());
  cache.DelFunctionServiceFromCache(key);
  EXPECT_FALSE(cache.GetFunctionServiceFromCache(key));
}

// The order matters: the free functions are checked before the install, and there is no call here
// to undo it.
TEST(FunctionServiceCacheProcess, AbsentUntilInitialised) {
  test::support::logging::LogCapture logs;
  ASSERT_EQ(ProcessFunctionServiceCache(), nullptr);
  EXPECT_EQ(GetFunctionServiceFromCache({}).error().Text(),
            "functionService cache is not initialized");
  EXPECT_EQ(logs.Count("functionService cache is not initialized."), 1);
  InitFunctionServiceCache();
  EXPECT_NE(ProcessFunctionServiceCache(), nullptr);
  // An installed but empty cache gives a different error, so callers can tell a missing cache from
  // a missing function.
  EXPECT_EQ(GetFunctionServiceFromCache({}).error(), utils::ErrFunctionNameNotFound());
}

}  // namespace
}  // namespace taskweave::worker_manager::cache::functionservicecache
