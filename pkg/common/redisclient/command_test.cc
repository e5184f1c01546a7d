/*
 * Checks the slot rules, the RESP bytes and the splitting of seed lists against fixed
 * expectations. Known slot numbers anchor the hash itself, while the brace cases compare a key
 * with the part of it that should be hashed.
 */
#include "pkg/common/redisclient/command.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/common/redisclient/redisclient.h"

namespace taskweave::common::redisclient {
namespace {

TEST(RedisCommandTest, KeySlots) {
  struct Case {
    std::string key;
    int slot;
  } cases[] = {
      {"", 0},
      {"foo", 12182},
      {"123456789", 12739},  // the CRC16/XMODEM check value 0x31C3 modulo 16384
      {"{user1000}.following", KeySlot("user1000")},
      {"{user1000}.followers", KeySlot("user1000")},
      {"foo{}{bar}", KeySlot("foo{}{bar}")},  // an empty tag: the whole key
      {"foo{{bar}}zap", KeySlot("{bar")},
      {"foo{bar}{zap}", KeySlot("bar")},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
}

TEST(RedisCommandTest, CommandSlots) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(internal::CommandSlot(V{"GET", "foo"}), 12182);
  // The lower-case name and the tag both matter here: only "foo" is hashed, which gives the slot
  // of plain foo.
  EXPECT_EQ(internal::CommandSlot(V{"set", "{foo}x", "v"}), 12182);
  EXPECT_EQ(internal::CommandSlot(V{"PING"}), -1);
  EXPECT_EQ(internal::CommandSlot(V{"cluster", "slots"}), -1);
  EXPECT_EQ(internal::CommandSlot(V{"EVAL", "return 1", "0"}), -1);
  EXPECT_EQ(internal::CommandSlot(V{"EVAL", "return 1", "1", "foo"}), 12182);
  EXPECT_EQ(internal::CommandSlot(V{"MEMORY", "USAGE", "foo"}), 12182);
}

TEST(RedisCommandTest, FormatAndSeeds) {
  // The explicit length of 3 keeps the zero byte, at which a plain literal would be cut off.
  std::vector<std::string_view> args = {"SET", "k", std::string_view("a\0b", 3)};
  auto cmd = internal::Command::Format(args);
  ASSERT_TRUE(cmd);
  // The lengths in the header lines count bytes, so the zero byte is included in $3 and in the
  // total of 29.
  EXPECT_EQ(cmd->bytes(), std::string_view("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\na\0b\r\n", 29));
  EXPECT_EQ(internal::Command::Format({}).error().Text(), "redis: empty command");
  EXPECT_EQ(ClusterSeeds("a:1,b:2"), (std::vector<std::string>{"a:1", "b:2"}));
  // A trailing comma yields an empty last seed.
  EXPECT_EQ(ClusterSeeds("a:1,b:2,"), (std::vector<std::string>{"a:1", "b:2", ""}));
  EXPECT_EQ(ClusterSeeds("a:1"), (std::vector<std::string>{"a:1"}));
}

}  // namespace
}  // namespace taskweave::common::redisclient
