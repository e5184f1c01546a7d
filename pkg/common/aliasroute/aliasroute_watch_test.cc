// The alias table kept in step with etcd by WatchAliases.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/kept_watch.h"
#include "pkg/common/jsoncodec/writer.h"
#include "test/support/etcd/etcd_server.h"

namespace taskweave::common::aliasroute {
namespace {

namespace etcd3 = common::etcd3;
namespace support = taskweave::test::support::etcd;

etcd3::EtcdCtxInfo Call() {
  return etcd3::CreateEtcdCtxInfo(
      etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5)));
}

// Waits up to five seconds for pred.
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(WatchAliasesTest, TableFollowsPutsAndDeletes) {
  etcd3::EtcdConfig cfg;
  cfg.Servers = {support::SharedEtcd().Endpoint()};
  auto client = etcd3::NewEtcdWatcher(cfg);
  ASSERT_TRUE(client) << client.error().Text();
  // Alias keys have a fixed depth, so this test owns one tenant's part of the real prefix.
  const std::string key = "/zd/aliases/business/vqk/tenant/t-watch/function/0-s-f/prod";
  const std::string urn = "zd:cn:vqk:t-watch:function:0-s-f:prod";
  Alias a;
  a.AliasURN = urn;
  a.RoutingConfigs = std::vector<routingConfig>{{"zd:cn:vqk:t-watch:function:0-s-f:1", 1}};
  ASSERT_TRUE(client->Put(Call(), key, jsoncodec::Marshal(a)));
  ASSERT_TRUE(client->Put(Call(), "/zd/aliases/business/vqk/tenant/t-watch/junk", "x"));

  Aliases table;
  auto watch = WatchAliases(*client, etcd3::Context::Background(),
                            "/zd/aliases/business/vqk/tenant/t-watch", table);
  EXPECT_TRUE(Eventually(
      [&] { return table.GetFuncVersionURN(urn) == "zd:cn:vqk:t-watch:function:0-s-f:1"; }));
  EXPECT_EQ(table.Size(), 1u);  // the malformed key was filtered out

  ASSERT_TRUE(client->Delete(Call(), key));
  EXPECT_TRUE(Eventually([&] { return table.Size() == 0; }));
  watch->Stop();
  (void)client->Delete(Call(), "/zd/aliases/business/vqk/tenant/t-watch", {etcd3::WithPrefix()});
}

}  // namespace
}  // namespace taskweave::common::aliasroute
