// Signed URLs and POST policies. Expected signatures were derived independently with
// strix/testdata/signing_vectors.py (Python's hmac/hashlib over strings to sign and policies
// written out by hand from the signing rules); the clock is fixed at 2024-03-05T10:00:00Z.
#include "strix/signed_url.h"

#include <gtest/gtest.h>

#include "strix/client.h"
#include "strix/test_util.h"

namespace taskweave::strix {
namespace {

using testutil::Fixture;
using testutil::kAk;
using testutil::kSk;
using testutil::TenAm;

configurer Kind(std::string kind) {
  return [kind](config& c) {
    c.signature = kind;
    c.region = "cn-north-1";
  };
}

TEST(StrixSignedUrlTest, V2AndOwnScheme) {
  Fixture v2("http://10.0.0.5:9000");
  CreateSignedUrlInput in{"GET", "b", "k", "", 300, {}, {}};
  auto out = v2.client->CreateSignedUrl(&in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->SignedUrl, "http://10.0.0.5:9000/b/k?AWSAccessKeyId=" + std::string(kAk) +
                                "&Expires=1709633100&Signature=0bhaTjplcoIQvDW9sEqmmgNnVGY%3D");
  EXPECT_EQ(out->ActualSignedRequestHeaders,
            (HeaderMap{{"Host", {"10.0.0.5:9000"}}}));  // never Date

  Fixture token("http://10.0.0.5:9000", {}, "TOK");
  CreateSignedUrlInput acl{"GET", "b", "k", "acl", 300, {}, {}};
  auto withQuery = token.client->CreateSignedUrl(&acl);
  ASSERT_TRUE(withQuery);
  EXPECT_EQ(
      withQuery->SignedUrl,
      "http://10.0.0.5:9000/b/k?acl&x-amz-security-token=TOK&AWSAccessKeyId=" + std::string(kAk) +
          "&Expires=1709633100&Signature=%2FQnaiH2Pgy07YJ5NkOce%2F2HhthY%3D");

  Fixture own("https://obs.example.com", {Kind("STRIX")});
  CreateSignedUrlInput in2{"GET", "b", "k", "", 300, {}, {}};
  auto ownUrl = own.client->CreateSignedUrl(&in2);
  ASSERT_TRUE(ownUrl);
  EXPECT_EQ(ownUrl->SignedUrl, "https://b.obs.example.com:443/k?AccessKeyId=" + std::string(kAk) +
                                   "&Expires=1709633100&Signature=0bhaTjplcoIQvDW9sEqmmgNnVGY%3D");
}

TEST(StrixSignedUrlTest, V4DropsOnlyTheDefaultPorts) {
  const std::string cred = std::string(kAk) + "%2F20240305%2Fcn-north-1%2Fs3%2Faws4_request";
  const std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + cred +
                            "&X-Amz-Date=20240305T100000Z&X-Amz-Expires=3600&"
                            "X-Amz-SignedHeaders=host";
  Fixture tls("https://obs.example.com", {Kind("v4")});
  CreateSignedUrlInput in{"GET", "pkgs", "a b.zip", "", 3600, {}, {}};
  auto out = tls.client->CreateSignedUrl(&in);
  ASSERT_TRUE(out);
  EXPECT_EQ(
      out->SignedUrl,
      "https://pkgs.obs.example.com:443/a%20b.zip?" + query +
          "&X-Amz-Signature=60a7cea19abee2565452c1a21588085b2eae4fbb0973eb19c2c705b3e8c7a750");
  EXPECT_EQ(out->ActualSignedRequestHeaders, (HeaderMap{{"Host", {"pkgs.obs.example.com"}}}));

  Fixture other("https://obs.example.com:8443", {Kind("v4"), WithPathStyle(true)});
  CreateSignedUrlInput in2{"GET", "pkgs", "k", "", 3600, {}, {}};
  auto out2 = other.client->CreateSignedUrl(&in2);
  ASSERT_TRUE(out2);
  EXPECT_EQ(
      out2->SignedUrl,
      "https://obs.example.com:8443/pkgs/k?" + query +
          "&X-Amz-Signature=c345f67a55f82e02a3430e0470e73f4b3da8a045683a1283dbe10e6ab2decc64");
  EXPECT_EQ(out2->ActualSignedRequestHeaders.at("Host")[0], "obs.example.com:8443");
}

TEST(StrixSignedUrlTest, ExpiresIsDefaultedAndCappedInTheCallersRecord) {
  Fixture f("http://10.0.0.5:9000");
  struct Case {
    std::int64_t given;
    std::int64_t after;
  };
  for (const Case c : {Case{0, 300}, Case{-5, 300}, Case{1, 1}, Case{604800, 604800},
                       Case{604801, 604800}, Case{100000000, 604800}}) {
    CreateSignedUrlInput in{"GET", "b", "k", "", c.given, {}, {}};
    auto out = f.client->CreateSignedUrl(&in);
    ASSERT_TRUE(out);
    EXPECT_EQ(in.Expires, c.after);
    EXPECT_NE(out->SignedUrl.find("&Expires=" + std::to_string(1709632800 + c.after) + "&"),
              std::string::npos)
        << out->SignedUrl;
  }
}

TEST(StrixSignedUrlTest, InputsAreUsedAsPassedAndHeadersEncoded) {
  Fixture f("http://10.0.0.5:9000");
  CreateSignedUrlInput in{"put",
                          "b",
                          "k",
                          "",
                          60,
                          {{"Content-Type", "text/plain"}, {"x-amz-meta-n", "\xE4\xB8\xAD"}},
                          {{"other", "1"}}};
  auto out = f.client->CreateSignedUrl(&in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ActualSignedRequestHeaders, (HeaderMap{{"Content-Type", {"text/plain"}},
                                                        {"Host", {"10.0.0.5:9000"}},
                                                        {"x-amz-meta-n", {"%E4%B8%AD"}}}));
  // "other" travels unsigned; the method is signed in the case given.
  const std::string sts = "put\n\ntext/plain\n1709632860\nx-amz-meta-n:%E4%B8%AD\n/b/k";
  EXPECT_EQ(out->SignedUrl,
            "http://10.0.0.5:9000/b/k?other=1&AWSAccessKeyId=" + std::string(kAk) +
                "&Expires=1709632860&Signature=" + QueryEscape(Base64Encode(HmacSha1(kSk, sts))));

  CreateSignedUrlInput blank{"GET", " b", "k", "", 60, {}, {}};
  auto bad = f.client->CreateSignedUrl(&blank);  // not trimmed: " b" is part of the path
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->SignedUrl.rfind("http://10.0.0.5:9000/ b/k?", 0), 0u);

