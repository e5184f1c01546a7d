// The watch table against a real etcd: the function metadata cache, filters, SYNCED, bad
// values, and a key deleted while the watch was cut off.
#include "pkg/frontend-invoke/frontend/watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/common/etcd3/client.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/functionlb/nodes.h"
#include "pkg/frontend-invoke/httptrigger/httptrigger.h"
#include "pkg/frontend-invoke/instancepool/faas_scheduler.h"
#include "pkg/frontend-invoke/instancepool/instance_cache.h"
#include "pkg/frontend-invoke/metadata/metadata.h"
#include "pkg/frontend-invoke/schedule/schedule.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::frontend_invoke::frontend {
namespace {

namespace etcd3 = common::etcd3;
using namespace std::chrono_literals;

using taskweave::test::support::Eventually;

// Opens the watches of a Watches on its own client and can cut the open one: its queue closes
// (as when etcd drops the stream) and no new watch opens until Resume.
class Cutter {
 public:
  explicit Cutter(common::etcd3::EtcdClient client, std::string prefix = "/zd/functions/")
      : client_(std::move(client)), prefix_(std::move(prefix)) {}
  // The returned function holds this, so the Cutter must outlive the Watches that uses it; the
  // tests declare it first, and it is destroyed last.
  Watches::Opener Opener() {
    return [this](const etcd3::Context& ctx) {
      std::unique_lock lock(mu_);
      // Holds back a reopening while cut. Only Resume ends this wait, not ctx, so a test that cuts
      // must resume before it stops its watches.
      cv_.wait(lock, [&] { return !cut_; });
      // Kept as well as returned, so that Cut can close the queue that the watch is reading from.
      current_ = client_.Watch(ctx, prefix_, 0, true);
      ++rounds_;
      return current_;
    };
  }
  // The flag is set under the same lock and before the queue closes, so a watch that notices the
  // closed queue cannot slip through the opener before the cut takes hold.
  void Cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    current_.ResultChan().Close();
  }
  void Resume() {
    std::lock_guard lock(mu_);
    cut_ = false;
    cv_.notify_all();
  }
  // Counts opened watches, not attempts held back by a cut: one cut and resume gives 2.
  int Rounds() {
    std::lock_guard lock(mu_);
    return rounds_;
  }

 private:
  common::etcd3::EtcdClient client_;
  std::string prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cut_ = false;
  int rounds_ = 0;
  // Starts with a queue of its own, so Cut has something to close even before the first opening.
  etcd3::EtcdWatchChan current_ = etcd3::EtcdWatchChan::FromQueue(etcd3::EtcdWatchChan::Queue(1));
};

