/*
 * Drives the HTTP client against servers on the loopback interface and checks what each side saw.
 * Most of the checks read the answer: the echo route writes the request back as text, so one
 * string shows the method, query, headers and body as they arrived. Two servers on plain sockets
 * cover what a well-behaved server cannot show: one sends given bytes and stalls on command, the
 * other counts connections and overlapping requests. Connection settings are checked from outside,
 * by those counts, by the client's own socket options and by the failures it reports.
 */
#include "pkg/common/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/httpclient/json.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/httpserver/upload.h"
#include "pkg/common/netutil/neterror.h"
#include "test/support/keys/keys.h"
#include "test/support/ports/sockets.h"

namespace taskweave::common::httpclient {
namespace {

namespace ports = taskweave::test::support::ports;

namespace hs = httpserver;
using namespace std::chrono_literals;

// The value that the JSON tests send and try to parse. Its fields are written in the order
// registered below, and the expected text in the body test depends on that order.
struct Record {
  std::string name;
  double value = 0;
};
TW_JSON_RECORD(Record, Field("name", &Record::name), Field("value", &Record::value))

std::string Gzip(std::string_view in) {
  // Window bits of 15 + 16 make zlib write a gzip wrapper instead of its own. One deflate call
  // with Z_FINISH is enough because the buffer has 64 spare bytes, more than the wrapper and a
  // short text need. zlib's default gzip header carries no time, so equal input gives equal bytes;
  // a test compares against a second call.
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
  // Without a TLS context the server speaks plain HTTP. Routes are registered before the server is
  // created and started, so no request can meet a half-filled router.
  explicit Backend(SSL_CTX* tls = nullptr) {
    // The layout is fixed because the tests search it: first line method, space and raw query,
    // then one "Name: value" line per header, then the body directly after the last newline. An
    // expected text that begins with a newline is therefore matched at the start of a line.
    router_->Handle("", "/echo", [](hs::Request& req, hs::Response& resp) {
      resp.body = std::string(req.method) + " " + std::string(req.query) + "\n";
      for (const auto& h : req.headers) {
        resp.body += std::string(h.name) + ": " + std::string(h.value) + "\n";
      }
      resp.body += std::string(req.body);
    });
    // Reads the body as it arrives: answers its size and a digest.
    router_->HandleStream("", "/count", [](hs::Request& req, hs::Responder r) {
      // The counters and the responder are on the heap because the callbacks share them: the piece
      // callback adds to the counters, and the completion reads them and answers.
      auto total = std::make_shared<std::uint64_t>(0);
      auto digest = std::make_shared<std::uint64_t>(1469598103934665603ull);
      auto responder = std::make_shared<hs::Responder>(std::move(r));
      // Tells how the body was framed, so that a test can see whether the pipe's length went out
      // as a Content-Length header.
      std::string framing = req.Header("Content-Length") ? "length" : "chunked";
      hs::DrainBody(
          req.TakeBody(),
          [total, digest](std::string_view piece) -> Status {
            *total += piece.size();
            // Each step depends on the result so far, so pieces that are lost or swapped change
            // the digest as well as wrong bytes do. The arithmetic wraps at 64 bits. Tests must
            // use the same seed and multiplier to get a comparable number.
            for (unsigned char c : piece) *digest = (*digest ^ c) * 1099511628211ull;
            return Ok();
          },
          [=](Status st) {
            // The answer goes out once the body has ended: 200 with framing, size and digest, or
            // 400 with the error's text when draining failed.
            responder->Send(hs::Response{
                st ? 200 : 400,
                {},
                st ? framing + " " + std::to_string(*total) + " " + std::to_string(*digest)
                   : st.error().Text()});
          });
    });
    router_->Handle("GET", "/status/{code}", [](hs::Request& req, hs::Response& resp) {
      resp.status = std::stoi(std::string(req.Param("code")));
      resp.body = "failed on purpose";
    });
    // Counts down: /redirect/3 points to /redirect/2, and /redirect/1 to the echo route with end=1
    // in its query. A client that followed would come back with "end=1" in the body, which this
    // handler leaves unset.
    router_->Handle("", "/redirect/{n}", [](hs::Request& req, hs::Response& resp) {
      int n = std::stoi(std::string(req.Param("n")));
      resp.status = 302;
      resp.SetHeader("Location", n > 1 ? "/redirect/" + std::to_string(n - 1) : "/echo?end=1");
    });
    router_->Handle("GET", "/gzip", [](hs::Request& req, hs::Response& resp) {
      // Sends back the Accept-Encoding header it received, so that the test can see what the
      // client asked for. The body is packed whatever that header says.
      resp.SetHeader("X-Asked", std::string(req.Header("Accept-Encoding").value_or("")));
      resp.SetHeader("Content-Encoding", "gzip");
      resp.body = Gzip("unpacked text");
    });
    hs::ServerOptions o;
    o.address = "127.0.0.1";
    o.tls = tls;
    server_ = std::move(*hs::Server::Create(o, std::shared_ptr<const hs::Router>(router_)));
    // EXPECT and not ASSERT: the fatal form returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(server_->Start());
  }
  ~Backend() { server_->Stop(); }
  // The `https` flag changes the scheme and nothing else, so it has to agree with whether the
  // server was given a TLS context.
  std::string Url(std::string_view path, bool https = false) const {
    return std::string(https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

 private:
  std::shared_ptr<hs::Router> router_ = std::make_shared<hs::Router>();
  std::unique_ptr<hs::Server> server_;
};

// Zero leaves the choice to New, which makes it 30 s. New takes the config by a non-const
// reference, hence the named local.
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

// Runs each case through the echo route and looks for `want` in the text that comes back, so a
// case pins down one detail and leaves the other headers free.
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
  // In the first case `a` is new and is added at the end, while the empty `b` is skipped and
  // leaves b=2 alone. The "\nHost: " after the query shows that nothing follows a=1. The stream
  // case gives the stream first and the body second, so it shows precedence by kind and not by
  // order.
  const Case cases[] = {
      {"query merged: the URL's pairs as written, an empty value keeps the URL's",
       {WithQueryParams({{"a", "1"}, {"b", ""}})},
       "GET",
       "/echo?b=2&c=3",
       "GET b=2&c=3&a=1\nHost: "},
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
    // The echo lists the headers received, so the absence of these two names shows that the client
    // adds neither by itself, not even for a JSON body or a PUT.
    EXPECT_EQ(r->GetBody().find("Content-Type"), std::string::npos) << r->GetBody();
    EXPECT_EQ(r->GetBody().find("Expect"), std::string::npos) << r->GetBody();
  }
  // Without a server: the merged pairs go before the fragment, not after it.
  EXPECT_EQ(*MergeQuery("http://h/p?b=2&c=3#frag", {{"a", "1"}, {"b", ""}}),
            "http://h/p?b=2&c=3&a=1#frag");
  // Here `b` has a value, so the URL's b=2 is dropped, c=3 stays and b=1 is added at the end.
  EXPECT_EQ(*MergeQuery("http://h/p?b=2&c=3#frag", {{"b", "1"}}), "http://h/p?c=3&b=1#frag");
  EXPECT_EQ(*MergeQuery("http://h/p", {}), "http://h/p");
  EXPECT_EQ(*MergeQuery("http://h/p?x", {}), "http://h/p?x");
}

// A body written through a pipe while the request goes: with and without a length, from a
// writer that runs ahead of the transfer (it waits at the bound), and one that aborts.
TEST(HTTPClient, BodyPipeSendsWhatItsWriterWrites) {
  Backend backend;
  auto client = NewClient(20s);
  // 8 MiB through a pipe bounded at 64 KiB: the writer cannot finish ahead of the transfer and has
  // to wait in Write.
  constexpr std::size_t kBody = 8u << 20;
  for (bool sized : {false, true}) {
    SCOPED_TRACE(sized ? "with a length" : "chunked");
    auto pipe = std::make_shared<BodyPipe>(
        64 * 1024, sized ? std::optional<std::uint64_t>(kBody) : std::nullopt);
    std::uint64_t digest = 1469598103934665603ull;
    std::string piece;
    // The numbers 0 to 999 in a row make 2890 characters (10 + 180 + 2700). Pieces of 10000 bytes
    // do not line up with that period, so two neighbouring pieces differ and swapping them would
    // change the digest.
    for (int i = 0; i < 1000; ++i) piece += std::to_string(i);
    std::size_t written = 0;
    std::string all;
    while (all.size() < kBody) all += piece;
    all.resize(kBody);
    for (unsigned char c : all) digest = (digest ^ c) * 1099511628211ull;
    // The writer needs its own thread: Do returns only when the exchange is over, and the writer
    // waits until the transfer takes pieces. Neither could go first on one thread.
    std::jthread writer([&] {
      for (std::size_t at = 0; at < all.size(); at += 10000) {
        // A false result means the transfer has ended. Returning here lets the join below finish
        // even when the request failed.
        if (!pipe->Write(std::string_view(all).substr(at, 10000))) return;
        // The last piece is shorter: 8388608 bytes are 838 pieces of 10000 and one of 8608.
        written += std::min<std::size_t>(10000, all.size() - at);
      }
      pipe->End();
    });
    auto r = client->Do("PUT", backend.Url("/count"), {WithBodyPipe(pipe)});
    // Joined before `written` is read, since that counter is a plain integer changed on the
    // writer's thread.
    writer.join();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->GetStatusCode(), 200);
    EXPECT_EQ(r->GetBody(), std::string(sized ? "length " : "chunked ") + std::to_string(kBody) +
                                " " + std::to_string(digest));
    EXPECT_EQ(written, kBody);
  }
  // The default bound of 1 MiB is far above this piece, so Write succeeds whether or not the
  // transfer has begun. Abort then has to make the request fail instead of passing the part off as
  // a whole body.
  auto pipe = std::make_shared<BodyPipe>();
  std::jthread writer([&] {
    EXPECT_TRUE(pipe->Write("part of a body"));
    pipe->Abort();
  });
  auto r = client->Do("POST", backend.Url("/count"), {WithBodyPipe(pipe)});
  EXPECT_FALSE(r);
  writer.join();
  EXPECT_FALSE(pipe->Write("more")) << "a writer learns that the transfer ended";
}

// A writer that must not wait (an event loop) offers its pieces: a full pipe takes none and
// tells the writer once, from the transfer, when there is room; an ended pipe takes none, and a
// writer waiting for room learns of the end.
TEST(HTTPClient, BodyPipeTellsAWriterThatMustNotWaitWhenThereIsRoom) {
  Backend backend;
  auto client = NewClient(20s);
  constexpr std::size_t kBody = 4u << 20;
  std::string all(kBody, ' ');
  // The letters repeat every 23 bytes, which does not divide 10000, so neighbouring pieces differ
  // here too.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = char('a' + i % 23);
  std::uint64_t digest = 1469598103934665603ull;
  for (unsigned char c : all) digest = (digest ^ c) * 1099511628211ull;
  // Go runs first on the test's thread, before the request starts, and afterwards from `ready` on
  // the client's transfer thread. The two do not overlap, so the plain counters need no lock; the
  // test reads them again after `done` has been set.
  struct Writer {
    std::shared_ptr<BodyPipe> pipe;
    std::string_view all;
    std::size_t at = 0;
    int fulls = 0;
    int readies = 0;
    concurrency::OneShot<bool> done;  // true: every piece was taken
    void Go() {
      while (at < all.size()) {
        const std::string_view piece = all.substr(at, 10000);
        // The callback holds a bare pointer to the Writer, which must therefore stay in place
        // until the callback has run. It calls Go, which offers the same piece again, because `at`
        // moves on only after a piece was taken.
        auto offer = pipe->TryWrite(piece, [this] {
          ++readies;
          Go();
        });
        if (offer == BodyPipe::Offer::kFull) {
          ++fulls;
          // Returns to the event loop instead of trying again: the next attempt belongs to
          // `ready`.
          return;
        }
        if (offer == BodyPipe::Offer::kEnded) {
          done.Set(false);
          return;
        }
        at += piece.size();
      }
      // The pipe is ended before `done` is set, so a waiter that sees true knows the writer has
      // nothing left to do.
      pipe->End();
      done.Set(true);
    }
  };
  Writer w;
  w.pipe = std::make_shared<BodyPipe>(64 * 1024, kBody);
  w.all = all;
  // Fills the pipe before there is a request. Nothing takes pieces out yet, so this call comes
  // back with one kFull and its `ready` pending.
  w.Go();
  EXPECT_EQ(w.fulls, 1) << "the pipe takes pieces up to its bound before the transfer starts";
  auto r = client->Do("PUT", backend.Url("/count"), {WithBodyPipe(w.pipe)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(w.done.Wait());
  EXPECT_EQ(r->GetBody(), "length " + std::to_string(kBody) + " " + std::to_string(digest));
  EXPECT_GT(w.fulls, 1);
  // Each refusal is paid back by one call of `ready`. Fewer would leave the writer stuck, more
  // would mean a callback ran twice.
  EXPECT_EQ(w.readies, w.fulls);

  // Ten bytes into a bound of ten are taken, so a piece may fill the pipe exactly; the next one
  // finds it full.
  BodyPipe pipe(10);
  EXPECT_EQ(pipe.TryWrite("0123456789", nullptr), BodyPipe::Offer::kTaken);
  int told = 0;
  EXPECT_EQ(pipe.TryWrite("more", [&] { ++told; }), BodyPipe::Offer::kFull);
  // Abort runs the waiting callback on this thread, so `told` can be a plain integer and is up to
  // date on the next line.
  pipe.Abort();
  EXPECT_EQ(told, 1) << "a writer waiting for room learns that the body has ended";
  // An ended pipe drops the callback unused: `told` stays at 1.
  EXPECT_EQ(pipe.TryWrite("more", [&] { ++told; }), BodyPipe::Offer::kEnded);
  EXPECT_EQ(told, 1);
}

TEST(HTTPClient, EveryStatusIsAnAnswer) {
  Backend b;
  auto client = NewClient();
  auto r = client->Do("GET", b.Url("/status/500"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->GetStatusCode(), 500);
  EXPECT_EQ(r->GetBody(), "failed on purpose");
  // "failed on purpose" has 17 characters. The lower-case name is found because look-up uses the
  // canonical form.
  EXPECT_EQ(r->GetHeader("content-length"), "17");
  EXPECT_EQ(r->GetHeader("X-Missing"), "");
  Record rec;
  // An error status still comes back as a Response; the failure shows up only when its plain text
  // is parsed as JSON.
  EXPECT_FALSE(ParseJSON(*r, rec));
}

TEST(HTTPClient, RequestsThatCannotBeSent) {
  Backend b;
  auto client = NewClient();
  // A space inside the method would split the request line, so the request is refused.
  EXPECT_FALSE(client->Do("G T", b.Url("/echo")));
  EXPECT_FALSE(client->Do("GET", "::not a url"));
  // JSON has no way to write NaN. An option returns nothing, so the error surfaces as the result
  // of Do.
  auto json = client->Do("POST", b.Url("/echo"), {WithJSON(Record{"nan", std::nan("")})});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Text(), "json: unsupported value: NaN");
  auto refused = client->Do("GET", "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  // rfind with position 0 tests for a prefix. Only the wrapping is checked here, with the method
  // written as "Get"; the text of a refused connect is checked in the connection tests.
  EXPECT_EQ(refused.error().Text().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u)
      << refused.error().Text();
}

// A 3xx is the answer: the request (and its body) is not sent again to where it points.
TEST(HTTPClient, ARedirectIsReturnedNotFollowed) {
  Backend b;
  auto client = NewClient();
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto r = client->Do(method, b.Url("/redirect/1"), {WithBody("load")});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->GetStatusCode(), 302);
    EXPECT_EQ(r->GetHeader("Location"), "/echo?end=1");
    // The echo route would have put "end=1" into the body, so this shows that no second request
    // was made.
    EXPECT_EQ(r->GetBody().find("end=1"), std::string::npos) << r->GetBody();
  }
}

// The query reaches the server byte for byte as the URL wrote it (a signature covers those
// bytes); merged parameters replace only their own names.
TEST(HTTPClient, TheQueryGoesOutAsWritten) {
  Backend b;
  auto client = NewClient();
  // The cases hold spellings that a parse and re-encode would change: a lower-case %7e, a bare `x`
  // without "=", an unescaped "$". In the fourth case c=3 goes and b=%2F stays, then a and c
  // follow in name order with "/" escaped, and the empty d is left out.
  const struct {
    const char* url;
    std::map<std::string, std::string> params;
    const char* query;  // as the server saw it
  } cases[] = {
      {"/echo?a=%2F", {}, "a=%2F"},
      {"/echo?qualifier=$latest", {}, "qualifier=$latest"},
      {"/echo?b=x+y&a=%7e&x", {}, "b=x+y&a=%7e&x"},
      {"/echo?b=%2F&c=3", {{"a", "1/2"}, {"c", "4"}, {"d", ""}}, "b=%2F&a=1%2F2&c=4"},
      {"/echo", {{"q", "a b"}}, "q=a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client->Do("GET", b.Url(c.url), {WithQueryParams(c.params)});
    ASSERT_TRUE(r) << r.error().Text();
    // Compares the whole first line of the echo, so an extra or missing pair at the end is noticed
    // too.
    EXPECT_EQ(r->GetBody().substr(0, r->GetBody().find('\n')), std::string("GET ") + c.query);
  }
}

TEST(HTTPClient, GzipIsAskedForAndUnpacked) {
  Backend b;
  auto client = NewClient();
  auto r = client->Do("GET", b.Url("/gzip"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->GetBody(), "unpacked text");
  EXPECT_EQ(r->GetHeader("X-Asked"), "gzip");
  EXPECT_EQ(r->GetHeader("Content-Encoding"), "");
  // The length the server sent counted the packed bytes and would be wrong for the unpacked body.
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
        // The numbers do not repeat: thread 0 sends 0 to 49, thread 1 sends 100 to 149, and so on
        // up to 749. An answer handed to the wrong caller therefore shows.
        std::string n = std::to_string(t * 100 + i);
        auto r = client->Do("GET", b.Url("/echo"), {WithQueryParams({{"n", n}})});
        // The newline after the number matters: without it, an answer for n=10 would pass for n=1.
        // Failures are counted here and judged after the join.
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
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back. The thread starts last, when the socket already listens; a client that connects before
    // accept is reached waits in the backlog.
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
    // Release frees a script that is paused, and the shutdown that follows wakes a thread still
    // waiting in accept. Without both, joining the thread could hang.
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/watch"; }
  // A release is final: later "" parts and the wait at the end of the script pass at once.
  void Release() { release_.Set(true); }

 private:
  void Run() {
    // One connection is served, and its request is read with a single recv and not looked at,
    // which is enough for a short GET. After the last part the connection stays open until
    // Release, so the client does not mistake a close for the end of an answer. MSG_NOSIGNAL keeps
    // a client that has already left from killing the process with SIGPIPE.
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
  // Declared last so that it is destroyed, and thereby joined, before the members that Run uses.
  std::jthread thread_;
};

TEST(HTTPClient, AStalledServerEndsInTheTimeout) {
  // The script starts with a pause, so the client gets no byte at all.
  ScriptedServer stalled({""});
  auto client = NewClient(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = client->Do("GET", stalled.Url());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("context deadline exceeded"), std::string::npos)
      << r.error().Text();
  // The lower limit leaves some slack for timers; the upper one lies far below the 30 s default,
  // so it shows that the client's own 300 ms applied.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(HTTPClient, StreamReadsALongAnswerPieceByPiece) {
  // Chunked framing: "6" is the size of "event1", and the zero-size chunk ends the body. The ""
  // between the events holds back the second one until Release.
  ScriptedServer watch({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: watch\r\n\r\n",
                        "6\r\nevent1\r\n", "", "6\r\nevent2\r\n0\r\n\r\n"});
  // Shorter than the 800 ms pause below. If the time-out covered the body and not just the wait
  // for the headers, the second read would fail.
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
  // The empty piece marks the regular end of the body, as opposed to an error.
  EXPECT_EQ(*(*s)->Read(), "");

  // A stop ends a read that waits.
  ScriptedServer quiet({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ""});
  auto q = client->Stream("GET", quiet.Url());
  ASSERT_TRUE(q) << q.error().Text();
  // The server sends headers and then nothing, and a body has no time limit, so the stop request
  // is what gets this read to return.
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
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("httpclient-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto certs = test::support::keys::WriteCertFiles(dir.string(), std::string(64, 'a'));
  ASSERT_TRUE(certs) << certs.error().Text();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, certs->serverCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs->serverKey.c_str(), SSL_FILETYPE_PEM), 1);
  Backend b(ctx);
  // OpenSSL counts references to a context; this gives up the test's own.
  SSL_CTX_free(ctx);

  struct Case {
    const char* name;
    std::vector<tls::OptionPtr> options;
    bool ok;
  };
  // The cases vary one thing at a time: a good chain, a good chain with a matching or a different
  // expected name, a foreign CA, and no CA of the test's at all. A failed check ends in an error
  // from Do, not in a status.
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

// A keep-alive HTTP/1.1 loopback server written by hand: it counts the connections it accepts
// and the requests it works on at once, and answers each request "ok" after `delay`.
class CountingServer {
 public:
  explicit CountingServer(std::chrono::milliseconds delay = 0ms) : delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and the port is known.
    acceptor_ = std::jthread([this] { Accept(); });
  }
  ~CountingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Order matters here. The acceptor goes first, so that no connection or worker is added
    // afterwards. Shutting the connections down then wakes workers blocked in recv. They are
    // joined under the lock, which cannot deadlock because Serve does not take it. The descriptors
    // are closed last, so that their numbers are not reused while a worker still holds them.
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int Accepted() const {
    std::lock_guard lock(mu_);
    // Counts connections ever accepted: entries stay in the list after a connection has closed.
    return static_cast<int>(peers_.size());
  }
  int MaxInFlight() const { return maxInFlight_.load(); }
  // The client-side addresses of the accepted connections ("127.0.0.1:port").
  std::vector<std::string> Peers() const {
    std::lock_guard lock(mu_);
    return peers_;
  }

 private:
  void Accept() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      // The peer of the accepted socket is the client's local address, by which the keep-alive
      // test finds the client's socket in this process.
      peers_.push_back(netutil::RemoteAddrText(c));
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    while (true) {
      std::size_t end;
      // Bytes are gathered until the blank line that ends the headers, and what follows stays in
      // `in` for the next round. Bodies are not handled, so requests to this server must not carry
      // one.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4);
      int now = ++inFlight_;
      int seen = maxInFlight_.load();
      // Raises the maximum without a lock. On failure compare_exchange_weak loads the current
      // value into `seen`, and the loop ends once that is no longer below `now`. With now = 2 and
      // a maximum of 1 it stores 2; if another thread stored 3 first, it stops.
      while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(delay_);
      // Counted down before the answer is sent. Otherwise a client could have the answer and send
      // its next request while this one still counted, and the maximum would come out too high.
      --inFlight_;
      static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::string> peers_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

// This process's socket whose local address is `local`; -1 when there is none.
struct Failure {
  // Used both for what a client reported and, in the case table, for what is expected.
  Config::ConnectionFailure step;
  std::string address;
  std::string error;
};

// The connection failures a client reports, collected from its transfer thread.
struct FailureLog {
  std::mutex mu;
  std::vector<Failure> seen;
  // The callback keeps a pointer to this log, so the log must outlive the client: the tests
  // declare it first. It has to be attached before the config is passed to New.
  void Attach(Config& c) {
    c.OnConnectionFailure = [this](Config::ConnectionFailure step, const std::string& address,
                                   const Error& err) {
      std::lock_guard lock(mu);
      seen.push_back({step, address, err.Text()});
    };
  }
  std::vector<Failure> Seen() {
    // The lock covers the copy; the caller then reads it while the transfer thread may add more.
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(HTTPClientConnections, KeepAliveIsSetOnEachNewConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds period;
    int seconds;
  };
  // 0 stands for the default of 15 s, and 1500 ms becomes 2 s because the socket options count
  // whole seconds.
  const Case cases[] = {
      {"default", 0ms, 15},
      {"thirty seconds", 30s, 30},
      {"rounded up", 1500ms, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingServer server;
    Config config;
    config.KeepAlivePeriod = c.period;
    FailureLog failures;
    failures.Attach(config);
    auto client = New(config);
    auto r = client->Do("GET", server.Url());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->GetBody(), "ok");
    // Exactly one connection, so the first peer is the one the request used. It is still open in
    // the pool after Do, which is why its options can be read.
    ASSERT_EQ(server.Peers().size(), 1u);
    // The client's end of the pooled connection is a socket of this process.
    int fd = ports::OwnSocketByLocal(server.Peers()[0]);
    ASSERT_GE(fd, 0) << server.Peers()[0];
    auto k = ports::KeepAliveOf(fd);
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_TRUE(k->on);
    EXPECT_EQ(k->idleSeconds, c.seconds);
    EXPECT_EQ(k->intervalSeconds, c.seconds);
    EXPECT_TRUE(failures.Seen().empty());
  }
}

TEST(HTTPClientConnections, FailedConnectionsAreReportedAndFailTheRequest) {
  // A bound socket that does not listen: a connect to it is refused, and no one else gets the
  // port meanwhile.
  auto closed = ports::BindRefusingPort();
  ASSERT_TRUE(closed) << closed.error().Text();
  const std::string closedAddr = closed->Address();
  CountingServer server;
  const std::string serverAddr = server.Url().substr(7, server.Url().size() - 9);

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds period;
    std::optional<Failure> want;  // none: the request succeeds
  };
  const Case cases[] = {
      {"refused", "http://" + closedAddr + "/x", 30s,
       Failure{Config::ConnectionFailure::kDial, closedAddr,
               "dial tcp " + closedAddr + ": connect: connection refused"}},
      {"refused, default settings", "http://" + closedAddr + "/x", 0ms,
       Failure{Config::ConnectionFailure::kDial, closedAddr,
               "dial tcp " + closedAddr + ": connect: connection refused"}},
      // Beyond the kernel's largest keep-alive time.
      {"keep-alive period refused", server.Url(), 40000s,
       Failure{Config::ConnectionFailure::kKeepAlivePeriod, serverAddr,
               "setsockopt: invalid argument"}},
      {"connected", server.Url(), 30s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.KeepAlivePeriod = c.period;
    FailureLog failures;
    failures.Attach(config);
    auto client = New(config);
    auto r = client->Do("GET", c.url);
    // Read once Do has returned, so the test also requires that the failure is reported before the
    // request ends.
    auto seen = failures.Seen();
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_FALSE(r);
    // The request's error is the reported one with the method and URL put in front.
    EXPECT_EQ(r.error().Text(), "Get \"" + c.url + "\": " + c.want->error);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].step, c.want->step);
    EXPECT_EQ(seen[0].address, c.want->address);
    EXPECT_EQ(seen[0].error, c.want->error);
  }
  // The refused keep-alive period ended the attempt before it connected.
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(HTTPClientConnections, IdleConnectionsAreReusedUntilTheIdleTime) {
  CountingServer shortIdle, defaultIdle;
  Config shortConfig;
  shortConfig.IdleConnTimeout = 1s;
  auto shortClient = New(shortConfig);
  Config defaultConfig;
  auto defaultClient = New(defaultConfig);
  // The requests run one after another and each answer is read to its end, so the connection is
  // free again for the next one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shortClient->Do("GET", shortIdle.Url()));
    ASSERT_TRUE(defaultClient->Do("GET", defaultIdle.Url()));
  }
  EXPECT_EQ(shortIdle.Accepted(), 1);
  EXPECT_EQ(defaultIdle.Accepted(), 1);
  // Idle past one second: the short-idle client dials anew, the default one reuses.
  std::this_thread::sleep_for(1100ms);
  // The second client is the control: the same pause, but a 60 s limit. That it keeps its
  // connection shows that the client's setting, not the server, ended the first one.
  ASSERT_TRUE(shortClient->Do("GET", shortIdle.Url()));
  ASSERT_TRUE(defaultClient->Do("GET", defaultIdle.Url()));
  EXPECT_EQ(shortIdle.Accepted(), 2);
  EXPECT_EQ(defaultIdle.Accepted(), 1);
}

TEST(HTTPClientConnections, ConnectionsPerHostAreLimited) {
  struct Case {
    long limit;
    int inFlight;
  };
  // A limit of 0 means the default of 10000, which lets both requests run at once.
  for (const Case& c : {Case{1, 1}, Case{0, 2}}) {
    SCOPED_TRACE(c.limit);
    CountingServer slow(300ms);
    Config config;
    config.MaxConnsPerHost = c.limit;
    auto client = New(config);
    auto start = std::chrono::steady_clock::now();
    std::atomic<int> ok{0};
    {
      // The inner block ends the threads: leaving it joins both, so the time and the counts are
      // taken after both requests are done.
      std::jthread a([&] { ok += client->Do("GET", slow.Url()).has_value(); });
      std::jthread b([&] { ok += client->Do("GET", slow.Url()).has_value(); });
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ok.load(), 2);
    EXPECT_EQ(slow.MaxInFlight(), c.inFlight);
    EXPECT_EQ(slow.Accepted(), c.inFlight);  // the waiting request takes the freed connection
    if (c.limit == 1) {
      // With one connection the second request starts after the first has been answered, so the
      // two delays of 300 ms add up.
      EXPECT_GE(took, 600ms);
    }
  }
}

TEST(HTTPClientConnections, ReadBufferBoundsEachChunk) {
  auto router = std::make_shared<hs::Router>();
  router->Handle("GET", "/big",
                 [](hs::Request&, hs::Response& resp) { resp.body = std::string(1 << 20, 'b'); });
  hs::ServerOptions o;
  o.address = "127.0.0.1";
  auto server = std::move(*hs::Server::Create(o, router));
  ASSERT_TRUE(server->Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/big";
  // The same 1 MiB answer is read with a small buffer and with the default. The second run shows
  // that the bound in the first came from the setting and not from the way the server sends.
  for (std::size_t buffer : {std::size_t{8192}, std::size_t{0}}) {
    SCOPED_TRACE(buffer);
    Config config;
    config.ReadBufferSize = buffer;
    auto client = New(config);
    auto s = client->Stream("GET", url);
    ASSERT_TRUE(s) << s.error().Text();
    std::size_t total = 0, largest = 0;
    while (true) {
      auto chunk = (*s)->Read();
      ASSERT_TRUE(chunk) << chunk.error().Text();
      // An empty piece is the end of the body, and the total below confirms that nothing was lost
      // on the way.
      if (chunk->empty()) break;
      total += chunk->size();
      largest = std::max(largest, chunk->size());
    }
    EXPECT_EQ(total, std::size_t{1} << 20);
    if (buffer != 0) {
      EXPECT_LE(largest, buffer);
    } else {
      EXPECT_GT(largest, 8192u);  // the library's own buffer is larger
    }
  }
  server->Stop();
}

}  // namespace
}  // namespace taskweave::common::httpclient
