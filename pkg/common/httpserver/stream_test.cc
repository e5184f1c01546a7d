// Request bodies read as they arrive: large uploads into files over HTTP/1.1 and HTTP/2 with
// the server's memory flat, the body limit and the read time-out mid-body, back pressure, and
// answers sent before the body's end.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/httpserver/multipart.h"
#include "pkg/common/httpserver/proxy.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/httpserver/upload.h"
#include "test/support/http/client.h"
#include "test/support/wait/eventually.h"

namespace taskweave::common::httpserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Checks a running server on loopback with bodies streamed in either direction. MadeBody produces
// a repeatable run of bytes and its digest, libcurl or a raw socket carries it, and the file sink
// route stores it and answers with size and digest, so one string comparison shows that the bytes
// arrived whole. The fixture owns the router, the sink's directory and the server: a test adds its
// routes, calls Start, then drives clients. Handlers that would block hand their stream to a
// thread, which is joined before the test ends.
constexpr std::uint64_t kBigUpload = 32u << 20;
#else
// Eight times the 32 MiB of growth that ExpectFlatUpload allows, so a server that gathered the
// whole body in memory would fail the check.
constexpr std::uint64_t kBigUpload = 256u << 20;
#endif

// A body made up as it is sent, and its digest.
struct MadeBody {
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  // The generator needs a state other than zero, since shifts and xors of zero stay zero. The
  // fixed start makes two bodies of equal size identical.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  // The reading sides start their digests from the same value, which is what makes the results
  // comparable.
  std::uint64_t digest = 1469598103934665603ull;
  // Stop after this many bytes without ending (a client that stalls).
  std::uint64_t stallAt = UINT64_MAX;
};

// Works byte by byte and carries its state in digest, so the result depends on the bytes and their
// order but not on how they were cut into pieces.
void Fold(std::uint64_t& digest, std::string_view bytes) {
  for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
}

// Has the shape of a libcurl read callback, and is also called directly with size 1 to fill a
// buffer. It returns 0 once size bytes were made, which libcurl takes as the end of the body.
size_t MakeBody(char* out, size_t size, size_t n, void* user) {
  auto* b = static_cast<MadeBody*>(user);
  std::size_t want = std::min<std::uint64_t>(size * n, b->size - b->sent);
  // Tested before a piece is made, so sent can pass stallAt by part of a piece. The pause leaves
  // the transfer open with nothing more to send, unlike a return of 0.
  if (b->sent >= b->stallAt) return CURL_READFUNC_PAUSE;
  for (std::size_t i = 0; i < want; ++i) {
    // The state advances once for each byte and its low byte is kept, so the content does not
    // depend on the buffer sizes libcurl asks for.
    b->state ^= b->state << 13;
    b->state ^= b->state >> 7;
    b->state ^= b->state << 17;
    out[i] = static_cast<char>(b->state);
  }
  Fold(b->digest, std::string_view(out, want));
  b->sent += want;
  return want;
}

// Appends to the std::string behind out, for reply bodies and header lines alike. Returning fewer
// bytes than were given would make libcurl abort the transfer.
size_t KeepReply(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Uploaded {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
};

// Posts body to /upload and returns whatever came back. The transfer's code and the HTTP status
// are kept apart, because a refused upload can have a valid status and still end in a libcurl
// error.
Uploaded Upload(uint16_t port, long version, MadeBody& body, bool sized, long timeoutMs = 120000) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
  Uploaded out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, MakeBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &body);
  // An empty Expect header stops libcurl from sending Expect: 100-continue and waiting for the
  // server's consent before the body.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (sized) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size));
  } else if (version != CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE) {
    // HTTP/1.1 without a length needs chunked coding to mark the body's end. HTTP/2 marks it in
    // its own framing and has no such coding.
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepReply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Ignores proxy settings from the environment, which could otherwise catch the loopback
  // requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Closes the connection after the transfer, so that no case runs on a connection left by an
  // earlier one.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (getenv("UPLOAD_VERBOSE")) curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  out.code = curl_easy_perform(c);
  // Stays 0 when no response arrived at all.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return out;
}

// A memory figure of this process from /proc, in bytes ("VmRSS:" now, "VmHWM:" the peak
// since the last reset).
std::uint64_t StatusBytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel writes these lines as a number and kB. stoull skips the blanks before the number
    // and stops at the unit, so 2048 kB becomes 2097152 bytes.
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}
std::uint64_t PeakRss() { return StatusBytes("VmHWM:"); }
std::uint64_t Rss() { return StatusBytes("VmRSS:"); }
// Writing 5 to clear_refs sets the peak figure back to the current resident size. The temporary
// stream is flushed and closed at the end of the statement, so the reset is done on return.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct UploadCase {
  const char* name;
  long version;
  bool sized;
};

