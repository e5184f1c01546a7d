/*
 * Checks how the TTL settings are parsed with plain lambdas, and the registration's life cycle
 * against an etcd endpoint from the test support. The fixture builds a fresh bus context per test,
 * registers through the service or directly through the registry, then reads the key back with an
 * independent etcd read. Keys outlive a context until they are deleted or their lease ends, so the
 * tests that register successfully also unregister before they finish.
 */
#include "pkg/functionbus/proxy/serviceregister/serviceregister.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "pkg/functionbus/utils/etcd.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::proxy::serviceregister {
namespace {

using namespace std::chrono_literals;
namespace etcd3 = taskweave::common::etcd3;
using taskweave::test::support::logging::LogCapture;

// Polls about every 20 ms. The check after the loop counts a condition that turned true during the
// last sleep, and it means a zero timeout still evaluates the condition once.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(ServiceRegisterSettingsTest, TTLsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    TTLSettings want;
    std::vector<std::string> lines;
  };
  // Lines are compared in order, leaseTTL before renewTTL, including the trailing space of the
  // failure lines. "0" and "-3" are well-formed integers but not positive, so they take the
  // defaults 8 and 4 with "value out of range", while "abc" gives "invalid syntax".
  const Case cases[] = {
      {{}, {8, 4}, {"set leaseTTL: 8", "set renewTTL: 4"}},
      {{{"renewTTL", "10"}}, {8, 10}, {"set leaseTTL: 8", "set renewTTL: 10"}},
      {{{"leaseTTL", "abc"}},
       {8, 4},
       {"got leaseTTL from env failed, use default value 8, error strconv.Atoi: parsing \"abc\": "
        "invalid syntax ",
        "set renewTTL: 4"}},
      {{{"leaseTTL", "0"}, {"renewTTL", "-3"}},
       {8, 4},
       {"got leaseTTL from env failed, use default value 8, error strconv.Atoi: parsing \"0\": "
        "value out of range ",
        "got renewTTL from env failed, use default value 4, error strconv.Atoi: parsing \"-3\": "
        "value out of range "}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    TTLSettings got = ReadTTLSettings(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(got.leaseTTL, c.want.leaseTTL);
    EXPECT_EQ(got.renewTTL, c.want.renewTTL);
    EXPECT_EQ(lines, c.lines);
  }
}

class ServiceRegisterEtcd : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = MakeContext(true); }
  // Without etcd the configuration keeps no server, which is how a test gets a registration that
  // has no client. The address, node name and ports set here are the ones that reappear in the
  // expected JSON value.
  std::unique_ptr<common::BusContext> MakeContext(bool withEtcd) {
    common::BusContextOptions o;
    o.env = common::Environment{"10.0.0.5", "10.0.0.5", "host", "node1"};
    o.settings.etcdRetryPause = 1ms;
    auto ctx = std::make_unique<common::BusContext>(std::move(o));
    if (withEtcd) {
      etcd3::EtcdConfig cfg;
      cfg.Servers = {taskweave::test::support::etcd::SharedEtcd().Endpoint()};
      ctx->MainConfig().EtcdConfig = cfg;
    }
    ctx->MainConfig().HTTPPort = "8090";
    ctx->MainConfig().TCPPort = "22423";
    ctx->MainConfig().GRPCPort = "22769";
    return ctx;
  }
  static FunctionProperty Bus(std::string node) {
    return FunctionProperty{"0", "function-task", "$latest", std::move(node)};
  }
  // Passes no range option, so the read matches the exact key. The node1 and node10 checks depend
  // on this, as a prefix read of node1 would return both.
  Result<etcd3::RangeResponse> Get(const std::string& key) {
    return utils::GetKVFromEtcd(key, {}, *ctx_);
  }
  std::unique_ptr<common::BusContext> ctx_;
};

