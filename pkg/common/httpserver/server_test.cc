/*
 * Exercises the HTTP server end to end over loopback sockets: framing, refusals, time-outs,
 * draining, TLS and behaviour under load. Tests build a Router, start a server on a free port
 * through StartServer, and talk to it through the test client or a raw socket. Handlers run on the
 * server's I/O threads, so what they share with the test thread is guarded by a mutex, an atomic
 * or a OneShot, or is touched by one request after another. Where an answer has to come late,
 * Pending keeps the Responder, and the test waits for its arrival signal before stopping, closing
 * or answering. State captured by handlers is declared before the server, so that it is destroyed
 * after it.
 */
#include "pkg/common/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"
#include "test/support/http/client.h"
#include "test/support/keys/keys.h"

namespace taskweave::common::httpserver {
namespace {

namespace testhttp = taskweave::test::support::http;
using namespace std::chrono_literals;
using testhttp::Client;

// Overrides the caller's address and port: loopback only, and port 0 so that the system picks a
// free one, which the test then reads from Port(). Other options pass through unchanged. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<Server> StartServer(std::shared_ptr<Router> router, ServerOptions options = {}) {
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = Server::Create(std::move(options), std::shared_ptr<const Router>(router));
  EXPECT_TRUE(server.has_value());
  auto st = (*server)->Start();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return std::move(*server);
}

// A failed dial is recorded as a test failure and yields null.
std::unique_ptr<Client> Dial(uint16_t port) {
  auto c = Client::Dial(port);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

using testhttp::RawConnect;

// Holds the Responders of pending requests, as a handler that answers later does.
struct Pending {
  // Guards responders and gone, which an I/O thread fills while the test thread reads them.
  std::mutex mu;
  std::vector<Responder> responders;
  // Runs parallel to responders: gone[i] belongs to the request of responders[i] until responders
  // is cleared. The tokens stay readable after that.
  std::vector<std::stop_token> gone;
  // Set after both vectors have been filled, so a test that has waited for it may use index 0 once
  // it holds mu.
  concurrency::OneShot<bool> arrived;

  // The returned handler captures this, so the Pending must outlive every call the server can make
  // to it. It answers nothing itself: the request stays in flight until somebody sends or drops
  // the stored Responder.
  AsyncHandler Handler() {
    return [this](Request& req, Responder r) {
      std::lock_guard lock(mu);
      responders.push_back(std::move(r));
      gone.push_back(req.ClientGone());
      arrived.Set(true);
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return responders.size();
  }
};

TEST(Server, KeepAliveRequestsBodiesAndErrors) {
  auto router = std::make_shared<Router>();
  // Counts runs of the /echo handler only; atomic because the handler runs on an I/O thread.
  std::atomic<int> handled{0};
  router->Handle("POST", "/echo", [&](Request& req, Response& resp) {
    ++handled;
    resp.SetHeader("X-Query", std::string(req.query));
    resp.SetHeader("X-Header", std::string(req.Header("x-in").value_or("")));
    resp.body = std::string(req.body);
  });
  router->Handle("GET", "/healthz", [](Request&, Response&) {});
  ServerOptions options;
  // Limits small enough to exceed with short inputs: the refusals below send 2048 body bytes
  // against 1024, and more than 4096 header bytes against 2048.
  options.maxBodyBytes = 1024;
  options.maxHeaderBytes = 2048;
  auto server = StartServer(router, options);

  auto c = Dial(server->Port());
  auto r1 = c->Do("POST", "/echo?a=1", "hello", {{"X-In", "v"}});
  ASSERT_TRUE(r1) << r1.error().Text();
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello");
  EXPECT_EQ(r1->Header("Content-Length"), "5");
  EXPECT_EQ(r1->Header("X-Query"), "a=1");
  EXPECT_EQ(r1->Header("X-Header"), "v");
  // Same connection, next requests.
  auto r2 = c->Do("GET", "/healthz");
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, "");
  EXPECT_EQ(r2->Header("Content-Type"), std::nullopt);
  // A known path with another method gives 405, while an unknown path gives 404. Neither ends the
  // connection, which the next requests go on using.
  EXPECT_EQ(c->Do("PUT", "/healthz")->status, 405);
  auto r4 = c->Do("GET", "/nope");
  EXPECT_EQ(r4->status, 404);
  EXPECT_EQ(r4->body, "404 page not found\n");
  // Two pipelined requests, one chunked: answered in order.
  ASSERT_TRUE(c->Write(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both requests went out in one write, so the second one may already be waiting at the server
  // while the first is answered. The chunk framing is gone from the echoed body.
  EXPECT_EQ(c->ReadReply()->body, "abc");
  EXPECT_EQ(c->ReadReply()->status, 200);
  // With the last argument false the exchange is the connection's last: the reply says "close" and
  // the server then closes.
  auto r5 = c->Do("GET", "/healthz", "", {}, false);
  EXPECT_EQ(r5->status, 200);
  EXPECT_EQ(r5->Header("Connection"), "close");
  EXPECT_TRUE(c->ClosedByServer());

  // "Expect: 100-continue": the interim answer comes before the body is sent.
  {
    // A new connection is needed, since the server has just closed the first one.
    auto e = Dial(server->Port());
    ASSERT_TRUE(e->Write(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // Read before the body is written: if the server waited for the body first, both sides would
    // wait for each other here.
    EXPECT_EQ(e->ReadReply()->status, 100);
    ASSERT_TRUE(e->Write("body"));
    auto final = e->ReadReply();
    EXPECT_EQ(final->status, 200);
    EXPECT_EQ(final->body, "body");
  }

  // Refusals before any handler runs: the connection closes after the answer.
  handled = 0;
  struct Refusal {
    const char* name;
    std::string raw;
    int status;
  };
  // Chunk sizes are hexadecimal, so "800" announces 2048 bytes, twice the body limit.
  const Refusal refusals[] = {
      {"body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'),
       413},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(2048, 'x') + "\r\n0\r\n\r\n",
       413},
      {"header block over the limit",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n", 431},
      {"not HTTP", "GARBAGE\r\n\r\n", 400},
  };
  // A Transfer-Encoding other than exactly "chunked" cannot frame the body without doubt: were
  // the body taken as empty, the smuggled request after it would be served.
  const std::string smuggled = "\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // Each entry becomes the last header of a POST. The smuggled text starts with the line end and
  // the empty line that finish that header block, so the GET follows directly where a body would
  // begin. Only the unknown coding gets 501; the other combinations are answered with 400.
  const std::pair<const char*, int> codings[] = {
      {"Transfer-Encoding: xchunked", 501},
      {"Transfer-Encoding: chunked, identity", 400},
      {"Transfer-Encoding: identity", 400},
      {"Transfer-Encoding: gzip, chunked", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3", 400},
  };
  std::vector<Refusal> framing(std::begin(refusals), std::end(refusals));
  for (const auto& [header, status] : codings) {
    framing.push_back(
        {header, std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + header + smuggled, status});
  }
  framing.push_back(
      {"chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked" + smuggled, 400});
  // One connection per case, because each refusal ends with the server closing it. Checking the
  // close matters as much as the status: bytes after a request whose length is in doubt must not
  // be read as another request.
  for (const Refusal& f : framing) {
    SCOPED_TRACE(f.name);
    auto b = Dial(server->Port());
    ASSERT_TRUE(b->Write(f.raw));
    auto r = b->ReadReply();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, f.status);
    EXPECT_TRUE(b->ClosedByServer());
  }
  // Every POST above targets /echo, whose handler counts its runs, so zero shows that the refusals
  // came before the handler.
  EXPECT_EQ(handled.load(), 0);
  // True means that no connection had to be cut off. After such a normal stop Wait still yields an
  // error value, with the fixed text checked next.
  EXPECT_TRUE(server->Stop());
  EXPECT_EQ(server->Wait().error().Text(), "http: Server closed");
}

TEST(Server, RepliesAreFramedByTheServer) {
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/framed", [](Request& req, Response& resp) {
    // The handler names a length of 99 for a five-byte body and claims chunked coding. Both
    // headers must be replaced by the server's own Content-Length of 5, sent once.
    resp.AddHeader("content-length", "99");
    resp.AddHeader("Transfer-Encoding", "chunked");
    // A line break in a value would start a new header on the wire. CR and LF each go out as a
    // space, so the value arrives as "a  Injected: 1" with two spaces.
    resp.AddHeader("x-custom-NAME", "a\r\nInjected: 1");
    resp.AddHeader("bad name", "dropped");
    resp.body = "hello";
    // Without a status in the query this is 0, which the server sends as 200.
    resp.status = std::stoi(req.QueryValue("status").value_or("0"));
  });
  router->Handle("GET", "/typed", [](Request& req, Response& resp) {
    resp.body = req.QueryValue("body").value_or("");
  });
  router->Handle("GET", "/length",
                 [](Request& req, Response& resp) { resp.body = std::to_string(req.headerBytes); });
  auto server = StartServer(router);
  auto c = Dial(server->Port());

  auto r = c->Do("GET", "/framed");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("Content-Length"), "5");
  EXPECT_EQ(r->Count("Content-Length"), 1);
  EXPECT_EQ(r->Header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(r->Header("Injected"), std::nullopt);
  EXPECT_EQ(r->Header("bad name"), std::nullopt);
  ASSERT_FALSE(r->headers.empty());
  bool canonical = false;
  // Compares name and value exactly, which checks the canonical spelling of the name as well as
  // the cleaned value.
  for (const auto& [n, v] : r->headers)
    canonical = canonical || (n == "X-Custom-Name" && v == "a  Injected: 1");
  EXPECT_TRUE(canonical);
  EXPECT_TRUE(r->Header("Date").has_value());
  EXPECT_EQ(r->Header("Date")->size(), 29u);  // "Mon, 02 Jan 2006 15:04:05 GMT"

  struct StatusCase {
    const char* status;
    int want;
    bool body;
  };
  // 999 is the highest status passed through; 1000 and -3 lie outside the range and become 500
  // with the body kept. 204 and 304 go out with neither body nor Content-Length. All cases share
  // one connection, so stray body bytes after a 204 would spoil the reply that follows.
  for (const StatusCase& s : {StatusCase{"0", 200, true}, StatusCase{"999", 999, true},
                              StatusCase{"1000", 500, true}, StatusCase{"-3", 500, true},
                              StatusCase{"204", 204, false}, StatusCase{"304", 304, false}}) {
    SCOPED_TRACE(s.status);
    auto got = c->Do("GET", std::string("/framed?status=") + s.status);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->status, s.want);
    EXPECT_EQ(got->body, s.body ? "hello" : "");
    EXPECT_EQ(got->Header("Content-Length").has_value(), s.body);
  }
  auto head = c->Do("HEAD", "/framed");
  // No route for HEAD: the router's 405, still framed.
  EXPECT_EQ(head->status, 405);

  // The raw header block: "Host: a\r\n" and "X: yz\r\n".
  ASSERT_TRUE(c->Write("GET /length HTTP/1.1\r\nHost: a\r\nX: yz\r\n\r\n"));
  // Nine bytes for the Host line and seven for the X line, line ends included, make 16. The
  // request line and the closing empty line are not counted.
  EXPECT_EQ(c->ReadReply()->body, "16");
  // Without a Content-Type the default of the server's options applies.
  EXPECT_EQ(c->Do("GET", "/typed?body=x")->Header("Content-Type"), std::nullopt);
  server->Stop();

  struct TypeCase {
    DefaultContentType rule;
    const char* body;
    std::optional<std::string> want;
  };
  // "%3Chtml%3E" reaches the handler as "<html>". The plain-text rule labels it as text whatever
  // it looks like, while sniffing finds HTML. An empty body gets no type under either rule.
  const TypeCase types[] = {
      {DefaultContentType::kPlainText, "%3Chtml%3E", "text/plain; charset=utf-8"},
      {DefaultContentType::kSniff, "%3Chtml%3E", "text/html; charset=utf-8"},
      {DefaultContentType::kSniff, "plain", "text/plain; charset=utf-8"},
      {DefaultContentType::kSniff, "", std::nullopt},
      {DefaultContentType::kPlainText, "", std::nullopt},
  };
  for (const TypeCase& t : types) {
    ServerOptions o;
    o.contentType = t.rule;
    // The rule belongs to a server's options, so each case starts its own server; the router is
    // shared between them.
    auto s = StartServer(router, o);
    auto got = testhttp::Fetch(s->Port(), "GET", std::string("/typed?body=") + t.body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Header("Content-Type"), t.want) << t.body;
  }
}

TEST(Server, AsyncAnswerFromAnotherThreadAndStopDrainsIt) {
  auto router = std::make_shared<Router>();
  Pending pending;
  router->HandleAsync("GET", "/slow", pending.Handler());
  router->Handle("GET", "/fast", [](Request&, Response& resp) { resp.body = "fast"; });
  auto server = StartServer(router);

  auto idle = Dial(server->Port());
  EXPECT_EQ(idle->Do("GET", "/fast")->body, "fast");

  concurrency::OneShot<std::string> slowBody;
  // Do blocks until the answer arrives, so the slow request needs a thread of its own. The result
  // is folded into one string of status, body and Connection header, or the error text.
  std::thread client([&, port = server->Port()] {
    auto c = Client::Dial(port);
    auto r = (*c)->Do("GET", "/slow");
    slowBody.Set(r ? std::to_string(r->status) + " " + r->body + " " +
                         r->Header("Connection").value_or("")
                   : r.error().Text());
  });
  // Stop must not begin before the handler has the request; otherwise there would be no request in
  // flight to drain.
  ASSERT_TRUE(pending.arrived.WaitFor(10s));

  concurrency::OneShot<bool> drained;
  // Stop blocks until the drain is over, and the drain waits for an answer that this test sends
  // later, so it runs on another thread.
  std::thread stopper([&] { drained.Set(server->Stop(10s)); });
  // The idle keep-alive connection is closed at once; the busy one is answered.
  EXPECT_TRUE(idle->ClosedByServer());
  // The idle connection's end has shown that Stop is under way, so this answer is sent during the
  // drain. That is why the client sees "close" in the reply although it did not ask for it.
  std::thread answer([&] {
    std::lock_guard lock(pending.mu);
    Response r;
    r.body = "late";
    pending.responders[0].Send(std::move(r));
  });
  answer.join();
  EXPECT_EQ(slowBody.WaitFor(10s), "200 late close");
  // True because the pending request was answered within the ten seconds and nothing was cut off.
  EXPECT_EQ(drained.WaitFor(10s), true);
  stopper.join();
  client.join();

  // Stopped: no new connections.
  EXPECT_FALSE(testhttp::Fetch(server->Port(), "GET", "/fast"));
}

TEST(Server, DrainExpiresWithAHandlerThatNeverAnswersAndLateAnswersAreHarmless) {
  auto router = std::make_shared<Router>();
  Pending pending;
  router->HandleAsync("GET", "/never", pending.Handler());
  auto server = StartServer(router);
  auto c = Dial(server->Port());
  ASSERT_TRUE(c->Write("GET /never HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(pending.arrived.WaitFor(10s));

  auto start = std::chrono::steady_clock::now();
  // False because the connection still had an unanswered request when the 200 ms ran out. No
  // drainCutStatus is set, so it is closed without a reply.
  EXPECT_FALSE(server->Stop(200ms));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the drain time was really granted, the upper one that Stop did not
  // go on waiting for the handler.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(c->ClosedByServer());
  {
    std::lock_guard lock(pending.mu);
    // Cutting the connection fires the request's token, which is how a handler still at work
    // learns that its answer is no longer wanted.
    EXPECT_TRUE(pending.gone[0].stop_requested());
  }
  // The Responder outlives the server: sending and dropping it touch nothing that is gone.
  server.reset();
  std::lock_guard lock(pending.mu);
  // Covers both ways a late Responder can end: an answer sent after the server is gone, then
  // destruction of the Responder that sent it.
  pending.responders[0].Send(Response{});
  pending.responders.clear();
}

TEST(Server, ResponderDroppedOnAnotherThreadAfterTheServerIsGone) {
  auto router = std::make_shared<Router>();
  Pending pending;
  router->HandleAsync("GET", "/never", pending.Handler());
  auto server = StartServer(router);
  auto c = Dial(server->Port());
  ASSERT_TRUE(c->Write("GET /never HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(pending.arrived.WaitFor(10s));
  server.reset();  // Stop(0) and destruction while the answer is pending
  c.reset();
  // Runs the Responder's destructor on a thread that never belonged to the server, and joins it
  // before pending goes out of scope.
  std::thread([&] {
    std::lock_guard lock(pending.mu);
    pending.responders.clear();  // each answers 500 into nothing
  }).join();
}

TEST(Server, ClientGoneWhileTheAnswerIsPending) {
  auto router = std::make_shared<Router>();
  concurrency::OneShot<bool> gone;
  Pending pending;
  // A stop_callback can be neither copied nor moved, so the vector holds pointers. Destroying one
  // would deregister it, hence they are kept until the end. No lock is needed while handlers add
  // to it: the two requests come one after the other on one connection.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  router->HandleAsync("GET", "/wait", [&](Request& req, Responder r) {
    // Registered before the request is handed to Pending, which signals arrival. The test closes
    // the client only after that signal, so the callback is in place by then.
    callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        req.ClientGone(), [&] { gone.Set(true); }));
    pending.Handler()(req, std::move(r));
  });
  router->Handle("GET", "/now", [&](Request& req, Response&) {
    // Answered synchronously: the token of a finished request never fires.
    callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        req.ClientGone(), [&] { gone.Set(false); }));
  });
  auto server = StartServer(router);
  {
    auto c = Dial(server->Port());
    EXPECT_EQ(c->Do("GET", "/now")->status, 200);
    ASSERT_TRUE(c->Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(pending.arrived.WaitFor(10s));
    // Still unset while the client is connected; had the token of the finished /now request fired,
    // gone would already be set, to false.
    EXPECT_FALSE(gone.Ready());
    c->Close();
  }
  EXPECT_EQ(gone.WaitFor(10s), true);
  {
    std::lock_guard lock(pending.mu);
    // Dropping the Responder answers a request whose client has left; Stop must still report a
    // clean end afterwards.
    pending.responders.clear();
  }
  EXPECT_TRUE(server->Stop());
  // Only after Stop, when no handler can be adding to the vector any more.
  callbacks.clear();
}

TEST(Server, ReadWriteAndIdleTimeouts) {
  auto router = std::make_shared<Router>();
  Pending pending;
  router->HandleAsync("GET", "/never", pending.Handler());
  router->Handle("GET", "/fast", [](Request&, Response& r) { r.body = "ok"; });
  ServerOptions options;
  options.readTimeout = 300ms;
  options.writeTimeout = 300ms;
  options.idleTimeout = 200ms;
  auto server = StartServer(router, options);

  struct Case {
    const char* name;
    std::string raw;  // sent after connecting
  };
  // The first three cases run into the 300 ms read time-out, since the header time-out keeps its
  // default of 30 s. The third announces ten body bytes and sends two. The last one is a complete
  // request and is ended by the write time-out.
  const Case cases[] = {
      {"nothing sent", ""},
      {"a header that never ends", "GET /fast HTTP/1.1\r\nHost: x\r\n"},
      {"a body that never comes", "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"},
      {"a handler that never answers", "GET /never HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto client = Dial(server->Port());
    if (!c.raw.empty()) {
      ASSERT_TRUE(client->Write(c.raw));
    }
    EXPECT_TRUE(client->ClosedByServer(5s));
    auto took = std::chrono::steady_clock::now() - start;
    // The bound sits 100 ms below the configured 300 ms to leave room for timer and scheduling
    // differences.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);
  }
  {
    std::lock_guard lock(pending.mu);
    // Only the last case reached the /never handler, so exactly one token was stored, and the
    // write time-out must have fired it.
    ASSERT_EQ(pending.gone.size(), 1u);
    EXPECT_TRUE(pending.gone[0].stop_requested());
  }
  // Kept alive after an answer until the idle time-out.
  auto client = Dial(server->Port());
  EXPECT_EQ(client->Do("GET", "/fast")->body, "ok");
  // Taken after the reply was read, when the server's idle period may already be running. The
  // check below therefore asks for 150 ms rather than the full 200 ms.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->ClosedByServer(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  server->Stop();
}

// The header-read time-out closes a client that is slow to send its header, from the
// connection's start or a request's first byte, and no longer runs once the header is read.
TEST(Server, HeaderReadTimeoutIsSeparateFromTheReadTimeout) {
  auto router = std::make_shared<Router>();
  router->Handle("POST", "/echo",
                 [](Request& req, Response& r) { r.body = std::string(req.body); });
  ServerOptions options;
  // Longer than the 5 s that the cases wait for the close, so a close seen in time cannot come
  // from the read time-out.
  options.readTimeout = 10s;
  options.headerReadTimeout = 200ms;
  auto server = StartServer(router, options);

  struct Case {
    const char* name;
    std::string before;  // a whole exchange first, so the connection is kept alive
    std::string raw;
  };
  // A complete request with its body. In the third case it uses up the connection's first request,
  // so the time-out has to work afresh for the second header.
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"a header that never ends", "", "POST /echo HTTP/1.1\r\nHost: x\r\n"},
      {"the second request's header never ends", post, "POST /echo HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Dial(server->Port());
    if (!c.before.empty()) {
      ASSERT_TRUE(client->Write(c.before));
      EXPECT_EQ(client->ReadReply()->body, "ok");
    }
    auto start = std::chrono::steady_clock::now();
    if (!c.raw.empty()) {
      ASSERT_TRUE(client->Write(c.raw));
    }
    EXPECT_TRUE(client->ClosedByServer(5s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
  }
  // A body slower than the header-read time-out is still read.
  auto client = Dial(server->Port());
  // Two of four body bytes, then a pause of 500 ms: well past the 200 ms allowed for a header, but
  // within the 10 s allowed for the whole request.
  ASSERT_TRUE(client->Write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(client->Write("cd"));
  auto r = client->ReadReply();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "abcd");
  server->Stop();
}

TEST(Server, ManyKeepAliveClientsOnSeveralThreads) {
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/id", [](Request& req, Response& resp) {
    resp.body = req.QueryValue("n").value_or("?");
  });
  ServerOptions options;
  options.ioThreads = 4;
  auto server = StartServer(router, options);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  // Eight clients with 200 requests each share four I/O threads.
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t, port = server->Port()] {
      auto c = Client::Dial(port);
      if (!c) {
        ++wrong;
        return;
      }
      for (int i = 0; i < 200; ++i) {
        // Unique across all clients because i stays below 1000: client 3 sends 3000 to 3199. A
        // reply that reached the wrong connection or request would therefore show as a mismatch.
        std::string n = std::to_string(t * 1000 + i);
        auto r = (*c)->Do("GET", "/id?n=" + n);
        if (!r || r->body != n) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  server->Stop();
}

// Connections accepted while Stop runs are refused or shut down: no Stop waits out its drain.
TEST(Server, AcceptDuringStopNeverWaitsOutTheDrain) {
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/x", [](Request&, Response&) {});
  // The race between accepting and stopping depends on timing, so it is tried 20 times, each with
  // a new server.
  for (int round = 0; round < 20; ++round) {
    auto server = StartServer(router);
    std::atomic<bool> done{false};
    std::thread connector([&, port = server->Port()] {
      while (!done) {
        // Connects and closes without sending a request. Failed connects are expected once the
        // server stops listening, and are simply tried again.
        int fd = RawConnect(port);
        if (fd >= 0) ::close(fd);
      }
    });
    std::this_thread::sleep_for(2ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->Stop(3s));
    auto took = std::chrono::steady_clock::now() - start;
    // Set only after Stop has returned, so that connections keep arriving during the whole
    // shutdown.
    done = true;
    connector.join();
    EXPECT_LT(took, 1s) << "round " << round;
  }
}

// User plus system time of the whole process, all threads included, with the microsecond parts
// scaled to seconds: 1 s and 250000 µs give 1.25.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, the accept loop backs off instead of spinning, and accepts again once
// descriptors are free.
TEST(Server, AcceptErrorsBackOff) {
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/x", [](Request&, Response& r) { r.body = "x"; });
  auto server = StartServer(router);
  uint16_t port = server->Port();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit bounds descriptor numbers, not how many are open, so the new limit has to be set
  // from the highest number in use. With 20 as the highest, it becomes 36 and numbers up to 35 can
  // be opened.
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Opens files until the limit refuses one, which also fills gaps among the lower numbers.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ASSERT_GE(fillers.size(), 8u);
  // Gives back eight descriptors, enough for both ends of the first connection.
  for (int i = 0; i < 8 && !fillers.empty(); ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  // The first client is served while descriptors remain.
  int a = RawConnect(port);
  ASSERT_GE(a, 0);
  std::string get = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(a, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  char buf[512];
  // A reply proves that the server has accepted this connection, so the descriptors can be used up
  // again without affecting it.
  ASSERT_GT(::recv(a, buf, sizeof buf, 0), 0);
  // The second one takes the last descriptor: the server cannot accept it. (Nothing of the
  // server's runs short of descriptors but the accept: sanitizers need some for themselves.)
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  // Connecting succeeds although the server cannot accept: the kernel completes the handshake and
  // keeps the connection in the listen queue. The listening socket thus stays ready, which would
  // tempt a loop without a pause to retry at once.
  int b = RawConnect(port);
  ASSERT_GE(b, 0);
  // A thread that spins would burn close to 0.5 s of CPU during this sleep, so 0.15 s separates it
  // clearly from one that backs off.
  double before = CpuSeconds();
  std::this_thread::sleep_for(500ms);
  double used = CpuSeconds() - before;
  EXPECT_LT(used, 0.15) << "the accept loop spins";

  // Frees the descriptors so that the waiting connection can be accepted once the server tries
  // again.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(::send(b, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  // Bounds the wait for the reply to five seconds, so a server that never resumes accepting fails
  // the test instead of hanging it.
  timeval tv{5, 0};
  setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = ::recv(b, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).substr(0, 15), "HTTP/1.1 200 OK");
  ::close(a);
  ::close(b);
  server->Stop();
}

// Start, serve from several clients (answers now and from other threads), stop: repeated, for
// the sanitizers.
TEST(Server, StartStopStress) {
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/now", [](Request&, Response& r) { r.body = "now"; });
  std::atomic<bool> quit{false};
  std::mutex mu;
  std::vector<Responder> queue;
  // Lives across all rounds, so it may hold Responders of a server that has already stopped. The
  // swap keeps mu held only briefly: the answers are sent outside the lock that the /later handler
  // takes on the I/O threads.
  std::thread answerer([&] {
    while (!quit) {
      std::vector<Responder> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(queue);
      }
      for (auto& r : batch) r.Send(Response{});
      std::this_thread::sleep_for(1ms);
    }
  });
  router->HandleAsync("GET", "/later", [&](Request&, Responder r) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(r));
  });
  for (int round = 0; round < 15; ++round) {
    ServerOptions options;
    options.ioThreads = 3;
    // Odd rounds also accept cleartext HTTP/2, while the clients make the same requests in every
    // round.
    options.h2c = round % 2 == 1;
    auto server = StartServer(router, options);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t, port = server->Port()] {
        while (!stop) {
          auto c = Client::Dial(port, nullptr, 2s);
          if (!c) continue;
          for (int i = 0; i < 20 && !stop; ++i) {
            // The sum alternates between the two routes and makes neighbouring clients start on
            // different ones. A failed request is normal while the server stops: the client leaves
            // this connection and dials again until told to stop.
            if (!(*c)->Do("GET", (i + t) % 2 ? "/now" : "/later")) break;
          }
        }
      });
    }
    std::this_thread::sleep_for(30ms);
    // Rounds 0, 3, 6 and so on cut connections at once, the others drain for up to 50 ms. The
    // result is not checked, since either outcome is legitimate under this load.
    server->Stop(round % 3 == 0 ? 0ms : 50ms);
    // Clients keep dialling and sending until Stop has returned, so the shutdown happens under
    // load.
    stop = true;
    for (auto& c : clients) c.join();
  }
  quit = true;
  answerer.join();
}