// Uploads kBigUpload bytes to the file sink at `port`: the answer holds the bytes' size and
// digest, and the process's peak resident memory grew by less than 32 MiB meanwhile.
void ExpectFlatUpload(uint16_t port, const UploadCase& c) {
  // Client and server share this process, so the measured growth covers both ends. That is why the
  // body is made piece by piece and not held in a string.
  std::uint64_t before = Rss();
  ResetPeakRss();
  MadeBody body;
  body.size = kBigUpload;
  Uploaded r = Upload(port, c.version, body, c.sized);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200) << r.body;
  // The left side was read back from the sink's file, the right side was computed while sending,
  // so a lost, repeated or reordered piece shows up here.
  EXPECT_EQ(r.body, std::to_string(kBigUpload) + " " + std::to_string(body.digest));
  // Both figures are unsigned. A peak below the starting size would wrap to a huge growth without
  // this test.
  std::uint64_t grown = PeakRss() > before ? PeakRss() - before : 0;
  EXPECT_LT(grown, 32u << 20) << "peak resident memory grew by " << (grown >> 20) << " MiB";
}

// Writes /upload into a file of a private directory under `base` and answers the file's
// size and digest (read back from the file); every failure is recorded.
struct FileSinkRoute {
  fs::path base;
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<int> started{0};

  void Register(Router& router) {
    router.HandleStream("POST", "/upload", [this](Request& req, Responder r) {
      ++started;
      // Members are destroyed in reverse order, so the file goes before the directory that holds
      // it.
      struct Upload {
        UploadDir dir;
        UploadFile file;
        Responder responder;
      };
      auto dir = UploadDir::Create(base.string());
      ASSERT_TRUE(dir) << dir.error().Text();
      auto file = dir->NewFile();
      ASSERT_TRUE(file) << file.error().Text();
      // Shared by the two callbacks below, so the directory and file live until the last of them
      // is gone. That can be after the client has its answer, which is why tests wait for Empty
      // instead of checking once.
      auto up = std::make_shared<Upload>(Upload{std::move(*dir), std::move(*file), std::move(r)});
      DrainBody(
          req.TakeBody(), [up](std::string_view piece) { return up->file.Write(piece); },
          [this, up](Status st) {
            // Covers a body that broke off, passed the limit or timed out. The text is recorded
            // first because the client may be gone or may get a different answer, and the tests
            // read the reason from errors.
            if (!st) {
              std::lock_guard lock(mu);
              errors.push_back(st.error().Text());
              up->responder.Send(Response{400, {}, st.error().Text()});
              return;
            }
            (void)up->file.Close();
            std::ifstream in(up->file.Path(), std::ios::binary);
            std::uint64_t digest = 1469598103934665603ull;
            std::string buf(1 << 20, '\0');
            // A short last read sets the stream's fail state although bytes arrived, so gcount is
            // asked too. A file of 1.5 MiB gives one full block, then 512 KiB through gcount, then
            // 0 and the loop ends.
            while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) ||
                   in.gcount() > 0) {
              Fold(digest, std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
            }
            up->responder.Send(
                Response{200, {}, std::to_string(up->file.Size()) + " " + std::to_string(digest)});
          });
    });
  }
  // True once no request's private directory is left under base.
  bool Empty() const { return fs::is_empty(base); }
  // Returns a copy made under the lock, because handlers may add errors from server threads at the
  // same time.
  std::string LastError() {
    std::lock_guard lock(mu);
    return errors.empty() ? "" : errors.back();
  }
};

class StreamedBody : public ::testing::Test {
 protected:
  // Done once for the suite, before a test starts threads that use libcurl.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's directories,
    // so Empty sees only this test's uploads.
    sink_.base = fs::temp_directory_path() /
                 ("stream-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(sink_.base);
  }
  void TearDown() override {
    // The server stops before the directory is removed, so its requests are not left writing into
    // it. server_ is null if Start failed early or was not reached.
    if (server_) server_->Stop(0ms);
    fs::remove_all(sink_.base);
  }
  // Overrides the address and turns on cleartext HTTP/2, which the prior-knowledge clients need.
  // Call it after the test's own routes are added, as the server gets the router as const.
  void Start(ServerOptions options) {
    options.address = "127.0.0.1";
    options.h2c = true;
    sink_.Register(*router_);
    auto s = Server::Create(options, std::shared_ptr<const Router>(router_));
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
  }

  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  FileSinkRoute sink_;
  std::unique_ptr<Server> server_;
};

TEST_F(StreamedBody, LargeUploadsReachAFileWithTheServersMemoryFlat) {
  ServerOptions options;
  // 1 GiB lies well above kBigUpload, so the body limit plays no part here.
  options.maxBodyBytes = 1u << 30;
  Start(options);
  const UploadCase cases[] = {
      {"HTTP/1.1 with Content-Length", CURL_HTTP_VERSION_1_1, true},
      {"HTTP/1.1 chunked", CURL_HTTP_VERSION_1_1, false},
      {"HTTP/2 with content-length", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, true},
      {"HTTP/2 without a length", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, false},
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFlatUpload(server_->Port(), c);
    // Polled, since the upload's directory may be released a moment after the answer was sent.
    EXPECT_TRUE(test::support::Eventually([&] { return sink_.Empty(); }));
  }
}

