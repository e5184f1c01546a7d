// HTTP/2 through libcurl: cleartext by prior knowledge, "Upgrade: h2c" and HTTP/1.1 on one
// port, and over TLS by ALPN beside HTTP/1.1.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/httpserver/server.h"
#include "test/support/keys/keys.h"

namespace taskweave::common::httpserver {
namespace {

using namespace std::chrono_literals;

// libcurl write callback. A body may come in several pieces, so each is appended. A return value
// other than size * n would make libcurl fail the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The callbacks fill body and headers while the transfer runs; status and version stay 0 until the
// test reads them from the handle afterwards.
struct Fetched {
  long status = 0;
  long version = 0;
  std::string body;
  std::string headers;
};

// libcurl calls this once per header line, status line included, so the result is one text that
// the tests search with find().
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Builds a handle for one transfer; the caller performs it and cleans it up. libcurl copies the
// URL string, but it keeps the raw pointers into out, so out must outlive the handle's last
// transfer.
CURL* Easy(uint16_t port, const std::string& path, long version, Fetched* out) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out->body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out->headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // "*" turns proxies off for every host; a proxy set in the environment would otherwise get the
  // loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // libcurl 7.88 fails any second transfer on an HTTP/2 connection it reuses (with any
  // server): every transfer here has a connection of its own.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  if (getenv("H2_VERBOSE")) curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  return c;
}

// Routes are added to router first, then Start builds and runs the server on them. The port is
// read from the server after that.
struct Server2 {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<Server> server;
  // Takes the options by value: a test sets limits of its own, and the address and h2c are
  // overwritten here whatever it passed. The ASSERT macro needs a function that returns void.
  void Start(ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.h2c = true;
    server = std::move(*Server::Create(options, std::shared_ptr<const Router>(router)));
    ASSERT_TRUE(server->Start());
  }
};

class H2 : public ::testing::Test {
 protected:
  // libcurl's global setup runs once before the first test of the suite, ahead of the threads that
  // later make handles of their own.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST_F(H2, PriorKnowledgeUpgradeAndHttp11ShareThePortAndTheHandlers) {
  Server2 s;
  s.router->Handle("", "/echo/{name}", [](Request& req, Response& resp) {
    // The answer names the protocol in a header and the parsed request in the body, so one
    // comparison covers method, path parameter, header, body and host. A GET of /echo/a with X-In:
    // v gives "GET a v  host"; the two spaces surround the empty body.
    resp.SetHeader("X-Proto", std::string(req.proto));
    resp.SetHeader("Content-Type", "text/plain");
    resp.body = std::string(req.method) + " " + std::string(req.Param("name")) + " " +
                std::string(req.Header("x-in").value_or("-")) + " " + std::string(req.body) + " " +
                std::string(req.host.empty() ? "nohost" : "host");
  });
  ServerOptions options;
  // The limit lies between the short bodies, which pass, and the 2000 bytes of big, which must
  // give 413.
  options.maxBodyBytes = 1000;
  s.Start(options);
  uint16_t port = s.server->Port();

