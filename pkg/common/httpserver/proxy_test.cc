/*
 * Runs the proxy end to end over loopback sockets: a test client calls a front server, whose
 * catch-all route hands the request to the proxy, which relays it to a second server acting as
 * upstream. The tests look at what the upstream received as well as at what the caller got back.
 * Some upstream handlers park their Responder in a vector instead of answering, which keeps an
 * exchange open while a server or the caller goes away.
 */
#include "pkg/common/httpserver/proxy.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/httpserver/upload.h"
#include "test/support/http/client.h"
#include "test/support/keys/keys.h"
#include "test/support/wait/eventually.h"

namespace taskweave::common::httpserver {
namespace {

namespace testhttp = taskweave::test::support::http;
using namespace std::chrono_literals;

// The upstream: answers with what it received.
std::shared_ptr<Router> EchoRouter() {
  auto router = std::make_shared<Router>();
  router->Handle("", "/{p:*}", [](Request& req, Response& resp) {
    std::vector<std::string> headers;
    for (const HeaderField& h : req.headers) {
      headers.push_back(CanonicalHeaderKey(h.name) + "=" + std::string(h.value));
    }
    // Sorted by canonical name, so that a test can compare the whole body without depending on the
    // order in which the proxy writes headers.
    std::sort(headers.begin(), headers.end());
    resp.body = std::string(req.method) + " " + std::string(req.target) + "\n";
    for (const auto& h : headers) resp.body += h + "\n";
    resp.body += std::string(req.body);
    // 201 and not the usual 200, so the test shows that the upstream's own status is relayed. Of
    // the headers below, the first two are hop-by-hop and must not reach the caller; X-Keep must.
    resp.status = 201;
    resp.AddHeader("Proxy-Authenticate", "Basic");
    resp.AddHeader("Keep-Alive", "timeout=5");
    resp.AddHeader("X-Keep", "1");
  });
  return router;
}

std::unique_ptr<Server> Serve(std::shared_ptr<Router> router, SSL_CTX* tls = nullptr) {
  ServerOptions o;
  o.address = "127.0.0.1";
  o.tls = tls;
  auto s = std::move(*Server::Create(o, std::shared_ptr<const Router>(router)));
  EXPECT_TRUE(s->Start());
  return s;
}

// A proxy behind a running server of its own. The empty method and the catch-all pattern hand it
// requests of any method and path.
struct Front {
  std::unique_ptr<ReverseProxy> proxy;
  std::unique_ptr<Server> server;
  explicit Front(ProxyOptions options) {
    auto p = ReverseProxy::Create(std::move(options));
    EXPECT_TRUE(p) << p.error().Text();
    proxy = std::move(*p);
    auto router = std::make_shared<Router>();
    router->HandleAsync("", "/{p:*}", proxy->Handler());
    server = Serve(router);
  }
  // The server's handler calls into the proxy, so the server is stopped and destroyed first; the
  // other order would leave it with a handler whose proxy is gone.
  ~Front() {
    server->Stop();
    server.reset();
    proxy.reset();
  }
};

TEST(ReverseProxy, RelaysTheRequestAndDropsHopByHopHeaders) {
  auto upstream = Serve(EchoRouter());
  Front front(ProxyOptions{"http://127.0.0.1:" + std::to_string(upstream->Port()) + "/base"});
  // Connection names X-Secret, which makes that header hop-by-hop for this request: it has to
  // vanish along with Keep-Alive and Proxy-Authorization, while X-Tenant-Id passes.
  auto r = testhttp::Fetch(front.server->Port(), "POST", "/a/b?x=1", "payload",
                           {{"X-Forwarded-For", "10.0.0.1"},
                            {"Connection", "X-Secret"},
                            {"X-Secret", "s"},
                            {"Keep-Alive", "1"},
                            {"Proxy-Authorization", "p"},
                            {"X-Tenant-Id", "t"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->Header("X-Keep"), "1");
  EXPECT_EQ(r->Header("Proxy-Authenticate"), std::nullopt);
  EXPECT_EQ(r->Header("Keep-Alive"), std::nullopt);
  EXPECT_EQ(r->body,
            "POST /base/a/b?x=1\n"
            "Connection=close\n"
            "Content-Length=7\n"
            "Host=127.0.0.1\n"
            "X-Forwarded-For=10.0.0.1, 127.0.0.1\n"
            "X-Tenant-Id=t\n"
            "payload");
}

TEST(ReverseProxy, UpstreamFailuresAnswer502WithAnEmptyBody) {
  {
    // Nothing listening.
    Front front(ProxyOptions{"http://127.0.0.1:" + std::to_string(testhttp::FreePort())});
    auto r = testhttp::Fetch(front.server->Port(), "GET", "/x");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "");
  }
  // An upstream that closes without answering.
  auto router = std::make_shared<Router>();
  auto upstream = Serve(router);
  std::mutex mu;
  std::vector<Responder> held;
  router->HandleAsync("", "/never", [&](Request&, Responder r) {
    std::lock_guard lock(mu);
    held.push_back(std::move(r));
  });
  Front front(ProxyOptions{"http://127.0.0.1:" + std::to_string(upstream->Port())});
  concurrency::OneShot<int> status;
  // Fetch blocks until the reply is in, so it runs on its own thread while the test stops the
  // upstream. A failed fetch is recorded as -1, which keeps it apart from a real 502.
  std::jthread client([&] {
    auto r = testhttp::Fetch(front.server->Port(), "GET", "/never");
    status.Set(r ? r->status : -1);
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (!held.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The request is now parked at the upstream; stopping with no grace time ends the exchange
  // without a reply, and the proxy must turn that into 502.
  upstream->Stop(0ms);
  EXPECT_EQ(status.WaitFor(10s), 502);
  std::lock_guard lock(mu);
  held.clear();
}

TEST(ReverseProxy, ACallerThatLeavesEndsTheUpstreamExchange) {
  auto router = std::make_shared<Router>();
  std::mutex mu;
  std::vector<Responder> held;
  std::vector<std::stop_token> tokens;
  concurrency::OneShot<bool> arrived;
  router->HandleAsync("", "/never", [&](Request& req, Responder r) {
    std::lock_guard lock(mu);
    // Seen from the upstream, the client is the proxy: this token reports the loss of the proxy's
    // connection, not of the original caller's.
    tokens.push_back(req.ClientGone());
    held.push_back(std::move(r));
    arrived.Set(true);
  });
  auto upstream = Serve(router);
  Front front(ProxyOptions{"http://127.0.0.1:" + std::to_string(upstream->Port())});
  {
    auto c = testhttp::Client::Dial(front.server->Port());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write("GET /never HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The caller may leave only after the request has reached the upstream, or there would be no
    // exchange to end. It also means that tokens[0] exists in the loop below.
    ASSERT_TRUE(arrived.WaitFor(10s));
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      gone = tokens[0].stop_requested();
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
  std::lock_guard lock(mu);
  held.clear();
}

// Servers and proxies stopped, in every order, with streamed uploads stalled mid-body and
// streamed downloads the caller does not read: nothing hangs, and every writer ends.
TEST(ReverseProxy, StartStopStressWithStreamsInFlight) {
  enum Order { kFrontFirst, kUpstreamFirst, kProxyFirst };
  // Nine rounds give each order three times. The pause before stopping cycles through 0, 5, 10 and
  // 15 ms, and no round repeats a pair of order and pause: round 7 is kUpstreamFirst after 15 ms.
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE(round);
    auto order = static_cast<Order>(round % 3);
    std::mutex mu;
    std::vector<std::jthread> writers;
    auto router = std::make_shared<Router>();
    router->HandleStream("POST", "/up", [](Request& req, Responder r) {
      auto responder = std::make_shared<Responder>(std::move(r));
      DrainBody(
          req.TakeBody(), [](std::string_view) { return Status(); },
          [responder](Status st) {
            responder->Send(Response{st ? 200 : 400, {}, ""});
          });
    });
    router->HandleAsync("GET", "/down", [&](Request&, Responder r) {
      ReplyStream out = r.Stream(Response{}, 64 * 1024);
      std::lock_guard lock(mu);
      writers.emplace_back([stream = std::move(out)]() mutable {
        // Ends only when Write fails, so joining this thread shows that the stream was closed.
        while (stream.Write(std::string(16 * 1024, 'd'))) {
        }
      });
    });
    auto upstream = Serve(router);
    auto proxy =
        std::move(*ReverseProxy::Create({"http://127.0.0.1:" + std::to_string(upstream->Port())}));
    auto frontRouter = std::make_shared<Router>();
    // Registered as streaming so that the proxy gets an upload while its body is still arriving;
    // these bodies never arrive in full.
    frontRouter->HandleStream("", "/{p:*}", proxy->Handler());
    auto front = Serve(frontRouter);

    std::vector<std::unique_ptr<testhttp::Client>> clients;
    for (int i = 0; i < 4; ++i) {
      auto c = testhttp::Client::Dial(front->Port());
      ASSERT_TRUE(c);
      std::string partial(100 * 1024, 'u');
      // Clients 0 and 2 send 102400 of the 1000000 bytes they announce and then stall; clients 1
      // and 3 ask for a download and never read it.
      ASSERT_TRUE((*c)->Write(i % 2 == 0 ? "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                           "1000000\r\n\r\n" +
                                               partial
                                         : "GET /down HTTP/1.1\r\nHost: x\r\n\r\n"));
      clients.push_back(std::move(*c));
    }
    // Let the exchanges reach the upstream (downloads fill their queues).
    EXPECT_TRUE(test::support::Eventually([&] {
      std::lock_guard lock(mu);
      return writers.size() == 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 4)));
    switch (order) {
      case kFrontFirst:
        front->Stop(0ms);
        proxy.reset();
        upstream->Stop(0ms);
        break;
      case kUpstreamFirst:
        upstream->Stop(0ms);
        front->Stop(0ms);
        proxy.reset();
        break;
      case kProxyFirst:  // exchanges still wait for the callers' bodies
        proxy.reset();
        front->Stop(0ms);
        upstream->Stop(0ms);
        break;
    }
    clients.clear();
    std::lock_guard lock(mu);
    // Joins the threads, so a stream left open would hang the test here.
    writers.clear();  // each writer has seen its stream end
  }
}

TEST(ReverseProxy, HttpsUpstreamIsVerified) {
  auto dir = std::filesystem::temp_directory_path() / ("proxy-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto certs = test::support::keys::WriteCertFiles(dir.string(), std::string(64, 'a'));
  ASSERT_TRUE(certs) << certs.error().Text();
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server, certs->serverCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server, certs->serverKey.c_str(), SSL_FILETYPE_PEM), 1);
  auto upstream = Serve(EchoRouter(), server);
  // Drops the test's own reference; the upstream goes on using the context until it is stopped.
  SSL_CTX_free(server);

  struct Case {
    const char* name;
    std::string ca;
    std::string host;
    int status;
  };
  // One server certificate has to match both the address and the name. With the other CA the chain
  // cannot be verified, and the caller still gets a proper reply, the proxy's 502.
  const Case cases[] = {
      {"trusted, by address", certs->caCert, "127.0.0.1", 201},
      {"trusted, by name", certs->caCert, "localhost", 201},
      {"another CA", certs->otherCaCert, "127.0.0.1", 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(client, c.ca.c_str(), nullptr), 1);
    ProxyOptions o;
    o.target = "https://" + c.host + ":" + std::to_string(upstream->Port());
    o.tls = client;
    Front front(o);
    SSL_CTX_free(client);
    auto r = testhttp::Fetch(front.server->Port(), "GET", "/x");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
  }
  // A scheme other than http and https is refused when the proxy is created, not at the first
  // request.
  EXPECT_FALSE(ReverseProxy::Create(ProxyOptions{"ftp://x"}));
  upstream->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::common::httpserver
