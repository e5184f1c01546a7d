// Request signing to the byte.
//
// Part one feeds the building blocks with the canonical inputs of the published AWS examples
// (the S3 REST authentication examples for Signature Version 2, "Examples: Signature
// Calculations" for Signature Version 4, credentials AKIAIOSFODNN7EXAMPLE /
// wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY) and expects the published signatures.
//
// Part two runs doAuth end to end; the expected signatures were derived independently with
// strix/testdata/signing_vectors.py (Python's hmac/hashlib over strings to sign written out by
// hand from the signing rules), including the rules that differ from the published V4 ones:
// every header signed, one line per value, UNSIGNED-PAYLOAD, the host with its port.
#include "strix/signing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "strix/client.h"
#include "strix/log.h"
#include "strix/test_util.h"

namespace taskweave::strix {
namespace {

using testutil::Fixture;
using testutil::kAk;
using testutil::kSk;
using testutil::LogCapture;
using testutil::TenAm;

constexpr std::string_view kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kDate = "Tue, 05 Mar 2024 10:00:00 GMT";

// --- published examples through the building blocks -------------------------------------------

TEST(StrixSigningTest, PublishedV2HeaderExamples) {
  struct Case {
    const char* name;
    const char* method;
    const char* resource;
    HeaderMap headers;
    const char* stringToSign;
    const char* signature;
  };
  const Case cases[] = {
      {"object GET",
       "GET",
       "/johnsmith/photos/puppy.jpg",
       {{"Date", {"Tue, 27 Mar 2007 19:36:42 +0000"}}, {"Host", {"johnsmith.s3.amazonaws.com"}}},
       "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg",
       "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"object PUT",
       "PUT",
       "/johnsmith/photos/puppy.jpg",
       {{"Content-Type", {"image/jpeg"}},
        {"Content-Length", {"94328"}},
        {"Date", {"Tue, 27 Mar 2007 21:15:45 +0000"}}},
       "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"list",
       "GET",
       "/johnsmith/",
       {{"Date", {"Tue, 27 Mar 2007 19:42:41 +0000"}}, {"User-Agent", {"Mozilla/5.0"}}},
       "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/johnsmith/",
       "htDYFYduRNen8P9ZfE/s9SuKy0U="},
      {"fetch acl",
       "GET",
       "/johnsmith/?acl",
       {{"Date", {"Tue, 27 Mar 2007 19:44:46 +0000"}}},
       "GET\n\n\nTue, 27 Mar 2007 19:44:46 +0000\n/johnsmith/?acl",
       "c2WLPFtWHVgbEmeEG93a4cG37dM="},
      // The published DELETE example signs the alternative date in the date line.
      {"delete",
       "DELETE",
       "/johnsmith/photos/puppy.jpg",
       {{"Date", {"Tue, 27 Mar 2007 21:20:26 +0000"}}},
       "DELETE\n\n\nTue, 27 Mar 2007 21:20:26 +0000\n/johnsmith/photos/puppy.jpg",
       "lx3byBScXR6KzyMaifNkardMwNk="},
      {"upload with metadata",
       "PUT",
       "/static.johnsmith.net/db-backup.dat.gz",
       {{"Date", {"Tue, 27 Mar 2007 21:06:08 +0000"}},
        {"x-amz-acl", {"public-read"}},
        {"content-type", {"application/x-download"}},
        {"Content-MD5", {"4gJE4saaMU4BqNR0kLY+lw=="}},
        {"X-Amz-Meta-ReviewedBy", {"joe@johnsmith.net", "jane@johnsmith.net"}},
        {"X-Amz-Meta-FileChecksum", {"0x02661779"}},
        {"X-Amz-Meta-ChecksumAlgorithm", {"crc32"}},
        {"Content-Disposition", {"attachment; filename=database.dat"}},
        {"Content-Encoding", {"gzip"}},
        {"Content-Length", {"5913339"}}},
       "PUT\n4gJE4saaMU4BqNR0kLY+lw==\napplication/x-download\nTue, 27 Mar 2007 21:06:08 +0000\n"
       "x-amz-acl:public-read\nx-amz-meta-checksumalgorithm:crc32\n"
       "x-amz-meta-filechecksum:0x02661779\n"
       "x-amz-meta-reviewedby:joe@johnsmith.net,jane@johnsmith.net\n"
       "/static.johnsmith.net/db-backup.dat.gz",
       "ilyl83RwaSoYIEdixDQcA4OnAnc="},
  };
  for (const auto& c : cases) {
    HeaderMap h = c.headers;
    EXPECT_EQ(getV2StringToSign(c.method, c.resource, h, false), c.stringToSign) << c.name;
    HeaderMap h2 = c.headers;
    EXPECT_EQ(v2Auth("AKIAIOSFODNN7EXAMPLE", kAwsSecret, c.method, c.resource, h2, false).Signature,
              c.signature)
        << c.name;
  }
}

TEST(StrixSigningTest, PublishedV2QueryStringExample) {
  // The date line carries the expiry time in seconds since the epoch.
  HeaderMap h = {{"Date", {"1175139620"}}};
  const std::string sts = getV2StringToSign("GET", "/johnsmith/photos/puppy.jpg", h, false);
  EXPECT_EQ(sts, "GET\n\n\n1175139620\n/johnsmith/photos/puppy.jpg");
  EXPECT_EQ(Base64Encode(HmacSha1(kAwsSecret, sts)), "NpgCjnDzrM+WFzoENXmpNDUsSn8=");
  EXPECT_EQ(QueryEscape(Base64Encode(HmacSha1(kAwsSecret, sts))),
            "NpgCjnDzrM%2BWFzoENXmpNDUsSn8%3D");
}

TEST(StrixSigningTest, PublishedV4HeaderExamples) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    const char* name;
    const char* method;
    const char* uri;
    const char* query;
    HeaderMap headers;
    const char* stringToSignHash;
    const char* signature;
  };
  const Case cases[] = {
      {"GET object",
       "GET",
       "/test.txt",
       "",
       {{"host", {"examplebucket.s3.amazonaws.com"}},
        {"range", {"bytes=0-9"}},
        {"x-amz-content-sha256", {empty}},
        {"x-amz-date", {"20130524T000000Z"}}},
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       "PUT",
       "/test%24file.text",
       "",
       {{"date", {"Fri, 24 May 2013 00:00:00 GMT"}},
        {"host", {"examplebucket.s3.amazonaws.com"}},
        {"x-amz-content-sha256",
         {"44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        {"x-amz-date", {"20130524T000000Z"}},
        {"x-amz-storage-class", {"REDUCED_REDUNDANCY"}}},
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET lifecycle",
       "GET",
       "/",
       "lifecycle=",
       {{"host", {"examplebucket.s3.amazonaws.com"}},
        {"x-amz-content-sha256", {empty}},
        {"x-amz-date", {"20130524T000000Z"}}},
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       "GET",
       "/",
       "max-keys=2&prefix=J",
       {{"host", {"examplebucket.s3.amazonaws.com"}},
        {"x-amz-content-sha256", {empty}},
        {"x-amz-date", {"20130524T000000Z"}}},
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    HeaderMap h = c.headers;
    SignedHeadersResult s = getSignedHeaders(h);
    CredentialResult cred = getCredential("AKIAIOSFODNN7EXAMPLE", "us-east-1", "20130524");
    EXPECT_EQ(cred.scope, "20130524/us-east-1/s3/aws4_request");
    const std::string payload = s.lowerHeaders.at("x-amz-content-sha256")[0];
    const std::string sts =
        getV4StringToSign(c.method, c.uri, c.query, cred.scope, "20130524T000000Z", payload,
                          s.signedHeaders, s.lowerHeaders);
    EXPECT_EQ(sts, std::string("AWS4-HMAC-SHA256\n20130524T000000Z\n"
                               "20130524/us-east-1/s3/aws4_request\n") +
                       c.stringToSignHash)
        << c.name;
    EXPECT_EQ(getSignature(sts, kAwsSecret, "us-east-1", "20130524"), c.signature) << c.name;
    // v4Auth takes the time from x-amz-date and signs the same.
    HeaderMap h2 = c.headers;
    V4AuthResult r =
        v4Auth("AKIAIOSFODNN7EXAMPLE", kAwsSecret, "us-east-1", c.method, c.uri, c.query, h2);
    EXPECT_EQ(r.Signature, c.signature) << c.name;
    EXPECT_EQ(r.Credential, "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request");
  }
}

TEST(StrixSigningTest, PublishedV4PresignedExample) {
  HeaderMap h = {{"host", {"examplebucket.s3.amazonaws.com"}}};
  SignedHeadersResult s = getSignedHeaders(h);
  const std::string query =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F"
      "us-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&"
      "X-Amz-SignedHeaders=host";
  const std::string sts =
      getV4StringToSign("GET", "/test.txt", query, "20130524/us-east-1/s3/aws4_request",
                        "20130524T000000Z", kUnsignedPayload, s.signedHeaders, s.lowerHeaders);
  EXPECT_EQ(sts,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
  EXPECT_EQ(getSignature(sts, kAwsSecret, "us-east-1", "20130524"),
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// --- doAuth end to end -------------------------------------------------------------------------

configurer Signature(std::string kind) {
  return [kind](config& c) { c.signature = kind; };
}

TEST(StrixSigningTest, DoAuthV2PathStyle) {
  Fixture f("http://10.0.0.5:9000");
  HeaderMap h = {{"Content-Type", {"image/jpeg"}},
                 {"x-amz-meta-owner", {" ops "}},
                 {"Range", {"bytes=0-1"}},
                 {"  ", {"blank"}}};
  auto url = f.client->doAuth("PUT", "media", "photos/a b.jpg", {}, h, "");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://10.0.0.5:9000/media/photos/a%20b.jpg");
  EXPECT_EQ(h.at("Host")[0], "10.0.0.5:9000");
  EXPECT_EQ(h.at("Date")[0], kDate);
  EXPECT_EQ(h.count("  "), 0u);                     // a blank name disappears
  EXPECT_EQ(h.at("x-amz-meta-owner")[0], " ops ");  // sent as given, signed trimmed
  EXPECT_EQ(h.at("Authorization"),
            std::vector<std::string>{"AWS " + std::string(kAk) + ":4UTAFKO9i7ShFFYyH8JJ+FrSTdM="});
  // A retry signs again with the date of the first attempt and replaces Authorization.
  f.clock.Advance(std::chrono::seconds(30));
  h.erase("Authorization");
  ASSERT_TRUE(f.client->doAuth("PUT", "media", "photos/a b.jpg", {}, h, ""));
  EXPECT_EQ(h.at("Authorization")[0], "AWS " + std::string(kAk) + ":4UTAFKO9i7ShFFYyH8JJ+FrSTdM=");
}

TEST(StrixSigningTest, DoAuthV2TokenAndSubResourcesMasked) {
  Fixture f("https://obs.example.com", {}, "TOKEN123");
  LogCapture log;
  HeaderMap h = {{"Range", {"bytes=0-9"}}};
  auto url = f.client->doAuth("GET", "pkgs", "dir/file name+1",
                              {{"acl", ""}, {"versionId", "7"}, {"prefix", "x y"}}, h, "");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://pkgs.obs.example.com:443/dir/file%20name%2B1?acl&prefix=x+y&versionId=7");
  EXPECT_EQ(h.at("Host")[0], "pkgs.obs.example.com:443");
  EXPECT_EQ(h.at("x-amz-security-token")[0], "TOKEN123");
  EXPECT_EQ(h.at("Authorization")[0], "AWS " + std::string(kAk) + ":evWUyhI5TQ0c0Nj5iirMmVn43kg=");
  const std::string text = log.Text();
  EXPECT_NE(text.find("[DEBUG]: The v2 auth stringToSign:\nGET\n\n\n" + std::string(kDate) +
                      "\nx-amz-security-token:******\n/pkgs/dir/file%20name%2B1?acl&versionId=7"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("TOKEN123"), std::string::npos);
  EXPECT_EQ(text.find(kSk), std::string::npos);
}

TEST(StrixSigningTest, DoAuthV2AlternativeDateHeader) {
  Fixture f("http://10.0.0.5:9000");
  HeaderMap h = {{"x-amz-date", {"Tue, 27 Mar 2007 21:20:26 GMT"}}, {"Date", {"ignored"}}};
  ASSERT_TRUE(f.client->doAuth("DELETE", "b", "k", {}, h, ""));
  EXPECT_EQ(h.at("Date")[0], "Tue, 27 Mar 2007 21:20:26 GMT");
  EXPECT_EQ(h.at("Authorization")[0], "AWS " + std::string(kAk) + ":ERMoZfdCsgktSXE/pQDAibWV8UE=");

  // Not ending in GMT, or two values: the header goes, the caller's Date stays.
  for (HeaderMap bad : {HeaderMap{{"x-amz-date", {"20070327T212026Z"}}, {"Date", {"d1"}}},
                        HeaderMap{{"x-amz-date", {"a GMT", "b GMT"}}, {"Date", {"d1"}}}}) {
    ASSERT_TRUE(f.client->doAuth("DELETE", "b", "k", {}, bad, ""));
    EXPECT_EQ(bad.count("x-amz-date"), 0u);
    EXPECT_EQ(bad.at("Date")[0], "d1");
  }
}

TEST(StrixSigningTest, DoAuthOwnScheme) {
  Fixture f("https://obs.example.com", {Signature("STRIX")});
  HeaderMap h = {{"Content-MD5", {"1B2M2Y8AsgTpgAmY7PhCfg=="}},
                 {"x-strix-meta-tag", {"\xE4\xB8\xAD x"}},
                 {"x-amz-acl", {"private"}}};
  auto url = f.client->doAuth("PUT", "b", "\xE4\xB8\xAD\xE6\x96\x87.txt", {}, h, "");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://b.obs.example.com:443/%E4%B8%AD%E6%96%87.txt");
  EXPECT_EQ(h.at("x-strix-meta-tag")[0], "%E4%B8%AD x");  // sent and signed encoded
  EXPECT_EQ(h.at("Authorization")[0],
            "STRIX " + std::string(kAk) + ":RStO+k5DDj/RqXeXwr7wAB7xLYY=");
}

TEST(StrixSigningTest, DoAuthV4SignsEveryHeaderValue) {
  Fixture f("http://127.0.0.1:9000", {Signature("v4"), [](config& c) { c.region = "cn-north-1"; }},
            "TOK");
  LogCapture log;
  HeaderMap h = {{"Content-Length", {"5"}},
                 {"Content-Type", {"application/zip"}},
                 {"x-amz-meta-k", {"a", " b"}}};
  auto url = f.client->doAuth("PUT", "pkgs", "a/b c.zip",
                              {{"partNumber", "2"}, {"uploadId", "abc"}}, h, "");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:9000/pkgs/a/b%20c.zip?partNumber=2&uploadId=abc");
  EXPECT_EQ(h.at("x-amz-content-sha256")[0], "UNSIGNED-PAYLOAD");
  EXPECT_EQ(h.at("Authorization")[0],
            "AWS4-HMAC-SHA256 Credential=" + std::string(kAk) +
                "/20240305/cn-north-1/s3/aws4_request,SignedHeaders=content-length;content-type;"
                "date;host;x-amz-content-sha256;x-amz-meta-k;x-amz-security-token,Signature="
                "178d98ca8ec6ad43d35cfff2a6b5791e14e17516d4c966d2dd555f369b4a51c0");
  const std::string text = log.Text();
  EXPECT_NE(text.find("x-amz-meta-k:a\nx-amz-meta-k: b\nx-amz-security-token:******\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("134677f78f55062552e8c5bb071e1fd590ab1d5778e3d62791e36a471379b4d5"),
            std::string::npos);
  EXPECT_EQ(text.find("TOK\n"), std::string::npos);
}

TEST(StrixSigningTest, DoAuthV4TakesTheAlternativeLongDate) {
  Fixture f("http://127.0.0.1:9000", {Signature("v4")});
  HeaderMap h = {{"x-amz-date", {"20130524T000000Z"}}};
  ASSERT_TRUE(f.client->doAuth("GET", "b", "k", {}, h, ""));
  EXPECT_EQ(h.at("Date")[0], "Fri, 24 May 2013 00:00:00 GMT");
  EXPECT_NE(h.at("Authorization")[0].find("/20130524/region/s3/aws4_request,"), std::string::npos);
}

TEST(StrixSigningTest, DoAuthHostOverrideAndMissingKeys) {
  Fixture f("http://10.0.0.5:9000");
  HeaderMap h;
  ASSERT_TRUE(f.client->doAuth("GET", "b", "k", {}, h, "other.host:8080"));
  EXPECT_EQ(h.at("Host")[0], "other.host:8080");

  // An access key without a secret key (and a token): neither token nor Authorization.
  f.client->Refresh("ak", "", "tok");
  LogCapture log;
  HeaderMap anon;
  auto url = f.client->doAuth("GET", "b", "k", {}, anon, "");
  ASSERT_TRUE(url);
  EXPECT_EQ(anon.count("Authorization"), 0u);
  EXPECT_EQ(anon.count("x-amz-security-token"), 0u);
  EXPECT_EQ(anon.count("Date"), 1u);
  EXPECT_NE(log.Text().find("[WARN]: No ak/sk provided, skip to construct authorization"),
            std::string::npos);
}

TEST(StrixSigningTest, DoAuthReturnsUrlParseErrors) {
  Fixture f("https://obs.example.com");
  HeaderMap h;
  auto url = f.client->doAuth("GET", "my bucket", "k", {}, h, "");
  ASSERT_FALSE(url);
  EXPECT_EQ(
      url.error().Text(),
      R"(parse "https://my bucket.obs.example.com:443/k": invalid character " " in host name)");
  EXPECT_TRUE(h.empty());
}

TEST(StrixSigningTest, CanonicalHeaderRules) {
  struct Case {
    const char* name;
    bool strix;
    HeaderMap headers;
    const char* block;
  };
  const Case cases[] = {
      {"no md5 and no type", false, {{"Date", {"D"}}}, "\n\nD"},
      {"unprefixed headers are not signed",
       false,
       {{"Date", {"D"}}, {"Range", {"r"}}, {"Origin", {"o"}}, {"Cache-Control", {"c"}}},
       "\n\nD"},
      {"v2 takes x-amz- only",
       false,
       {{"Date", {"D"}}, {"x-amz-a", {"1"}}, {"x-strix-b", {"2"}}},
       "\n\nD\nx-amz-a:1"},
      {"own scheme takes x-strix- only",
       true,
       {{"Date", {"D"}}, {"x-amz-a", {"1"}}, {"X-Strix-B", {"2"}}},
       "\n\nD\nx-strix-b:2"},
      {"metadata values trimmed, others not",
       false,
       {{"Date", {"D"}}, {"x-amz-meta-k", {" a", "b "}}, {"x-amz-x", {" v "}}},
       "\n\nD\nx-amz-meta-k:a,b\nx-amz-x: v "},
      {"date header of any case empties the date line",
       false,
       {{"Date", {"D"}}, {"X-AMZ-DATE", {"T"}}},
       "\n\n\nx-amz-date:T"},
      {"own date header", true, {{"Date", {"D"}}, {"x-strix-date", {"T"}}}, "\n\n\nx-strix-date:T"},
  };
  for (const auto& c : cases) {
    HeaderMap h = c.headers;
    EXPECT_EQ(attachHeaders(h, c.strix), c.block) << c.name;
  }
}

TEST(StrixSigningTest, HeaderEncodingIsIdempotent) {
  HeaderMap h = {{"a", {"\xE4\xB8\xAD", "caf\xC3\xA9"}}};
  encodeHeaders(h);
  EXPECT_EQ(h.at("a"), (std::vector<std::string>{"%E4%B8%AD", "caf\xC3\xA9"}));
  encodeHeaders(h);
  EXPECT_EQ(h.at("a")[0], "%E4%B8%AD");
}

}  // namespace
}  // namespace taskweave::strix