// A proxy in front of the file sink: uploads pass through it piece by piece, and a large
// streamed reply comes back the same way, with the process's memory flat both ways.
TEST_F(StreamedBody, TheProxyStreamsLargeBodiesBothWays) {
  // Guards writers, which the handler fills on a server thread and the test empties at the end.
  std::mutex mu;
  std::vector<std::jthread> writers;
  router_->HandleAsync("GET", "/download", [&](Request&, Responder r) {
    Response head;
    head.SetHeader("Content-Length", std::to_string(kBigUpload));
    // The second argument bounds what may wait in the stream, here 1 MiB against a reply of
    // kBigUpload bytes.
    ReplyStream out = r.Stream(std::move(head), 1u << 20);
    std::lock_guard lock(mu);
    // Write waits while the stream is full, so the loop needs a thread of its own and the handler
    // can return.
    writers.emplace_back([stream = std::move(out)]() mutable {
      MadeBody made;
      made.size = kBigUpload;
      std::string piece(256 * 1024, '\0');
      while (made.sent < made.size) {
        std::size_t n = MakeBody(piece.data(), 1, piece.size(), &made);
        // A false result means the reply can no longer be delivered, and the thread ends without
        // calling End.
        if (!stream.Write(piece.substr(0, n))) return;
      }
      stream.End();
    });
  });
  ServerOptions options;
  options.maxBodyBytes = 1u << 30;
  Start(options);
  auto proxy = ReverseProxy::Create({"http://127.0.0.1:" + std::to_string(server_->Port())});
  ASSERT_TRUE(proxy) << proxy.error().Text();
  auto frontRouter = std::make_shared<Router>();
  // This is the front server's one route, so uploads and the download both pass through the proxy.
  frontRouter->HandleStream("", "/{p:*}", (*proxy)->Handler());
  ServerOptions fo;
  fo.address = "127.0.0.1";
  fo.h2c = true;
  // The front server applies a limit of its own, so it has to be raised as well as the one behind
  // it.
  fo.maxBodyBytes = 1u << 30;
  auto front = std::move(*Server::Create(fo, std::shared_ptr<const Router>(frontRouter)));
  ASSERT_TRUE(front->Start());

  const UploadCase cases[] = {
      {"HTTP/1.1 with Content-Length", CURL_HTTP_VERSION_1_1, true},
      {"HTTP/1.1 chunked", CURL_HTTP_VERSION_1_1, false},
      {"HTTP/2 without a length", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, false},
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFlatUpload(front->Port(), c);
  }

  // Unused in builds where the growth check below is compiled out, hence the attribute.
  [[maybe_unused]] std::uint64_t before = Rss();
  ResetPeakRss();
  MadeBody expected;
  expected.size = kBigUpload;
  {
    // Runs the generator once on its own to learn the digest the download must have. The 1 MiB
    // scratch buffer is reused for each piece and freed at the end of the block, which keeps it
    // small beside the 32 MiB allowance.
    std::string scratch(1 << 20, '\0');
    while (expected.sent < expected.size) MakeBody(scratch.data(), 1, scratch.size(), &expected);
  }
  struct Received {
    std::uint64_t size = 0;
    std::uint64_t digest = 1469598103934665603ull;
  } got;
  CURL* e = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(front->Port()) + "/download";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // The plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic, so no
  // conversion would take place by itself.
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        // Only a running size and digest are kept. Storing the reply would add its full size to
        // the memory being measured.
        auto* g = static_cast<Received*>(u);
        Fold(g->digest, std::string_view(d, s * n));
        g->size += s * n;
        return s * n;
      });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 120000L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  EXPECT_EQ(curl_easy_perform(e), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got.size, kBigUpload);
  EXPECT_EQ(got.digest, expected.digest);
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine keeps every freed reply piece resident
  std::uint64_t grown = PeakRss() > before ? PeakRss() - before : 0;
  EXPECT_LT(grown, 32u << 20) << "peak resident memory grew by " << (grown >> 20) << " MiB";
#endif

  // Stops the front server before releasing the proxy its route uses, and the server behind the
  // proxy last.
  front->Stop(0ms);
  proxy->reset();
  server_->Stop(0ms);
  std::lock_guard lock(mu);
  // Joins the writers while mu is held. This cannot deadlock, as the writer threads do not take mu
  // and the handlers that do have stopped with the server.
  writers.clear();
}