class WatchTest : public ::testing::Test {
 protected:
  // The etcd server is shared between tests, so keys left by an earlier one would appear in the
  // first listing. Only etcd is cleared here; the process-wide caches and trees keep what earlier
  // tests put in them. A failed assertion in SetUp keeps the test body from running.
  void SetUp() override {
    auto& etcd = test::support::etcd::SharedEtcd();
    (void)etcd.Etcdctl({"del", "--prefix", "/zd/"});
    common::etcd3::EtcdConfig cfg;
    cfg.Servers = {etcd.Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    writer_ = std::move(*c);
  }
  // The endpoint is captured by copy because the factory is called later, on the task of Watches.
  // The 100 ms is the delay between attempts, short enough for a test.
  util::EtcdClientFactory FactoryFor(const std::string& endpoint) {
    return util::EtcdClientFactory{[endpoint]() {
                                     common::etcd3::EtcdConfig cfg;
                                     cfg.Servers = {endpoint};
                                     return etcd3::NewEtcdWatcher(cfg);
                                   },
                                   std::chrono::milliseconds(100)};
  }
  // A failed assertion here leaves only this helper; the calling test is marked as failed but
  // carries on.
  void Put(const std::string& k, const std::string& v) {
    ASSERT_TRUE(writer_.Put(etcd3::CreateEtcdCtxInfo(etcd3::Context::Background()), k, v));
  }
  void Del(const std::string& k) {
    ASSERT_TRUE(writer_.Delete(etcd3::CreateEtcdCtxInfo(etcd3::Context::Background()), k));
  }
  etcd3::EtcdClient writer_;
};

// Splits into the 11 parts that IsFunction wants. The tests find its entry with
// LoadMetaData("0-s-hello", "t1", "$latest"): name, tenant, version.
const std::string kFn = "/zd/functions/business/vqk/tenant/t1/function/0-s-hello/version/$latest";

// HTTP triggers through the table's first watch: filed, moved to another resource, and one
// deleted while the watch was cut.
TEST_F(WatchTest, TriggersFollowTheWatch) {
  // The test takes the first row by position, and the assertion on its path catches a change of
  // the table's order.
  auto table = DefaultWatchTable();
  ASSERT_EQ(table.front().Path, httptrigger::kTriggerPrefix);
  const std::string base =
      std::string(httptrigger::kTriggerPrefix) + "vqk/tenant/t1/function/hello/version/latest/";
  // Resources are written here as "Orders" and "Moved" but looked up as "orders" and "moved", so
  // the test also needs lookups to work in lower case.
  auto record = [](const std::string& id, const std::string& resource) {
    return R"({"triggerId":")" + id +
           R"(","httpMethod":"GET/POST","funcId":)"
           R"("zd:cn:vqk:t1:function:hello:latest","resourceId":")" +
           resource + R"(","triggerUrl":"http://fe:1/service/app1/)" + resource + R"("})";
  };
  // Both triggers exist before the watch starts, so they must come from its first listing.
  Put(base + "tr1", record("tr1", "Orders"));
  Put(base + "tr2", record("tr2", "items"));
  // Must have the prefix of the row under test, since the Cutter opens the watch itself and does
  // not see the row's path.
  Cutter cutter(writer_, std::string(httptrigger::kTriggerPrefix));
  common::concurrency::StopSignal stop;
  Watches w;
  w.Start({table.front()}, stop, FactoryFor(test::support::etcd::SharedEtcd().Endpoint()),
          cutter.Opener());
  auto found = [](std::string_view res) {
    return httptrigger::GetTriggerInfo("GET", "app1", res) != nullptr;
  };
  ASSERT_TRUE(Eventually([&] { return found("orders") && found("items"); }));
  // Same key and trigger id with another resource: the new route must appear and the old one must
  // go with it.
  Put(base + "tr1", record("tr1", "Moved"));
  ASSERT_TRUE(Eventually([&] { return found("moved"); }));
  EXPECT_FALSE(found("orders")) << "a moved trigger left its old route";
  // The delete must follow the cut, or the open watch could still report it. The sleep gives an
  // uncut watch time to deliver the delete, so finding "items" afterwards shows that the cut
  // worked.
  cutter.Cut();
  Del(base + "tr2");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(found("items")) << "the watch was not cut";
  cutter.Resume();
  // The reopened watch gets no event for a delete made earlier; the trigger goes only because the
  // renewed listing lacks its key. The untouched trigger must survive that listing.
  EXPECT_TRUE(Eventually([&] { return !found("items"); }, 20s));
  EXPECT_TRUE(found("moved"));
  w.Stop();
  Del(base + "tr1");
}

TEST(Filters, Table) {
  // The second key has 10 parts instead of 11; the third has the right count but "tenants" where
  // "tenant" belongs.
  const std::vector<std::pair<std::string, bool>> functions = {
      {kFn, true},
      {"/zd/functions/business/vqk/tenant/t1/function/0-s-hello/version", false},
      {"/zd/functions/business/vqk/tenants/t1/function/0-s-hello/version/1", false},
  };
  for (const auto& [k, want] : functions) EXPECT_EQ(IsFunction(k), want) << k;
  // Ten parts pass; without the node name there are nine.
  EXPECT_TRUE(IsNode("/zd/node/business/vqk/tenant/0/node/ns/node-1"));
  EXPECT_FALSE(IsNode("/zd/node/business/vqk/tenant/0/node/ns"));
  // The bare prefix passes too, as the filter compares only the beginning of the key.
  EXPECT_TRUE(IsScheduler("/zd/scheduler/business/vqk/"));
  EXPECT_TRUE(IsScheduler("/zd/scheduler/business/vqk/domain-1/ds"));
  EXPECT_FALSE(IsScheduler("/zd/scheduler/business/abc/domain-1/ds"));
  // The rejected keys each break one rule: a tenant other than 0, a function name that only begins
  // with "function-task", and a missing last part.
  const std::vector<std::pair<std::string, bool>> buses = {
      {"/zd/workers/business/vqk/tenant/0/function/function-task/version/$latest/az/node-1", true},
      {"/zd/workers/business/vqk/tenant/1/function/function-task/version/$latest/az/node-1", false},
      {"/zd/workers/business/vqk/tenant/0/function/function-task2/version/$latest/az/node-1",
       false},
      {"/zd/workers/business/vqk/tenant/0/function/function-task/version/$latest/az", false},
  };
  for (const auto& [k, want] : buses) EXPECT_EQ(IsFunctionBus(k), want) << k;
}

