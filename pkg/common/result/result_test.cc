/*
 * Checks that wrapping an Error twice puts the later text in front and keeps code 4002, and that
 * an Error built from text alone has no code.
 */
#include "pkg/common/result/result.h"

#include <gtest/gtest.h>

namespace taskweave {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Fail(4002, "bad input");
  return 7;
}

TEST(ResultTest, WrapComposesTextsAndKeepsCode) {
  auto r = Parse(false);
  ASSERT_FALSE(r);
  Error e = r.error().Wrap("load config").Wrap("start");
  EXPECT_EQ(e.Text(), "start: load config: bad input");
  EXPECT_EQ(e.Code(), 4002);
  EXPECT_EQ(Parse(true).value(), 7);
  Status s = Ok();
  EXPECT_TRUE(s);
  EXPECT_FALSE(Error("x").Code().has_value());
}

}  // namespace
}  // namespace taskweave
