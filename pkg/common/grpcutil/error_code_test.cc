/*
 * Checks ErrorCodeName against a table of named and unnamed codes.
 */
#include "pkg/common/grpcutil/error_code.h"

#include <gtest/gtest.h>

namespace {

namespace gu = taskweave::common::grpcutil;

TEST(ErrorCodeName, NamesKnownCodesAndShowsOthersAsNumbers) {
  // 1006 directly follows the named 1005 yet prints as a number, so membership of the enum
  // decides, not a range; -1 keeps its sign.
  const std::pair<int, const char*> cases[] = {
      {0, "ERR_NONE"},
      {1001, "ERR_PARAM_INVALID"},
      {1005, "ERR_INVOKE_RATE_LIMITED"},
      {2002, "ERR_USER_FUNCTION_EXCEPTION"},
      {3001, "ERR_REQUEST_BETWEEN_RUNTIME_BUS"},
      {3003, "ERR_INNER_SYSTEM_ERROR"},
      {1006, "1006"},
      {4242, "4242"},
      {-1, "-1"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(gu::ErrorCodeName(code), text) << code;
  }
}

}  // namespace