TEST_F(WatchTest, FunctionCache) {
  Put(kFn,
      R"({"funcMetaData":{"revisionId":"r1","created":"c1"},"resourceMetaData":{"cpu":500,"memory":256},"extendedMetaData":{"user_type":"u"}})");
  common::concurrency::StopSignal stop;
  Watches w;
  w.Start({{"/zd/functions", IsFunction, ProcessFunctionEvent}}, stop,
          FactoryFor(test::support::etcd::SharedEtcd().Endpoint()));
  ASSERT_TRUE(
      Eventually([] { return metadata::LoadMetaData("0-s-hello", "t1", "$latest") != nullptr; }));
  auto md = metadata::LoadMetaData("0-s-hello", "t1", "$latest");
  EXPECT_EQ(md->Resource.CPU, 500);
  EXPECT_EQ(md->Extended.UserType, "u");

  // A bad value is logged twice and leaves the entry; a 10-part key never reaches the cache.
  test::support::logging::LogCapture logs;
  // The capture above is already in place, so the messages that this value causes are counted. One
  // comes from decoding the value, the other from the lambda in Run that logs a handler's error.
  Put(kFn, "not json");
  Put("/zd/functions/business/vqk/tenant/t1/function/0-s-x/version", "{}");
  ASSERT_TRUE(Eventually([&] { return logs.Count("error when process Function event") == 1; }))
      << logs.Text();
  EXPECT_EQ(logs.Count("failed to unmarshal the etcd event value"), 1);
  // The failed update must not have replaced the earlier record, whose CPU is 500.
  EXPECT_EQ(metadata::LoadMetaData("0-s-hello", "t1", "$latest")->Resource.CPU, 500);

  Del(kFn);
  ASSERT_TRUE(Eventually([] { return !metadata::LoadMetaData("0-s-hello", "t1", "$latest"); }));
  // Ends the watches through the caller's signal; the call to Stop then finds the task already
  // told to finish and joins it.
  stop.Stop();
  w.Stop();
}

TEST_F(WatchTest, HandlerSeesNoSyncedAndFilteredKeys) {
  Put("/zd/aliases/a", "1");
  Put("/zd/aliases/b", "2");
  // The handler runs on the watch's task while the test polls, so seen is read and written under
  // this lock. Both are declared before the Watches and so outlive its handler.
  std::mutex mu;
  std::vector<etcd3::Event> seen;
  common::concurrency::StopSignal stop;
  Watches w;
  w.Start({{"/zd/aliases", [](std::string_view k) { return k != "/zd/aliases/b"; },
            [&](const etcd3::Event& ev) {
              std::lock_guard lock(mu);
              seen.push_back(ev);
              return Status(Ok());
            }}},
          stop, FactoryFor(test::support::etcd::SharedEtcd().Endpoint()));
  // May arrive in the first listing or as a later event, depending on when the watch opens; the
  // handler must see a PUT in either case.
  Put("/zd/aliases/c", "3");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  // Once the watch has stopped the size is checked again, so a third event that came in after the
  // wait above still fails the test.
  w.Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Key, "/zd/aliases/a");
  EXPECT_EQ(seen[1].Key, "/zd/aliases/c");
  for (const auto& ev : seen) EXPECT_EQ(ev.Type, etcd3::Event::PUT);
}