  struct Case {
    const char* name;
    long version;
    const char* body;  // a POST when set
    long wantVersion;
    long wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"prior knowledge", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, nullptr, CURL_HTTP_VERSION_2_0, 200,
       "GET a v  host"},
      {"prior knowledge with a body", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, "payload",
       CURL_HTTP_VERSION_2_0, 200, "POST a v payload host"},
      {"upgrade", CURL_HTTP_VERSION_2_0, nullptr, CURL_HTTP_VERSION_2_0, 200, "GET a v  host"},
      {"HTTP/1.1", CURL_HTTP_VERSION_1_1, "x", CURL_HTTP_VERSION_1_1, 200, "POST a v x host"},
      {"body over the limit", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, "", CURL_HTTP_VERSION_2_0, 413,
       ""},
  };
  std::string big(2000, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched f;
    CURL* e = Easy(port, "/echo/a", c.version, &f);
    curl_slist* headers = curl_slist_append(nullptr, "X-In: v");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (c.body != nullptr) {
      // The 413 row has an empty body in the table, which only marks it as a POST; the bytes
      // really sent come from big.
      const std::string& body = c.wantStatus == 413 ? big : std::string(c.body);
      // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once. The
      // copy is needed because body ends with this block, before the transfer runs.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    CURLcode rc = curl_easy_perform(e);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &f.version);
    EXPECT_EQ(f.status, c.wantStatus);
    EXPECT_EQ(f.version, c.wantVersion);
    EXPECT_EQ(f.body, c.wantBody);
    if (c.wantStatus == 200) {
      // HTTP/2 field names are lower case on the wire, while the HTTP/1.1 answer has the canonical
      // form, so the spelling also shows which protocol wrote the headers.
      EXPECT_NE(f.headers.find(c.wantVersion == CURL_HTTP_VERSION_2_0 ? "x-proto: HTTP/2.0"
                                                                      : "X-Proto: HTTP/1.1"),
                std::string::npos)
          << f.headers;
      EXPECT_NE(f.headers.find(c.wantVersion == CURL_HTTP_VERSION_2_0 ? "content-length: "
                                                                      : "Content-Length: "),
                std::string::npos);
    }
    // libcurl does not copy the header list: it can be freed only once the transfer is over.
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
  }
  EXPECT_TRUE(s.server->Stop());
}

// Runs the multi handle until done() holds or 10 s pass.
bool Drive(CURLM* m, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    int running = 0;
    // Does what can be done without blocking. The poll below then waits at most 20 ms, because
    // done() may depend on a server thread that causes no socket activity here.
    curl_multi_perform(m, &running);
    int fds = 0;
    curl_multi_poll(m, nullptr, 0, 20, &fds);
  }
  // Asked once more, so that a condition met just as the time ran out still counts.
  return done();
}