TEST(Server, BindErrorAndStopWithoutStart) {
  auto router = std::make_shared<Router>();
  auto first = StartServer(router);
  ServerOptions options;
  options.address = "127.0.0.1";
  // This port is held by the first server, which stays alive throughout, so the bind must fail.
  options.port = first->Port();
  auto second = *Server::Create(options, std::shared_ptr<const Router>(router));
  auto st = second->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("listen tcp 127.0.0.1:"), std::string::npos)
      << st.error().Text();
  second->Stop();
  // After a failed Start, Wait hands back that same error instead of "http: Server closed", even
  // though Stop was called in between.
  EXPECT_EQ(second->Wait().error().Text(), st.error().Text());

  ServerOptions v6;
  v6.address = "::1";
  v6.ipv4Only = true;
  auto third = *Server::Create(v6, std::shared_ptr<const Router>(router));
  // Create accepts the combination of an IPv6 address and IPv4 only; the failure appears when
  // Start binds.
  EXPECT_FALSE(third->Start().has_value());

  auto never = *Server::Create(ServerOptions{}, std::shared_ptr<const Router>(router));
  // With nothing to drain Stop succeeds at once, and Wait returns without blocking. Stop is final:
  // a Start after it is refused.
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(never->Wait().has_value());
  EXPECT_FALSE(never->Start().has_value());
}

