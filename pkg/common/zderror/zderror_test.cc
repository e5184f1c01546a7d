/*
 * Checks that a coded error survives each conversion: to an ordinary error and back, to its exact
 * JSON text, and from good and bad JSON bodies.
 */
#include "pkg/common/zderror/zderror.h"

#include <gtest/gtest.h>

namespace taskweave::common::zderror {
namespace {

TEST(ZdErrorTest, CodeAndMessageTravelTogether) {
  ZdError e = New(4002, "bad");
  auto [code, msg] = ConvertError(e);
  EXPECT_EQ(code, 4002);
  EXPECT_EQ(msg, "bad");
  // The conversion operator runs here, and the code has to survive it for FromError below to give
  // back an equal value.
  taskweave::Error plain = e;
  EXPECT_EQ(plain.Text(), "bad");
  EXPECT_EQ(plain.Code(), 4002);
  EXPECT_EQ(FromError(plain), e);
  EXPECT_EQ(FromError(taskweave::Error("no code")), std::nullopt);
}

TEST(ZdErrorTest, MarshalWritesBothMembersWithHtmlEscapes) {
  struct Case {
    int code;
    std::string message;
    std::string json;
  };
  const Case cases[] = {
      {4002, "bad", R"({"code":4002,"message":"bad"})"},
      {0, "", R"({"code":0,"message":""})"},
      {-1, "a<b>&\"c\"\n", R"({"code":-1,"message":"a\u003cb\u003e\u0026\"c\"\n"})"},
      {161900, "bad\xff", R"({"code":161900,"message":"bad\ufffd"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(New(c.code, c.message)), c.json);
}

TEST(ZdErrorTest, ConvertBadResponse) {
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  // Names match in either case, unknown members are ignored, and the last duplicate wins, so code
  // 1 followed by code 2 gives 2.
  const Case cases[] = {
      {R"({"code":4002,"message":"bad"})", 4002, "bad"},
      {R"({"CODE":7,"Message":"x","extra":[1]})", 7, "x"},
      {R"({"message":"only"})", 0, "only"},
      {R"({})", 0, ""},
      {R"({"code":1,"code":2})", 2, ""},
  };
  for (const auto& c : cases) {
    auto got = ConvertBadResponse(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
    EXPECT_EQ(got->Code(), c.code) << c.body;
    EXPECT_EQ(got->Error(), c.message) << c.body;
  }
  // The code has to be an integer: a quoted 4002 and 1.5 both fail.
  for (const char* bad : {"not json", "", R"({"code":"4002"})", R"({"code":1.5})", "[1]"}) {
    auto got = ConvertBadResponse(bad);
    EXPECT_FALSE(got) << bad;
    if (!got) {
      EXPECT_FALSE(got.error().Text().empty()) << bad;
    }
  }
}

}  // namespace
}  // namespace taskweave::common::zderror