// A minimal HTTP/2 client on libnghttp2, for what libcurl cannot show: streams multiplexed on
// one connection, one of them reset.
class RawH2Client {
 public:
  // What has arrived for one stream. closed is set by a normal end and by a reset alike; error
  // tells them apart, with 0 for no error.
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    uint32_t error = 0;
  };

  // Connects with a blocking call and prepares the nghttp2 session. A failed connect is only
  // recorded, so the test has to ask Connected() before it goes on.
  explicit RawH2Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, SendCb);
    nghttp2_session_callbacks_set_on_header_callback(cb, HeaderCb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, DataCb);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, CloseCb);
    // The session keeps this as its user data, and the callbacks turn it back into the client
    // through Self. The object must therefore stay at its address while the session lives.
    nghttp2_session_client_new(&session_, cb, this);
    // The session has its own copy of the callback table by now.
    nghttp2_session_callbacks_del(cb);
    // A client's connection has to open with a SETTINGS frame. It is only queued here, and goes
    // out in the first Pump, ahead of the requests.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~RawH2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }
  bool Connected() const { return connected_; }

  // Queues a GET and returns its stream id; nothing is sent before the next Pump. Several calls in
  // a row thus put several streams on the connection together. Client streams have odd ids: 1, 3,
  // 5.
  int32_t Get(const std::string& path) {
    // Without the NO_COPY flags nghttp2 copies names and values during the submit, so the local
    // strings may end with this method.
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::string get = "GET", scheme = "http", authority = "127.0.0.1";
    nghttp2_nv headers[] = {nv(":method", get), nv(":scheme", scheme), nv(":authority", authority),
                            nv(":path", path)};
    int32_t id = nghttp2_submit_request(session_, nullptr, headers, 4, nullptr, nullptr);
    // Makes the entry now, so that Of(id) shows an open stream before any frame of the answer has
    // come.
    streams_[id];
    return id;
  }
  // Queues the reset for the next Pump. Once it is sent, nghttp2 closes the stream and CloseCb
  // marks it closed, without an answer from the server.
  void Reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  Stream& Of(int32_t id) { return streams_[id]; }

  // Exchanges frames until done() holds or 10 s pass.
  bool Pump(const std::function<bool()>& done) {
    // The callbacks run inside the nghttp2 calls below, on the calling thread, which is why
    // streams_ has no lock.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Runs on every pass, since received frames can queue replies such as a SETTINGS
      // acknowledgement or a window update.
      if (nghttp2_session_send(session_) != 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // The server closed the connection or the read failed. That is still a success if the
        // awaited frames came first.
        if (n <= 0) return done();
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf),
                                     static_cast<size_t>(n)) < 0) {
          return false;
        }
      }
    }
    return done();
  }

 private:
  static RawH2Client& Self(void* u) { return *static_cast<RawH2Client*>(u); }
  static ssize_t SendCb(nghttp2_session*, const uint8_t* data, size_t len, int, void* u) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A short write is fine: nghttp2 offers the rest again.
    ssize_t n = ::send(Self(u).fd_, data, len, MSG_NOSIGNAL);
    return n < 0 ? static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE) : n;
  }
  static int HeaderCb(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* u) {
    // Other headers are ignored; the pseudo-header :status holds the code as decimal text.
    if (std::string_view(reinterpret_cast<const char*>(name), nlen) == ":status") {
      Self(u).streams_[f->hd.stream_id].status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), vlen));
    }
    return 0;
  }
  static int DataCb(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* u) {
    Self(u).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int CloseCb(nghttp2_session*, int32_t id, uint32_t error, void* u) {
    Stream& s = Self(u).streams_[id];
    s.closed = true;
    s.error = error;
    return 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
};

// Client-gone for a stream: reset by the client, or abandoned by libcurl.
TEST_F(H2, StreamResetTellsTheHandlerAndSparesTheConnection) {
  Server2 s;
  // Guards held, tokens and answerers, which the server's handlers and the test thread both use.
  std::mutex mu;
  std::vector<Responder> held;
  std::vector<std::stop_token> tokens;
  concurrency::OneShot<bool> arrived;
  s.router->HandleAsync("GET", "/wait", [&](Request& req, Responder r) {
    std::lock_guard lock(mu);
    tokens.push_back(req.ClientGone());
    // Keeping the Responder leaves the stream unanswered. Dropping it here would send a 500 and
    // end the stream before the reset.
    held.push_back(std::move(r));
    arrived.Set(true);
  });
  std::vector<std::jthread> answerers;
  s.router->HandleAsync("GET", "/later", [&](Request&, Responder r) {
    // Answered from another thread.
    std::lock_guard lock(mu);
    answerers.emplace_back([r = std::move(r)]() mutable {
      std::this_thread::sleep_for(10ms);
      Response resp;
      resp.body = "later";
      r.Send(std::move(resp));
    });
  });
  s.Start();
  uint16_t port = s.server->Port();

  {
    RawH2Client c(port);
    ASSERT_TRUE(c.Connected());
    int32_t wait = c.Get("/wait");
    // The reset must hit a request that a handler already holds, so the test waits for the handler
    // first.
    ASSERT_TRUE(c.Pump([&] { return arrived.Ready(); }));
    int32_t later = c.Get("/later");
    // The reset of one stream and the new request share the connection; that /later is answered
    // shows that only the one stream was ended.
    c.Reset(wait);
    ASSERT_TRUE(c.Pump([&] { return c.Of(later).closed; }));
    EXPECT_EQ(c.Of(later).status, 200);
    EXPECT_EQ(c.Of(later).body, "later");
    std::lock_guard lock(mu);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens[0].stop_requested());
    // The late answer of the reset stream goes nowhere; the connection still serves.
    held.clear();
  }
  // libcurl abandoning a transfer in flight.
  arrived = concurrency::OneShot<bool>();
  CURLM* m = curl_multi_init();
  Fetched f;
  CURL* e = Easy(port, "/wait", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, &f);
  curl_multi_add_handle(m, e);
  ASSERT_TRUE(Drive(m, [&] { return arrived.Ready(); }));
  // Taking the handle out in mid-transfer makes libcurl give the request up; no answer was sent,
  // as held has the Responder.
  curl_multi_remove_handle(m, e);
  curl_easy_cleanup(e);
  curl_multi_cleanup(m);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The server notices the loss on a thread of its own, some time after the cleanup, so the token
  // is polled.
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(mu);
    if (tokens.size() == 2 && tokens[1].stop_requested()) break;
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lock(mu);
    // One token came from the raw client's request and one from libcurl's.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_TRUE(tokens[1].stop_requested());
    held.clear();
  }
  EXPECT_TRUE(s.server->Stop());
  // Joins the answering threads, since a jthread joins when destroyed.
  answerers.clear();
}

