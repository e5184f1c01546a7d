// The local runtime API over HTTP on a free loopback port, with the configuration files in a
// temporary directory and a short poll time-out.
#include "pkg/worker/runtime/custom/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "pkg/common/httpserver/http.h"
#include "test/support/http/client.h"

namespace taskweave::worker::runtime::custom {
namespace {

namespace fs = std::filesystem;
namespace http = test::support::http;
using namespace std::chrono_literals;

// CustomConfigTest cuts single lines out of this text by exact match, indentation and line end
// included, so an edit here must be repeated in its cases.
constexpr const char* kServerYaml = R"(serverUrl:
  readyPath: /ready
  nextPath: /next
  responsePath: /r/{id}
  errorPath: /e/{id}
serverHeaders:
  headerInvokeIDKey: x-invoke-id
  headerTraceIDKey: x-trace-id
  headerSecretKey: x-cff-secret-key
  headerAccessKey: x-cff-access-key
)";

// The trace ID is derived from the invoke ID ("abc" gives "trace-abc"), so a test can tell whose
// headers it received. Extra stays empty unless the test fills it.
InvokeRequest Request(const std::string& id, std::string event = "{\"a\":1}") {
  InvokeRequest r;
  r.InvokeID = id;
  r.TraceID = "trace-" + id;
  r.Event = std::move(event);
  return r;
}

// Each test gets its own directory, timers and store. A test that needs other settings rewrites
// the files before Start, because the store is created there and keeps what it read first.
class APIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests running in parallel out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("tw-customapi-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    Write("server.yaml", kServerYaml);
    // A limit of 0.5 means 0.5 * 1024 * 1024 = 524288 bytes, the boundary that
    // ResultAndErrorRoutes checks from both sides.
    Write("runtime.json", R"({"maxRequestBodySize":"0.5"})");
    timers_.Start();
  }
  void TearDown() override {
    // The server goes first: its options hold plain pointers to timers_ and files_, which must
    // outlive it.
    server_.reset();
    timers_.Stop();
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on.
    std::ofstream(dir_ / name) << text;
  }
  void Start(std::chrono::milliseconds pollTimeout = 5s) {
    // Replacing files_ destroys the previous store, so a test that calls Start again must reset
    // server_ before it.
    files_ = std::make_unique<config::Store>((dir_ / "server.yaml").string(),
                                             (dir_ / "runtime.json").string());
    ServerOptions o;
    o.pollTimeout = pollTimeout;
    o.timers = &timers_;
    o.files = files_.get();
    auto s = Server::Create(o);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    ASSERT_TRUE(server_->Listen());
    // The options leave the port at 0, so the real one is known only after Listen has bound it.
    port_ = server_->Port();
  }
  // Waits until n polls wait in the server.
  void AwaitPolls(std::size_t n) {
    // Polls arrive on other threads, so their number is sampled every 2 ms, up to 500 times or
    // about one second, before the assertion decides.
    for (int i = 0; i < 500 && server_->Events().WaitingPolls() != n; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(server_->Events().WaitingPolls(), n);
  }

  fs::path dir_;
  common::concurrency::TimerService timers_;
  std::unique_ptr<config::Store> files_;
  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(APIServerTest, PollTimesOutAndReadyIsGivenOnce) {
  Start(50ms);
  auto r = http::Fetch(port_, "GET", "/next");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->body, "no available function request");
  // With a ready route the poll is no ready signal; only the POST is, once.
  EXPECT_EQ(server_->Ready().Peek(), ReadyChannel::State::kOpen);
  // Both POSTs get the same 200, although only the first one signals. The two Take calls below
  // show that a single signal came out of them.
  for (int i = 0; i < 2; ++i) {
    auto ready = http::Fetch(port_, "POST", "/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "");
  }
  EXPECT_EQ(server_->Ready().Take(), ReadyChannel::State::kSignalled);
  EXPECT_EQ(server_->Ready().Take(), ReadyChannel::State::kConsumed);
  // Other methods and paths are the router's.
  EXPECT_EQ(http::Fetch(port_, "GET", "/ready")->status, 405);
  EXPECT_EQ(http::Fetch(port_, "GET", "/elsewhere")->status, 404);
}

TEST_F(APIServerTest, EmptyReadyPathMakesTheFirstPollTheSignal) {
  // Replaces the file from SetUp with one that has no readyPath; this must come before Start.
  Write("server.yaml",
        "serverUrl:\n  nextPath: /next\n  responsePath: /r\n  errorPath: /e\n"
        "serverHeaders:\n  headerInvokeIDKey: x-invoke-id\n");
  Start(20ms);
  // Without a ready path there is no such route, hence 404. The poll below then signals ready even
  // though it ends in a time-out itself.
  EXPECT_EQ(http::Fetch(port_, "POST", "/ready")->status, 404);
  EXPECT_EQ(http::Fetch(port_, "GET", "/next")->status, 408);
  EXPECT_EQ(server_->Ready().Peek(), ReadyChannel::State::kSignalled);
}

TEST_F(APIServerTest, QueuedRequestReachesThePollWithItsHeadersAndTheAnswerItsWaiter) {
  Start();
  auto r = Request("abc");
  r.Extra = {{"x-secret-key", "sk-1"}, {"x-access-key", "ak-1"}, {"x-auth-token", "tok"}};
  // The request is queued before any poll exists, so the fetch below takes it from the queue at
  // once instead of waiting.
  ASSERT_TRUE(server_->Events().PutRequest(r));
  auto polled = http::Fetch(port_, "GET", "/next");
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, 200);
  EXPECT_EQ(polled->body, "{\"a\":1}");
  EXPECT_EQ(polled->Header("X-Invoke-Id"), "abc");
  EXPECT_EQ(polled->Header("X-Trace-Id"), "trace-abc");
  EXPECT_EQ(polled->Header("X-Cff-Secret-Key"), "sk-1");
  EXPECT_EQ(polled->Header("X-Cff-Access-Key"), "ak-1");
  EXPECT_FALSE(polled->Header("x-auth-token"));  // no header name configured for it
  // The canonical form is on the wire.
  bool canonical = false;
  for (const auto& [k, v] : polled->headers) canonical |= k == "X-Cff-Secret-Key";
  EXPECT_TRUE(canonical);

  // GetResponse blocks until the answer comes, so it runs on its own thread. Whether it starts
  // before or after the POST doesn't matter, since PutRequest has already registered the waiter.
  auto waiter =
      std::async(std::launch::async, [&] { return server_->Events().GetResponse("abc"); });
  // The x-request-id header wins over the ID in the path: "ignored" has no waiter, so using it
  // would give 400 instead of 200.
  auto posted = http::Fetch(port_, "POST", "/r/ignored", "ok", {{"x-request-id", "abc"}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, "");
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Result, "ok");
  EXPECT_FALSE(got->Error);
  EXPECT_FALSE(server_->Events().isAvailable("abc"));  // released by GetResponse
}

TEST_F(APIServerTest, ResultAndErrorRoutes) {
  Start();
  // An empty code stands for success. The error route turns its body into the message of a 4002,
  // while a body one byte over the limit gives 4004 on either route.
  struct Case {
    const char* target;
    std::string body;
    std::optional<std::int32_t> code;
    std::string message;
  } cases[] = {
      {"/r/id-1", "12", std::nullopt, ""},
      {"/e/id-1", "boom", 4002, "boom"},
      {"/r/id-1", std::string(524288, 'x'), std::nullopt, ""},
      {"/r/id-1", std::string(524289, 'x'), 4004,
       "the return value of the function exceeds the maximum allowed limit"},
      {"/e/id-1", std::string(524289, 'x'), 4004,
       "the return value of the function exceeds the maximum allowed limit"},
  };
  for (const auto& c : cases) {
    // The same ID can be queued again in each pass because GetResponse released its waiter in the
    // pass before. NextRequest takes the entry off the queue but leaves the waiter for the answer.
    ASSERT_TRUE(server_->Events().PutRequest(Request("id-1")));
    (void)server_->Events().NextRequest();
    auto posted = http::Fetch(port_, "POST", c.target, c.body);  // the id from the template
    ASSERT_TRUE(posted);
    // Even an oversized body is answered with 200; the refusal reaches the waiter as an error, not
    // the script that posted.
    EXPECT_EQ(posted->status, 200) << c.target << " " << c.body.size();
    auto got = server_->Events().GetResponse("id-1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->InvokeID, "id-1");
    if (c.code) {
      ASSERT_TRUE(got->Error) << c.body.size();
      EXPECT_EQ(got->Error->Code, *c.code);
      EXPECT_EQ(got->Error->Message, c.message);
      EXPECT_EQ(got->Result, "");
    } else {
      EXPECT_FALSE(got->Error) << c.body.size();
      EXPECT_EQ(got->Result, c.body);
    }
  }
}

TEST_F(APIServerTest, UnusableRuntimeJsonRefusesEveryResult) {
  // Three ways to have no usable limit: no file, a value that is no number, and a missing key.
  // Each refuses even the one-byte body posted below.
  for (const char* text : {"", R"({"maxRequestBodySize":"lots"})", R"({"other":"1"})"}) {
    if (*text == 0) {
      fs::remove(dir_ / "runtime.json");
    } else {
      Write("runtime.json", text);
    }
    Start();
    ASSERT_TRUE(server_->Events().PutRequest(Request("q")));
    ASSERT_EQ(http::Fetch(port_, "POST", "/r/q", "1")->status, 200);
    auto got = server_->Events().GetResponse("q");
    ASSERT_TRUE(got && got->Error) << text;
    EXPECT_EQ(got->Error->Code, 4004) << text;
    // The next pass replaces the store this server points to, so the server has to be gone by
    // then.
    server_.reset();
  }
}

TEST_F(APIServerTest, AnswersWithoutWaiterOrTwiceAreRefused) {
  Start();
  auto none = http::Fetch(port_, "POST", "/r/nobody", "1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(none->body, "receive event response failed. err:invokeID nobody isn't exist");

  ASSERT_TRUE(server_->Events().PutRequest(Request("twice")));
  ASSERT_EQ(http::Fetch(port_, "POST", "/r/twice", "first")->status, 200);
  // The first answer hasn't been collected yet, so the waiter still exists and the refusal says
  // "has been answered". After GetResponse it would be "isn't exist".
  auto second = http::Fetch(port_, "POST", "/e/twice", "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(second->body, "receive event response failed. err:invokeID twice has been answered");
  auto got = server_->Events().GetResponse("twice");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Result, "first");
  EXPECT_FALSE(got->Error);
}

TEST_F(APIServerTest, EmptyEntryAndDroppedRequestsAndTheGonePoller) {
  Start();
  server_->Events().PutEmpty();
  auto empty = http::Fetch(port_, "GET", "/next");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);

  // A request whose waiter is gone is dropped; the poll goes on to the next one.
  ASSERT_TRUE(server_->Events().PutRequest(Request("stale")));
  // Release removes only the waiter; the entry stays queued until the poll below meets it and
  // drops it.
  server_->Events().Release("stale");
  ASSERT_TRUE(server_->Events().PutRequest(Request("live")));
  auto live = http::Fetch(port_, "GET", "/next");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Header("X-Invoke-Id"), "live");
  EXPECT_EQ(server_->Events().Queued(), 0u);

  // A poller that goes away leaves the waiting polls; the next request waits for another.
  auto c = http::Client::Dial(port_);
  ASSERT_TRUE(c);
  // A raw write sends the poll without waiting for a reply, so the test can close the connection
  // while the poll is pending.
  ASSERT_TRUE((*c)->Write("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  AwaitPolls(1);
  (*c)->Close();
  // The server must have noticed the closed connection before the next put, or the request could
  // still be handed to the dead poll.
  AwaitPolls(0);
  ASSERT_TRUE(server_->Events().PutRequest(Request("kept")));
  EXPECT_EQ(server_->Events().Queued(), 1u);
  auto kept = http::Fetch(port_, "GET", "/next");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Header("X-Invoke-Id"), "kept");
}

// A poll's connection whose end the test decides.
class GoneSource final : public common::httpserver::detail::RequestSource {
 public:
  // The handler learns through this token that its client has left.
  std::stop_token ClientGoneToken() override { return src.get_token(); }
  std::stop_source src;
};

TEST_F(APIServerTest, ARequestPickedForAGonePollerIsPutBack) {
  Start();
  ASSERT_TRUE(server_->Events().PutRequest(Request("back")));
  GoneSource source;
  // Stopping the source before the handler runs makes the poller gone for certain by the time the
  // request is picked, with no race on a real connection.
  source.src.request_stop();
  common::httpserver::Request req;
  req.SetSource(&source);
  std::promise<common::httpserver::Response> answered;
  // The handler is called directly, without HTTP, and the promise catches the response it would
  // have sent.
  server_->NextRequest(req, common::httpserver::Responder([&](common::httpserver::Response&& r) {
                         answered.set_value(std::move(r));
                       }));
  auto r = answered.get_future().get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "client closed");
  // The request is back in the queue and its waiter is still registered, so the next real poll
  // receives it.
  EXPECT_EQ(server_->Events().Queued(), 1u);
  auto next = http::Fetch(port_, "GET", "/next");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Header("X-Invoke-Id"), "back");
}

