// The shared functions and tables: dates, digests, escaping, the IPv4 test, URL parsing and the
// protocol tables.
#include "strix/util.h"

#include <gtest/gtest.h>

#include <chrono>

#include "strix/tables.h"
#include "strix/text.h"
#include "strix/url.h"

namespace taskweave::strix {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TimePoint At(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return TimePoint(std::chrono::sys_days(std::chrono::year{y} / m / d)) + hours(hh) +
         std::chrono::minutes(mm) + seconds(ss);
}

TEST(StrixUtilTest, XmlTranscodingEscapesTheAmpersandOnce) {
  EXPECT_EQ(XmlTranscoding("a&<b>"), "a&amp;&lt;b&gt;");
  EXPECT_EQ(XmlTranscoding("it's \"q\""), "it&apos;s &quot;q&quot;");
  EXPECT_EQ(XmlTranscoding("&amp;"), "&amp;amp;");
}

TEST(StrixUtilTest, Rfc1123DatesAreUtcWithGmt) {
  EXPECT_EQ(FormatUtcToRfc1123(At(1994, 11, 6, 8, 49, 37)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatUtcToRfc1123(At(2024, 3, 5, 10, 0, 0)), "Tue, 05 Mar 2024 10:00:00 GMT");
  // A time point carries no zone: the same instant reads the same in UTC.
  EXPECT_EQ(FormatUtcToRfc1123(At(2024, 2, 29, 23, 59, 59) + std::chrono::milliseconds(999)),
            "Thu, 29 Feb 2024 23:59:59 GMT");
  EXPECT_EQ(FormatShortDate(At(2024, 3, 5, 10, 0, 0)), "20240305");
  EXPECT_EQ(FormatLongDate(At(2024, 3, 5, 1, 2, 3)), "20240305T010203Z");
  EXPECT_EQ(FormatIso8601(At(2024, 3, 5, 10, 5, 0)), "2024-03-05T10:05:00Z");
  common::logger::FakeWallClock clock(At(2024, 3, 5, 10, 0, 0));
  EXPECT_EQ(FormatUtcNow("2006-01-02T15:04:05Z", clock), "2024-03-05T10:00:00Z");
  EXPECT_EQ(GetCurrentTimestamp(clock), 1709632800000);
}

TEST(StrixUtilTest, ParsesHttpDatesWithTheParserErrorTexts) {
  auto ok = ParseRfc1123("Tue, 05 Mar 2024 10:00:00 GMT");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, At(2024, 3, 5, 10, 0, 0));
  // The weekday is read but not checked; blanks in the layout match runs of blanks.
  EXPECT_EQ(*ParseRfc1123("mon,  05 mar 2024 10:00:00 GMT"), At(2024, 3, 5, 10, 0, 0));

  struct Case {
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"bad",
       R"(parsing time "bad" as "Mon, 02 Jan 2006 15:04:05 GMT": cannot parse "bad" as "Mon")"},
      {"Tue, 5 Mar 2024 10:00:00 GMT",
       R"(parsing time "Tue, 5 Mar 2024 10:00:00 GMT" as "Mon, 02 Jan 2006 15:04:05 GMT": cannot parse "5 Mar 2024 10:00:00 GMT" as "02")"},
      {"Tue, 05 Mar 2024 10:00:00 UTC",
       R"(parsing time "Tue, 05 Mar 2024 10:00:00 UTC" as "Mon, 02 Jan 2006 15:04:05 GMT": cannot parse "UTC" as " GMT")"},
      {"Tue, 05 Mar 2024 10:00:00 GMT+1",
       R"(parsing time "Tue, 05 Mar 2024 10:00:00 GMT+1": extra text: "+1")"},
      {"Tue, 31 Feb 2024 10:00:00 GMT",
       R"(parsing time "Tue, 31 Feb 2024 10:00:00 GMT": day out of range)"},
      {"Tue, 05 Mar 2024 25:00:00 GMT",
       R"(parsing time "Tue, 05 Mar 2024 25:00:00 GMT": hour out of range)"},
      {"1709633100",
       R"(parsing time "1709633100" as "Mon, 02 Jan 2006 15:04:05 GMT": cannot parse "1709633100" as "Mon")"},
  };
  for (const auto& c : cases) {
    auto r = ParseRfc1123(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(*ParseLongDate("20240305T100000Z"), At(2024, 3, 5, 10, 0, 0));
  EXPECT_FALSE(ParseLongDate("20240305T100000"));
  EXPECT_FALSE(ParseLongDate("20241305T100000Z"));
}

TEST(StrixUtilTest, DigestsAndMacsMatchPublishedVectors) {
  EXPECT_EQ(Hex(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Base64Md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(HexSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 2202 test case 2 and RFC 4231 test case 2.
  EXPECT_EQ(Hex(HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  EXPECT_EQ(Base64Encode(std::string_view("\xff\xfe", 2)), "//4=");
  EXPECT_EQ(Base64Encode(""), "");
}

TEST(StrixUtilTest, IsIPTakesDottedQuadsOnly) {
  for (const char* yes : {"0.0.0.0", "255.255.255.255", "010.001.1.1", "192.168.1.10"}) {
    EXPECT_TRUE(IsIP(yes)) << yes;
  }
  for (const char* no : {"256.1.1.1", "1.2.3", "::1", "1.2.3.4.5", "1.2.3.4 ", "a.b.c.d",
                         "1.2.3.0001", "", "1..2.3", "obs.example.com"}) {
    EXPECT_FALSE(IsIP(no)) << no;
  }
}

TEST(StrixUtilTest, UrlEncodeWholeOrIdeographsOnly) {
  EXPECT_EQ(UrlEncode("a b/c", false), "a+b%2Fc");
  EXPECT_EQ(UrlEncode("a b/c", true), "a b/c");
  EXPECT_EQ(UrlEncode("\xE4\xB8\xAD", true), "%E4%B8%AD");  // U+4E2D
  // Latin-1 letters, ideographs outside the range (U+9FA6) and an invalid byte.
  EXPECT_EQ(UrlEncode("caf\xC3\xA9 \xE9\xBE\xA6", true), "caf\xC3\xA9 \xE9\xBE\xA6");
  EXPECT_EQ(UrlEncode("a\xFF", true), "a\xEF\xBF\xBD");
  // Encoding twice changes nothing.
  EXPECT_EQ(UrlEncode(UrlEncode("x\xE4\xB8\xADy", true), true), "x%E4%B8%ADy");
}

TEST(StrixUtilTest, QueryEscaping) {
  EXPECT_EQ(QueryEscape("a b+c/d=e~f-_."), "a+b%2Bc%2Fd%3De~f-_.");
  EXPECT_EQ(*QueryUnescape("a+b%2Bc"), "a b+c");
  auto bad = QueryUnescape("%zz1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(invalid URL escape "%zz")");
}

TEST(StrixUtilTest, ParsesUrlsWithTheParserErrorTexts) {
  auto u = ParseUrl("https://u:p%40@b.host:443/a%20b/c%2Bd?acl&x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "b.host:443");
  EXPECT_EQ(u->Hostname(), "b.host");
  EXPECT_EQ(u->Port(), "443");
  EXPECT_EQ(u->user, "u");
  EXPECT_EQ(u->password, "p@");
  EXPECT_EQ(u->path, "/a b/c+d");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c%2Bd?acl&x=1");
  EXPECT_EQ(u->rawQuery, "acl&x=1");
  EXPECT_EQ(ParseUrl("http://[::1]:80/x")->Hostname(), "::1");
  EXPECT_EQ(ParseUrl("http://h:80")->RequestURI(), "/");
  // A raw path that is not a valid encoding is sent encoded.
  EXPECT_EQ(ParseUrl("http://h/a b\"c")->RequestURI(), "/a%20b%22c");

  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://a b.host:80/k",
       R"(parse "http://a b.host:80/k": invalid character " " in host name)"},
      {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"::x", R"(parse "::x": missing protocol scheme)"},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
  };
  for (const auto& c : cases) {
    auto r = ParseUrl(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(StrixUtilTest, TrimSpaceTakesUnicodeBlanks) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000, U+00A0
  EXPECT_EQ(TrimSpace("\xFFx"), "\xFFx");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(StrixTablesTest, SizesAndLookups) {
  EXPECT_EQ(allowedRequestHeaderNames().size(), 23u);
  EXPECT_EQ(allowedSubResourceNames().size(), 40u);
  EXPECT_EQ(contentTypeByExtension().size(), 376u);
  EXPECT_TRUE(allowedRequestHeaderNames().count("content-range"));
  EXPECT_TRUE(allowedSubResourceNames().at("ignore-sign-in-query"));
  EXPECT_EQ(*ContentTypeOfName("report.JSON"), "application/json");
  EXPECT_EQ(*ContentTypeOfName("a.b.bmp"), "application/x-bmp");
  EXPECT_EQ(*ContentTypeOfName("xwd"), "application/x-xwd");  // no dot: the whole name
  EXPECT_EQ(*ContentTypeOfName("pkg.zip"), "application/zip");
  EXPECT_EQ(*ContentTypeOfName("x.7z"), "application/x-7z-compressed");
  EXPECT_FALSE(ContentTypeOfName("file.unknownext"));
  // The upper-case key stays as it is: a lower-cased lookup never finds it.
  EXPECT_EQ(contentTypeByExtension().at("IVF"), "video/x-ivf");
  EXPECT_FALSE(ContentTypeOfName("clip.ivf"));
  EXPECT_EQ(ErrRoutinePoolShutdown().Text(), "RoutinePool is shutdown");
  EXPECT_EQ(ErrAbort().Text(), "AbortError");
}

}  // namespace
}  // namespace taskweave::strix