TEST_F(H2, StopClosesIdleConnectionsAtOnce) {
  Server2 s;
  s.router->Handle("GET", "/x", [](Request&, Response& r) { r.body = "x"; });
  s.Start();
  RawH2Client c(s.server->Port());
  ASSERT_TRUE(c.Connected());
  int32_t id = c.Get("/x");
  // After this the connection is open but has no stream, which is the idle state under test.
  ASSERT_TRUE(c.Pump([&] { return c.Of(id).closed; }));
  EXPECT_EQ(c.Of(id).body, "x");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.server->Stop(5s));
  // Far less than the 5 s allowed to Stop: an idle connection must not use up the waiting time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(H2, StopEndsStreamsThatNeverAnswer) {
  Server2 s;
  std::mutex mu;
  std::vector<Responder> held;
  std::vector<std::stop_token> tokens;
  concurrency::OneShot<bool> arrived;
  s.router->HandleAsync("", "/never", [&](Request& req, Responder r) {
    std::lock_guard lock(mu);
    tokens.push_back(req.ClientGone());
    held.push_back(std::move(r));
    arrived.Set(true);
  });
  s.Start();
  Fetched f;
  CURL* e = Easy(s.server->Port(), "/never", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, &f);
  // curl_easy_perform blocks until the server drops the stream, so it needs a thread beside the
  // one that calls Stop.
  std::thread client([&] { (void)curl_easy_perform(e); });
  ASSERT_TRUE(arrived.WaitFor(10s));
  // False, because the held request is still unanswered when the 100 ms are over.
  EXPECT_FALSE(s.server->Stop(100ms));
  client.join();
  curl_easy_cleanup(e);
  std::lock_guard lock(mu);
  EXPECT_TRUE(tokens[0].stop_requested());
  // The server goes first on purpose: the Responders in held then send their 500 from their
  // destructors with no server left, which must do no harm.
  s.server.reset();
  held.clear();
}

