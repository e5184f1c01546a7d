// The client's transport against loopback servers: the project's HTTP server, scripted raw
// sockets and a small proxy. Pool reuse and idle close, per-read and reply-header time-outs,
// TLS roots and host names, proxies, exact request bytes, and a concurrent stress run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "strix/client.h"
#include "strix/http.h"
#include "test/support/keys/keys.h"
#include "test/support/strixfake/scripted_server.h"

namespace taskweave::strix {
namespace {

namespace hs = common::httpserver;
namespace fake = test::support::strixfake;
using namespace std::chrono_literals;

// Answers every GET with the client's address, and "/big" with 256 KiB.
std::unique_ptr<hs::Server> StartEcho(SSL_CTX* tls = nullptr) {
  auto router = std::make_shared<hs::Router>();
  auto handler = [](const hs::Request& req, hs::Response& resp) {
    if (req.path == "/big") {
      resp.body.assign(256 << 10, 'x');
    } else if (req.path == "/missing") {
      resp.status = 404;
      resp.AddHeader("x-amz-request-id", "rid-1");
    } else {
      // The reply names the client's address and port, so a test can tell connections apart by
      // comparing bodies: equal bodies mean the same socket, and a new connection comes from
      // another port.
      resp.body = std::string(req.remoteAddress);
    }
  };
  router->HandlePrefix("GET", "/", handler);
  router->HandlePrefix("HEAD", "/", handler);
  hs::ServerOptions o;
  o.address = "127.0.0.1";
  o.tls = tls;
  auto s = hs::Server::Create(o, std::shared_ptr<const hs::Router>(router));
  // gtest's ASSERT macros return from the enclosing function without a value, so helpers that
  // return something, such as this one and NewTransport, have to use EXPECT.
  EXPECT_TRUE(s);
  EXPECT_TRUE((*s)->Start());
  return std::move(*s);
}

std::shared_ptr<Transport> NewTransport(TransportOptions o = {}) {
  auto t = Transport::Create(std::move(o));
  EXPECT_TRUE(t) << (t ? "" : t.error().Text());
  return *t;
}

// Returns with the body still unread, so the caller decides whether the connection is drained,
// closed early or dropped. A request that can't be built and a round trip that fails come back the
// same way, as the error of the result.
Result<HttpResponse> Get(RoundTripper& t, const std::string& url, std::string method = "GET") {
  auto req = HttpRequest::New(std::move(method), url);
  if (!req) return Fail(req.error());
  return t.RoundTrip(*req);
}

// Reading to the end is also what hands the connection back to the pool; several tests call this
// for that effect alone and ignore the text.
std::string Body(HttpResponse& r) {
  auto b = ReadAll(*r.body);
  EXPECT_TRUE(b) << (b ? "" : b.error().Text());
  return b ? *b : "";
}

std::string Url(const hs::Server& s, std::string_view path = "/", const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.Port()) + std::string(path);
}

TEST(StrixTransportTest, PoolReusesAndClosesIdleConnections) {
  auto server = StartEcho();
  // Time moves here through Advance alone, and timers run inside RunDue, so the test needs no
  // sleeping. Clock and timer service are declared before the transport so that they are destroyed
  // after it, since the transport keeps a pointer to the timers.
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService timers(clock);
  TransportOptions o;
  o.idleConnTimeout = 30s;
  o.timers = &timers;
  auto t = NewTransport(o);

  auto r1 = Get(*t, Url(*server));
  ASSERT_TRUE(r1);
  const std::string first = Body(*r1);
  EXPECT_EQ(t->IdleCount(), 1u);
  auto r2 = Get(*t, Url(*server));
  ASSERT_TRUE(r2);
  EXPECT_EQ(Body(*r2), first);  // the same connection

  // The connection has been idle since fake time 0, when the body of r2 was read. At 29s the 30s
  // limit isn't reached and no timer runs; at 31s one runs. A count of exactly 1 also shows that
  // the timer of the first idle spell, which r2 ended by reusing the connection, doesn't fire as
  // well.
  clock.Advance(29s);
  EXPECT_EQ(timers.RunDue(), 0u);
  EXPECT_EQ(t->IdleCount(), 1u);
  clock.Advance(2s);
  EXPECT_EQ(timers.RunDue(), 1u);
  EXPECT_EQ(t->IdleCount(), 0u);
  auto r3 = Get(*t, Url(*server));
  ASSERT_TRUE(r3);
  const std::string third = Body(*r3);
  // The old connection was closed by its timer, so this request had to dial and the server sees
  // another client port.
  EXPECT_NE(third, first);

  t->CloseIdleConnections();
  EXPECT_EQ(t->IdleCount(), 0u);
  auto r4 = Get(*t, Url(*server));
  ASSERT_TRUE(r4);
  EXPECT_NE(Body(*r4), third);
  server->Stop();
}

TEST(StrixTransportTest, FinalDeadlineBoundsIdleConnectionsToo) {
  auto server = StartEcho();
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService timers(clock);
  TransportOptions o;
  o.finalTimeout = 600s;  // no idle time-out of its own
  o.timers = &timers;
  auto t = NewTransport(o);
  auto r = Get(*t, Url(*server));
  ASSERT_TRUE(r);
  // The body is read so that the connection sits idle in the pool when the deadline passes; a busy
  // one would test something else.
  Body(*r);
  EXPECT_EQ(t->IdleCount(), 1u);
  // One second past the 600s limit. With no idle time-out set, the final deadline is what has to
  // empty the pool.
  clock.Advance(601s);
  timers.RunDue();
  EXPECT_EQ(t->IdleCount(), 0u);
  server->Stop();
}

TEST(StrixTransportTest, BodyHandedOverUnreadAndConnectionReusedAfterIt) {
  auto server = StartEcho();
  auto t = NewTransport();
  auto big = Get(*t, Url(*server, "/big"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->statusCode, 200);
  EXPECT_EQ(big->contentLength, 256 << 10);
  EXPECT_EQ(t->IdleCount(), 0u);  // busy until its body is read

  auto other = Get(*t, Url(*server));  // needs a second connection meanwhile
  ASSERT_TRUE(other);
  const std::string second = Body(*other);
  EXPECT_EQ(t->IdleCount(), 1u);

  // The buffer is much smaller than the body: 262144 bytes in pieces of at most 1000 take at least
  // 263 reads. A read of 0 bytes marks the end, and that is the point where the connection goes
  // back to the pool.
  std::string data(1000, '\0');
  std::size_t total = 0;
  for (;;) {
    auto n = big->body->Read(std::span<char>(data.data(), data.size()));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 256u << 10);
  EXPECT_EQ(t->IdleCount(), 2u);  // returned at the end of its body
  EXPECT_TRUE(big->body->Close());

  // A body closed before its end takes its connection with it.
  auto partial = Get(*t, Url(*server, "/big"));
  ASSERT_TRUE(partial);
  // One of the two pooled connections is now in use, leaving 1. That also shows that closing the
  // first body after its end did not take its connection out of the pool.
  EXPECT_EQ(t->IdleCount(), 1u);
  EXPECT_TRUE(partial->body->Read(std::span<char>(data.data(), 10)));
  EXPECT_TRUE(partial->body->Close());
  // Had the half-read connection been pooled, this would be 2, and the next request on it would
  // meet the rest of the old body where its status line should be.
  EXPECT_EQ(t->IdleCount(), 1u);
  // After Close a read must report an error; a result of 0 would look like a normal end of the
  // body.
  EXPECT_FALSE(partial->body->Read(std::span<char>(data.data(), 10)));
  server->Stop();
}

TEST(StrixTransportTest, ReplyStatusAndHeaders) {
  auto server = StartEcho();
  auto t = NewTransport();
  auto missing = Get(*t, Url(*server, "/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->statusCode, 404);
  EXPECT_EQ(missing->status, "404 Not Found");
  // The server wrote this name in lower case, so the lookup must not depend on the spelling used
  // on the wire.
  EXPECT_EQ(*HeaderGet(missing->header, "X-Amz-Request-Id"), "rid-1");
  EXPECT_EQ(Body(*missing), "");
  // An error status is still a complete reply, so it doesn't cost the connection.
  EXPECT_EQ(t->IdleCount(), 1u);
  server->Stop();
}

TEST(StrixTransportTest, HeadRepliesDeclareALengthButCarryNoBody) {
  auto server = fake::ScriptedServer::Start([](fake::Connection& c) {
    // Serves requests on one connection until the client is done with it, so reuse shows as an
    // Accepted count that stays at 1.
    while (auto req = c.ReadRequest()) {
      if (req->startLine.rfind("HEAD ", 0) == 0) {
        // The length is declared but no body bytes follow, as HTTP prescribes for HEAD. A client
        // that waited for 1234 bytes would hang or swallow the next reply.
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nETag: \"e\"\r\n\r\n");
      } else {
        c.Write(fake::ScriptedServer::Reply(200, "OK", "body"));
      }
    }
  });
  ASSERT_TRUE(server);
  auto t = NewTransport();
  const std::string url = "http://" + (*server)->Address() + "/k";
  auto head = Get(*t, url, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->contentLength, 1234);
  EXPECT_EQ(*HeaderGet(head->header, "Etag"), "\"e\"");
  EXPECT_EQ(t->IdleCount(), 1u);  // nothing to read: back in the pool at once
  EXPECT_EQ(Body(*head), "");
  auto get = Get(*t, url);
  ASSERT_TRUE(get);
  EXPECT_EQ(Body(*get), "body");
  // The GET travelled on the connection of the HEAD and got its own body, so the client's position
  // in the stream was still right.
  EXPECT_EQ((*server)->Accepted(), 1);
  (*server)->Stop();
}

TEST(StrixTransportTest, RequestBytesAreSentAsSpelled) {
  // The handler runs outside the test's own thread, so both sides take this lock to touch the
  // recorded requests.
  std::mutex mu;
  std::vector<fake::RawMessage> seen;
  auto server = fake::ScriptedServer::Start([&](fake::Connection& c) {
    while (auto req = c.ReadRequest()) {
      {
        std::lock_guard lock(mu);
        seen.push_back(*req);
      }
      // An interim reply first, then the answer.
      c.Write("HTTP/1.1 100 Continue\r\n\r\n");
      c.Write(fake::ScriptedServer::Reply(200, "OK", "ok"));
    }
  });
  ASSERT_TRUE(server);
  auto t = NewTransport();
  const std::string base = "http://" + (*server)->Address();

  // A stream of unknown length goes chunked.
  class Trickle : public Reader {
   public:
    Result<std::size_t> Read(std::span<char> buf) override {
      // Hands out one byte per call and 0 once 40 are gone. The first call lowers left_ to 39, and
      // 39 % 26 is 13, so the body starts with 'n'.
      if (left_ == 0 || buf.empty()) return std::size_t{0};
      buf[0] = static_cast<char>('a' + (--left_ % 26));
      return std::size_t{1};
    }

   private:
    int left_ = 40;
  } trickle;
  auto put = HttpRequest::New("PUT", base + "/b/k%20x?acl", &trickle);
  ASSERT_TRUE(put);
  // Names must go out with the letter case given here, while blanks around a value are trimmed:
  // the check below expects "v". A name with two values becomes two lines, in order.
  put->header["x-amz-meta-Foo"] = {"  v  "};
  put->header["X-lower-UPPER"] = {"w1", "w2"};
  // The host field decides the Host line. It wins over this header entry and over the address in
  // the URL, which still decides where the connection goes.
  put->header["Host"] = {"ignored"};
  put->host = "bucket.example:9000";
  auto r = t->RoundTrip(*put);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(Body(*r), "ok");

  BytesReader bytes("0123456789");
  auto sized = HttpRequest::New("POST", base + "/b", &bytes);
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->contentLength, 10);
  auto r2 = t->RoundTrip(*sized);
  ASSERT_TRUE(r2);
  EXPECT_EQ(Body(*r2), "ok");
  // A PUT without a body must still send "Content-Length: 0", checked on the third recorded
  // request, so that the server knows nothing follows.
  auto empty = HttpRequest::New("PUT", base + "/b");
  auto r3 = t->RoundTrip(*empty);
  ASSERT_TRUE(r3);
  EXPECT_EQ(Body(*r3), "ok");

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].startLine, "PUT /b/k%20x?acl HTTP/1.1");
  EXPECT_TRUE(seen[0].chunked);
  EXPECT_EQ(seen[0].body.size(), 40u);
  EXPECT_NE(seen[0].raw.find("\r\nHost: bucket.example:9000\r\n"), std::string::npos);
  EXPECT_NE(seen[0].raw.find("\r\nx-amz-meta-Foo: v\r\n"), std::string::npos);
  EXPECT_NE(seen[0].raw.find("\r\nX-lower-UPPER: w1\r\nX-lower-UPPER: w2\r\n"), std::string::npos);
  EXPECT_EQ(seen[0].raw.find("ignored"), std::string::npos);
  // The transport adds no headers of this kind by itself; what the caller didn't set must not
  // appear in the bytes.
  EXPECT_FALSE(seen[0].Header("Accept-Encoding"));
  EXPECT_FALSE(seen[0].Header("User-Agent"));
  EXPECT_EQ(*seen[1].Header("Content-Length"), "10");
  EXPECT_EQ(seen[1].body, "0123456789");
  EXPECT_EQ(*seen[2].Header("Content-Length"), "0");
  // Each request was answered with an interim 100 reply and a final 200. Sharing one connection
  // works only if both are consumed together; otherwise the next request would read a leftover
  // reply.
  EXPECT_EQ((*server)->Accepted(), 1);  // all three on one connection
  (*server)->Stop();
}

