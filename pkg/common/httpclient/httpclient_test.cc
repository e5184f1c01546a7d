#include "pkg/common/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/httpclient/json.h"
#include "pkg/common/httpserver/server.h"
#include "test/support/keys/keys.h"

namespace taskweave::common::httpclient {
namespace {

namespace hs = httpserver;
using namespace std::chrono_literals;

struct Record {
  std::string name;
  double value = 0;
};
TW_JSON_RECORD(Record, Field("name", &Record::name), Field("value", &Record::value))

std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The loopback server of these tests: echoes what it received, redirects, compresses.
class Backend {
 public:
  explicit Backend(SSL_CTX* tls = nullptr) {
    router_->Handle("", "/echo", [](hs::Request& req, hs::Response& resp) {
      resp.body = std::string(req.method) + " " + std::string(req.query) + "\n";
      for (const auto& h : req.headers) {
        resp.body += std::string(h.name) + ": " + std::string(h.value) + "\n";
      }
      resp.body += std::string(req.body);
    });
    router_->Handle("GET", "/status/{code}", [](hs::Request& req, hs::Response& resp) {
      resp.status = std::stoi(std::string(req.Param("code")));
      resp.body = "failed on purpose";
    });
    router_->Handle("GET", "/redirect/{n}", [](hs::Request& req, hs::Response& resp) {
      int n = std::stoi(std::string(req.Param("n")));
      resp.status = 302;
      resp.SetHeader("Location", n > 1 ? "/redirect/" + std::to_string(n - 1) : "/echo?end=1");
    });
    router_->Handle("GET", "/gzip", [](hs::Request& req, hs::Response& resp) {
      resp.SetHeader("X-Asked", std::string(req.Header("Accept-Encoding").value_or("")));
      resp.SetHeader("Content-Encoding", "gzip");
      resp.body = Gzip("unpacked text");
    });
    hs::ServerOptions o;
    o.address = "127.0.0.1";
    o.tls = tls;
    server_ = std::move(*hs::Server::Create(o, std::shared_ptr<const hs::Router>(router_)));
    EXPECT_TRUE(server_->Start());
  }
  ~Backend() { server_->Stop(); }
  std::string Url(std::string_view path, bool https = false) const {
    return std::string(https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

 private:
  std::shared_ptr<hs::Router> router_ = std::make_shared<hs::Router>();
  std::unique_ptr<hs::Server> server_;
};

std::shared_ptr<HTTPClient> NewClient(std::chrono::milliseconds timeout = 0ms) {
  Config c;
  c.Timeout = timeout;
  return New(c);
}

TEST(HTTPClient, ZeroTimeoutBecomesThirtySeconds) {
  Config c;
  auto client = New(c);
  EXPECT_EQ(c.Timeout, 30s);
}

TEST(HTTPClient, QueryHeadersAndBodies) {
  Backend b;
  auto client = NewClient();
  struct Case {
    const char* name;
    std::vector<Option> options;
    std::string method;
    std::string url;
    std::string want;
  };
  auto stream = [](std::string s) { return std::make_shared<std::istringstream>(s); };
  const Case cases[] = {
      {"query merged, empty value keeps the URL's, names sorted",
       {WithQueryParams({{"a", "1"}, {"b", ""}})},
       "GET",
       "/echo?b=2&c=3",
       "GET a=1&b=2&c=3\nHost: "},
      {"query escaped", {WithQueryParams({{"q", "a b&c"}})}, "GET", "/echo", "GET q=a+b%26c\n"},
      {"header names canonical",
       {WithHeaders({{"x-tenant-id", "t1"}})},
       "GET",
       "/echo",
       "X-Tenant-Id: t1\n"},
      {"the later body wins", {WithBody("first"), WithBody("second")}, "POST", "/echo", "\nsecond"},
      {"a stream wins over bodies",
       {WithBodyStream(stream("streamed")), WithBody("body")},
       "PUT",
       "/echo",
       "\nstreamed"},
      {"JSON body, no content type",
       {WithJSON(Record{"r", 0.5})},
       "POST",
       "/echo",
       "\n{\"name\":\"r\",\"value\":0.5}"},
      {"a body on a GET", {WithBody("q")}, "GET", "/echo", "Content-Length: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->Do(c.method, b.Url(c.url), c.options);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->GetStatusCode(), 200);
    EXPECT_NE(r->GetBody().find(c.want), std::string::npos) << r->GetBody();
    EXPECT_EQ(r->GetBody().find("Content-Type"), std::string::npos) << r->GetBody();
    EXPECT_EQ(r->GetBody().find("Expect"), std::string::npos) << r->GetBody();
  }
  EXPECT_EQ(*MergeQuery("http://h/p?b=2&c=3#frag", {{"a", "1"}, {"b", ""}}),
            "http://h/p?a=1&b=2&c=3#frag");
  EXPECT_EQ(*MergeQuery("http://h/p", {}), "http://h/p");
  EXPECT_EQ(*MergeQuery("http://h/p?x", {}), "http://h/p?x=");
}

TEST(HTTPClient, EveryStatusIsAnAnswer) {
  Backend b;
  auto client = NewClient();
  auto r = client->Do("GET", b.Url("/status/500"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->GetStatusCode(), 500);
  EXPECT_EQ(r->GetBody(), "failed on purpose");
  EXPECT_EQ(r->GetHeader("content-length"), "17");
  EXPECT_EQ(r->GetHeader("X-Missing"), "");
  Record rec;
  EXPECT_FALSE(ParseJSON(*r, rec));
}

TEST(HTTPClient, RequestsThatCannotBeSent) {
  Backend b;
  auto client = NewClient();
  EXPECT_FALSE(client->Do("G T", b.Url("/echo")));
  EXPECT_FALSE(client->Do("GET", "::not a url"));
  auto json = client->Do("POST", b.Url("/echo"), {WithJSON(Record{"nan", std::nan("")})});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Text(), "json: unsupported value: NaN");
  auto refused = client->Do("GET", "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u)
      << refused.error().Text();
}

TEST(HTTPClient, TenRedirectsPassElevenFail) {
  Backend b;
  auto client = NewClient();
  auto ten = client->Do("GET", b.Url("/redirect/10"));
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(ten->GetStatusCode(), 200);
  EXPECT_EQ(ten->GetBody().substr(0, 10), "GET end=1\n");
  auto eleven = client->Do("GET", b.Url("/redirect/11"));
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().Text().find("stopped after 10 redirects"), std::string::npos);
}

TEST(HTTPClient, GzipIsAskedForAndUnpacked) {
  Backend b;
  auto client = NewClient();
  auto r = client->Do("GET", b.Url("/gzip"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->GetBody(), "unpacked text");
  EXPECT_EQ(r->GetHeader("X-Asked"), "gzip");
  EXPECT_EQ(r->GetHeader("Content-Encoding"), "");
  EXPECT_EQ(r->GetHeader("Content-Length"), "");
  // A caller that asks for an encoding itself gets the bytes as sent.
  auto raw = client->Do("GET", b.Url("/gzip"), {WithHeaders({{"Accept-Encoding", "gzip"}})});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->GetHeader("Content-Encoding"), "gzip");
  EXPECT_EQ(raw->GetBody(), Gzip("unpacked text"));
}

TEST(HTTPClient, ConcurrentDo) {
  Backend b;
  auto client = NewClient();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string n = std::to_string(t * 100 + i);
        auto r = client->Do("GET", b.Url("/echo"), {WithQueryParams({{"n", n}})});
        if (!r || r->GetBody().rfind("GET n=" + n + "\n", 0) != 0) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A loopback server written by hand: it answers the first request of each connection with the
// given bytes, pausing where the script says, so that tests can stall or trickle an answer.
class ScriptedServer {
 public:
  // Each part is written after the previous one; "" means: wait until Release().
  explicit ScriptedServer(std::vector<std::string> parts) : parts_(std::move(parts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Run(); });
  }
  ~ScriptedServer() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/watch"; }
  void Release() { release_.Set(true); }

 private:
  void Run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    for (const std::string& p : parts_) {
      if (p.empty()) {
        (void)release_.Wait();
        continue;
      }
      (void)::send(c, p.data(), p.size(), MSG_NOSIGNAL);
    }
    (void)release_.Wait();
    ::close(c);
  }
  std::vector<std::string> parts_;
  int fd_ = -1;
  uint16_t port_ = 0;
  concurrency::OneShot<bool> release_;
  std::jthread thread_;
};

TEST(HTTPClient, AStalledServerEndsInTheTimeout) {
  ScriptedServer stalled({""});
  auto client = NewClient(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = client->Do("GET", stalled.Url());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("context deadline exceeded"), std::string::npos)
      << r.error().Text();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(HTTPClient, StreamReadsALongAnswerPieceByPiece) {
  ScriptedServer watch({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: watch\r\n\r\n",
                        "6\r\nevent1\r\n", "", "6\r\nevent2\r\n0\r\n\r\n"});
  auto client = NewClient(500ms);
  auto s = client->Stream("GET", watch.Url());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->StatusCode(), 200);
  EXPECT_EQ((*s)->Header("x-kind"), "watch");
  EXPECT_EQ(*(*s)->Read(), "event1");
  // The stream outlives the client's time-out while the server holds the next event.
  std::this_thread::sleep_for(800ms);
  watch.Release();
  EXPECT_EQ(*(*s)->Read(), "event2");
  EXPECT_EQ(*(*s)->Read(), "");

  // A stop ends a read that waits.
  ScriptedServer quiet({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ""});
  auto q = client->Stream("GET", quiet.Url());
  ASSERT_TRUE(q) << q.error().Text();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_FALSE((*q)->Read(stop.get_token()));

  // No headers within the time-out.
  ScriptedServer silent({""});
  auto late = client->Stream("GET", silent.Url());
  EXPECT_FALSE(late);
}

TEST(HTTPClient, HttpsWithTheConfiguredRoots) {
  auto dir = std::filesystem::temp_directory_path() / ("httpclient-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto certs = test::support::keys::WriteCertFiles(dir.string(), std::string(64, 'a'));
  ASSERT_TRUE(certs) << certs.error().Text();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, certs->serverCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs->serverKey.c_str(), SSL_FILETYPE_PEM), 1);
  Backend b(ctx);
  SSL_CTX_free(ctx);

  struct Case {
    const char* name;
    std::vector<tls::OptionPtr> options;
    bool ok;
  };
  const Case cases[] = {
      {"trusted CA", {tls::WithRootCAs({certs->caCert})}, true},
      {"trusted CA, expected name",
       {tls::WithRootCAs({certs->caCert}), tls::WithServerName("localhost")},
       true},
      {"trusted CA, another name",
       {tls::WithRootCAs({certs->caCert}), tls::WithServerName("other.example")},
       false},
      {"another CA", {tls::WithRootCAs({certs->otherCaCert})}, false},
      {"system roots only", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.TLS = tls::NewTLSConfig(c.options);
    auto client = New(config);
    auto r = client->Do("GET", b.Url("/echo", true));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (r) {
      EXPECT_EQ(r->GetStatusCode(), 200);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::common::httpclient
