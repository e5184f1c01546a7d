// Stop's drain answers every request it accepted: one whose bytes wait unread in the socket is
// served rather than closed as idle, and one whose handler outlives the drain time gets the
// cut status (HTTP/1.1 and HTTP/2) instead of a closed connection.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "test/support/http/client.h"

namespace taskweave::common::httpserver {
namespace drain_test {

namespace testhttp = taskweave::test::support::http;
using namespace std::chrono_literals;

std::unique_ptr<Server> StartServer(std::shared_ptr<Router> router, ServerOptions options) {
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = Server::Create(std::move(options), std::shared_ptr<const Router>(router));
  EXPECT_TRUE(server.has_value());
  auto st = (*server)->Start();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return std::move(*server);
}

// Keeps the Responders of requests that are never answered.
struct Never {
  std::mutex mu;
  std::vector<Responder> responders;
  concurrency::OneShot<bool> arrived;
  AsyncHandler Handler() {
    return [this](Request&, Responder r) {
      std::lock_guard lock(mu);
      responders.push_back(std::move(r));
      arrived.Set(true);
    };
  }
};

// A request that reached a kept-alive connection while its event loop was busy is still unread
// when Stop begins: the connection is not idle, the request is served.
TEST(ServerDrain, RequestUnreadAtStopIsServed) {
  auto router = std::make_shared<Router>();
  concurrency::OneShot<bool> busy;
  router->Handle("GET", "/busy", [&](Request&, Response& rsp) {
    busy.Set(true);
    // Holds the only event loop, so that the next request waits unread in its socket.
    std::this_thread::sleep_for(300ms);
    rsp.body = "busy";
  });
  router->Handle("GET", "/next", [](Request&, Response& rsp) { rsp.body = "next"; });
  ServerOptions o;
  o.ioThreads = 1;
  auto server = StartServer(router, o);
  auto waiting = testhttp::Client::Dial(server->Port());
  ASSERT_TRUE(waiting) << waiting.error().Text();
  auto first = (*waiting)->Do("GET", "/next");  // accepted and kept alive
  ASSERT_TRUE(first) << first.error().Text();

  std::thread blocker([port = server->Port()] { (void)testhttp::Fetch(port, "GET", "/busy"); });
  ASSERT_TRUE(busy.WaitFor(10s));
  ASSERT_TRUE((*waiting)->Write("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::thread stopper([&] { (void)server->Stop(5s); });
  auto reply = (*waiting)->ReadReply();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "next");
  stopper.join();
  blocker.join();
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A request by HTTP/2 prior knowledge: its status, 0 when no answer came.
long H2Get(uint16_t port, std::string_view path, std::string& body) {
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

// The drain time runs out with handlers that never answer: with a cut status each request gets
// it, on HTTP/1.1 and on HTTP/2 alike; without one the connection is closed unanswered.
TEST(ServerDrain, HandlerOutlivingTheDrainGetsTheCutStatus) {
  struct Case {
    bool h2;
    int cut;
  };
  for (const Case tc : {Case{false, 503}, Case{true, 503}, Case{false, 0}}) {
    SCOPED_TRACE((tc.h2 ? "HTTP/2, cut " : "HTTP/1.1, cut ") + std::to_string(tc.cut));
    auto router = std::make_shared<Router>();
    Never never;
    router->HandleAsync("GET", "/never", never.Handler());
    ServerOptions o;
    o.h2c = tc.h2;
    o.drainCutStatus = tc.cut;
    auto server = StartServer(router, o);
    concurrency::OneShot<std::string> answer;
    std::thread client([&, port = server->Port()] {
      if (tc.h2) {
        std::string body;
        answer.Set(std::to_string(H2Get(port, "/never", body)));
        return;
      }
      auto r = testhttp::Fetch(port, "GET", "/never");
      answer.Set(r ? std::to_string(r->status) + " " + r->Header("Connection").value_or("")
                   : std::string("no answer"));
    });
    ASSERT_TRUE(never.arrived.WaitFor(10s));
    EXPECT_FALSE(server->Stop(100ms));
    const std::string want = tc.cut == 0 ? "no answer" : tc.h2 ? "503" : "503 close";
    EXPECT_EQ(answer.WaitFor(10s), want);
    client.join();
    // The handler's late answer is dropped.
    std::lock_guard lock(never.mu);
    never.responders[0].Send(Response{});
  }
}

}  // namespace drain_test
}  // namespace taskweave::common::httpserver