TEST(StrixTransportTest, RequestChecks) {
  auto t = NewTransport();
  auto bad = HttpRequest::New("GET", "http://127.0.0.1:1/");
  ASSERT_TRUE(bad);
  // The CR LF would end this line and start a header of its own. The expected text is about the
  // header and not about dialling port 1, so the check comes before any connection is made.
  bad->header["X-Bad"] = {"a\r\nInjected: 1"};
  auto r = t->RoundTrip(*bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(net/http: invalid header field value for key "X-Bad")");
  EXPECT_EQ(HttpRequest::New("G T", "http://h/").error().Text(),
            R"(net/http: invalid method "G T")");
  EXPECT_EQ(Get(*t, "ftp://h/").error().Text(), R"(unsupported protocol scheme "ftp")");
  auto lengthWithoutBody = HttpRequest::New("PUT", "http://127.0.0.1:1/");
  // A declared length with nothing to send would leave the server waiting for 5 bytes, so the
  // request is refused up front.
  lengthWithoutBody->contentLength = 5;
  EXPECT_EQ(t->RoundTrip(*lengthWithoutBody).error().Text(),
            "http: Request.ContentLength=5 with nil Body");
}

TEST(StrixTransportTest, ClientErrorsNameTheUrlWithSignaturesMasked) {
  // A port nobody listens on: bind one, then close it.
  auto probe = fake::ScriptedServer::Start([](fake::Connection&) {});
  ASSERT_TRUE(probe);
  const std::string addr = (*probe)->Address();
  (*probe)->Stop();
  probe->reset();

  HttpClient client(NewTransport());
  auto req =
      HttpRequest::New("GET", "http://" + addr + "/b/k?AWSAccessKeyId=AK&Signature=c2ln%3D&x=1");
  ASSERT_TRUE(req);
  auto r = client.Do(*req);
  ASSERT_FALSE(r);
  // The client puts the method and URL in front of the transport's own error. In the query just
  // the value of Signature is replaced; the other parameters keep their values and their order.
  EXPECT_EQ(r.error().Text(), "Get \"http://" + addr +
                                  "/b/k?AWSAccessKeyId=AK&Signature=******&x=1\": "
                                  "dial tcp " +
                                  addr + ": connect: connection refused");
}

TEST(StrixTransportTest, ConnectTimeout) {
  // A listener that never accepts, its queue filled: further connection attempts get no answer.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  // The address was bound with port 0, so the kernel picked a port; it has to be read back before
  // the fillers and the transport can use it.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full gets no answer and would hang the
    // test itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  TransportOptions o;
  o.connectTimeout = 300ms;
  auto t = NewTransport(o);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto start = std::chrono::steady_clock::now();
  auto r = Get(*t, "http://" + target + "/");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial tcp " + target + ": i/o timeout");
  // The lower bound stays a little under the 300ms limit to allow for timer granularity. The upper
  // one is generous for slow machines, yet far below the time the kernel would go on trying.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

TEST(StrixTransportTest, StallBetweenBodyBytesHitsTheReadDeadline) {
  auto server = fake::ScriptedServer::Start([](fake::Connection& c) {
    if (!c.ReadRequest()) return;
    // Promises 10 bytes, sends 5 and then goes quiet with the connection open, so the client can't
    // take the stall for the end of the body.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    c.Pause(10s);
  });
  ASSERT_TRUE(server);
  TransportOptions o;
  o.socketTimeout = 200ms;
  auto t = NewTransport(o);
  auto r = Get(*t, "http://" + (*server)->Address() + "/");
  ASSERT_TRUE(r);
  char buf[64];
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  // Declared outside the loop because its last value is what matters: the loop stops on an error
  // or on 0 bytes, and the checks below need the error. The 5 bytes that did arrive must be
  // delivered first.
  Result<std::size_t> n;
  while ((n = r->body->Read(buf)) && *n > 0) got.append(buf, *n);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, "12345");
  ASSERT_FALSE(n);
  // The client's own port isn't known in advance, so the message is matched in two pieces around
  // it.
  EXPECT_NE(n.error().Text().find("read tcp 127.0.0.1:"), std::string::npos) << n.error().Text();
  EXPECT_NE(n.error().Text().find("->" + (*server)->Address() + ": i/o timeout"), std::string::npos)
      << n.error().Text();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  // With 5 bytes of the body still outstanding, the connection can't serve another request and
  // must not be pooled.
  EXPECT_EQ(t->IdleCount(), 0u);
  (*server)->Stop();
}

TEST(StrixTransportTest, MissingReplyHeadersHitTheHeaderTimeout) {
  auto server = fake::ScriptedServer::Start([](fake::Connection& c) {
    if (!c.ReadRequest()) return;
    c.Pause(10s);
  });
  ASSERT_TRUE(server);
  TransportOptions o;
  // The per-read limit is set far above the header limit, so a failure within 5s can come from the
  // header time-out alone; the error text confirms which one fired.
  o.socketTimeout = 10s;
  o.headerTimeout = 200ms;
  auto t = NewTransport(o);
  const auto start = std::chrono::steady_clock::now();
  auto r = Get(*t, "http://" + (*server)->Address() + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "net/http: timeout awaiting response headers");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  (*server)->Stop();
}

TEST(StrixTransportTest, ServerClosingAPooledConnectionIsNotAFailure) {
  auto server = fake::ScriptedServer::Start([](fake::Connection& c) {
    if (!c.ReadRequest()) return;
    // The body is the connection's index, counted from 0. Request i must get the answer i, meaning
    // that each request ended up on one new connection and the closed one never surfaced as an
    // error.
    c.Write(fake::ScriptedServer::Reply(200, "OK", std::to_string(c.Index())));
    // Closed right after the reply, without saying so.
  });
  ASSERT_TRUE(server);
  auto t = NewTransport();
  const std::string url = "http://" + (*server)->Address() + "/";
  for (int i = 0; i < 3; ++i) {
    auto r = Get(*t, url);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Body(*r), std::to_string(i));
  }
  (*server)->Stop();
}

