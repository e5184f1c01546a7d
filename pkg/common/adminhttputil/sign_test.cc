/*
 * Holds the signing functions to fixed tables and to a second, independent HMAC. OpensslSignature
 * has the openssl command sign the expected message, and the tests of Sign and CreateAuthorization
 * compare against that text. The other tests cover the pieces that feed the message (query, path,
 * body choice) and the header built from the result and parsed back.
 */
#include "pkg/common/adminhttputil/sign.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pkg/common/adminhttputil/client.h"

namespace taskweave::common::adminhttputil {
namespace {

// HMAC-SHA256 of message under key, Base64 and quoted, computed by the openssl command.
std::string OpensslSignature(const std::string& key, const std::string& message) {
  char path[] = "/tmp/adminsign_XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = ::fdopen(fd, "w");
  std::fwrite(message.data(), 1, message.size(), f);
  // Closing flushes the buffered message and also closes fd; it has to happen before openssl opens
  // the file by name.
  std::fclose(f);
  // -binary passes the 32 raw digest bytes to base64, and -w0 keeps its output free of line
  // breaks. The message travels by file, so the shell does not interpret its quotes and braces;
  // the key is part of the command, so keys used here must hold no single quote.
  std::string cmd = "openssl dgst -sha256 -hmac '" + key + "' -binary " + path + " | base64 -w0";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  std::remove(path);
  return "\"" + out + "\"";
}

TEST(AdminSignTest, CanonicalQuerySortsPiecesAsWritten) {
  // Pieces compare as raw bytes: X (0x58) comes before x (0x78), and %2F stays encoded. "a=1&&b"
  // has an empty middle piece, which sorts first and leaves the leading &.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a=1", "a=1"},
      {"b=2&a=1", "a=1&b=2"},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"x=%2F&X=1", "X=1&x=%2F"},
      {"a=1&&b", "&a=1&b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalQuery(in), want) << in;
}

TEST(AdminSignTest, NormalizePathDecodesAndCleans) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/serverless/v1/functions", "/serverless/v1/functions"},
      {"/serverless//v1/./functions/x/../y", "/serverless/v1/functions/y"},
      {"/a%2Fb/%7Bc%7D", "/a/b/{c}"},
      {"/a/%zz", "/a/%zz"},
      {"/a/b/", "/a/b/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePath(in), want) << in;
}

TEST(AdminSignTest, SignMatchesOpensslOverTheSixFields) {
  struct Case {
    Signature s;
    std::string message;
  };
  // An empty query or body still keeps its separators, hence the && in the first two messages.
  const Case cases[] = {
      {{"GET", "/serverless/v1/functions/0-s-f", "qualifier=latest", "", "app1", "key-1",
        "1700000000000"},
       "GET&/serverless/v1/functions/0-s-f&qualifier=latest&&appid=app1&timestamp=1700000000000"},
      {{"POST", "/serverless/v1/login", "", "{\"username\":\"u\"}", "app1", "key-1", "5"},
       "POST&/serverless/v1/login&&{\"username\":\"u\"}&appid=app1&timestamp=5"},
      {{"PUT", "/p", "b=2&a=1", "1024", "a", "k", "7"}, "PUT&/p&a=1&b=2&1024&appid=a&timestamp=7"},
  };
  for (const auto& c : cases) {
    auto sig = Sign(c.s);
    ASSERT_TRUE(sig) << sig.error().Text();
    // 32 digest bytes make 11 Base64 groups of 4, which is 44 characters, plus the two quotes.
    EXPECT_EQ(sig->size(), 46u);
    EXPECT_EQ(*sig, OpensslSignature(std::string(c.s.Appkey), c.message)) << c.message;
  }
}

TEST(AdminSignTest, HeaderLayoutRoundTrips) {
  // A named string, because the parsed fields are views into it and are read further down.
  const std::string h = AuthorizationValue("app1", "1700000000000", "\"c2ln\"", "");
  EXPECT_EQ(h,
            "MERIDOLA-HMAC-SHA256 appid=app1, timestamp=1700000000000, signature=\"c2ln\", jwt=");
  auto a = ParseAuthorization(h);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->AppID, "app1");
  EXPECT_EQ(a->Timestamp, "1700000000000");
  EXPECT_EQ(a->Signature, "\"c2ln\"");
  EXPECT_EQ(a->Jwt, "");
  // jwt is the last field and takes the rest of the header, so a comma inside the token does not
  // split it.
  const std::string h2 = AuthorizationValue("a", "1", "\"s\"", "tok.en, x");
  auto withJwt = ParseAuthorization(h2);
  ASSERT_TRUE(withJwt);
  EXPECT_EQ(withJwt->Jwt, "tok.en, x");

