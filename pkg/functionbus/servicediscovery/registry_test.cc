/*
 * Drives the registry's watch handlers directly with hand-made events and checks the queries,
 * callback events, peer view and log lines that result. Put and Del build the events, and each
 * test makes its own World, which holds the registry and exposes what reached its collaborators.
 * Steps inside a test build on one another: stored records, collected events and captured log
 * counts carry over, so reordering or inserting steps can change the expected totals.
 */
#include "pkg/functionbus/servicediscovery/registry.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/proxy/proxyview/proxyview.h"
#include "pkg/functionbus/servicediscovery/test_fixtures.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::servicediscovery {
namespace {

using taskweave::test::support::logging::LogCapture;
namespace testing_fx = taskweave::functionbus::servicediscovery::testing;

Event Put(std::string key, std::string value) {
  Event ev;
  ev.Type = Event::PUT;
  ev.Key = std::move(key);
  ev.Value = std::move(value);
  return ev;
}
// Value is left unset, so a deletion has to be resolved from the key alone.
Event Del(std::string key) {
  Event ev;
  ev.Type = Event::DELETE;
  ev.Key = std::move(key);
  return ev;
}

// Splits into 13 parts, read as function key "t1/fn/v1" and instance "ins1".
const std::string kWorker = std::string(kWorkersPath) + "/t1/function/fn/version/v1/defaultaz/ins1";
// Tenant 0 makes this a bus registration, so its puts also reach the peer view.
const std::string kBusWorker =
    std::string(kWorkersPath) + "/0/function/function-task/version/$latest/defaultaz/node1";

// Runs four records that each break one check of convertEvent, then a good one. The good case has
// to stay last, because the refused ones assert that the provider does not exist.
TEST(DiscoveryProviderTest, ChecksOfProviderRecords) {
  LogCapture logs;
  testing_fx::World w;
  struct Case {
    const char* name;
    std::string value;
    const char* warning;  // empty: accepted
  };
  const Case cases[] = {
      {"bad json", "{", "failed to unmarshal data: "},
      {"node ip", R"({"ip":"1","port":"2","status":"","p2pPort":"1","nodeIP":"node-a"})",
       "invalid watch event ip node-a"},
      {"p2p port", R"({"ip":"1","port":"2","status":"","p2pPort":"70000","nodeIP":"10.0.0.1"})",
       "invalid watch event p2pPort 70000"},
      {"cpu", R"({"ip":"1","port":"2","status":"","p2pPort":"1","nodeIP":"10.0.0.1","cpu":-1})",
       "invalid cpu -1 or memory 0"},
      {"good",
       R"({"ip":"10.1.1.1","port":"8080","status":"ready","p2pPort":"22","nodeIP":"10.0.0.1",)"
       R"("nodeName":"n1","ownerIP":"10.0.0.9","cpu":500,"memory":128,"reserved":true})",
       ""},
  };
  // The specific warning is new in each case, but the general error repeats for the same key, so
  // its count has to equal the refusals so far: 1, 2, 3, 4.
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.registry.UpdateProviderOnObserve(Put(kWorker, c.value));
    if (*c.warning) {
      ++refused;
      EXPECT_EQ(logs.Count(c.warning), 1);
      EXPECT_EQ(logs.Count("failed to Update provider key: " + kWorker), refused);
      EXPECT_FALSE(w.registry.GetProvider("t1/fn/v1", "ins1"));
    }
  }
  auto p = w.registry.GetProvider("t1/fn/v1", "ins1");
  ASSERT_TRUE(p);
  // Values follow the member order of Provider, so the P2pPort 22 stands before the status.
  EXPECT_EQ(*p, (Provider{"10.1.1.1", "8080", "22", "ready", "10.0.0.1", "n1", "10.0.0.9", 500, 128,
                          true}));
  EXPECT_EQ(w.registry.GetRuntimeAddress("t1/fn/v1", "ins1"),
            std::make_pair(std::string("10.1.1.1"), std::string("8080")));
  EXPECT_EQ(w.registry.GetDeployedAddress("t1/fn/v1", "ins1"),
            std::make_pair(std::string("10.0.0.1"), std::string("n1")));
  EXPECT_EQ(w.registry.GetDeployedAddress("t1/fn/v1", "nope"),
            std::make_pair(std::string(), std::string()));
  // A later record for a known instance changes nothing.
  w.registry.UpdateProviderOnObserve(
      Put(kWorker, R"({"ip":"9.9.9.9","port":"1","status":"","p2pPort":"1","nodeIP":"10.0.0.2"})"));
  // try_emplace found ins1 already present and left it, so the address is not 9.9.9.9.
  EXPECT_EQ(w.registry.GetProvider("t1/fn/v1", "ins1")->IP, "10.1.1.1");
}