// Gives each test its own certificate files and a TLS echo server using them. The server's
// certificate verifies under caCert but not under otherCaCert, which lets a test choose success or
// refusal by the roots it passes to WithRoots.
class TlsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel from writing into, or removing,
    // each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("strix-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto certs = test::support::keys::WriteCertFiles(dir_.string(), std::string(64, 'a'));
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, certs_.serverCert.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs_.serverKey.c_str(), SSL_FILETYPE_PEM), 1);
    server_ = StartEcho(ctx);
    // SSL_CTX is reference counted and this drops the fixture's reference, so the server's later
    // handshakes rest on a reference of its own.
    SSL_CTX_free(ctx);
  }
  void TearDown() override {
    // gtest calls TearDown even when an ASSERT in SetUp failed, and then there may be no server
    // yet.
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
  }
  std::string Pem(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Builds options whose pool holds just the certificates of this file, replacing the system roots
  // used when no pool is given.
  TransportOptions WithRoots(const std::string& pemFile) {
    auto pool = std::make_shared<common::tls::CertPool>();
    EXPECT_TRUE(pool->AppendCertsFromPEM(Pem(pemFile)));
    common::tls::TLSConfig cfg = common::tls::NewTLSConfig();
    cfg.RootCAs = pool;
    TransportOptions o;
    o.tls = cfg;
    return o;
  }

  std::filesystem::path dir_;
  test::support::keys::CertFiles certs_;
  std::unique_ptr<hs::Server> server_;
};