TEST_F(ServiceRegisterEtcd, KeyAndValueBytes) {
  ServiceOptions o;
  o.registerOptions.ttl = {8, 4};
  auto svc = GetRegisterService(Bus("node1"), nullptr, *ctx_, o);
  ASSERT_TRUE(svc->Start());
  const std::string key =
      "/zd/workers/business/vqk/tenant/0/function/function-task/version/$latest/defaultaz/node1";
  auto got = Get(key);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value,
            R"({"ip":"10.0.0.5","port":"8090","status":"ready","p2pPort":"22423",)"
            R"("grpcPort":"22769","nodeIP":"10.0.0.5","nodeName":"node1"})");
  // In etcd a lease id of 0 means the key has no lease and would stay after the bus dies.
  EXPECT_NE(got->kvs[0].lease, 0);
  ASSERT_TRUE(svc->Stop());
  got = Get(key);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->kvs.empty());
}

// The key of node1 is a byte prefix of the key of node10, so a deletion by prefix would remove
// both records. Stopping node1 must leave exactly one key, the one ending in node10.
TEST_F(ServiceRegisterEtcd, UnregisterDeletesOnlyItsOwnKey) {
  auto one = GetRegisterService(Bus("node1"), nullptr, *ctx_, {});
  auto ten = GetRegisterService(Bus("node10"), nullptr, *ctx_, {});
  ASSERT_TRUE(one->Start());
  ASSERT_TRUE(ten->Start());
  ASSERT_TRUE(one->Stop());
  const std::string prefix =
      "/zd/workers/business/vqk/tenant/0/function/function-task/version/$latest/defaultaz/node1";
  auto left = Get(prefix + "0");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->kvs.size(), 1u);
  EXPECT_TRUE(Get(prefix)->kvs.empty());
  ASSERT_TRUE(ten->Stop());
}

TEST_F(ServiceRegisterEtcd, ARenewalAfterTheLeaseExpiredRegistersAgain) {
  LogCapture logs;
  RegisterOptions o;
  o.ttl = {1, 3};  // the lease ends before its first renewal
  // Atomic because the handler runs in the renewal task while the test thread reads it. It is
  // declared before the registration, so it is destroyed after the registration's destructor has
  // ended the renewals.
  std::atomic<int> handled{0};
  RegisterInfo info;
  info.FuncName = "function-task";
  info.NodeID = "node-renew";
  info.FunctionVersion = "$latest";
  info.Tenant = "0";
  info.InnerInstanceData.IP = "10.0.0.5";
  info.InnerInstanceData.Status = "ready";
  auto reg = NewRegistry(
      *ctx_, info, std::nullopt,
      [&](bool ok) {
        if (!ok) handled.fetch_add(1);
      },
      o);
  ASSERT_TRUE(reg->Register());
  const std::int64_t firstLease = reg->LeaseID();
  // Renewals fall due at about 3, 6 and 9 seconds, so 10 seconds leaves room for a late one. The
  // later checks use "at least" because further renewals can fail in the meantime.
  ASSERT_TRUE(Eventually([&] { return reg->Reregistrations() >= 1; }, 10s));
  EXPECT_GE(handled.load(), 1);
  EXPECT_GE(logs.Count("failed to renew the lease: "), 1);
  // The key's lease and LeaseID() do not change in one step, and the one-second lease can expire
  // again between renewals, so a single read could miss the match. The 5 second window is longer
  // than one 3 second renewal period.
  ASSERT_TRUE(Eventually(
      [&] {
        auto got = Get(RegisterKey(info));
        return got && got->kvs.size() == 1 && got->kvs[0].lease == reg->LeaseID();
      },
      5s));
  EXPECT_NE(reg->LeaseID(), firstLease);
  ASSERT_TRUE(reg->Unregister());
}

TEST_F(ServiceRegisterEtcd, WithoutAnEtcdClient) {
  LogCapture logs;
  auto bare = MakeContext(false);
  ServiceOptions o;
  // Start pauses after each failed try, so the default of 5 seconds would add about 10 seconds to
  // this test. The two expected log lines are its two tries, numbered 0 and 1, and the last error
  // is what Start returns.
  o.retryPause = 1ms;
  auto svc = GetRegisterService(Bus("node1"), nullptr, *bare, o);
  Status st = svc->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "etcd client is nil");
  EXPECT_EQ(logs.Count("failed to send register message: etcd client is nil, retry times 0"), 1);
  EXPECT_EQ(logs.Count("failed to send register message: etcd client is nil, retry times 1"), 1);
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::serviceregister
