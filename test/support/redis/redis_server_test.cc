/*
 * Exercises the Redis fixtures against live processes: a password-protected server answers again
 * after a kill and restart, and a slot moved between masters takes its key along.
 */
#include "test/support/redis/redis_server.h"

#include <gtest/gtest.h>

namespace taskweave::test::support::redis {
namespace {

TEST(RedisFixtureTest, SingleServerWithPasswordRestarts) {
  RedisServerOptions o;
  o.password = "pw";
  auto s = RedisServer::Create(o);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Cli({"set", "k", "v"}).value(), "OK\n");
  (*s)->Kill();
  // value_or turns an error Result into an empty string, so a failed redis-cli run passes too.
  EXPECT_FALSE((*s)->Cli({"ping"}).value_or("").starts_with("PONG"));
  ASSERT_TRUE((*s)->Restart());
  EXPECT_EQ((*s)->Cli({"ping"}).value(), "PONG\n");
}

TEST(RedisFixtureTest, ClusterSlotsMove) {
  auto& c = SharedRedisCluster();
  std::printf("cluster start-up: %lld ms\n", static_cast<long long>(c.StartupTime().count()));
  ASSERT_EQ(c.Nodes().size(), 3u);
  int slot = c.KeySlot("fixture-key").value();
  int from = c.NodeOfSlot(slot).value();
  // The modulo wraps to a different node: from 2 gives to 0.
  int to = (from + 1) % 3;
  ASSERT_TRUE(c.Nodes()[from]->Cli({"set", "fixture-key", "v"}));
  ASSERT_TRUE(c.MoveSlot(slot, to));
  EXPECT_EQ(c.NodeOfSlot(slot).value(), to);
  EXPECT_EQ(c.Nodes()[to]->Cli({"get", "fixture-key"}).value(), "v\n");
}

}  // namespace
}  // namespace taskweave::test::support::redis
