// Reply parsing into outputs and service errors, reply header cleaning, the XML record reader
// and writer and the XML body encoders.
#include "strix/model.h"

#include <gtest/gtest.h>

namespace taskweave::strix {
namespace {

// A reply body over a text that counts its Close calls.
class TextBody : public ReadCloser {
 public:
  // The counter is borrowed, so it must outlive the body, even after the body has moved into an
  // output.
  explicit TextBody(std::string text, int* closes) : r_(std::move(text)), closes_(closes) {}
  Result<std::size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Status Close() override {
    ++*closes_;
    return Ok();
  }

 private:
  BytesReader r_;
  int* closes_;
};

// Builds a reply whose body is a TextBody. Tests that check closing pass their own counter; the
// others leave it null.
HttpResponse Reply(int status, std::string statusText, std::string body, HeaderMap header = {},
                   int* closes = nullptr) {
  // Static, because the body that points to it outlives this call. It is shared by the replies
  // without a counter, so its value means nothing.
  static int ignored = 0;
  HttpResponse r;
  r.statusCode = status;
  r.status = std::move(statusText);
  r.header = std::move(header);
  r.body = std::make_unique<TextBody>(std::move(body), closes ? closes : &ignored);
  return r;
}

// Follows one refusal through the whole path: the namespaced XML body, entity decoding, header
// cleaning, the error text and the conversion to an error value.
TEST(StrixModelTest, XmlErrorBodyWithHeaderRequestId) {
  int closes = 0;
  // The nested Code inside Unknown must not overwrite the outer AccessDenied, and the body's
  // RequestId differs from the header's to show which one is kept.
  HttpResponse r =
      Reply(403, "403 Forbidden",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Error xmlns=\"http://example.com/doc\"><Code>AccessDenied</Code>"
            "<Message>Access &amp; &lt;denied&gt;</Message><RequestId>body-id</RequestId>"
            "<HostId>h1</HostId><Resource>/b/k</Resource><Unknown><Code>x</Code></Unknown>"
            "</Error>",
            {{"X-Amz-Request-Id", {"hdr-id"}}, {"Content-Type", {"application/xml"}}}, &closes);
  StrixError e = ParseResponseToStrixError(r);
  EXPECT_EQ(e.StatusCode, 403);
  EXPECT_EQ(e.Status, "403 Forbidden");
  EXPECT_EQ(e.Code, "AccessDenied");
  EXPECT_EQ(e.Message, "Access & <denied>");
  EXPECT_EQ(e.HostId, "h1");
  EXPECT_EQ(e.Resource, "/b/k");
  EXPECT_EQ(e.RequestId, "hdr-id");  // the header wins over the body
  // The header is looked up under its cleaned name: "X-Amz-Request-Id" was stored as "request-id".
  EXPECT_EQ(e.ResponseHeaders.at("request-id"), std::vector<std::string>{"hdr-id"});
  // The body was read by the parser and not handed over, so the parser closes it, exactly once.
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(e.Error(),
            "strix: service returned error: Status=403 Forbidden, Code=AccessDenied, "
            "Message=Access & <denied>, RequestId=hdr-id");
  EXPECT_EQ(e.AsError().Code(), 403);
  EXPECT_EQ(e.AsError().Text(), e.Error());
}

// Each case must give a StrixError with the right status, whether or not the body can be decoded;
// a decoding failure shows only as empty or partial fields.
TEST(StrixModelTest, ErrorBodyFormats) {
  struct Case {
    const char* name;
    int status;
    const char* statusText;
    const char* contentType;  // null: none
    const char* body;
    const char* code;
    const char* message;
    const char* requestId;
  };
  // Only the exact "application/json" selects JSON. With a charset added, the same kind of body
  // goes to the XML decoder and Code stays empty. The upper-case "MESSAGE" key still fills
  // Message, so JSON keys match regardless of case.
  const Case cases[] = {
      {"json exactly", 400, "400 Bad Request", "application/json",
       R"({"code":"InvalidArgument","MESSAGE":"bad","request_id":"r1","Resource":"x"})",
       "InvalidArgument", "bad", "r1"},
      {"json with charset is read as xml", 400, "400 Bad Request",
       "application/json; charset=utf-8", R"({"code":"InvalidArgument","message":"bad"})", "", "",
       ""},
      {"empty 404", 404, "404 Not Found", nullptr, "", "", "", ""},
      {"xml of another root", 500, "500 Internal Server Error", "application/xml",
       "<Other><Code>C</Code></Other>", "", "", ""},
      {"truncated xml keeps what was read", 503, "503 Service Unavailable", nullptr,
       "<Error><Code>SlowDown</Code><Message>tr", "SlowDown", "tr", ""},
      {"no content type is xml", 409, "409 Conflict", nullptr,
       "<Error><Code>BucketAlreadyExists</Code><RequestId>r9</RequestId></Error>",
       "BucketAlreadyExists", "", "r9"},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    // A null content type leaves the header out altogether, which is not the same as sending an
    // empty one.
    if (c.contentType) h["Content-Type"] = {c.contentType};
    HttpResponse r = Reply(c.status, c.statusText, c.body, h);
    StrixError e = ParseResponseToStrixError(r);
    EXPECT_EQ(e.StatusCode, c.status) << c.name;
    EXPECT_EQ(e.Status, c.statusText) << c.name;
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.RequestId, c.requestId) << c.name;
  }
}

// Covers both prefixes, names without a prefix, and a header with no values, which is dropped.
// "X-Strixy" has no dash after "Strix", so it is lower-cased but not cut.
TEST(StrixModelTest, CleanHeaderPrefix) {
  HeaderMap in = {{"X-Amz-Version-Id", {"v1"}},  {"ETag", {"\"e\""}},
                  {"X-Amz-Meta-Owner", {"ops"}}, {"X-Strix-Request-Id", {"r"}},
                  {"Content-Length", {"5"}},     {"X-Empty", {}},
                  {"X-Strixy", {"kept whole"}}};
  HeaderMap out = cleanHeaderPrefix(in);
  EXPECT_EQ(out.at("version-id")[0], "v1");
  EXPECT_EQ(out.at("etag")[0], "\"e\"");
  EXPECT_EQ(out.at("meta-owner")[0], "ops");
  EXPECT_EQ(out.at("request-id")[0], "r");
  EXPECT_EQ(out.at("content-length")[0], "5");
  EXPECT_EQ(out.at("x-strixy")[0], "kept whole");
  EXPECT_EQ(out.count("x-empty"), 0u);
}

struct TestGrantee {
  std::string Type;
  std::string ID;
  // Optional, so a missing URI element can be told from an empty one.
  std::optional<std::string> URI;
};
// The attribute is matched by its local name: the ACL test below fills Type from "xsi:type" and
// from "other:type" alike.
TW_XML_RECORD(TestGrantee, AnyRoot("Grantee"), Attr("xsi:type", &TestGrantee::Type),
              Field("ID", &TestGrantee::ID, xml::kOmitEmpty), Field("URI", &TestGrantee::URI))

struct TestGrant {
  TestGrantee Who;
  std::string Permission;
  bool Delivered = false;
};
// Who is itself a record, so the Grantee element is read by the record declared above.
TW_XML_RECORD(TestGrant, AnyRoot("Grant"), Field("Grantee", &TestGrant::Who),
              Field("Permission", &TestGrant::Permission),
              Field("Delivered", &TestGrant::Delivered))

struct AclOutput : BaseModel {
  std::string OwnerID;
  std::string OwnerName;
  std::vector<TestGrant> Grants;
  std::int64_t Size = 0;
  std::vector<std::string> Tags;
  // Without this override the inherited decoder would run with BaseModel as the type and fill only
  // RequestId.
  taskweave::Status decodeXmlBody(std::string_view body) override {
    return xml::Unmarshal(body, *this);
  }
};
// A name such as "Owner>ID" is a path: ID is read inside Owner. Both Owner fields share that
// parent, and each Grant inside AccessControlList adds one entry to Grants. Base brings in the
// RequestId field of BaseModel.
TW_XML_RECORD(AclOutput, AnyRoot("AccessControlPolicy"), xml::Base<BaseModel>(),
              Field("Owner>ID", &AclOutput::OwnerID),
              Field("Owner>DisplayName", &AclOutput::OwnerName),
              Field("AccessControlList>Grant", &AclOutput::Grants), Field("Size", &AclOutput::Size),
              Field("Tag", &AclOutput::Tags))

TEST(StrixModelTest, XmlRecordsReadByLocalNames) {
  // One body exercises nested paths, repeated elements, attributes under two prefixes, a number
  // with spaces around it and CDATA.
  const char* body =
      "<AccessControlPolicy xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<Owner><ID>o1</ID><DisplayName>n1</DisplayName></Owner>"
      "<AccessControlList>"
      "<Grant><Grantee xsi:type=\"CanonicalUser\"><ID>u1</ID></Grantee>"
      "<Permission>FULL_CONTROL</Permission><Delivered>true</Delivered></Grant>"
      "<Grant><Grantee other:type=\"Group\"><URI>http://g/all</URI></Grantee>"
      "<Permission>READ</Permission></Grant>"
      "</AccessControlList><Size> 42 </Size><Tag>a</Tag><Tag><![CDATA[<b>]]></Tag>"
      "<RequestId>rid</RequestId></AccessControlPolicy>";
  HttpResponse r = Reply(200, "200 OK", body, {{"Etag", {"x"}}});
  AclOutput out;
  ASSERT_TRUE(ParseResponseToBaseModel(r, out, true));
  EXPECT_EQ(out.StatusCode, 200);
  EXPECT_EQ(out.RequestId, "rid");  // no request-id header: the body's stays
  EXPECT_EQ(out.OwnerID, "o1");
  EXPECT_EQ(out.OwnerName, "n1");
  ASSERT_EQ(out.Grants.size(), 2u);
  EXPECT_EQ(out.Grants[0].Who.Type, "CanonicalUser");
  EXPECT_EQ(out.Grants[0].Who.ID, "u1");
  // The first grantee has an ID but no URI, so the optional stays unset; the second has it the
  // other way round.
  EXPECT_FALSE(out.Grants[0].Who.URI);
  // The second grant has no Delivered element and would keep the default of false.
  EXPECT_TRUE(out.Grants[0].Delivered);
  EXPECT_EQ(out.Grants[1].Who.Type, "Group");
  EXPECT_EQ(*out.Grants[1].Who.URI, "http://g/all");
  EXPECT_EQ(out.Size, 42);
  // Tag repeats directly under the root, without a wrapping element. The CDATA text arrives as
  // "<b>", not as markup.
  EXPECT_EQ(out.Tags, (std::vector<std::string>{"a", "<b>"}));
  EXPECT_EQ(out.ResponseHeaders.at("etag")[0], "x");

  AclOutput bad;
  // The root is named A, yet decoding gets as far as Size, because AnyRoot accepts other root
  // names.
  HttpResponse r2 = Reply(200, "200 OK", "<A><Owner><ID>o</ID></Owner><Size>x1</Size></A>");
  auto st = ParseResponseToBaseModel(r2, bad, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(strconv.ParseInt: parsing "x1": invalid syntax)");
  EXPECT_EQ(bad.OwnerID, "o");  // what was read before the failure stays
  // The status code is written after the failed decoding, so a caller can still tell which reply
  // the error belongs to.
  EXPECT_EQ(bad.StatusCode, 200);

  AclOutput empty;
  HttpResponse r3 = Reply(204, "204 No Content", "");
  // An empty body skips the decoder, so a 204 reply succeeds with no fields read.
  EXPECT_TRUE(ParseResponseToBaseModel(r3, empty, true));
  // Two spaces are not an empty body, so the decoder runs, finds no element and reports EOF.
  HttpResponse r4 = Reply(200, "200 OK", "  ");
  auto eof = ParseResponseToBaseModel(r4, empty, true);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Text(), "EOF");
}

struct TestCorsRule {
  std::vector<std::string> AllowedMethod;
  std::string ID;
  int MaxAgeSeconds = 0;
  std::string Note;
};
// The three kinds of field behave differently when empty: ID and MaxAgeSeconds are left out, an
// empty AllowedMethod list writes no elements, and Note is written as an empty element.
TW_XML_RECORD(TestCorsRule, AnyRoot("CORSRule"), Field("ID", &TestCorsRule::ID, xml::kOmitEmpty),
              Field("AllowedMethod", &TestCorsRule::AllowedMethod),
              Field("MaxAgeSeconds", &TestCorsRule::MaxAgeSeconds, xml::kOmitEmpty),
              Field("Note", &TestCorsRule::Note))

struct TestCorsConfiguration {
  std::vector<TestCorsRule> Rules;
  std::string Owner;
  std::string Location;
  std::string Version;
};
// Version is declared last but is written in the root's start tag, since it is an attribute. Owner
// and Location share one Meta element.
TW_XML_RECORD(TestCorsConfiguration, AnyRoot("CORSConfiguration"),
              Field("CORSRule", &TestCorsConfiguration::Rules),
              Field("Meta>Owner", &TestCorsConfiguration::Owner),
              Field("Meta>Location", &TestCorsConfiguration::Location, xml::kOmitEmpty),
              Attr("version", &TestCorsConfiguration::Version, xml::kOmitEmpty))

TEST(StrixModelTest, XmlWriterIsCompactWithTheStandardEscapes) {
  TestCorsConfiguration c;
  // Holds each character that needs an escape. \x01 is not allowed in XML and is written as
  // U+FFFD, the bytes EF BF BD.
  c.Rules.push_back({{"GET", "PUT"}, "r\"1'", 300, "a&b<c>\t\n\r\x01"});
  // An all-empty rule still produces its element, holding only the empty Note.
  c.Rules.push_back({{}, "", 0, ""});
  c.Owner = "o";
  c.Version = "2";
  EXPECT_EQ(xml::Marshal(c),
            "<CORSConfiguration version=\"2\"><CORSRule><ID>r&#34;1&#39;</ID>"
            "<AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
            "<MaxAgeSeconds>300</MaxAgeSeconds>"
            "<Note>a&amp;b&lt;c&gt;&#x9;&#xA;&#xD;\xEF\xBF\xBD</Note></CORSRule>"
            "<CORSRule><Note></Note></CORSRule><Meta><Owner>o</Owner></Meta></CORSConfiguration>");
  // With no rules there is no CORSRule element, but Meta remains because Owner lacks kOmitEmpty.
  TestCorsConfiguration none;
  EXPECT_EQ(xml::Marshal(none),
            "<CORSConfiguration><Meta><Owner></Owner></Meta></CORSConfiguration>");

  TestCorsConfiguration back;
  ASSERT_TRUE(xml::Unmarshal(xml::Marshal(c), back));
  ASSERT_EQ(back.Rules.size(), 2u);
  EXPECT_EQ(back.Rules[0].ID, "r\"1'");
  // The round trip restores the escaped characters but not \x01: the replacement character comes
  // back in its place.
  EXPECT_EQ(back.Rules[0].Note, "a&b<c>\t\n\r\xEF\xBF\xBD");
  EXPECT_EQ(back.Version, "2");
}

TEST(StrixModelTest, RequestBodyEncoders) {
  // The cast gives the null pointer a type, from which the template parameter is deduced.
  auto none = ConvertRequestToIoReaderV2(static_cast<const TestCorsConfiguration*>(nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body->Size(), 0u);
  // A null request still gets a digest, computed over the empty body.
  EXPECT_EQ(none->md5, "1B2M2Y8AsgTpgAmY7PhCfg==");

  TestCorsConfiguration c;
  c.Owner = "o";
  auto body = ConvertRequestToIoReaderV2(&c);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body->Data(),
            "<CORSConfiguration><Meta><Owner>o</Owner></Meta></CORSConfiguration>");
  // The digest must cover exactly the bytes that are sent, so it is compared with one made from
  // the body's own data.
  EXPECT_EQ(body->md5, Base64Md5(body->body->Data()));
  // The first read leaves the position at the end; without Seek(0) the second would return
  // nothing.
  auto all = ReadAll(*body->body);
  body->body->Seek(0);
  EXPECT_EQ(*ReadAll(*body->body), *all);  // rewindable for a retry
}

// Deriving from IReadCloser is what makes ParseResponseToBaseModel find it with dynamic_cast and
// hand the stream over instead of decoding it.
struct Download : BaseModel, IReadCloser {
  std::unique_ptr<ReadCloser> Body;
  void setReadCloser(std::unique_ptr<ReadCloser> b) override { Body = std::move(b); }
};

TEST(StrixModelTest, StreamOutputsTakeTheBodyUnread) {
  int closes = 0;
  HttpResponse r = Reply(200, "200 OK", "payload", {{"X-Amz-Request-Id", {"id"}}}, &closes);
  Download d;
  ASSERT_TRUE(ParseResponseToBaseModel(r, d, true));
  // The output now owns the stream, so the parser must not have closed it.
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(d.RequestId, "id");
  ASSERT_NE(d.Body, nullptr);
  // The text is still complete, which shows that nothing was read from it during parsing.
  EXPECT_EQ(*ReadAll(*d.Body), "payload");
}

TEST(StrixModelTest, JsonOutputs) {
  // Here the request id comes from the JSON body, since the reply has no such header.
  HttpResponse r = Reply(200, "200 OK", R"({"request_id":"j1","StatusCode":7})");
  BaseModel m;
  ASSERT_TRUE(ParseResponseToBaseModel(r, m, false));
  EXPECT_EQ(m.RequestId, "j1");
  EXPECT_EQ(m.StatusCode, 200);  // the reply's status wins
  // A truncated object must come back as an error and not as an empty record.
  HttpResponse bad = Reply(200, "200 OK", "{");
  EXPECT_FALSE(ParseResponseToBaseModel(bad, m, false));
}

}  // namespace
}  // namespace taskweave::strix
