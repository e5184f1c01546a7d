/*
 * Pins the exact bytes of the reply envelope, the way malformed or unusual replies are reported,
 * and the runtime start record. The first test sends each envelope through EncodeResponse and back
 * through DecodeResponse; the second feeds hand-written bodies to the decoder alone. Expected
 * errors are full texts, so a change of wording shows up here.
 */
#include "pkg/common/tcpmsg/response.h"

#include <gtest/gtest.h>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"

namespace taskweave::common::tcpmsg {
namespace {

TEST(TcpMsgResponseTest, Encode) {
  struct Case {
    ResponseMessage r;
    std::string want;
  } cases[] = {
      {{}, R"({"Err":null,"Code":0,"Response":null})"},
      {{Error("bad \"conf\" <x>"), 161908, {}},
       R"({"Err":"bad \"conf\" \u003cx\u003e","Code":161908,"Response":null})"},
      {{std::nullopt, 0, {R"({ "Port": 1, "RuntimeID": "r" })"}},
       R"({"Err":null,"Code":0,"Response":{"Port":1,"RuntimeID":"r"}})"},
      {{std::nullopt, -5, {"[1, 2]"}}, R"({"Err":null,"Code":-5,"Response":[1,2]})"},
  };
  for (const auto& c : cases) {
    auto body = EncodeResponse(c.r);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.want);
    // What is written reads back the same.
    ResponseMessage back = DecodeResponse(*body);
    EXPECT_EQ(back.Err.has_value(), c.r.Err.has_value());
    if (back.Err && c.r.Err) {
      EXPECT_EQ(back.Err->Text(), c.r.Err->Text());
    }
    // Response is not compared: encoding compacts it, so the object that went in with extra spaces
    // comes back without them.
    EXPECT_EQ(back.Code, c.r.Code);
  }
  // A payload that is not JSON must fail the whole reply instead of being sent as it is.
  EXPECT_FALSE(EncodeResponse({std::nullopt, 0, {"{not json"}}));
}

TEST(TcpMsgResponseTest, Decode) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> err;
    int code;
    std::string response;
  } cases[] = {
      {"success", R"({"Err":null,"Code":0,"Response":{"Port":8080, "GRPCPort":9}})", std::nullopt,
       0, R"({"Port":8080, "GRPCPort":9})"},
      {"error reply", R"({"Err":"no free port \u0021","Code":161907,"Response":null})",
       "no free port !", 161907, ""},
      {"keys in another case", R"( {"err":"x","CODE":3,"response":"y"} )", "x", 3, R"("y")"},
      {"unknown keys and missing ones", R"({"Other":[1,{"a":null}]})", std::nullopt, 0, ""},
      {"null body", "null", std::nullopt, 0, ""},
      {"not JSON", R"({"Err":null,"Code":0)", "unexpected end of JSON input", 0, ""},
      {"not an object", "[1]",
       "json: cannot unmarshal array into Go value of type tcpmsg.ResponseMessage", 0, ""},
      {"fraction code, rest read", R"({"Code":1.5,"Response":{"a":1}})",
       "json: cannot unmarshal number 1.5 into Go struct field ResponseMessage.Code of type int", 0,
       R"({"a":1})"},
      {"Err of another type", R"({"Err":12,"Code":4})",
       "json: cannot unmarshal number into Go struct field ResponseMessage.Err of type string", 4,
       ""},
  };
  for (const auto& c : cases) {
    ResponseMessage r = DecodeResponse(c.body);
    // Stops the test on a mismatch, so that r.Err is not read below when it is empty.
    ASSERT_EQ(r.Err.has_value(), c.err.has_value()) << c.name;
    if (c.err) {
      EXPECT_EQ(r.Err->Text(), *c.err) << c.name;
    }
    // In the "fraction code" case 1.5 is refused and Code keeps its default of 0, while the
    // Response after it is still read.
    EXPECT_EQ(r.Code, c.code) << c.name;
    // The raw text has to match byte for byte: the space after the comma in the first case stays,
    // and a string payload keeps its quotes.
    EXPECT_EQ(r.Response.text, c.response) << c.name;
  }
}

TEST(TcpMsgResponseTest, RuntimeStartReplyAndCodes) {
  RuntimeRSP rsp{31000, 0, "rt-1"};
  // GRPCPort is 0 and marked kOmitEmpty, so it does not appear in the output.
  EXPECT_EQ(jsoncodec::Marshal(rsp), R"({"Port":31000,"RuntimeID":"rt-1"})");
  auto back = jsoncodec::Unmarshal<RuntimeRSP>(R"({"Port":1,"GRPCPort":2,"RuntimeID":"x"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GRPCPort, 2);
  // Codes are written as numbers here, so changing the value of a constant fails the test.
  EXPECT_EQ(ErrCodeMessages().at(161906), "runtime-manager process exited");
  EXPECT_EQ(ErrCodeMessages().at(4018), "runtime memory limit exceeded");
  EXPECT_EQ(ErrCodeMessages().size(), 5u);
}

}  // namespace
}  // namespace taskweave::common::tcpmsg
