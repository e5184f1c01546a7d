/*
 * Runs RouteStorage against an etcd server and checks both sides of a change, the record under the
 * route key and the route in memory. The cases on the fixture share one server and stay apart
 * through their keys, since each takes its test name as tenant and removes that tenant's keys at
 * the end. The outage case starts a server of its own, because it pauses it in the middle and
 * would stall the others.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/utils/etcd.h"
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::proxy::instancemanager::routemanager {
namespace {

namespace constants = taskweave::common::constants;
namespace etcd3 = taskweave::common::etcd3;
namespace support = taskweave::test::support::etcd;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

// Holds one context, a real status manager and the table over both; a case talks to the table and
// then reads etcd directly with the same context.
class RouteTableEtcd : public ::testing::Test {
 protected:
  // The etcd endpoint goes into the context's config before a case makes its first etcd call. The
  // node name node-1 equals the DeployedNode of the routes below, and the 1ms pause keeps cases
  // that run out of retries short.
  void SetUp() override {
    common::BusContextOptions o;
    o.env = common::Environment{"10.0.0.1", "10.0.0.1", "node", "node-1"};
    o.settings.etcdRetryPause = 1ms;
    ctx_ = std::make_unique<common::BusContext>(std::move(o));
    etcd3::EtcdConfig cfg;
    cfg.Servers = {support::SharedEtcd().Endpoint()};
    ctx_->MainConfig().EtcdConfig = cfg;
    mgr_ = std::make_shared<
        taskweave::scheduler::localscheduler::instancestatusmanager::InstancesStatusMGR>(
        ctx_->Timers(), 60s);
    table_ = std::make_unique<RouteStorage>(*ctx_, *mgr_);
    // A tenant of its own per test keeps the keys apart.
    tenant_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // The slash after the tenant ends the prefix, so a test whose name merely starts with this one
    // keeps its keys. Without a client the cleanup is skipped.
    auto c = utils::GetEtcdClient(*ctx_);
    if (c) {
      (void)c->Delete(
          etcd3::EtcdCtxInfo{etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)},
          std::string(kRouteKeyPrefix) + tenant_ + "/", {etcd3::WithPrefix()});
    }
  }
  // The function key has the form tenant/function/version, and RouteKey spreads its parts over the
  // etcd key, so the tenant alone decides which test owns a record.
  RouteInfo Route(InstanceStatus status) {
    RouteInfo r;
    r.DeployedNode = "node-1";
    r.RuntimeID = "rt";
    r.FuncKey = tenant_ + "/fn/v1";
    r.Status = status;
    return r;
  }
  // The table keeps references to the context and the manager. Members are destroyed in reverse
  // order, so the table must stay declared after both.
  std::unique_ptr<common::BusContext> ctx_;
  std::shared_ptr<taskweave::scheduler::localscheduler::instancestatusmanager::InstancesStatusMGR>
      mgr_;
  std::unique_ptr<RouteStorage> table_;
  std::string tenant_;
};

TEST_F(RouteTableEtcd, UpdateRouteWritesEtcdThenMemory) {
  RouteInfo r = Route(constants::kInstanceStatusRunning);
  ASSERT_TRUE(table_->UpdateRoute("i-1", r));
  std::string key = RouteKey(r.FuncKey, "i-1");
  EXPECT_EQ(key, "/zd/instance/business/vqk/tenant/" + tenant_ +
                     "/function/fn/version/v1/"
                     "defaultaz/i-1");
  auto stored = utils::GetValueFromEtcd(key, *ctx_);
  ASSERT_TRUE(stored) << stored.error().Text();
  // The stored value is compared as text with the JSON of the route, so a change in key order or
  // escaping fails here too.
  EXPECT_EQ(*stored, taskweave::common::jsoncodec::Marshal(r));
  EXPECT_EQ(*table_->GetStatus("i-1"), constants::kInstanceStatusRunning);
  // The status manager learns the status from the same UpdateRoute call; nothing else in this case
  // tells it.
  EXPECT_EQ(mgr_->GetInstanceStatus("i-1"), constants::kInstanceStatusRunning);
}

TEST_F(RouteTableEtcd, TransactionRefusesAnExistingKeyAndLeavesMemory) {
  ASSERT_TRUE(
      table_->UpdateRoute("i-2", Route(constants::kInstanceStatusNew), {WithTransaction(true)}));
  // Now the key exists in etcd and the route is missing in memory, so a route found in memory
  // later could only come from the refused write.
  table_->DeleteRouteInMemory("i-2");  // etcd keeps the key
  LogCapture capture;
  auto st =
      table_->UpdateRoute("i-2", Route(constants::kInstanceStatusRunning), {WithTransaction(true)});
  ASSERT_FALSE(st);
  // A put refused because the key exists ends with the same error as one that ran out of retries;
  // the text does not tell the two apart.
  EXPECT_EQ(st.error().Text(), "retry etcd operation TxnPut exceed the max times");
  EXPECT_EQ(capture.Count("fail to put route info to ETCD! retry etcd operation TxnPut exceed "
                          "the max times"),
            1);
  EXPECT_FALSE(table_->CheckRouteExist("i-2"));
  // Without the option the key is overwritten.
  ASSERT_TRUE(table_->UpdateRoute("i-2", Route(constants::kInstanceStatusRunning),
                                  {WithTransaction(false)}));
  auto stored = utils::GetValueFromEtcd(RouteKey(tenant_ + "/fn/v1", "i-2"), *ctx_);
  ASSERT_TRUE(stored);
  // Running is stored as the number 3, which shows that the record written with New at the start
  // was replaced.
  EXPECT_NE(stored->find("\"status\":3"), std::string::npos);
}

TEST_F(RouteTableEtcd, DeleteRouteRemovesOnlyThatInstance) {
  // The key of "i" is a prefix of the key of "i2", so a deletion by prefix would take both records
  // and fail the checks on "i2".
  ASSERT_TRUE(table_->UpdateRoute("i", Route(constants::kInstanceStatusRunning)));
  ASSERT_TRUE(table_->UpdateRoute("i2", Route(constants::kInstanceStatusRunning)));
  table_->DeleteRoute("i");
  EXPECT_FALSE(table_->CheckRouteExist("i"));
  EXPECT_FALSE(utils::GetValueFromEtcd(RouteKey(tenant_ + "/fn/v1", "i"), *ctx_));
  EXPECT_TRUE(utils::GetValueFromEtcd(RouteKey(tenant_ + "/fn/v1", "i2"), *ctx_));
  EXPECT_TRUE(table_->CheckRouteExist("i2"));
  EXPECT_EQ(mgr_->GetInstanceStatus("i"), constants::kInstanceStatusNotCreated);
}

// A route deleted while etcd does not answer leaves memory at once; its record is deleted by a
// retry once etcd answers again, and the route watch cannot bring it back meanwhile.
TEST(RouteTableEtcdOutage, RecordOfADeletedRouteIsDeletedOnceEtcdAnswers) {
  // Declared before the context and the table, so the server outlives both.
  auto server = support::EtcdServer::Create();
  ASSERT_TRUE(server) << server.error().Text();
  common::BusContextOptions o;
  o.env = common::Environment{"10.0.0.1", "10.0.0.1", "node", "node-1"};
  o.settings.etcdRetryPause = 1ms;
  // Short timeouts let the deletions below give up on the silent server within a fraction of a
  // second.
  o.settings.etcdTryTimeouts = {100ms, 100ms, 100ms};
  common::BusContext ctx(std::move(o));
  etcd3::EtcdConfig cfg;
  cfg.Servers = {(*server)->Endpoint()};
  ctx.MainConfig().EtcdConfig = cfg;
  taskweave::scheduler::localscheduler::instancestatusmanager::InstancesStatusMGR mgr(ctx.Timers(),
                                                                                      60s);
  RouteStorage table(ctx, mgr);
  RouteInfo r;
  r.DeployedNode = "node-1";
  r.RuntimeID = "rt";
  r.FuncKey = "outage/fn/v1";
  r.Status = constants::kInstanceStatusRunning;
  // The record has to reach etcd before the pause, or there would be nothing left to delete later.
  ASSERT_TRUE(table.UpdateRoute("gone", r));
  const std::string key = RouteKey(r.FuncKey, "gone");

  ASSERT_TRUE((*server)->Pause());
  table.DeleteRoute("gone");
  EXPECT_FALSE(table.CheckRouteExist("gone"));
  table.UpdateRouteInMemory("gone", r, /*fromWatch=*/true);  // the watch's resync
  EXPECT_FALSE(table.CheckRouteExist("gone"));
  table.RetryFailedDeletes();  // etcd still silent: kept for the next try
  // The failed retry must keep the pending deletion. If it dropped the entry, this watch update
  // would put the route back in memory.
  table.UpdateRouteInMemory("gone", r, /*fromWatch=*/true);
  EXPECT_FALSE(table.CheckRouteExist("gone"));
  // SIGCONT lets the paused process run on with the record it already had, so the next retry has
  // something to delete.
  ASSERT_EQ(::kill((*server)->Pid(), SIGCONT), 0);

  table.RetryFailedDeletes();
  EXPECT_FALSE(utils::GetValueFromEtcd(key, ctx));
  // Done with: a later record of the instance is taken from the watch again.
  table.UpdateRouteInMemory("gone", r, /*fromWatch=*/true);
  EXPECT_TRUE(table.CheckRouteExist("gone"));
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager::routemanager