TEST_F(TlsFixture, TrustsExactlyTheGivenRoots) {
  auto good = NewTransport(WithRoots(certs_.caCert));
  // The second round must find the pooled TLS connection, which is why a single idle one is left
  // after both.
  for (int i = 0; i < 2; ++i) {
    auto r = Get(*good, Url(*server_, "/", "https"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->statusCode, 200);
    Body(*r);
  }
  EXPECT_EQ(good->IdleCount(), 1u);

  auto foreign = NewTransport(WithRoots(certs_.otherCaCert));
  auto r = Get(*foreign, Url(*server_, "/", "https"));
  ASSERT_FALSE(r);
  // Only the start of the message is compared, because the reason after it depends on the
  // verifier.
  EXPECT_EQ(r.error().Text().rfind("tls: failed to verify certificate: x509: ", 0), 0u)
      << r.error().Text();

  // The system roots do not know the test authority either.
  auto system = NewTransport();
  EXPECT_FALSE(Get(*system, Url(*server_, "/", "https")));
}

TEST_F(TlsFixture, ClientConfigurationUsesPemCertsAsRoots) {
  auto client = New("ak", "sk", "https://127.0.0.1:" + std::to_string(server_->Port()),
                    {WithSslVerifyAndPemCerts(true, Pem(certs_.caCert))});
  ASSERT_TRUE(client);
  // The request goes straight through the client's httpClient, so this covers the transport that
  // New set up from the options and no other part of the client.
  auto req = HttpRequest::New("GET", Url(*server_, "/", "https"));
  auto r = client->httpClient->Do(*req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->statusCode, 200);

  // Without sslVerify the PEM text is not used: the system roots refuse the test authority.
  auto unverified =
      New("ak", "sk", "https://127.0.0.1", {WithSslVerifyAndPemCerts(false, Pem(certs_.caCert))});
  ASSERT_TRUE(unverified);
  auto req2 = HttpRequest::New("GET", Url(*server_, "/", "https"));
  EXPECT_FALSE(unverified->httpClient->Do(*req2));
}

TEST_F(TlsFixture, HostNameMustMatchTheCertificate) {
  // The proxy sends every tunnel to the TLS server, whatever host the URL names.
  auto proxy = fake::LoopbackProxy::Start(server_->Port());
  ASSERT_TRUE(proxy);
  TransportOptions o = WithRoots(certs_.caCert);
  o.proxyUrl = (*proxy)->Url();
  auto t = NewTransport(o);
  // The name checked is the one in the URL, not the proxy's address or that of the server reached.
  // This one is covered by the certificate; the next is not, though the same server answers.
  auto ok = Get(*t, "https://localhost:443/");
  ASSERT_TRUE(ok) << ok.error().Text();
  auto wrong = Get(*t, "https://strix-wrong.example.test:443/");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "tls: failed to verify certificate: x509: hostname mismatch")
      << wrong.error().Text();
  // Both tunnels were opened, so the second request was refused in the TLS handshake and not by
  // the proxy.
  EXPECT_EQ((*proxy)->RequestLines(),
            (std::vector<std::string>{"CONNECT localhost:443 HTTP/1.1",
                                      "CONNECT strix-wrong.example.test:443 HTTP/1.1"}));
}