  Fixture vhost("https://obs.example.com");
  auto parse = vhost.client->CreateSignedUrl(&blank);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Text(),
            R"(parse "https:// b.obs.example.com:443/k": invalid character " " in host name)");
}

TEST(StrixSignedUrlTest, Failures) {
  Fixture f("http://10.0.0.5:9000");
  EXPECT_EQ(f.client->CreateSignedUrl(nullptr).error().Text(), "CreateSignedUrlInput is nil");
  EXPECT_EQ(f.client->CreateBrowserBasedSignature(nullptr).error().Text(),
            "CreateBrowserBasedSignatureInput is nil");

  CreateSignedUrlInput badDate{"GET", "b", "k", "", 60, {{"Date", "yesterday"}}, {}};
  auto r = f.client->CreateSignedUrl(&badDate);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Text(),
      R"(parsing time "yesterday" as "Mon, 02 Jan 2006 15:04:05 GMT": cannot parse "yesterday" as "Mon")");

  // Without keys a URL would never work: refused.
  f.client->Refresh("", "", "");
  CreateSignedUrlInput in{"GET", "b", "k", "", 60, {}, {}};
  auto unsigned_ = f.client->CreateSignedUrl(&in);
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().Text(), "No ak/sk provided, cannot create signed url");
}

TEST(StrixSignedUrlTest, PostPolicyV2KeepsTheTrailingComma) {
  Fixture f("http://10.0.0.5:9000");
  CreateBrowserBasedSignatureInput in{"", "", 0, {}};
  auto out = f.client->CreateBrowserBasedSignature(&in);
  ASSERT_TRUE(out);
  EXPECT_EQ(in.Expires, 300);
  EXPECT_EQ(out->OriginPolicy,
            R"({"expiration":"2024-03-05T10:05:00Z","conditions":[["starts-with", "$bucket", ""],)"
            R"(["starts-with", "$key", ""],]})");
  EXPECT_EQ(out->Policy,
            "eyJleHBpcmF0aW9uIjoiMjAyNC0wMy0wNVQxMDowNTowMFoiLCJjb25kaXRpb25zIjpbWyJzdGFydHMtd2l0"
            "aCIsICIkYnVja2V0IiwgIiJdLFsic3RhcnRzLXdpdGgiLCAiJGtleSIsICIiXSxdfQ==");
  EXPECT_EQ(out->Signature, "yZ0PDNoUViv5nimciybDIqF9v0Q=");
  EXPECT_EQ(out->Algorithm, "");
  EXPECT_EQ(out->Credential, "");
  EXPECT_EQ(out->Date, "");
}

TEST(StrixSignedUrlTest, PostPolicyV4) {
  Fixture f("http://10.0.0.5:9000", {Kind("v4")});
  CreateBrowserBasedSignatureInput in{" pkgs ", "k", 300, {{"Content-Type", "text/Plain"}}};
  auto out = f.client->CreateBrowserBasedSignature(&in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->OriginPolicy,
            R"({"expiration":"2024-03-05T10:05:00Z","conditions":[{"content-type":"text/Plain"},)"
            R"({"x-amz-algorithm":"AWS4-HMAC-SHA256"},{"x-amz-credential":")" +
                std::string(kAk) +
                R"(/20240305/cn-north-1/s3/aws4_request"},{"x-amz-date":"20240305T100000Z"},)"
                R"({"bucket":"pkgs"},{"key":"k"},]})");
  EXPECT_EQ(out->Signature, "18dccd11f783fa74d66f9abd6b37931035d8d250ff617764a500f8f80b6e5375");
  EXPECT_EQ(out->Algorithm, "AWS4-HMAC-SHA256");
  EXPECT_EQ(out->Credential, std::string(kAk) + "/20240305/cn-north-1/s3/aws4_request");
  EXPECT_EQ(out->Date, "20240305T100000Z");
  EXPECT_EQ(Base64Encode(out->OriginPolicy), out->Policy);
}

TEST(StrixSignedUrlTest, PostPolicyEscapesFieldsAndCarriesTheToken) {
  Fixture f("https://obs.example.com", {Kind("STRIX")}, "TOK");
  CreateBrowserBasedSignatureInput in{
      "b", "", 60, {{"x-strix-meta-q", "a\"b\\c\n"}, {"  ", "gone"}}};
  auto out = f.client->CreateBrowserBasedSignature(&in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->OriginPolicy,
            R"({"expiration":"2024-03-05T10:01:00Z","conditions":[{"bucket":"b"},)"
            R"({"x-strix-meta-q":"a\"b\\c\n"},{"x-strix-security-token":"TOK"},)"
            R"(["starts-with", "$key", ""],]})");
  EXPECT_EQ(out->Signature, Base64Encode(HmacSha1(kSk, out->Policy)));
}

}  // namespace
}  // namespace taskweave::strix