TEST_F(WatchTest, KeyDeletedWhileCutIsDropped) {
  const std::string other = "/zd/functions/business/vqk/tenant/t2/function/0-s-other/version/1";
  Put(kFn, R"({"funcMetaData":{"revisionId":"r","created":"c"},"resourceMetaData":{"cpu":1}})");
  Put(other, R"({"funcMetaData":{"revisionId":"r","created":"c"},"resourceMetaData":{"cpu":2}})");
  // Copies the fixture's client and uses the default prefix, which matches the single row below.
  Cutter cutter(writer_);
  common::concurrency::StopSignal stop;
  Watches w;
  w.Start({{"/zd/functions", IsFunction, ProcessFunctionEvent}}, stop,
          FactoryFor(test::support::etcd::SharedEtcd().Endpoint()), cutter.Opener());
  // Waits for the key that will be deleted; unless it was cached before the cut, its absence later
  // would prove nothing.
  ASSERT_TRUE(Eventually([] { return metadata::LoadMetaData("0-s-other", "t2", "1") != nullptr; }));
  // Cut, delete, then pause: if the entry is still cached after the pause, the watch did not see
  // the delete.
  cutter.Cut();
  Del(other);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(metadata::LoadMetaData("0-s-other", "t2", "1")) << "the watch was not cut";
  cutter.Resume();
  EXPECT_TRUE(Eventually([] { return !metadata::LoadMetaData("0-s-other", "t2", "1"); }, 20s));
  // The renewed listing still holds this key, so only the missing one may be dropped.
  EXPECT_TRUE(metadata::LoadMetaData("0-s-hello", "t1", "$latest"));
  // One opening at the start and one after Resume; more would mean that the watch broke at some
  // other time.
  EXPECT_EQ(cutter.Rounds(), 2);
  w.Stop();
}

// Records the instances the watch reports gone.
class GoneRecorder final : public instancepool::InstanceProvider {
 public:
  // Fails on purpose: this test is about reported deletions and has no leases to give out.
  Result<std::shared_ptr<instancepool::Instance>> Get(std::string_view, std::string_view,
                                                      std::string_view) override {
    return Fail(std::string("no leases here"));
  }
  // Called on the watch's task while the test polls Gone, hence the lock. An entry joins both
  // arguments with a space, as in "0/0-svc-fn/$latest ins-1".
  void InstanceGone(std::string_view funcKey, std::string_view instanceID) override {
    std::lock_guard lock(mu);
    gone.push_back(std::string(funcKey) + " " + std::string(instanceID));
  }
  std::vector<std::string> Gone() {
    std::lock_guard lock(mu);
    return gone;
  }
  std::mutex mu;
  std::vector<std::string> gone;
};

// The routes of function instances through the table's watch: a deleted route ends the leases
// of its instance; a new route, a faas scheduler's route and other keys change nothing.
TEST_F(WatchTest, ADeletedInstanceRouteEndsItsLeases) {
  const std::string base = "/zd/instance/business/vqk/tenant/0/function/";
  const std::string route = base + "0-svc-fn/version/$latest/defaultaz/ins-1";
  const std::string scheduler = base + "0-system-faasscheduler/version/$latest/defaultaz/fs-1";
  // The scheduler's key has the full 13 parts and is turned away for its function name; the third
  // key has 12 parts, and the fourth has "tenants" in place of "tenant".
  const std::vector<std::pair<std::string, bool>> keys = {
      {route, true},
      {scheduler, false},
      {base + "0-svc-fn/version/$latest/defaultaz", false},
      {"/zd/instance/business/vqk/tenants/0/function/f/version/1/defaultaz/i", false},
  };
  for (const auto& [k, want] : keys) EXPECT_EQ(IsFunctionInstance(k), want) << k;
  GoneRecorder recorder;
  // The table's handler goes through the process's provider, so it is swapped for the recorder.
  // Restore puts it back even when an assertion leaves the test early. Being declared before the
  // Watches, it runs after the watch task has been joined, and before the recorder is destroyed.
  instancepool::InstanceProvider* const before = ProcessInvokeDeps().provider;
  ProcessInvokeDeps().provider = &recorder;
  struct Restore {
    instancepool::InstanceProvider* p;
    ~Restore() { ProcessInvokeDeps().provider = p; }
  } restore{before};
  std::vector<WatchOption> table;
  for (auto& opt : DefaultWatchTable()) {
    // Two rows share this path, so the filter is asked as well; exactly one of them may accept the
    // route, as the assertion below checks.
    if (opt.Path == instancepool::kInstancePrefix && opt.Filter(route)) table.push_back(opt);
  }
  ASSERT_EQ(table.size(), 1u);
  common::concurrency::StopSignal stop;
  Watches w;
  w.Start(std::move(table), stop, FactoryFor(test::support::etcd::SharedEtcd().Endpoint()));
  // Until the watch is up, the changes may come before it: they are made again.
  ASSERT_TRUE(Eventually(
      [&] {
        // The scheduler's changes come before the route's in each round. If they got past the
        // filter, they would be recorded ahead of the route's deletion and fail the comparison at
        // the end.
        Put(scheduler, "{}");
        Del(scheduler);
        Put(route, "{}");
        Del(route);
        return !recorder.Gone().empty();
      },
      10s, 100ms));
  w.Stop();
  // Several rounds may have been recorded, so the entries are compared one by one and not counted.
  for (const auto& gone : recorder.Gone()) EXPECT_EQ(gone, "0/0-svc-fn/$latest ins-1");
}