// Start, serve HTTP/2 (prior knowledge, many streams per connection, answers now and from
// another thread, resets) beside HTTP/1.1 and upgrades, stop: repeated, for the sanitizers.
TEST_F(H2, StartStopStressWithLiveStreams) {
  auto router = std::make_shared<Router>();
  // Counts HTTP/2 requests alone, so the last check fails if only HTTP/1.1 got through.
  std::atomic<int> h2Served{0};
  router->Handle("GET", "/now", [&](Request& req, Response& r) {
    if (req.proto == "HTTP/2.0") ++h2Served;
    r.body = "now";
  });
  std::atomic<bool> quit{false};
  std::mutex mu;
  std::vector<Responder> queue;
  std::thread answerer([&] {
    while (!quit) {
      std::vector<Responder> batch;
      {
        std::lock_guard lock(mu);
        // Takes the whole batch under the lock and answers outside it, so handlers can queue more
        // meanwhile. The queue spans the rounds, so an answer may come after its server has
        // stopped.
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
  for (int round = 0; round < 12; ++round) {
    ServerOptions options;
    options.address = "127.0.0.1";
    options.ioThreads = 3;
    options.h2c = true;
    auto server = std::move(*Server::Create(options, std::shared_ptr<const Router>(router)));
    ASSERT_TRUE(server->Start());
    uint16_t port = server->Port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
      clients.emplace_back([&, t] {
        while (!stop) {
          RawH2Client c(port);
          if (!c.Connected()) continue;
          for (int batch = 0; batch < 10 && !stop; ++batch) {
            std::vector<int32_t> ids;
            // Mixes the two routes in each batch: for t = 0, even i asks for /later and odd i for
            // /now, four of each, and t = 1 swaps them.
            for (int i = 0; i < 8; ++i) ids.push_back(c.Get((i + t) % 2 ? "/now" : "/later"));
            // Batches 2, 5 and 8 reset their last stream, which may be on either route depending
            // on t.
            if (batch % 3 == 2) c.Reset(ids.back());
            bool ok = c.Pump([&] {
              for (int32_t id : ids) {
                // An open stream keeps the pump going until stop is set; then the client leaves
                // without its answers.
                if (!c.Of(id).closed) return stop.load();
              }
              return true;
            });
            if (!ok) break;
          }
        }
      });
    }
    // HTTP/1.1 and upgrades on the same port.
    clients.emplace_back([&] {
      while (!stop) {
        Fetched f;
        CURL* e =
            Easy(port, "/later", round % 2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1, &f);
        // Replaces the 10 s of Easy, so that joining this thread is not held up by a request that
        // got no answer.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 2000L);
        (void)curl_easy_perform(e);
        curl_easy_cleanup(e);
      }
    });
    std::this_thread::sleep_for(40ms);
    auto start = std::chrono::steady_clock::now();
    // Rounds 0, 3, 6 and 9 give no time to finish. The result is not checked, since streams may
    // well be open; what counts is the time taken.
    server->Stop(round % 3 == 0 ? 0ms : 50ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "round " << round;
    stop = true;
    for (auto& c : clients) c.join();
  }
  quit = true;
  answerer.join();
  EXPECT_GT(h2Served.load(), 0);
}

TEST(H2Tls, ByAlpnBesideHttp1) {
  // The process id keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("h2-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto certs = test::support::keys::WriteCertFiles(dir.string(), std::string(64, 'a'));
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, certs->serverCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs->serverKey.c_str(), SSL_FILETYPE_PEM), 1);
  // Client certificates are required and checked against the CA.
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, certs->caCert.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  auto router = std::make_shared<Router>();
  router->Handle("POST", "/echo", [](Request& req, Response& resp) {
    resp.body = std::string(req.proto) + (req.tls ? " tls " : " plain ") + std::string(req.body);
  });
  ServerOptions options;
  options.address = "127.0.0.1";
  options.tls = ctx;
  options.h2 = true;
  auto server = std::move(*Server::Create(options, std::shared_ptr<const Router>(router)));
  // The test gives up its reference here, so the server has to keep the context alive by itself.
  SSL_CTX_free(ctx);
  ASSERT_TRUE(server->Start());

  struct Case {
    long version;
    bool clientCert;
    std::string body;  // empty: the handshake is refused
  };
  const std::vector<Case> cases = {
      {CURL_HTTP_VERSION_2TLS, true, "HTTP/2.0 tls hi"},
      {CURL_HTTP_VERSION_1_1, true, "HTTP/1.1 tls hi"},
      {CURL_HTTP_VERSION_2TLS, false, ""},
  };
  for (const auto& c : cases) {
    Fetched f;
    CURL* e = Easy(server->Port(), "/echo", c.version, &f);
    const std::string url = "https://localhost:" + std::to_string(server->Port()) + "/echo";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Pins localhost to the IPv4 address the server listens on, so the system's resolver has no
    // say.
    curl_slist* resolve = curl_slist_append(
        nullptr, ("localhost:" + std::to_string(server->Port()) + ":127.0.0.1").c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(e, CURLOPT_CAINFO, certs->caCert.c_str());
    if (c.clientCert) {
      curl_easy_setopt(e, CURLOPT_SSLCERT, certs->clientCert.c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, certs->clientKey.c_str());
    }
    // libcurl keeps just the pointer here, which a string literal allows.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "hi");
    CURLcode rc = curl_easy_perform(e);
    curl_easy_cleanup(e);
    curl_slist_free_all(resolve);
    if (c.body.empty()) {
      // Only failure is checked, not a particular code: under TLS 1.3 the client can finish its
      // side of the handshake before the server's refusal reaches it.
      EXPECT_NE(rc, CURLE_OK);
      EXPECT_TRUE(f.body.empty());
      continue;
    }
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(f.body, c.body);
  }
  server->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::common::httpserver
