/*
 * Checks that every listed code has a text and that a format text takes a formatted duration.
 */
#include "pkg/worker/errors.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/gofmt.h"

namespace taskweave::worker {
namespace {

TEST(WorkerErrorsTest, TableHoldsTheElevenCodes) {
  const auto& table = ErrorMessages();
  EXPECT_EQ(table.size(), 11u);
  // Written as numbers and not as constants, so that changing a constant's value makes the test
  // fail.
  for (int code : {4002, 4004, 4010, 4011, 4012, 4013, 4014, 161900, 161902, 161904, 161905}) {
    EXPECT_FALSE(ErrorMessage(code).empty()) << code;
  }
  EXPECT_EQ(ErrorMessage(161900), "worker internal error");
  EXPECT_EQ(common::gofmt::Sprintf(ErrorMessage(kRuntimeInitTimedOut),
                                   common::gofmt::FormatDuration(std::chrono::seconds(30))),
            "runtime initialization timed out after 30s");
}

}  // namespace
}  // namespace taskweave::worker