TEST_F(StreamedBody, TheLimitCrossedMidBodyAnswers413AndLeavesNoFile) {
  ServerOptions options;
  options.maxBodyBytes = 1u << 20;
  Start(options);
  // Only bodies without a declared length get as far as the handler. A declared one is refused up
  // front, as the end of the test shows.
  const std::pair<const char*, long> cases[] = {
      {"HTTP/1.1 chunked", CURL_HTTP_VERSION_1_1},
      {"HTTP/2 without a length", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE},
  };
  for (const auto& [name, version] : cases) {
    SCOPED_TRACE(name);
    MadeBody body;
    // Eight times the limit, so there is plenty left to send when the server refuses.
    body.size = 8u << 20;
    int startedBefore = sink_.started.load();
    // libcurl may hold an upload refused early until its own time-out: the answer counts.
    Uploaded r = Upload(server_->Port(), version, body, false, 3000);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(sink_.started.load(), startedBefore + 1);  // the handler had begun
    EXPECT_LT(body.sent, body.size);                     // the client was stopped early
    // The client sees 413 while the handler's body reader gets its own error. Both are checked, as
    // is the removal of the partly written file.
    EXPECT_TRUE(test::support::Eventually([&] {
      return sink_.LastError() == "http: request body too large";
    })) << sink_.LastError();
    EXPECT_TRUE(test::support::Eventually([&] { return sink_.Empty(); }));
  }
  // A declared length over the limit is refused before the handler runs.
  MadeBody body;
  // 2 MiB declared against a limit of 1 MiB: the length alone decides, so started must not move.
  body.size = 2u << 20;
  int startedBefore = sink_.started.load();
  EXPECT_EQ(Upload(server_->Port(), CURL_HTTP_VERSION_1_1, body, true).status, 413);
  EXPECT_EQ(sink_.started.load(), startedBefore);
}

TEST_F(StreamedBody, AClientThatStopsSendingHitsTheReadTimeout) {
  ServerOptions options;
  options.readTimeout = 300ms;
  Start(options);
  // Shared by both protocols: the reader must have been told of the time-out, and the partial file
  // must be gone.
  auto expectTimedOut = [&] {
    EXPECT_TRUE(test::support::Eventually([&] {
      return sink_.LastError() == "http: request body not read in time";
    })) << sink_.LastError();
    EXPECT_TRUE(test::support::Eventually([&] { return sink_.Empty(); }));
    std::lock_guard lock(sink_.mu);
    // Without this the HTTP/2 case could pass on the error text left by the HTTP/1.1 case.
    sink_.errors.clear();
  };
  {
    SCOPED_TRACE("HTTP/1.1");
    int fd = test::support::http::RawConnect(server_->Port());
    ASSERT_GE(fd, 0);
    // Declares 4 MiB and sends 64 KiB, so the server is left waiting in the middle of the body.
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" +
                       std::string(64u << 10, 'a');
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    char c;
    // Blocks until the server acts, so the time taken below is the server's time-out.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // closed, no answer
    auto took = std::chrono::steady_clock::now() - start;
    // Allows 50 ms below the 300 ms time-out for timer slack, and a wide margin above it for a
    // busy machine.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    ::close(fd);
    expectTimedOut();
  }
  {
    SCOPED_TRACE("HTTP/2");
    MadeBody body;
    body.size = 4u << 20;
    // Far short of the 4 MiB declared. MakeBody then pauses the transfer and the stream stays
    // open.
    body.stallAt = 64u << 10;
    auto start = std::chrono::steady_clock::now();
    // Upload's own time-out is 120 seconds, so an end within 5 seconds has to come from the
    // server.
    Uploaded r = Upload(server_->Port(), CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, body, true);
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    expectTimedOut();
  }
}

// A handler that holds its first piece: the server reads no more, so the client can send only
// what the socket buffers hold. Read from another thread, the body then arrives whole.
TEST_F(StreamedBody, AHandlerThatHoldsAPieceStopsTheConnectionReading) {
  concurrency::OneShot<bool> release;
  std::atomic<std::uint64_t> total{0};
  // Declared after release and total, so it is joined before the objects its thread refers to are
  // destroyed.
  std::jthread reader;
  router_->HandleStream("PUT", "/slow", [&](Request& req, Responder r) {
    // The body and the responder move into the thread and the handler returns at once. The reader
    // can then wait without holding up the server's own threads.
    reader = std::jthread([&, body = req.TakeBody(), r = std::move(r)]() mutable {
      auto first = body.Read();
      ASSERT_TRUE(first) << first.error().Text();
      total += first->size();
      // The first piece has been taken and no more is asked for until the test sets release.
      release.Wait();
      while (true) {
        auto piece = body.Read();
        ASSERT_TRUE(piece) << piece.error().Text();
        // An empty piece marks the end of the body, while a failed read has already been caught by
        // the assertion.
        if (piece->empty()) break;
        total += piece->size();
      }
      r.Send(Response{200, {}, std::to_string(total.load())});
    });
  });
  Start({});
  constexpr std::size_t kBody = 48u << 20;
  int fd = test::support::http::RawConnect(server_->Port());
  ASSERT_GE(fd, 0);
  std::string head =
      "PUT /slow HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  // Sent while the socket still blocks, so the head goes out whole. Only the body is sent without
  // blocking.
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string chunk(64u << 10, 'b');
  std::size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  // If the server holds back as it should, this loop runs the full 2 seconds: it ends early only
  // when the whole body was accepted.
  while (sent < kBody && std::chrono::steady_clock::now() < deadline) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kBody - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else {
      // The usual reason is a full send buffer, so wait a little and try again.
      std::this_thread::sleep_for(5ms);
    }
  }
  // Half of the 48 MiB body leaves ample room for what the socket buffers on both sides take in.
  EXPECT_LT(sent, 24u << 20) << "the server kept reading a body nobody took";
  release.Set(true);
  ::fcntl(fd, F_SETFL, 0);
  // The socket blocks again from here. Going on from sent makes the total exactly kBody, the
  // number the reply must give.
  while (sent < kBody) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kBody - sent), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The blank line before the number ties the match to the start of the reply's body, so a
  // Content-Length line cannot satisfy it.
  EXPECT_NE(
      std::string_view(buf, static_cast<std::size_t>(n)).find("\r\n\r\n" + std::to_string(kBody)),
      std::string_view::npos);
  ::close(fd);
}

