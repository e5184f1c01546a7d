/*
 * Checks address building and random IDs with a fake environment and a fake random source.
 */
#include "pkg/worker/utils/utils.h"

#include <gtest/gtest.h>

#include <map>

namespace taskweave::worker::utils {
namespace {

TEST(WorkerUtilsTest, RuntimeAddressAndRandomIDs) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so the POD_IP added below is seen by the second call.
  auto getenv = [&](const char* n) { return env.count(n) ? env[n] : std::string(); };
  EXPECT_EQ(GetRuntimeAddress(8080, getenv), "127.0.0.1:8080");
  env["POD_IP"] = "10.0.0.5";
  EXPECT_EQ(GetRuntimeAddress(8080, getenv), "10.0.0.5:8080");

  auto id = GenRandID(8);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 8u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  auto empty = GenRandID(0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // This source claims 5 of the 8 bytes asked for, which must fail rather than give a shorter ID.
  auto shortRead = GenRandID(8, [](std::span<std::uint8_t> b) { return b.size() - 3; });
  ASSERT_FALSE(shortRead);
  EXPECT_EQ(shortRead.error().Text(), "generate random ID length 5, expect 8");
}

}  // namespace
}  // namespace taskweave::worker::utils
