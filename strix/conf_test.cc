// Client construction: endpoint parsing, defaults and options, the configuration dump, request
// URLs and canonicalized resources, and the credentials slot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "strix/client.h"
#include "strix/log.h"

namespace taskweave::strix {
namespace {

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and so cannot be used in a function
// that returns a client.
StrixClient MustNew(std::string_view endpoint, std::vector<configurer> opts = {}) {
  auto c = New("ak", "sk", endpoint, opts);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return *c;
}

// Checks each parsed part next to the cleaned endpoint, because the two can differ: a port that is
// dropped from urlHolder still stands in the endpoint text.
TEST(StrixConfTest, EndpointParsing) {
  struct Case {
    const char* endpoint;
    const char* scheme;
    const char* host;
    int port;
    bool pathStyle;
    const char* cleaned;
  };
  const Case cases[] = {
      {"  https://obs.example.com:8443/  ", "https", "obs.example.com", 8443, false,
       "https://obs.example.com:8443"},
      {"obs.example.com", "https", "obs.example.com", 443, false, "obs.example.com"},
      {"http://obs.example.com", "http", "obs.example.com", 80, false, "http://obs.example.com"},
      {"http://obs.example.com:abc", "http", "obs.example.com", 80, false,
       "http://obs.example.com:abc"},
      {"http://obs.example.com/?x", "http", "obs.example.com", 80, false, "http://obs.example.com"},
      {"http://192.168.1.10:9000", "http", "192.168.1.10", 9000, true, "http://192.168.1.10:9000"},
      {"https://h:1:2", "https", "h", 443, false, "https://h:1:2"},
      {"http://h//", "http", "h", 80, false, "http://h"},
  };
  for (const auto& c : cases) {
    StrixClient client = MustNew(c.endpoint);
    const config& conf = *client.conf;
    EXPECT_EQ(conf.urlHolder->scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(conf.urlHolder->host, c.host) << c.endpoint;
    EXPECT_EQ(conf.urlHolder->port, c.port) << c.endpoint;
    EXPECT_EQ(conf.pathStyle, c.pathStyle) << c.endpoint;
    EXPECT_EQ(conf.endpoint, c.cleaned) << c.endpoint;
  }
  // Blank and empty endpoints must fail alike, since trimming comes before the emptiness check.
  // New is called directly because MustNew would record the expected error as a test failure.
  for (const char* empty : {"", "   "}) {
    auto r = New("ak", "sk", empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "endpoint is not set");
  }
}

TEST(StrixConfTest, DefaultsAndOptions) {
  StrixClient plain = MustNew("https://h");
  const config& d = *plain.conf;
  EXPECT_EQ(d.signature, "v2");
  EXPECT_EQ(d.region, "region");
  EXPECT_EQ(d.connectTimeout, 60);
  EXPECT_EQ(d.socketTimeout, 60);
  EXPECT_EQ(d.finalTimeout, 600);
  EXPECT_EQ(d.headerTimeout, 60);
  // Zero survives here because prepareConfig replaces only a negative idle timeout.
  EXPECT_EQ(d.idleConnTimeout, 0);
  // prepareConfig would leave a zero retry count alone, so this 3 depends on New not starting from
  // the record's own 0; the redirect count below works the same way.
  EXPECT_EQ(d.maxRetryCount, 3);
  EXPECT_EQ(d.maxRedirectCount, 3);
  EXPECT_EQ(d.maxConnsPerHost, 1000);
  EXPECT_NE(d.transport, nullptr);

  // The two zeros end differently: no retries is a legal choice and stays 0, while a zero socket
  // timeout becomes 60, and finalTimeout follows the corrected value to 600.
  StrixClient tuned = MustNew("https://h", {WithMaxRetryCount(0), WithSocketTimeout(0),
                                            WithConnectTimeout(5), WithPathStyle(true)});
  EXPECT_EQ(tuned.conf->maxRetryCount, 0);
  EXPECT_EQ(tuned.conf->socketTimeout, 60);
  EXPECT_EQ(tuned.conf->finalTimeout, 600);
  EXPECT_EQ(tuned.conf->connectTimeout, 5);
  EXPECT_TRUE(tuned.conf->pathStyle);

  // An option is any callable that takes a config&, so a test can set fields that have no With
  // function.
  auto strix = [](config& c) { c.signature = "STRIX"; };
  // Path style and the STRIX signature do not go together: prepareConfig falls back to v2. The
  // next line shows that STRIX stays when path style is off.
  EXPECT_EQ(MustNew("https://h", {strix, WithPathStyle(true)}).conf->signature, "v2");
  EXPECT_EQ(MustNew("https://h", {strix}).conf->signature, "STRIX");
  EXPECT_EQ(MustNew("http://10.0.0.1", {strix}).conf->signature, "v2");  // an IP forces paths
  EXPECT_EQ(MustNew("https://h", {[](config& c) { c.region = "  cn-1 "; }}).conf->region, "cn-1");

  // A supplied transport is used as it is.
  auto own = Transport::Create({});
  ASSERT_TRUE(own);
  std::shared_ptr<RoundTripper> shared = *own;
  StrixClient withOwn = MustNew("https://h", {WithHttpTransport(shared)});
  // Pointer equality shows that the supplied object itself is in use, in the config and in the
  // HTTP client, and not a rebuilt one.
  EXPECT_EQ(withOwn.conf->transport, shared);
  EXPECT_EQ(withOwn.httpClient->transport(), shared);
}

TEST(StrixConfTest, ProxyUrlErrorsEndConstruction) {
  // The blank inside the host must make New fail, and the parse error has to reach the caller word
  // for word.
  auto r = New("ak", "sk", "https://h", {[](config& c) { c.proxyURL = "http://a b:80"; }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(parse "http://a b:80": invalid character " " in host name)");
  // Blanks around the proxy URL are harmless, because initConfigWithDefault trims them before the
  // transport is built.
  EXPECT_TRUE(
      New("ak", "sk", "https://h", {[](config& c) { c.proxyURL = " http://127.0.0.1:3128 "; }}));
}

TEST(StrixConfTest, StringDumpHasNoSeparatorBeforeHeaderTimeout) {
  StrixClient c = MustNew("http://10.0.0.5:9000", {WithConnectTimeout(5)});
  // Compares the entire dump, so a change to any separator or field order shows up, including the
  // run-together "socketTimeout:60headerTimeout:60". pathStyle is true only because the endpoint
  // is an IP address.
  EXPECT_EQ(c.conf->String(),
            "[endpoint:http://10.0.0.5:9000, signature:v2, pathStyle:true, region:region\n"
            "connectTimeout:5, socketTimeout:60headerTimeout:60, idleConnTimeout:0\n"
            "maxRetryCount:3, maxConnsPerHost:1000, sslVerify:false, maxRedirectCount:3]");
}

TEST(StrixConfTest, ConstructionLogLine) {
  // Collects the log in one string with a newline per entry, so a single comparison covers the
  // text, the number and the order of the lines.
  struct Lines : LogSink {
    void Write(Level, std::string_view line) override { text += std::string(line) + "\n"; }
    std::string text;
  };
  auto sink = std::make_shared<Lines>();
  // The level admits warnings, which is how the construction line is logged.
  InstallLogSink(sink, Level::kWarn);
  (void)MustNew("http://10.0.0.5:9000");
  (void)MustNew("https://obs.example.com");
  // The sink is removed before the check so that clients built in later tests do not write to it;
  // the local pointer keeps the collected text readable.
  InstallLogSink(nullptr);
  EXPECT_EQ(
      sink->text,
      "[WARN]: [STRIX SDK Version=3.21.1];[Endpoint=http://10.0.0.5:9000];[Access Mode=Path]\n"
      "[WARN]: [STRIX SDK Version=3.21.1];[Endpoint=https://obs.example.com];"
      "[Access Mode=Virtual Hosting]\n");
}

// Each row pairs the URL to send with the resource to sign, since the two escape values and choose
// parameters differently.
TEST(StrixConfTest, FormatUrls) {
  auto v4 = [](config& c) { c.signature = "v4"; };
  auto strix = [](config& c) { c.signature = "STRIX"; };
  auto cname = [](config& c) { c.cname = true; };
  struct Case {
    const char* name;
    std::vector<configurer> opts;
    const char* endpoint;
    const char* bucket;
    const char* key;
    ParamMap params;
    const char* url;
    const char* canonical;
  };
  // In "virtual host v2" only uploads is signed, so it takes the '?' there although it is second
  // in the URL. The prefix rows mirror each other: v2 signs x-amz-security-token and skips
  // x-strix-a, while STRIX signs x-strix-b and skips x-amz-a. Without a key, path style signs "/b"
  // but virtual hosting signs "/b/".
  const Case cases[] = {
      {"path style v2",
       {},
       "http://10.0.0.5:9000",
       "pkgs",
       "a b/c",
       {{"acl", ""}, {"versionId", "7"}},
       "http://10.0.0.5:9000/pkgs/a%20b/c?acl&versionId=7",
       "/pkgs/a%20b/c?acl&versionId=7"},
      {"key escaping",
       {},
       "http://10.0.0.5:9000",
       "b",
       "dir/file name+1",
       {},
       "http://10.0.0.5:9000/b/dir/file%20name%2B1",
       "/b/dir/file%20name%2B1"},
      {"virtual host v2",
       {},
       "https://obs.example.com",
       "b",
       "k",
       {{"prefix", "x y"}, {"uploads", ""}},
       "https://b.obs.example.com:443/k?prefix=x+y&uploads",
       "/b/k?uploads"},
      {"virtual host v4",
       {v4},
       "https://obs.example.com",
       "b",
       "k",
       {{"acl", ""}, {"a", "1 2"}},
       "https://b.obs.example.com:443/k?a=1+2&acl=",
       "/k"},
      {"path style v4",
       {v4, WithPathStyle(true)},
       "https://obs.example.com",
       "b",
       "k",
       {},
       "https://obs.example.com:443/b/k",
       "/b/k"},
      {"no bucket", {}, "http://obs.example.com", "", "", {}, "http://obs.example.com:80", "/"},
      {"cname v2",
       {cname},
       "http://cdn.example.com",
       "b",
       "k",
       {},
       "http://cdn.example.com:80/k",
       "/cdn.example.com/k"},
      {"cname v4",
       {cname, v4},
       "http://cdn.example.com",
       "b",
       "k",
       {},
       "http://cdn.example.com:80/k",
       "/k"},
      {"prefixed params",
       {},
       "http://10.0.0.5",
       "b",
       "",
       {{"x-amz-security-token", "T"}, {"x-strix-a", "1"}},
       "http://10.0.0.5:80/b?x-amz-security-token=T&x-strix-a=1",
       "/b?x-amz-security-token=T"},
      {"own scheme prefix",
       {strix},
       "https://obs.example.com",
       "b",
       "",
       {{"x-amz-a", "1"}, {"x-strix-b", "2"}},
       "https://b.obs.example.com:443?x-amz-a=1&x-strix-b=2",
       "/b/?x-strix-b=2"},
      {"sub-resource case and trim",
       {},
       "http://10.0.0.5",
       "b",
       "k",
       {{" Acl ", ""}, {"response-content-type", "a/b c"}},
       "http://10.0.0.5:80/b/k?Acl&response-content-type=a%2Fb+c",
       "/b/k?Acl&response-content-type=a/b c"},
      {"ideograph key",
       {},
       "http://10.0.0.5",
       "b",
       "\xE4\xB8\xAD/x~y",
       {},
       "http://10.0.0.5:80/b/%E4%B8%AD/x~y",
       "/b/%E4%B8%AD/x~y"},
  };
  // A new client is built per row because signature, cname and path style are fixed at
  // construction.
  for (const auto& c : cases) {
    StrixClient client = MustNew(c.endpoint, c.opts);
    auto [url, canonical] = client.conf->formatUrls(c.bucket, c.key, c.params, true);
    EXPECT_EQ(url, c.url) << c.name;
    EXPECT_EQ(canonical, c.canonical) << c.name;
  }
  StrixClient raw = MustNew("http://10.0.0.5");
  // With escape off the blank in the key must reach the URL unchanged instead of as %20.
  EXPECT_EQ(raw.conf->formatUrls("b", "a b", {}, false).first, "http://10.0.0.5:80/b/a b");
}

// First checks trimming and incomplete pairs on one thread, then lets readers race a writer to
// show that a pair is replaced as a whole.
TEST(StrixConfTest, RefreshNeverMixesKeyPairs) {
  StrixClient c = MustNew("http://10.0.0.5");
  c.Refresh("  ak0 ", " sk0 ", "");
  SecurityPtr s = c.getSecurity();
  EXPECT_EQ(s->ak, "ak0");
  EXPECT_EQ(s->sk, "sk0");
  // BasicSecurityProvider would store these texts as given, so dropping the token is up to the
  // client's Refresh.
  c.Refresh("", "sk", "token");
  EXPECT_EQ(c.getSecurity()->ak, "");  // no pair with both keys: empty texts
  EXPECT_EQ(c.getSecurity()->securityToken, "");

  std::atomic<bool> stop{false};
  // Readers only count mismatches; the verdict is given on the main thread once they have
  // finished.
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // One call, one holder: both keys must come from the same pointer, as two calls could
        // straddle a refresh and differ legitimately.
        SecurityPtr p = c.getSecurity();
        // substr(2) strips "ak" and "sk", so ak17 must meet sk17. The emptiness test comes first
        // because the slot starts out empty here and substr(2) on an empty string throws.
        if (!p->ak.empty() && p->ak.substr(2) != p->sk.substr(2)) mixed.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    c.Refresh("ak" + n, "sk" + n, "t" + n);
  }
  // Must precede the joins, since the readers loop until they see it.
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  // The last round has i = 1999, so its token must be the one left in the slot.
  EXPECT_EQ(c.getSecurity()->securityToken, "t1999");
}

}  // namespace
}  // namespace taskweave::strix