// Answered before the body was read: HTTP/1.1 closes the connection after the answer (the rest
// is never read as a next request); HTTP/2 drops the rest and resets the stream a moment after
// the answer.
TEST_F(StreamedBody, AnAnswerBeforeTheBodysEndNeverHangs) {
  router_->HandleStream("POST", "/early", [](Request& req, Responder r) {
    (void)req.TakeBody();
    // Answers at once, with the body already given up and most of it still on its way.
    r.Send(Response{202, {}, "early"});
  });
  router_->Handle("GET", "/after", [](Request&, Response& r) { r.body = "after"; });
  Start({});
  auto c = test::support::http::Client::Dial(server_->Port());
  ASSERT_TRUE(c);
  // The second request lies inside the 100000 bytes declared for the first, so it is body data. A
  // server that kept the connection and skipped the unread body wrongly would answer it.
  ASSERT_TRUE(
      (*c)->Write("POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
                  "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = (*c)->ReadReply();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->Header("Connection"), "close");
  // Together with the single 202 this shows that /after was not served.
  EXPECT_TRUE((*c)->ClosedByServer());

  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "HTTP/2 with a length" : "HTTP/2 without a length");
    MadeBody body;
    // Large enough that the answer comes long before the body could be sent, which the last check
    // of the loop relies on.
    body.size = 64u << 20;
    CURL* e = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/early";
    std::string got;
    long status = 0;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, MakeBody);
    curl_easy_setopt(e, CURLOPT_READDATA, &body);
    if (sized) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, KeepReply);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
    // libcurl 7.88 holds an upload answered early until its own time-out: the answer is what
    // counts here.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    (void)curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
    EXPECT_EQ(status, 202);
    EXPECT_EQ(got, "early");
    EXPECT_LT(body.sent, body.size);
  }
}