TEST_F(WatchTest, SchedulerTreeFollowsTheSchedulerPrefix) {
  // The table's scheduler watch feeds the process's tree: PUT adds, DELETE removes.
  const std::string key = "/zd/scheduler/business/vqk/domain-1/top";
  // Written before the watch starts, so the scheduler must enter the tree from the first listing.
  Put(key, R"({"name":"top","address":"127.0.0.1:1","level":1})");
  common::concurrency::StopSignal stop;
  Watches w;
  std::vector<WatchOption> table;
  for (auto& opt : DefaultWatchTable()) {
    // Picks the row by the start of its path. Run adds slashes only to its own copy of a table, so
    // the paths here are as WatchTable wrote them.
    if (opt.Path.find("/zd/scheduler/") == 0) table.push_back(opt);
  }
  ASSERT_EQ(table.size(), 1u);
  w.Start(std::move(table), stop, FactoryFor(test::support::etcd::SharedEtcd().Endpoint()));
  auto& tree = schedule::GetScheduler();
  ASSERT_TRUE(Eventually([&] { return tree.TopName() == std::optional<std::string>("top"); }));
  // The level comes from the record's "level":1.
  EXPECT_EQ(tree.Level(), 1);
  // Deleted while the watch is still running, so that the process's tree ends up empty: no top and
  // level 0.
  Del(key);
  ASSERT_TRUE(Eventually([&] { return !tree.TopName(); }));
  EXPECT_EQ(tree.Level(), 0);
  w.Stop();
}

// Nodes through a real etcd watch: a PUT files, a relabel moves the node, a DELETE removes it
// by its previous value; keys of another shape are ignored.
TEST_F(WatchTest, NodeRegistry) {
  const std::string key = "/zd/node/business/vqk/tenant/0/node/ns/node-w1";
  Put(key, R"({"nodeIP":"10.1.0.1","allocatableCPU":4000,"label":{"gpu":"a100"}})");
  Put("/zd/node/business/vqk/tenant/0/node/ns", R"({"nodeIP":"10.9.9.9"})");
  common::concurrency::StopSignal stop;
  Watches w;
  w.Start({{"/zd/node", IsNode, ProcessNodeEvent}}, stop,
          FactoryFor(test::support::etcd::SharedEtcd().Endpoint()));
  auto& nodes = functionlb::GetNodes();
  using Labels = std::vector<std::map<std::string, std::string>>;
  ASSERT_TRUE(
      Eventually([&] { return nodes.GetAllNodeIP() == std::vector<std::string>{"10.1.0.1"}; }));
  // Lookup by label gives the node's name and not its address. The record has no name field, so
  // "node-w1" can only come from the key.
  EXPECT_EQ(nodes.GetNodesByLabel(Labels{{{"gpu", "a100"}}}), std::vector<std::string>{"node-w1"});
  // Address and label both change under the same key, so the old ones must be gone, not merely
  // joined by the new.
  Put(key, R"({"nodeIP":"10.1.0.2","label":{"gpu":"h100"}})");
  ASSERT_TRUE(
      Eventually([&] { return nodes.GetAllNodeIP() == std::vector<std::string>{"10.1.0.2"}; }));
  EXPECT_TRUE(nodes.GetNodesByLabel(Labels{{{"gpu", "a100"}}}).empty());
  EXPECT_EQ(nodes.GetNodesByLabel(Labels{{{"gpu", "h100"}}}), std::vector<std::string>{"node-w1"});
  Del(key);
  ASSERT_TRUE(Eventually([&] { return nodes.GetAllNodeIP().empty(); }));
  EXPECT_TRUE(nodes.GetNodesByLabel(Labels{{{"gpu", "h100"}}}).empty());
  stop.Stop();
  w.Stop();
}

}  // namespace
}  // namespace taskweave::frontend_invoke::frontend