TEST_F(TlsFixture, HttpAndHttpsThroughAProxy) {
  auto plain = StartEcho();
  auto proxy = fake::LoopbackProxy::Start();
  ASSERT_TRUE(proxy);
  TransportOptions o = WithRoots(certs_.caCert);
  const std::string proxyUrl = (*proxy)->Url();
  o.proxyUrl = "http://user:pa%20ss@" + proxyUrl.substr(7);
  auto t = NewTransport(o);

  auto viaHttp = Get(*t, Url(*plain, "/a?x=1"));
  ASSERT_TRUE(viaHttp) << viaHttp.error().Text();
  EXPECT_EQ(viaHttp->statusCode, 200);
  Body(*viaHttp);
  auto again = Get(*t, Url(*plain, "/b"));
  ASSERT_TRUE(again);
  Body(*again);
  auto viaTunnel = Get(*t, Url(*server_, "/c", "https"));
  ASSERT_TRUE(viaTunnel) << viaTunnel.error().Text();
  EXPECT_EQ(viaTunnel->statusCode, 200);
  Body(*viaTunnel);

  const std::string p = std::to_string(plain->Port());
  const std::string s = std::to_string(server_->Port());
  // Plain HTTP sends the proxy the whole URL in the request line. HTTPS asks for a tunnel by host
  // and port, so the path "/c" never shows here.
  EXPECT_EQ((*proxy)->RequestLines(),
            (std::vector<std::string>{"GET http://127.0.0.1:" + p + "/a?x=1 HTTP/1.1",
                                      "GET http://127.0.0.1:" + p + "/b HTTP/1.1",
                                      "CONNECT 127.0.0.1:" + s + " HTTP/1.1"}));
  // One entry per request line above: the credentials go with both plain requests and with the
  // CONNECT.
  EXPECT_EQ((*proxy)->ProxyAuthorizations(),
            (std::vector<std::string>{
                "Basic dXNlcjpwYSBzcw==", "Basic dXNlcjpwYSBzcw==", "Basic dXNlcjpwYSBzcw=="}));
  (*proxy)->Stop();
  plain->Stop();
}