// A multipart upload read as it arrives: fields in memory, a large file part in a file of the
// request's private directory; refusals answer 400 with the reason, and no file stays.
TEST_F(StreamedBody, MultipartUploadsGoToFilesAndRefusalsLeaveNone) {
  // Registered before Start. The captured this is needed only for the sink's base directory, so
  // uploads land where Empty looks.
  router_->HandleStream("POST", "/form", [this](Request& req, Responder r) {
    auto dir = std::make_shared<UploadDir>(std::move(*UploadDir::Create(sink_.base.string())));
    auto responder = std::make_shared<Responder>(std::move(r));
    MultipartLimits limits;
    // Splits the test form: the 1-byte field stays in memory, and the 300000-byte part passes 1024
    // and goes to a file.
    limits.memoryThreshold = 1024;
    // The callback holds dir, so the directory and its files last until the form has been looked
    // at, and go once the callback is released.
    ReadMultipart(req, limits, FileSinks(*dir), [dir, responder](Result<MultipartForm> form) {
      if (!form) return responder->Send(Response{400, {}, form.error().Text()});
      std::string out;
      for (const MultipartField& f : form->fields) out += f.name + "=" + f.value + ";";
      for (const MultipartFile& f : form->files) {
        out += f.name + ":" + std::to_string(f.size) + (f.inMemory ? ":mem;" : ":file;");
        // Compares the size on disk with the reported one while the directory still exists.
        if (!f.inMemory && fs::file_size(f.path) != f.size) out += "wrong size;";
      }
      responder->Send(Response{200, {}, out});
    });
  });
  Start({});
  const std::string big(300000, 'z');
  // One field a with the value 1, then a file part f holding big, closed by the final boundary.
  const std::string form =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
      big + "\r\n--B--\r\n";
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    int status;
    std::string reply;
  };
  // The truncated case cuts 9 bytes, which are CRLF, --B-- and CRLF (2 + 5 + 2). The file's data
  // is complete but its closing boundary is missing, so the refusal comes after a file was
  // written.
  const Case cases[] = {
      {"a field and a large file", "multipart/form-data; boundary=B", form, 200,
       "a=1;f:300000:file;"},
      {"no boundary", "multipart/form-data", form, 400,
       "multipart: no boundary in the Content-Type"},
      {"truncated", "multipart/form-data; boundary=B", form.substr(0, form.size() - 9), 400,
       "multipart: body ends before the closing boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so a refusal cannot affect the next one.
    auto client = test::support::http::Client::Dial(server_->Port());
    ASSERT_TRUE(client);
    auto r = (*client)->Do("POST", "/form", c.body, {{"Content-Type", c.contentType}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    EXPECT_TRUE(test::support::Eventually([&] { return sink_.Empty(); }));
  }
}

// Streamed replies: pieces written from another thread arrive in order over HTTP/1.1 (chunked,
// or with the handler's Content-Length) and HTTP/2, through route middleware.
TEST_F(StreamedBody, StreamedRepliesArriveInOrder) {
  constexpr int kPieces = 10000;
  std::vector<std::jthread> writers;
  std::mutex mu;
  std::vector<int> statuses;  // seen by the middleware
  // The middleware wraps the responder before passing it on, so its callback sees the head of a
  // streamed reply. next is copied into the inner handler because that outlives this call.
  router_->Use([&](AsyncHandler next) -> AsyncHandler {
    return [&, next](Request& req, Responder r) {
      next(req, std::move(r).Intercept([&](Response& resp) {
        // Replies may be started on different server threads, so the list needs the lock. writers
        // shares the same mutex.
        std::lock_guard lock(mu);
        statuses.push_back(resp.status);
      }));
    };
  });
  std::string expected;
  for (int i = 0; i < kPieces; ++i) expected += std::to_string(i) + ",";
  router_->HandleAsync("GET", "/pieces", [&](Request& req, Responder r) {
    Response head;
    head.status = 201;
    head.SetHeader("Content-Type", "text/csv");
    if (req.QueryValue("sized")) head.SetHeader("Content-Length", std::to_string(expected.size()));
    // A bound of 4096 bytes against a reply of 48890 keeps the writer from queueing everything in
    // one go.
    ReplyStream out = r.Stream(std::move(head), 4096);
    std::lock_guard lock(mu);
    writers.emplace_back([stream = std::move(out)]() mutable {
      for (int i = 0; i < kPieces; ++i) {
        if (!stream.Write(std::to_string(i) + ",")) return;
      }
      stream.End();
    });
  });
  Start({});
  struct Case {
    const char* name;
    const char* target;
    long version;
    const char* framing;  // a header line the reply must hold
  };
  // The same route is asked four ways, and framing is the header line that shows which form the
  // server chose. HTTP/2 header names are lower case, so the spelling differs between the cases.
  const Case cases[] = {
      {"HTTP/1.1 chunked", "/pieces", CURL_HTTP_VERSION_1_1, "Transfer-Encoding: chunked"},
      {"HTTP/1.1 with a length", "/pieces?sized=1", CURL_HTTP_VERSION_1_1, "Content-Length: 48890"},
      {"HTTP/2", "/pieces", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, "content-type: text/csv"},
      {"HTTP/2 with a length", "/pieces?sized=1", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE,
       "content-length: 48890"},
  };
  // Confirms the literal used in the cases: the numbers 0 to 9999 have 10 + 180 + 2700 + 36000 =
  // 38890 digits, and 10000 commas make 48890.
  ASSERT_EQ(expected.size(), 48890u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CURL* e = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + c.target;
    std::string body, headers;
    long status = 0;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, c.version);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, KeepReply);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    // Header lines go through the same callback into a string of their own, where framing is
    // looked up.
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, KeepReply);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    EXPECT_EQ(curl_easy_perform(e), CURLE_OK);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
    EXPECT_EQ(status, 201);
    EXPECT_NE(headers.find(c.framing), std::string::npos) << headers;
    EXPECT_EQ(body, expected);
  }
  // A kept-alive HTTP/1.1 connection serves the next request after a streamed reply.
  auto client = test::support::http::Client::Dial(server_->Port());
  ASSERT_TRUE(client);
  // The second round works only if the first chunked reply ended cleanly on the same connection.
  for (int i = 0; i < 2; ++i) {
    auto r = (*client)->Do("GET", "/pieces");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, expected);
  }
  std::lock_guard lock(mu);
  // This compares against a list of the same length, so it checks the values alone. The next line
  // checks the count: four cases and two kept-alive requests.
  EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 201));
  EXPECT_EQ(statuses.size(), 6u);
}

