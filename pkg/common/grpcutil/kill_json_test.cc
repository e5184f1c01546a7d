/*
 * Covers the kill messages' JSON text in both directions and the choice between JSON and protobuf
 * for a request body. The tables pair each input with its exact output or fields, so key order,
 * omission and escaping are all pinned. The body test reuses one request across its calls, which
 * also shows that no field leaks from one decode into the next.
 */
#include "pkg/common/grpcutil/kill_json.h"

#include <gtest/gtest.h>

#include "core_service.pb.h"

namespace {

namespace gu = taskweave::common::grpcutil;

core_service::KillRequest Kill(std::string id, int signal, std::string payload) {
  core_service::KillRequest k;
  k.set_instanceid(std::move(id));
  k.set_signal(signal);
  k.set_payload(std::move(payload));
  return k;
}

TEST(KillJson, WritesOnlyNonEmptyFieldsInOrder) {
  const std::pair<core_service::KillRequest, const char*> requests[] = {
      {Kill("", 0, ""), "{}"},
      {Kill("ins-1", 1, ""), R"({"instanceID":"ins-1","signal":1})"},
      {Kill("job-<a>", 3, "boom"),
       R"({"instanceID":"job-\u003ca\u003e","signal":3,"payload":"Ym9vbQ=="})"},
      {Kill("", -5, ""), R"({"signal":-5})"},
  };
  for (const auto& [req, json] : requests) {
    EXPECT_EQ(gu::EncodeKillRequestJson(req), json);
  }

  core_service::KillResponse rsp;
  EXPECT_EQ(gu::EncodeKillResponseJson(rsp), "{}");
  rsp.set_code(common::ERR_PARAM_INVALID);
  EXPECT_EQ(gu::EncodeKillResponseJson(rsp), R"({"code":1001})");
  rsp.set_message("sig(0) invalid");
  EXPECT_EQ(gu::EncodeKillResponseJson(rsp), R"({"code":1001,"message":"sig(0) invalid"})");
  // Going back to code 0 drops that key while the message stays: omission is decided per field.
  rsp.set_code(common::ERR_NONE);
  EXPECT_EQ(gu::EncodeKillResponseJson(rsp), R"({"message":"sig(0) invalid"})");
}

TEST(KillJson, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  struct Case {
    const char* json;
    const char* id;
    int signal;
    const char* payload;
  };
  // With a repeated key the last value wins (signal 1, then 3, gives 3), and a bare null is
  // accepted as a request with nothing set.
  const Case cases[] = {
      {R"({"instanceID":"a","signal":2,"payload":"eA=="})", "a", 2, "x"},
      {R"({"INSTANCEID":"b","Signal":64,"other":[1,2]})", "b", 64, ""},
      {R"({"signal":1,"signal":3})", "", 3, ""},
      {R"({"instanceID":null,"signal":null})", "", 0, ""},
      {"null", "", 0, ""},
      {"{}", "", 0, ""},
  };
  for (const auto& c : cases) {
    core_service::KillRequest req;
    auto st = gu::DecodeKillRequestJson(c.json, req);
    ASSERT_TRUE(st) << c.json << ": " << st.error().Text();
    EXPECT_EQ(req.instanceid(), c.id) << c.json;
    EXPECT_EQ(req.signal(), c.signal) << c.json;
    EXPECT_EQ(req.payload(), c.payload) << c.json;
  }

  core_service::KillResponse rsp;
  ASSERT_TRUE(gu::DecodeKillResponseJson(R"({"code":4242,"message":"m"})", rsp));
  // Compared as an int because 4242 has no enumerator.
  EXPECT_EQ(static_cast<int>(rsp.code()), 4242);
  EXPECT_EQ(rsp.message(), "m");
}

TEST(KillJson, RefusesBodiesThatAreNotAKillRequest) {
  // 4294967296 is 2^32, which cut to 32 bits would pass as signal 0, so it must be refused; the
  // last case has text after a complete object.
  for (const char* json : {"", R"({"signal":1.5})", R"({"signal":"1"})", R"({"signal":4294967296})",
                           R"({"payload":"!!"})", "[1]", R"({"instanceID":"a"} x)"}) {
    core_service::KillRequest req;
    EXPECT_FALSE(gu::DecodeKillRequestJson(json, req)) << json;
  }
}

TEST(KillJson, BodyIsJsonFirstAndProtobufOtherwise) {
  core_service::KillRequest req;
  auto form = gu::DecodeKillBody(R"({"instanceID":"a","signal":1})", req);
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, gu::BodyForm::kJson);
  EXPECT_EQ(req.instanceid(), "a");

  // An empty body is not JSON but is an empty protobuf request (signal 0).
  form = gu::DecodeKillBody("", req);
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, gu::BodyForm::kProto);
  // req still held "a" from the JSON body, so an empty id proves the old contents were cleared.
  EXPECT_EQ(req.instanceid(), "");
  EXPECT_EQ(req.signal(), 0);

  const std::string binary = Kill("b", 2, "").SerializeAsString();
  form = gu::DecodeKillBody(binary, req);
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, gu::BodyForm::kProto);
  EXPECT_EQ(req.instanceid(), "b");
  EXPECT_EQ(req.signal(), 2);

  // Both bytes have the varint continuation bit set and nothing follows, so the first tag never
  // ends and the protobuf parse fails too.
  form = gu::DecodeKillBody("\xff\xff", req);
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().Text(), "proto: cannot parse invalid wire-format data");
}

}  // namespace
