/*
 * Runs the discovery registry against a real test etcd: tests write worker, function, alias and
 * route keys, a notifier watches those paths and passes the events to the registry, and the
 * recorders in world_ show the effects. Events are handled on other threads, so a test waits with
 * Eventually for an effect before it checks what must hold after it. Keys are kept apart by a
 * tenant named after the test, and bus keys, which share tenant 0, by a node name made from it.
 * One test needs no etcd and checks the failure to start.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/functionbus/servicediscovery/notifier.h"
#include "pkg/functionbus/servicediscovery/registry.h"
#include "pkg/functionbus/servicediscovery/test_fixtures.h"
#include "pkg/functionbus/utils/etcd.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::servicediscovery {
namespace {

using namespace std::chrono_literals;
namespace etcd3 = taskweave::common::etcd3;
namespace concurrency = taskweave::common::concurrency;
namespace testing_fx = taskweave::functionbus::servicediscovery::testing;
using taskweave::test::support::logging::LogCapture;

// Polls every 5 ms and asks once more after the deadline, so a condition that turns true during
// the last sleep still counts, and it is evaluated at least once even with a zero timeout. The
// condition is called many times and must bear that.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// T is deduced from both arguments and must agree, so callers wrap a bare literal in std::string;
// a concatenation with a string already has the right type.
template <class T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

class DiscoveryEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    common::BusContextOptions o;
    o.env = common::Environment{};
    o.settings.etcdRetryPause = 1ms;
    ctx_ = std::make_unique<common::BusContext>(std::move(o));
    etcd3::EtcdConfig cfg;
    cfg.Servers = {taskweave::test::support::etcd::SharedEtcd().Endpoint()};
    ctx_->MainConfig().EtcdConfig = cfg;
    auto c = utils::GetEtcdClient(*ctx_);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    // A tenant of its own per test keeps the keys apart.
    tenant_ = std::string("t") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    world_ = std::make_unique<testing_fx::World>(true, ctx_.get());
  }
  void TearDown() override {
    // Ends the watches first: their handlers call into the registry of world_, and the deletions
    // below would otherwise reach it as events.
    notifier_.reset();
    // The slash after the tenant limits the prefix to this tenant, so a tenant whose name merely
    // starts the same is left alone. The bus key lies under tenant 0, out of reach of this loop,
    // and is deleted by its exact name afterwards.
    for (auto path : {kWorkersPath, kFunctionsPath, kAliasesPath, kInstancePath}) {
      (void)client_.Delete(Ctx(), std::string(path) + "/" + tenant_ + "/", {etcd3::WithPrefix()});
    }
    (void)client_.Delete(Ctx(), BusKey("node-" + tenant_));
  }
  static etcd3::EtcdCtxInfo Ctx() {
    return etcd3::EtcdCtxInfo{etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)};
  }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(client_.Put(Ctx(), key, value));
  }
  void Delete(const std::string& key) { ASSERT_TRUE(client_.Delete(Ctx(), key)); }
  std::string RouteKey(const std::string& ins) const {
    return std::string(kInstancePath) + "/" + tenant_ + "/function/fn/version/v1/defaultaz/" + ins;
  }
  std::string FuncKey() const {
    return std::string(kFunctionsPath) + "/" + tenant_ + "/function/fn/version/v1";
  }
  std::string WorkerKey(const std::string& ins) const {
    return std::string(kWorkersPath) + "/" + tenant_ + "/function/fn/version/v1/defaultaz/" + ins;
  }
  // The registry knows this provider as 0/function-task/$latest, with the last part of the key as
  // the instance.
  static std::string BusKey(const std::string& node) {
    return std::string(kWorkersPath) + "/0/function/function-task/version/$latest/defaultaz/" +
           node;
  }
  std::string AliasKey() const {
    return std::string(kAliasesPath) + "/" + tenant_ + "/function/fn/prod";
  }
  static std::string Route(int status) {
    RouteInfo r;
    r.RuntimeID = "rt";
    r.Status = status;
    return taskweave::common::jsoncodec::Marshal(r);
  }
  void StartNotifier(EtcdNotifier::Options options = {}) {
    // Replaces the default of 1000 ms, and also any value the caller set, so that a re-opened
    // watch does not slow the test by a second.
    options.reopenDelay = 20ms;
    notifier_ = std::make_shared<EtcdNotifier>(client_, stop_, options);
    notifier_->AddObservers(BusObservers(world_->registry));
  }

  std::unique_ptr<common::BusContext> ctx_;
  etcd3::EtcdClient client_;
  std::string tenant_;
  std::unique_ptr<testing_fx::World> world_;
  concurrency::StopSignal stop_;
  // Declared after world_ and stop_ and so destroyed before them; its observers hold a reference
  // to the registry in world_.
  std::shared_ptr<EtcdNotifier> notifier_;
};

TEST_F(DiscoveryEtcd, ReplaySyncAndChanges) {
  LogCapture logs;
  const std::string node = "node-" + tenant_;
  // Everything up to StartNotifier is written before a watch exists, so it can arrive only through
  // the replay of present keys.
  Put(BusKey(node), R"({"ip":"127.0.0.1","port":"8090","status":"ready","p2pPort":"22423",)"
                    R"("grpcPort":"22769","nodeIP":"127.0.0.1","nodeName":")" +
                        node + R"("})");
  Put(FuncKey(), testing_fx::FunctionJSON(tenant_, "fn", "v1", 2, 500, 128));
  const std::string urn = taskweave::common::aliasroute::BuildURNFromAliasKey(AliasKey());
  Put(AliasKey(), R"({"aliasUrn":")" + urn +
                      R"(","routingconfig":[{"functionVersionUrn":"u",)"
                      R"("weight":1}]})");
  Put(RouteKey("i1"), Route(3));
  StartNotifier();

  // The registry's form of the key: tenant, function and version, taken from the parts of FuncKey
  // and RouteKey.
  const std::string fk = tenant_ + "/fn/v1";
  // The four observers run at the same time and in no fixed order among each other, so the
  // condition waits for one effect of each: the peer port, the function metadata, the alias and
  // the instance of the route.
  ASSERT_TRUE(Eventually([&] {
    return world_->peers.GetProxyGRPCPortByNode(node) == "22769" &&
           world_->registry.GetFunctionMeta(fk) && world_->aliases.GetFuncVersionURN(urn) == "u" &&
           Contains(world_->Events(), "Add-Ins " + fk + " i1");
  }));
  EXPECT_EQ(world_->registry.GetDeployedAddress("0/function-task/$latest", node),
            std::make_pair(std::string("127.0.0.1"), node));
  auto events = world_->Events();
  auto upd = std::find(events.begin(), events.end(), "Route-Upd i1 rt 3");
  auto add = std::find(events.begin(), events.end(), "Add-Ins " + fk + " i1");
  ASSERT_NE(upd, events.end());
  // Both entries come from the one route event, and the order matters: the route is reported
  // before the instance is added.
  EXPECT_LT(upd, add);
  EXPECT_TRUE(Contains(world_->routes.Log(), std::string("update i1 3 watch")));
  EXPECT_TRUE(Eventually(
      [&] { return logs.Count("providers sync successfully for the first time, time: ") >= 1; }));

  // Changes after the sync.
  Put(RouteKey("i2"), Route(1));
  ASSERT_TRUE(Eventually([&] { return Contains(world_->Events(), "Add-Ins " + fk + " i2"); }));
  // An absence can be checked at once here: the route entry would come before the Add-Ins entry
  // just waited for, as it did for i1. A route with status 1 adds the instance without a route
  // update.
  EXPECT_FALSE(Contains(world_->Events(), std::string("Route-Upd i2 rt 1")));
  Delete(RouteKey("i1"));
  ASSERT_TRUE(Eventually([&] { return Contains(world_->routes.Log(), std::string("delete i1")); }));
  Delete(FuncKey());
  ASSERT_TRUE(Eventually([&] { return Contains(world_->Events(), "Function-Del " + fk); }));
  EXPECT_FALSE(world_->registry.GetFunctionMeta(fk));
  Delete(AliasKey());
  ASSERT_TRUE(Eventually([&] { return world_->aliases.GetFuncVersionURN(urn).empty(); }));
  Delete(BusKey(node));
  ASSERT_TRUE(Eventually(
      [&] { return !world_->registry.GetProvider("0/function-task/$latest", node).has_value(); }));
  EXPECT_EQ(world_->peers.GetProxyGRPCPortByNode(node), "22769");  // the peer view keeps it

  // The stop signal ends every watch.
  stop_.Stop();
  // No wait is needed, as a stop callback runs on the thread that requests the stop, before that
  // call returns.
  EXPECT_EQ(logs.Count("received termination signal to shutdown"), 1);
  Put(RouteKey("i3"), Route(3));
  // Nothing signals that an event did not come, so a fixed pause gives a watch that is still alive
  // the time to deliver i3.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Contains(world_->Events(), "Add-Ins " + fk + " i3"));
}

TEST_F(DiscoveryEtcd, DeletionWhileTheWatchWasClosedArrives) {
  LogCapture logs;
  Put(RouteKey("keep"), Route(3));
  Put(RouteKey("gone"), Route(3));
  // The first round of the route watch is a queue the test closes; later rounds are real.
  auto first = std::make_shared<etcd3::EtcdWatchChan::Queue>(etcd3::kWatchQueueSize);
  EtcdNotifier::Options options;
  // With the trailing slash, since StartNotify appends one to the observer's path before it calls
  // the opener.
  const std::string routeWatch = std::string(kInstancePath) + "/";
  options.opener = [this, first, routeWatch](const etcd3::Context& ctx, const std::string& key,
                                             int round) {
    // Only round 0 of the route watch is replaced; the other three observers use etcd from the
    // start, and so does the route watch from round 1 on.
    if (key == routeWatch && round == 0) return etcd3::EtcdWatchChan::FromQueue(*first);
    return client_.Watch(ctx, key, 0, true);
  };
  StartNotifier(options);
  for (const char* ins : {"keep", "gone"}) {
    etcd3::Event ev;
    ev.Type = etcd3::Event::PUT;
    ev.Key = RouteKey(ins);
    ev.Value = Route(3);
    ASSERT_TRUE(first->Push(ev));
  }
  // Ends the replay of round 0, as a real watch does after its last present key.
  etcd3::Event synced;
  synced.Type = etcd3::Event::SYNCED;
  ASSERT_TRUE(first->Push(synced));
  // One entry for each route. Both must be applied before the key is deleted, or there would be no
  // known route to report as gone.
  ASSERT_TRUE(Eventually([&] { return world_->routes.Log().size() == 2; }));

  Delete(RouteKey("gone"));  // nobody watches the routes now
  // Closing the queue makes the watch open round 1 on etcd, which now lists keep but not gone; the
  // difference has to arrive as a deletion.
  first->Close();
  ASSERT_TRUE(
      Eventually([&] { return Contains(world_->routes.Log(), std::string("delete gone")); }));
  EXPECT_FALSE(Contains(world_->routes.Log(), std::string("delete keep")));
  EXPECT_GE(logs.Count("the channel received the result may be closed and try to reconnect"), 1);
  // The re-listing applies the present routes again.
  const auto log = world_->routes.Log();
  // One update came from the queue and one from the new listing, which makes 2.
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("update keep 3 watch")), 2);
}

TEST_F(DiscoveryEtcd, FunctionResourceFallsBackToEtcd) {
  const std::string fk = tenant_ + "/fn/v1";
  const std::string zero = testing_fx::FunctionJSON(tenant_, "fn", "v1", 0, 700, 256);
  Event ev;
  ev.Type = Event::PUT;
  ev.Key = FuncKey();
  ev.Value = zero;
  // Called directly: no notifier runs in this test, so whatever the registry holds comes from
  // these calls alone.
  world_->registry.UpdateFuncOnObserver(ev);  // refused: no concurrency
  EXPECT_FALSE(world_->registry.GetFunctionMeta(fk));
  Put(FuncKey(), zero);
  // The registry has no metadata for the function, so the answer, 700 and 256 as text, must come
  // from the key just written.
  auto res = world_->registry.GetFunctionResource(fk);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->CPU, "700");
  EXPECT_EQ(res->Memory, "256");
  EXPECT_TRUE(world_->registry.GetFunctionMeta(fk));  // stored without the checks
  // Neither in memory nor in etcd, so the lookup fails instead of giving an empty resource.
  EXPECT_FALSE(world_->registry.GetFunctionResource(tenant_ + "/other/v1"));
}

TEST_F(DiscoveryEtcd, StartAndStopRepeatedly) {
  Put(RouteKey("i1"), Route(3));
  for (int i = 0; i < 20; ++i) {
    // A fresh signal for each round, since a stop cannot be taken back. Even rounds stop through
    // it and odd ones directly, ten of each.
    concurrency::StopSignal stop;
    auto n = std::make_shared<EtcdNotifier>(client_, stop, EtcdNotifier::Options{});
    n->AddObservers(BusObservers(world_->registry));
    if (i % 2 == 0) {
      (void)stop.Stop();  // from the signal
    } else {
      n->Stop();  // or directly
    }
    // Either way of stopping must leave the notifier refusing new watches.
    EXPECT_FALSE(n->StartNotify(BusObservers(world_->registry)[0]));
  }
}

// Uses no fixture, because it needs a context without etcd settings. The start fails while getting
// the client, before an observer is looked at, and logs this once.
TEST(DiscoveryStartTest, WithoutEtcdNoWatchStarts) {
  LogCapture logs;
  common::BusContextOptions o;
  o.env = common::Environment{};
  common::BusContext ctx(std::move(o));  // no etcd section
  auto n = StartServiceDiscovery(concurrency::StopSignal(), ctx);
  ASSERT_FALSE(n);
  EXPECT_EQ(logs.Count("failed to get etcd client: "), 1);
}

}  // namespace
}  // namespace taskweave::functionbus::servicediscovery