// A client that stops reading: the writer is held at the bound (TryWrite says so) instead of
// the server buffering; once the client reads, the writer is told and finishes. A client that
// goes away ends the writer.
TEST_F(StreamedBody, SlowAndGoneClientsHoldAndEndTheWriter) {
  constexpr std::size_t kBound = 64 * 1024;
  // Hands the stream from the handler to the test thread, which then plays the writer itself and
  // can see when it is held.
  concurrency::OneShot<std::shared_ptr<ReplyStream>> streams;
  router_->HandleAsync("GET", "/feed", [&](Request&, Responder r) {
    streams.Set(std::make_shared<ReplyStream>(r.Stream(Response{}, kBound)));
  });
  Start({});
  int fd = test::support::http::RawConnect(server_->Port());
  ASSERT_GE(fd, 0);
  // A small receive buffer, so that the socket holds little of what the server sends.
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string get = "GET /feed HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  ReplyStream& stream = *streams.Wait();
  const std::string piece(8 * 1024, 'p');
  std::uint64_t queued = 0;
  std::atomic<bool> ready{false};
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try gets a copy, so piece stays whole whatever TryWrite does with its argument.
    std::string p = piece;
    // The refused piece is not added to queued, and the byte count at the end confirms that it was
    // not sent. The callback sets ready once there is room again.
    if (!stream.TryWrite(p, [&] { ready = true; })) break;
    queued += piece.size();
  }
  // Being held is not the same as being cut off, so the stream has to be still open.
  EXPECT_FALSE(stream.Ended());
  EXPECT_LT(queued, 16u << 20) << "the writer was never held";
  // The server must take at least the bound before it refuses. What lies above that went into the
  // socket buffers.
  EXPECT_GE(queued, kBound);
  // The client reads: the writer is told there is room.
  std::string got;
  char buf[65536];
  // Reading empties the socket, which lets the server send what it held and call the callback.
  while (!ready) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  stream.End();
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GE(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
    // The zero-size chunk ends the reply. The data is all the letter p, so it cannot contain this
    // sequence.
    if (got.ends_with("\r\n0\r\n\r\n")) break;
  }
  std::size_t bytes = 0;
  // Walks the chunks after the blank line: a hexadecimal size, CRLF, the data, CRLF. A chunk of
  // 8192 bytes starts with 2000 and moves at on by 4 + 2 + 8192 + 2. The last chunk adds 0 and
  // brings at to the end.
  for (std::size_t at = got.find("\r\n\r\n") + 4; at < got.size();) {
    std::size_t eol = got.find("\r\n", at);
    std::size_t size = std::stoul(got.substr(at, eol - at), nullptr, 16);
    bytes += size;
    at = eol + 2 + size + 2;
  }
  EXPECT_EQ(bytes, queued);

  // Gone: the next request's writer learns that the client left.
  auto first = streams.Wait();
  // The old OneShot is used up, and the next request needs an empty one to set. first keeps the
  // earlier stream alive, since stream still refers to it.
  streams = concurrency::OneShot<std::shared_ptr<ReplyStream>>();
  ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  ReplyStream& second = *streams.Wait();
  ::close(fd);
  auto start = std::chrono::steady_clock::now();
  // The first writes may succeed, as the server learns of the closed socket only after a while.
  // The loop has to end by a failed write within 5 seconds.
  while (second.Write(piece)) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_TRUE(second.Ended());
}

