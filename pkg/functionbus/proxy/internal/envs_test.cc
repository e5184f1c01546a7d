/*
 * Runs GetEnvs over a table of environments, each in a context of its own, and compares the
 * outcome with the expected error text.
 */
#include "pkg/functionbus/proxy/internal/envs.h"

#include <gtest/gtest.h>

namespace taskweave::functionbus::proxy::internal {
namespace {

common::BusContextOptions WithEnv(const common::Environment& env) {
  common::BusContextOptions o;
  o.env.emplace(env);
  return o;
}

TEST(GetEnvs, ChecksInOrder) {
  struct Case {
    common::Environment env;
    std::string want;  // empty: success
  };
  // The rows with two faults fix the order: two bad addresses name the node ip, and a bad pod ip
  // with an empty node name names the pod ip.
  const Case cases[] = {
      {{"10.0.0.1", "10.0.0.2", "node-a", ""}, ""},
      {{"fe80::1", "::1", "n", "id"}, ""},
      {{"", "10.0.0.2", "node-a", ""}, "failed to get node ip from environment"},
      {{"node-a.example", "10.0.0.2", "node-a", ""}, "failed to get node ip from environment"},
      {{"10.0.0.1", "pod", "", ""}, "failed to get pod ip from environment"},
      {{"10.0.0.1", "10.0.0.2", "", ""}, "failed to get node name from environment"},
      {{"bad", "bad", "", ""}, "failed to get node ip from environment"},
  };
  for (const auto& c : cases) {
    common::BusContext ctx(WithEnv(c.env));
    auto st = GetEnvs(ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.env.HostIP;
    } else {
      // ASSERT leaves the test on an unexpected success, which has no error text to read.
      ASSERT_FALSE(st) << c.env.HostIP;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::internal