TEST(Server, ServesTlsWithTheGivenContext) {
  auto dir =
      std::filesystem::temp_directory_path() / ("httpserver-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto certs = test::support::keys::WriteCertFiles(dir.string(), std::string(64, 'a'));
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, certs->serverCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs->serverKey.c_str(), SSL_FILETYPE_PEM), 1);

  auto router = std::make_shared<Router>();
  router->Handle("GET", "/healthz",
                 [](Request& req, Response& resp) { resp.body = req.tls ? "tls" : "plain"; });
  ServerOptions options;
  options.tls = ctx;
  options.h2c = true;  // ignored under TLS
  auto server = StartServer(router, options);
  SSL_CTX_free(ctx);  // the server holds its own reference

  testhttp::TlsOptions tls;
  tls.caFile = certs->caCert;
  auto c = Client::Dial(server->Port(), &tls);
  ASSERT_TRUE(c) << c.error().Text();
  // The second request shows that a TLS connection is kept alive too; the body "tls" shows that
  // the handler is told about the encryption.
  for (int i = 0; i < 2; ++i) {
    auto r = (*c)->Do("GET", "/healthz");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "tls");
  }
  // A client that trusts another CA fails the handshake.
  testhttp::TlsOptions other;
  other.caFile = certs->otherCaCert;
  // The client verifies the server's certificate while dialling, so the wrong CA shows up as a
  // failed Dial and no request is sent.
  EXPECT_FALSE(Client::Dial(server->Port(), &other));
  server->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::common::httpserver