TEST(DiscoveryProviderTest, BusRegistrationsFeedThePeerView) {
  LogCapture logs;
  testing_fx::World w;
  const std::string first =
      R"({"ip":"10.0.0.1","port":"8090","status":"ready","p2pPort":"22423","grpcPort":"22769",)"
      R"("nodeIP":"10.0.0.1","nodeName":"node1","cpu":900})";
  w.registry.UpdateProviderOnObserve(Put(kBusWorker, first));
  EXPECT_EQ(w.peers.GetProxyGRPCPortByNode("node1"), "22769");
  auto p = w.registry.GetProvider("0/function-task/$latest", "node1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->CPU, 0);  // bus registrations carry no resources
  // Known instance: the view stays, the peer address is still passed on (first port wins).
  w.registry.UpdateProviderOnObserve(
      Put(kBusWorker, first.substr(0, first.size() - 1) + R"(,"grpcPort":"1"})"));
  // The second put is the first without its closing brace plus another grpcPort, so that JSON key
  // occurs twice. A count of 2 shows that SetProxyAddr ran for both puts, although the provider
  // was already known at the second.
  EXPECT_EQ(logs.Count("set proxy node1(10.0.0.1) p2p port to 22423"), 2);
  EXPECT_EQ(w.peers.GetProxyGRPCPortByNode("node1"), "22769");

  // Deleting reports the instance first, also for keys the view never held; the peer view stays.
  w.registry.DeleteProviderOnObserve(Del(kBusWorker));
  w.registry.DeleteProviderOnObserve(
      Del(std::string(kWorkersPath) + "/t2/function/g/version/v2/defaultaz/other"));
  // This key has 9 parts, so no event is sent, and the lookup under an empty function key finds
  // nothing to erase.
  w.registry.DeleteProviderOnObserve(Del(std::string(kWorkersPath) + "/t2/function/g"));
  auto events = w.Events();
  ASSERT_EQ(events.size(), 2u);
  // The fields appear in the key order of std::map, not in the order the handler lists them.
  EXPECT_EQ(events[0],
            "Instance-Del FunctionName=function-task FunctionVersion=$latest "
            "InstanceID=node1 TenantID=0");
  EXPECT_EQ(events[1],
            "Instance-Del FunctionName=g FunctionVersion=v2 InstanceID=other TenantID=t2");
  EXPECT_FALSE(w.registry.GetProvider("0/function-task/$latest", "node1"));
  EXPECT_EQ(w.peers.GetProxyGRPCPortByNode("node1"), "22769");
}

TEST(DiscoveryRouteTest, RouteEventsAndTheirOrder) {
  LogCapture logs;
  testing_fx::World w;
  const std::string key = std::string(kInstancePath) + "/t1/function/fn/version/v1/defaultaz/ins1";
  // Marshals a real RouteInfo, so the value has the form that UpdateRouteOnObserve decodes; just
  // the status varies.
  auto route = [](int status) {
    RouteInfo r;
    r.RuntimeID = "rt1";
    r.FuncKey = "t1/fn/v1";
    r.Status = status;
    return taskweave::common::jsoncodec::Marshal(r);
  };
  // Without the route table nothing is applied.
  testing_fx::World bare(/*withRoute=*/false);
  bare.registry.UpdateRouteOnObserve(Put(key, route(3)));
  EXPECT_EQ(logs.Count("route was not registered to handle route Event, ins(ins1)"), 1);
  // The handler returns at the missing table, before the callback is reached.
  EXPECT_TRUE(bare.Events().empty());

  w.registry.UpdateRouteOnObserve(Put(key, route(1)));  // New
  w.registry.UpdateRouteOnObserve(Put(key, route(3)));  // Running
  // Status 1 gives Add-Ins alone; status 3 gives Route-Upd and then Add-Ins, three events in all.
  EXPECT_EQ(w.Events(), (std::vector<std::string>{"Add-Ins t1/fn/v1 ins1", "Route-Upd ins1 rt1 3",
                                                  "Add-Ins t1/fn/v1 ins1"}));
  EXPECT_EQ(w.routes.Log(),
            (std::vector<std::string>{"update ins1 1 watch", "update ins1 3 watch"}));

  // Keys of another shape are ignored; values that are no route record are logged.
  w.registry.UpdateRouteOnObserve(
      Put(std::string(kInstancePath) + "/t1/function/fn/version/v1/x", route(3)));
  // One segment too many makes 14 parts and, in the next check, one too few makes 12; both miss
  // the required 13.
  EXPECT_FALSE(Registry::InstanceRoutePathFilter(std::string(kInstancePath) +
                                                 "/t1/function/fn/version/v1/defaultaz/ins1/x"));
  EXPECT_FALSE(Registry::InstanceRoutePathFilter(std::string(kInstancePath) +
                                                 "/t1/function/fn/version/v1/defaultaz"));
  // Status is text here where the lambda above writes a number, so decoding fails before the route
  // table is called.
  w.registry.UpdateRouteOnObserve(Put(key, R"({"status":"running"})"));
  EXPECT_EQ(logs.Count("failed to unmarshal RouteInfo data: "), 1);
  w.registry.DeleteRouteOnObserve(Del(key));
  EXPECT_EQ(w.routes.Log().back(), "delete ins1");
  EXPECT_EQ(w.Events().size(), 3u);  // deletions send nothing
}

// Follows one function through refusal, first store, unchanged and changed updates, and deletion.
// The record count of 1 near the end depends on the accepted puts all naming the same tenant,
// function and version.
TEST(DiscoveryFunctionTest, FunctionRules) {
  LogCapture logs;
  testing_fx::World w;
  const std::string key = std::string(kFunctionsPath) + "/t1/function/fn/version/v1";
  EXPECT_TRUE(Registry::FuncPathFilter(key));
  EXPECT_FALSE(Registry::FuncPathFilter(key + "/x"));
  EXPECT_FALSE(Registry::FuncPathFilter(std::string(kFunctionsPath) + "/t1/function/fn/v1"));

  // Zero concurrency is refused; a version-less URN too.
  w.registry.UpdateFuncOnObserver(
      Put(key, testing_fx::FunctionJSON("t1", "fn", "v1", 0, 500, 128)));
  EXPECT_EQ(logs.Count("invalid ConcurrentNum 0"), 1);
  EXPECT_EQ(w.registry.FunctionCount(), 0u);
  // The concurrency check comes before the metrics hook, so the refused record does not reach it.
  EXPECT_EQ(w.metricsCreated, 0);

  w.registry.UpdateFuncOnObserver(
      Put(key, testing_fx::FunctionJSON("t1", "fn", "v1", 2, 500, 128)));
  auto first = w.registry.GetFunctionMeta("t1/fn/v1");
  ASSERT_TRUE(first);
  EXPECT_EQ(w.metricsCreated, 1);
  EXPECT_EQ(logs.Count("update function meta, concurrentNum of "), 1);
  auto res = w.registry.GetFunctionResource("t1/fn/v1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->CPU, "500");
  EXPECT_EQ(res->Memory, "128");
  EXPECT_FALSE(res->CustomResources);

  // Same CPU, memory, concurrency and code object: the stored record stays.
  w.registry.UpdateFuncOnObserver(
      Put(key, testing_fx::FunctionJSON("t1", "fn", "v1", 2, 500, 128, "obj", "other-handler")));
  // Compares pointers, not content: the handler differs, but checkSynced does not look at it, so
  // the very same record stays.
  EXPECT_EQ(w.registry.GetFunctionMeta("t1/fn/v1"), first);
  struct Change {
    const char* name;
    std::string json;
  };
  // Each row differs from the state before it in one field: CPU 500 to 600, memory 128 to 256,
  // concurrency 2 to 3, then the object ID. The rows build on each other, so their order matters.
  const Change changes[] = {
      {"cpu", testing_fx::FunctionJSON("t1", "fn", "v1", 2, 600, 128)},
      {"memory", testing_fx::FunctionJSON("t1", "fn", "v1", 2, 600, 256)},
      {"concurrency", testing_fx::FunctionJSON("t1", "fn", "v1", 3, 600, 256)},
      {"code object", testing_fx::FunctionJSON("t1", "fn", "v1", 3, 600, 256, "obj2")},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Holding the old record keeps its memory in use, so the new one cannot land at the same
    // address and make the comparison fail by chance.
    auto before = w.registry.GetFunctionMeta("t1/fn/v1");
    w.registry.UpdateFuncOnObserver(Put(key, c.json));
    EXPECT_NE(w.registry.GetFunctionMeta("t1/fn/v1"), before);
  }

  // The decode failure names the key and never the value.
  w.registry.UpdateFuncOnObserver(Put(key, R"({"envMetaData":{"environment":"SECRET-ENV")"));
  EXPECT_EQ(logs.Count("failed to unmarshal function update event" + key + " : "), 1);
  EXPECT_EQ(logs.Count("SECRET-ENV"), 0);

  // Deletions of other key shapes change nothing; a valid one reports the function key.
  w.registry.DeleteFuncOnObserver(Del(std::string(kFunctionsPath) + "/t1/function/fn/version"));
  w.registry.DeleteFuncOnObserver(Del(key + "/x"));
  EXPECT_EQ(w.registry.FunctionCount(), 1u);
  w.registry.DeleteFuncOnObserver(Del(key));
  EXPECT_EQ(w.registry.FunctionCount(), 0u);
  EXPECT_EQ(w.Events(), std::vector<std::string>{"Function-Del t1/fn/v1"});
  EXPECT_EQ(w.metricsRemoved, std::vector<std::string>{key});

  // Two parts are too few to build an etcd key, so this fails before any etcd read.
  EXPECT_FALSE(w.registry.GetFunctionResource("t1/fn"));
  EXPECT_EQ(logs.Count("CPU and Memory is not exist for functionKey: "), 1);
  EXPECT_EQ(logs.Count("unable to extract etcdKey(t1/fn) from funcKey"), 1);
}

TEST(DiscoveryAliasTest, AliasPutsAndDeletes) {
  LogCapture logs;
  testing_fx::World w;
  const std::string key = std::string(kAliasesPath) + "/t1/function/fn/prod";
  // DeleteAliasOnObserve derives the URN with this same function, so the alias has to be added
  // under it for the deletion to match.
  const std::string urn = taskweave::common::aliasroute::BuildURNFromAliasKey(key);
  w.registry.CreateAliasOnObserve(Put(
      key,
      R"({"aliasUrn":")" + urn +
          R"(","routingconfig":[{"functionVersionUrn":"zd:cn:vqk:t1:function:fn:v1","weight":100}]})"));
  EXPECT_EQ(w.aliases.GetFuncVersionURN(urn), "zd:cn:vqk:t1:function:fn:v1");
  w.registry.CreateAliasOnObserve(Put(key, "["));
  EXPECT_EQ(logs.Count("failed to unmarshal alias on observe"), 1);
  w.registry.DeleteAliasOnObserve(Del(key));
  // Also shows that the undecodable put left no entry behind.
  EXPECT_EQ(w.aliases.Size(), 0u);
}

}  // namespace
}  // namespace taskweave::functionbus::servicediscovery