  // The last two show that jwt= must be present even when its value is empty, and that the fields
  // have a fixed order.
  const char* bad[] = {
      "",
      "Bearer x",
      "MERIDOLA-HMAC-SHA256 appid=, timestamp=1, signature=\"s\", jwt=",
      "MERIDOLA-HMAC-SHA256 appid=a, timestamp=1x, signature=\"s\", jwt=",
      "MERIDOLA-HMAC-SHA256 appid=a, timestamp=, signature=\"s\", jwt=",
      "MERIDOLA-HMAC-SHA256 appid=a, timestamp=1, signature=s, jwt=",
      "MERIDOLA-HMAC-SHA256 appid=a, timestamp=1, signature=\"s\"",
      "MERIDOLA-HMAC-SHA256 timestamp=1, appid=a, signature=\"s\", jwt=",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseAuthorization(b)) << b;
}

TEST(AdminSignTest, SignedBodyOfMultipartIsTheDigest) {
  EXPECT_EQ(SignedBody("multipart/form-data; boundary=x", "--x...", "1024"), "1024");
  EXPECT_EQ(SignedBody("Multipart/Form-Data", "--x", ""), "");
  EXPECT_EQ(SignedBody("application/json", "{}", "1024"), "{}");
}

TEST(AdminSignTest, CreateAuthorizationGivesTheExactHeader) {
  struct Case {
    std::string method, url, body, token;
    std::string message;    // what must have been signed
    std::string bodyAfter;  // the body then sent
  };
  // An empty method signs as GET, the fragment is dropped, and a URL without a path signs as /. A
  // body of exactly {} is emptied before signing and sending, while { } is kept.
  const Case cases[] = {
      {"GET", "https://admin:8443/serverless/v1/functions/0-s-f?qualifier=latest", "", "tok",
       "GET&/serverless/v1/functions/0-s-f&qualifier=latest&&appid=app&timestamp=1700000000000",
       ""},
      {"", "http://admin/serverless//v1/x/../layers?b=2&a=1#frag", "", "",
       "GET&/serverless/v1/layers&a=1&b=2&&appid=app&timestamp=1700000000000", ""},
      {"POST", "http://admin:1/serverless/v1/login", "{}", "",
       "POST&/serverless/v1/login&&&appid=app&timestamp=1700000000000", ""},
      {"POST", "http://admin:1/p", "{ }", "t", "POST&/p&&{ }&appid=app&timestamp=1700000000000",
       "{ }"},
      {"PUT", "http://admin:1", "2048", "t", "PUT&/&&2048&appid=app&timestamp=1700000000000",
       "2048"},
  };
  for (const auto& c : cases) {
    // A copy, since the call may rewrite the body and the case is const.
    std::string body = c.body;
    auto h = CreateAuthorization(c.method, c.url, body, "app", "key-9", c.token, 1700000000000);
    ASSERT_TRUE(h) << c.url;
    EXPECT_EQ(*h, "MERIDOLA-HMAC-SHA256 appid=app, timestamp=1700000000000, signature=" +
                      OpensslSignature("key-9", c.message) + ", jwt=" + c.token)
        << c.url;
    EXPECT_EQ(body, c.bodyAfter) << c.url;
  }
}

}  // namespace
}  // namespace taskweave::common::adminhttputil