// Many tasks on one transport with connections expiring, pooled, closed early and dropped, while
// transports come and go: for the sanitizers.
TEST(StrixTransportTest, ConcurrentUseStress) {
  auto server = StartEcho();
  for (int round = 0; round < 3; ++round) {
    TransportOptions o;
    // Short enough for connections to expire while the workers run. Together with the small pool
    // limits and the closer thread, this makes expiry, eviction and reuse happen at the same time.
    o.idleConnTimeout = 5ms;
    o.maxIdleConnsPerHost = 2;
    o.maxIdleConns = 3;
    o.socketTimeout = 5s;
    auto t = NewTransport(o);
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::thread closer([&] {
      while (!stop.load()) {
        t->CloseIdleConnections();
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
      // The worker's number is captured by value since the loop goes on changing it.
      workers.emplace_back([&, w] {
        for (int i = 0; i < 40; ++i) {
          // Adding w shifts the pattern between workers: worker 0 fetches the big body at i = 0,
          // 3, 6 and worker 1 at i = 2, 5, 8, so large and small replies overlap.
          auto r = Get(*t, Url(*server, (i + w) % 3 == 0 ? "/big" : "/"));
          if (!r) {
            failures.fetch_add(1);
            continue;
          }
          if (i % 5 == 0) continue;  // dropped unread
          char buf[4096];
          // Reached for i = 7, 14, 21 and 28, as 0 and 35 were already dropped above. Reads one
          // piece and closes early, the path that discards the connection.
          if (i % 7 == 0) {
            (void)r->body->Read(buf);
            (void)r->body->Close();
            continue;
          }
          while (true) {
            auto n = r->body->Read(buf);
            if (!n || *n == 0) break;
          }
        }
      });
    }
    // The workers finish first so that the closer disturbs them to the end. All threads must be
    // joined before the round ends, because they use its transport and counters by reference.
    for (auto& w : workers) w.join();
    stop.store(true);
    closer.join();
    // Closing idle connections must never hit one that a request is using, so not a single request
    // may fail.
    EXPECT_EQ(failures.load(), 0);
  }
  server->Stop();
}

}  // namespace
}  // namespace taskweave::strix