TEST_F(APIServerTest, ConcurrentPollsTakeOneRequestEach) {
  Start();
  constexpr int kPolls = 6;
  std::vector<std::future<Result<http::Reply>>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(
        std::async(std::launch::async, [&] { return http::Fetch(port_, "GET", "/next"); }));
  }
  // With all six polls waiting first, each put below is handed to a waiting poll rather than left
  // for a later one.
  AwaitPolls(kPolls);
  for (int i = 0; i < kPolls; ++i) {
    ASSERT_TRUE(server_->Events().PutRequest(Request("c" + std::to_string(i))));
  }
  // A set drops duplicates, so a request delivered to two polls would leave fewer than six IDs.
  std::set<std::string> ids;
  for (auto& p : polls) {
    auto r = p.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ids.insert(r->Header("X-Invoke-Id").value_or(""));
  }
  EXPECT_EQ(ids.size(), std::size_t(kPolls));
  EXPECT_EQ(server_->Events().Queued(), 0u);
}

TEST_F(APIServerTest, FullQueueHoldsTheProducerUntilAPollTakesOne) {
  Start();
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(server_->Events().PutRequest(Request("f" + std::to_string(i))));
  // Turns true only after the ninth PutRequest has returned, which shows whether the producer is
  // still held.
  std::atomic<bool> put{false};
  std::thread producer([&] {
    ASSERT_TRUE(server_->Events().PutRequest(Request("f8")));
    put = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(put.load());
  // The oldest entry leaves first, and its place lets "f8" in: 8 - 1 + 1 gives the 8 entries
  // expected below.
  EXPECT_EQ(http::Fetch(port_, "GET", "/next")->Header("X-Invoke-Id"), "f0");
  producer.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(server_->Events().Queued(), 8u);
}

TEST_F(APIServerTest, StopWithPollsInFlight) {
  for (int round = 0; round < 20; ++round) {
    Start(30ms);
    std::vector<std::future<Result<http::Reply>>> polls;
    for (int i = 0; i < 4; ++i) {
      polls.push_back(
          std::async(std::launch::async, [&] { return http::Fetch(port_, "GET", "/next"); }));
    }
    // Even rounds wait 0 to 18 ms, less than the 30 ms time-out, and odd rounds don't wait, so the
    // stop meets the polls at different stages.
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    server_.reset();
    // A poll may end with a reply or an error, so only its ending counts. Every thread must finish
    // here, because the next Start writes port_, which they read.
    for (auto& p : polls) (void)p.get();
  }
}

TEST(CustomConfigTest, RequiredKeysAndKeptFailures) {
  const fs::path dir = fs::temp_directory_path() / ("tw-customcfg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string full = kServerYaml;
  struct Case {
    std::string text;
    std::string remove;  // a line to drop from the full file
    bool ok;
  } cases[] = {
      {full, "", true},
      {full, "  readyPath: /ready\n", true},
      {full, "  headerTraceIDKey: x-trace-id\n", true},
      {full, "  nextPath: /next\n", false},
      {full, "  responsePath: /r/{id}\n", false},
      {full, "  errorPath: /e/{id}\n", false},
      {full, "  headerInvokeIDKey: x-invoke-id\n", false},
      {"serverUrl: [1, 2\n", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string text = c.text;
    // The line to drop must occur in the text: with no match, erase would throw std::out_of_range.
    if (!c.remove.empty()) text.erase(text.find(c.remove), c.remove.size());
    const fs::path file = dir / ("s" + std::to_string(n++) + ".yaml");
    std::ofstream(file) << text;
    config::Store store(file.string(), (dir / "none.json").string());
    auto got = store.GetServerConfig();
    EXPECT_EQ(bool(got), c.ok) << text;
    // Read once: a repaired file changes nothing for this store.
    std::ofstream(file) << full;
    // Successes and failures are both kept, so the rewritten file must not change the answer.
    EXPECT_EQ(bool(store.GetServerConfig()), c.ok) << text;
    if (!c.ok) {
      EXPECT_EQ(store.GetServerConfig().error().Text(),
                "failed to get custom-runtime-config config");
    }
  }
  config::Store missing((dir / "absent.yaml").string(), (dir / "absent.json").string());
  EXPECT_FALSE(missing.GetServerConfig());
  EXPECT_FALSE(missing.GetRuntimeConfig());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace taskweave::worker::runtime::custom
