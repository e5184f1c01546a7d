/*
 * Checks the name table at and just beyond both ends, the number parser on accepted and refused
 * text, and the start-up values against a fresh parse of the same variables.
 */
#include "pkg/common/constants/constants.h"

#include <gtest/gtest.h>

namespace taskweave::common::constants {
namespace {

TEST(ConstantsTest, InstanceStatusNames) {
  const char* names[] = {"NotCreated", "New",       "Ready",  "Running", "Idle",
                         "Sleeping",   "Migrating", "Failed", "Exiting", "Exited"};
  for (InstanceStatus s = 0; s < 10; ++s) EXPECT_EQ(InstanceStatusName(s), names[s]);
  EXPECT_EQ(InstanceStatusName(-1), std::nullopt);
  EXPECT_EQ(InstanceStatusName(10), std::nullopt);
  EXPECT_EQ(InstanceStatusName(kInstanceStatusExited), "Exited");
}

TEST(ConstantsTest, MinSizeFromEnvironmentText) {
  struct Case {
    const char* value;
    float want;
  };
  // Zero and negative numbers come back as they are, with no lower bound applied. The long row of
  // nines exceeds even an unsigned 64-bit integer, so from_chars itself reports the overflow.
  const Case cases[] = {
      {nullptr, 300}, {"", 300},
      {"250", 250},   {"+250", 250},
      {"-5", -5},     {"abc", 300},
      {"2.5", 300},   {" 1", 300},
      {"1 ", 300},    {"0x10", 300},
      {"+", 300},     {"-", 300},
      {"0", 0},       {"99999999999999999999", 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MinSizeFromEnv(c.value, 300), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(ConstantsTest, ProcessWideMinimumsFollowTheEnvironmentAtStart) {
  // The literal 300 pins the header's default whenever the variable is unset.
  EXPECT_EQ(MinInvokeCPUSize(), MinSizeFromEnv(std::getenv("MinInvokeCPUSize"), 300));
  EXPECT_EQ(MinInvokeMemorySize(), MinSizeFromEnv(std::getenv("MinInvokeMemorySize"), 128));
}

}  // namespace
}  // namespace taskweave::common::constants
