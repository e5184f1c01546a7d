/*
 * Checks the status texts and compare-and-set against the real process-wide value.
 */
#include "pkg/worker/status/status.h"

#include <gtest/gtest.h>

namespace taskweave::worker::status {
namespace {

TEST(WorkerStatusTest, TextsAndCompareAndSet) {
  EXPECT_EQ(String(kWaiting), "waiting");
  EXPECT_EQ(String(kInitializing), "initializing");
  EXPECT_EQ(String(kReady), "ready");
  EXPECT_EQ(String(7), "Unknown status - 7");
  // The value outlives this test, so it is set to a known start here and put back to kWaiting at
  // the end.
  Set(kWaiting);
  EXPECT_FALSE(CompareAndSet(kReady, kInitializing));
  EXPECT_EQ(Get(), kWaiting);
  EXPECT_TRUE(CompareAndSet(kWaiting, kInitializing));
  EXPECT_EQ(Get(), kInitializing);
  Set(kWaiting);
}

}  // namespace
}  // namespace taskweave::worker::status