// Keeps libcurl from taking reply data while the connection stays open, so on HTTP/2 the
// flow-control window fills up and the server has to wait.
size_t PauseReply(char*, size_t, size_t, void*) { return CURL_WRITEFUNC_PAUSE; }
// Ends the transfer once the flag is set.
int EndWhenSet(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any result other than 0 makes libcurl abort the transfer, which is the way out of a paused
  // one.
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// A client that stops reading a streamed reply is cut off at the server's write time-out, over
// HTTP/1.1 and HTTP/2: the writer's next write fails instead of waiting for ever.
TEST_F(StreamedBody, AClientThatStopsReadingIsCutAtTheWriteTimeout) {
  constexpr auto kWriteTimeout = 300ms;
  std::mutex mu;
  std::vector<std::jthread> writers;
  // Carries the moment of the failed write from the writer's thread, so the measured time does not
  // include the test's own waiting.
  concurrency::OneShot<std::chrono::steady_clock::time_point> writerEnded;
  router_->HandleAsync("GET", "/feed", [&](Request&, Responder r) {
    ReplyStream out = r.Stream(Response{}, 64 * 1024);
    std::lock_guard lock(mu);
    writers.emplace_back([&, out = std::move(out)]() mutable {
      // Has no other end than a failed write, so the time set after it is the time of the cut.
      while (out.Write(std::string(16 * 1024, 'f'))) {
      }
      writerEnded.Set(std::chrono::steady_clock::now());
    });
  });
  ServerOptions options;
  options.writeTimeout = kWriteTimeout;
  Start(options);
  auto expectCut = [&](std::chrono::steady_clock::time_point start) {
    auto ended = writerEnded.WaitFor(5s);
    ASSERT_TRUE(ended) << "the writer still waits on a client that reads nothing";
    // The slack of 50 ms allows for timer rounding. The check rules out a write that failed for
    // some other reason right at the start.
    EXPECT_GE(*ended - start, kWriteTimeout - 50ms);
    EXPECT_LT(*ended - start, kWriteTimeout + 2s);
    // Emptied for the next case, which would otherwise find this case's time already set.
    writerEnded = concurrency::OneShot<std::chrono::steady_clock::time_point>();
  };
  {
    SCOPED_TRACE("HTTP/1.1");
    int fd = test::support::http::RawConnect(server_->Port());
    ASSERT_GE(fd, 0);
    // With a small receive buffer the unread reply backs up to the server sooner.
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string get = "GET /feed HTTP/1.1\r\nHost: x\r\n\r\n";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    expectCut(start);
    ::close(fd);
  }
  {
    SCOPED_TRACE("HTTP/2");
    CURL* e = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/feed";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, PauseReply);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    std::atomic<bool> done{false};
    // libcurl calls the progress function only when progress is switched on, and EndWhenSet is
    // needed to stop the paused transfer.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, EndWhenSet);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &done);
    auto start = std::chrono::steady_clock::now();
    // curl_easy_perform does not return while the reply is paused, so it runs beside the check.
    std::jthread client([e] { (void)curl_easy_perform(e); });
    // A failed assertion inside the lambda returns from the lambda alone, so the flag below is set
    // and the client thread ends either way.
    expectCut(start);
    done = true;
    // The handle is in use by the thread until it is joined, so the cleanup has to come after.
    client.join();
    curl_easy_cleanup(e);
  }
}

// Servers stopped with streamed bodies being read and streamed replies being written, over
// HTTP/1.1 and HTTP/2: every reader and writer ends, nothing hangs.
TEST(StreamedStartStop, StopEndsBodyReadersAndReplyWriters) {
  // Repeated because the outcome depends on where the threads stand at the moment of the stop.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto router = std::make_shared<Router>();
    std::mutex mu;
    std::vector<std::jthread> workers;
    std::atomic<int> started{0}, ended{0};
    router->HandleStream("POST", "/in", [&](Request& req, Responder r) {
      ++started;
      std::lock_guard lock(mu);
      workers.emplace_back([&, body = req.TakeBody(), r = std::move(r)]() mutable {
        while (true) {
          auto piece = body.Read();
          // An error and the end of the body both finish the reader, as the test asks only that it
          // ends.
          if (!piece || piece->empty()) break;
        }
        ++ended;
      });
    });
    router->HandleAsync("GET", "/out", [&](Request&, Responder r) {
      ++started;
      ReplyStream out = r.Stream(Response{}, 4096);
      std::lock_guard lock(mu);
      workers.emplace_back([&, out = std::move(out)]() mutable {
        while (out.Write(std::string(1024, 'o'))) {
        }
        ++ended;
      });
    });
    ServerOptions options;
    options.address = "127.0.0.1";
    options.h2c = true;
    // Ten requests share two I/O threads, so they can all start only if the handlers return
    // quickly and leave the waiting to the workers.
    options.ioThreads = 2;
    auto server = std::move(*Server::Create(options, std::shared_ptr<const Router>(router)));
    ASSERT_TRUE(server->Start());
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      int in = test::support::http::RawConnect(server->Port());
      // Three bytes of a declared million: the reader gets a piece at most and then waits for data
      // that does not come.
      std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc";
      ASSERT_EQ(::send(in, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
      int out = test::support::http::RawConnect(server->Port());
      // The test does not read from this socket, so the writer soon waits for room.
      std::string get = "GET /out HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(::send(out, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
      fds.push_back(in);
      fds.push_back(out);
    }
    // HTTP/2 streams of both kinds, through libcurl on threads of their own.
    std::vector<std::jthread> clients;
    // Two more requests, which with the eight on raw sockets make the ten awaited below.
    for (const char* path : {"/in", "/out"}) {
      // Port and path are copied, since the thread goes on after the loop has moved to the next
      // path.
      clients.emplace_back([port = server->Port(), path] {
        MadeBody body;
        body.size = 1u << 30;
        CURL* e = curl_easy_init();
        std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
        std::string sink;
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
        if (std::string_view(path) == "/in") {
          curl_easy_setopt(e, CURLOPT_POST, 1L);
          curl_easy_setopt(e, CURLOPT_READFUNCTION, MakeBody);
          curl_easy_setopt(e, CURLOPT_READDATA, &body);
        }
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, KeepReply);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 20000L);
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        (void)curl_easy_perform(e);
        curl_easy_cleanup(e);
      });
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    // Stopping before the ten handlers have begun would leave some of the readers and writers
    // untested.
    while (started.load() < 10 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(started.load(), 10);
    // Even rounds stop without a grace period, odd ones with 20 ms.
    server->Stop(round % 2 == 0 ? 0ms : 20ms);
    // Joins the libcurl threads, whose transfers end with the server. Their time-out of 20 seconds
    // is the fallback.
    clients.clear();
    {
      std::lock_guard lock(mu);
      workers.clear();  // joins: each reader and writer has ended
    }
    // Read after the join, so ended no longer changes.
    EXPECT_EQ(ended.load(), started.load());
    // Closed last on purpose: if the clients left earlier, that alone could end the workers and
    // hide a Stop that does not.
    for (int fd : fds) ::close(fd);
  }
}

}  // namespace
}  // namespace taskweave::common::httpserver
