/*
 * Checks the error bodies, the header binding and the function reply, mostly by comparing exact
 * text. The expected strings pin key order, escaping and error wording, so a change to these in
 * the JSON or validator code shows up here. The tests build their own input and can run in any
 * order.
 */
#include "pkg/admin/model/model.h"

#include <gtest/gtest.h>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/common/jsoncodec/reader.h"

namespace taskweave::admin::model {
namespace {

TEST(AdminModelTest, ErrorBodiesFollowTheMaskingRule) {
  const std::pair<innererr::Error, std::string> cases[] = {
      {{122003, "repository detail"}, R"({"code":122003,"message":"internal system error"})"},
      {{4101, "function <f> & co"},
       R"({"code":4101,"message":"function \u003cf\u003e \u0026 co"})"},
      {{10000, "shown"}, R"({"code":10000,"message":"shown"})"},
      {{10001, "hidden"}, R"({"code":10001,"message":"internal system error"})"},
      {{130400, "bad \"input\""}, R"({"code":130400,"message":"bad \"input\""})"},
      {{130500, "anything"}, R"({"code":130500,"message":"internal system error"})"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(err.MarshalJSON(), want) << err.ErrCode;
  EXPECT_EQ(innererr::InternalErrorBody(), R"({"code":130500,"message":"internal system error"})");

  common::httpserver::Response rsp;
  innererr::WriteError(rsp, innererr::Error(4135, "user permission deny"));
  EXPECT_EQ(rsp.status, 500);
  EXPECT_EQ(rsp.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(rsp.body, R"({"code":4135,"message":"user permission deny"})");
}

TEST(AdminModelTest, BadRequestTellsTypeMismatchesApart) {
  auto mismatch = common::jsoncodec::Unmarshal<Function>(R"({"timeout":"ten"})");
  ASSERT_FALSE(mismatch);
  // Wrapping puts a prefix before the JSON error, so this proves the phrase is searched for
  // anywhere in the text and not just at its start.
  auto e = innererr::BadRequest(mismatch.error().Wrap("failed to bind"));
  EXPECT_EQ(e.Code(), 130500);
  // The stored message stays complete even though the JSON body for 130500 would hide it.
  EXPECT_EQ(e.Message(),
            "failed to bind: json: cannot unmarshal string into Go struct field Function.timeout "
            "of type int");
  // Cut off after the colon, so it fails as bad syntax and not as a wrong type.
  auto syntax = common::jsoncodec::Unmarshal<Function>(R"({"timeout":)");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(innererr::BadRequest(syntax.error()).Code(), 130400);
  EXPECT_EQ(innererr::BadRequest(Error("name is required")).MarshalJSON(),
            R"({"code":130400,"message":"name is required"})");
}

TEST(AdminModelTest, HeaderBindsCaseInsensitivelyAndRequiresTheIdentity) {
  // Mixed case tests the name matching, and the second X-Trace-Id must lose to the first.
  // X-Product-Id is absent, which has to pass.
  std::vector<common::httpserver::HeaderField> fields = {
      {"x-tenant-id", "t"}, {"X-BUSINESS-ID", "b"}, {"X-Trace-Id", "tr"}, {"X-Trace-Id", "tr2"}};
  common::httpserver::Request req;
  req.headers = fields;
  auto h = BindHeader(req);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->TraceID, "tr");
  EXPECT_EQ(h->ProductID, "");
  const std::map<std::string, std::string> want = {
      {"X-Business-ID", "b"}, {"X-Product-Id", ""}, {"X-Tenant-ID", "t"}, {"X-Trace-ID", "tr"}};
  EXPECT_EQ(h->GetHeaderMap(), want);

  // Drops both trace headers, indexes 2 and 3, and leaves the tenant and business ones, so one
  // failure is reported.
  fields.erase(fields.begin() + 2, fields.end());
  req.headers = fields;
  auto missing = BindHeader(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "Key: 'Header.TraceID' Error:Field validation for 'TraceID' failed on the "
            "'required' tag");
}

TEST(AdminModelTest, GetFunctionResponseBothWays) {
  // The upper-case key must still match functionVersionUrn, and the key "unknown" must be skipped
  // without an error.
  const std::string body =
      R"({"code":0,"message":"","result":{"FUNCTIONVERSIONURN":"urn:v:1","name":"f",)"
      R"("lastModified":"","created":"2024-01-02","cpu":500,"layers":["l1"],"unknown":true,)"
      R"("funcLayer":[{"name":"l1","version":2,"order":1}],"customResources":{"gpu":0.5},)"
      R"("downloadUrl":"http://d"}})";
  auto r = DecodeGetFunctionResponse(body);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Func.ID, "urn:v:1");
  EXPECT_EQ(r->Func.LastModified, "2024-01-02");
  EXPECT_EQ(r->Func.CPU, 500);
  ASSERT_TRUE(r->Func.FuncLayer);
  EXPECT_EQ(r->Func.FuncLayer->front().Version, 2);
  EXPECT_EQ(r->DownloadURL, "http://d");

  const std::string out = EncodeGetFunctionResponse(*r);
  // The incoming message was empty, yet SUCCESS is written; id and lastModified carry the
  // filled-in values, and a map that never arrived, such as environment, comes out as null.
  EXPECT_EQ(out,
            R"({"code":0,"message":"SUCCESS","function":{"id":"urn:v:1","createTime":"",)"
            R"("updateTime":"","functionUrn":"","name":"f","tenantId":"","businessId":"",)"
            R"("productId":"","reversedConcurrency":0,"description":"","tag":null,)"
            R"("functionVersionUrn":"urn:v:1","revisionId":"","codeSize":0,"codeSha256":"",)"
            R"("bucketId":"","objectId":"","handler":"","layers":["l1"],"cpu":500,"memory":0,)"
            R"("runtime":"","timeout":0,"versionNumber":"","versionDesc":"","environment":null,)"
            R"("customResources":{"gpu":0.5},"statefulFlag":0,"lastModified":"2024-01-02",)"
            R"("Published":"","minInstance":0,"maxInstance":0,"concurrentNum":0,)"
            R"("funcLayer":[{"name":"l1","version":2,"order":1}],"status":"","instanceNum":0,)"
            R"("downloadUrl":"http://d","created":"2024-01-02"}})");

  // A kept "lastModified" stays; a body or result that is not JSON fails.
  auto kept = DecodeGetFunctionResponse(
      R"({"result":{"functionVersionUrn":"u","lastModified":"x","created":"y"}})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Func.LastModified, "x");
  EXPECT_FALSE(DecodeGetFunctionResponse("not json"));
  // Here the envelope parses and the second pass fails, because an array cannot fill a record; the
  // line above already fails at the envelope.
  EXPECT_FALSE(DecodeGetFunctionResponse(R"({"result":[1]})"));
}

}  // namespace
}  // namespace taskweave::admin::model
