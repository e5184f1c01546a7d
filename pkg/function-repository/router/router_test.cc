// The REST layer through real HTTP: the router's own answers, "/healthz", the middleware, the
// tenant headers, the body cap, replies and binding, a request in flight at the graceful exit,
// and mutual TLS.
#include "pkg/function-repository/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/logger/async_sink.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "test/support/http/client.h"
#include "test/support/keys/environment.h"
#include "test/support/repostore/repostore.h"
#include "test/support/wait/eventually.h"

namespace taskweave::function_repository::router {
namespace {

namespace http = test::support::http;
namespace keys = test::support::keys;
using server::RouterCtx;

// The global environment below receives this variable's address, and MutualTLS reads the
// certificates through it. Use it from test bodies only, because googletest sets environments up
// after static initialization.
const keys::Fixture* gKeys = nullptr;
const auto* const kKeysEnv =
    ::testing::AddGlobalTestEnvironment(new keys::FixtureEnvironment("repo-router", &gKeys));

// The two required headers alone. Without "x-product-id" the tenant's product is empty, which is
// why a reply such as "f1@t1/" ends in a slash.
const http::Headers kTenant = {{"x-business-id", "vqk"}, {"x-tenant-id", "t1"}};

// A body record that has CheckRules but no Validate, so the router's Validate takes only its first
// branch for it. The rule's error has no code and therefore reaches the client as 4104: a count of
// 11 for "a" gives "a: too many" as the cause.
struct Listed {
  std::string Name;
  std::int64_t Count = 0;
  Status CheckRules() const {
    if (Count > 10) return Fail(Name + ": too many");
    return Ok();
  }
};
TW_JSON_RECORD(Listed, Field("name", &Listed::Name), Field("count", &Listed::Count))

// A query record: binds "name" and "limit" by their form names; checked against the
// configuration's alias limit.
struct ListQuery {
  std::string Name;
  std::int64_t Limit = 0;
  // An absent limit is read as "0", but one given empty fails, since from_chars finds no digits in
  // it. Comparing the end pointer refuses trailing characters, as in "3x".
  Status BindQuery(const QueryValues& q) {
    Name = q("name").value_or("");
    const std::string limit = q("limit").value_or("0");
    const auto res = std::from_chars(limit.data(), limit.data() + limit.size(), Limit);
    if (res.ec != std::errc() || res.ptr != limit.data() + limit.size()) {
      return Fail("strconv.ParseInt: parsing \"" + limit + "\": invalid syntax");
    }
    return Ok();
  }
  Status Validate(const config::Configs& c) const {
    // The cast turns a negative limit into a huge one, so with AliasMax 10 a limit of -1 is
    // refused by the same comparison as 11, while 10 passes. The coded error keeps its code 4111
    // through ValidationFailed and BadRequest.
    if (static_cast<std::uint64_t>(Limit) > c.Function.AliasMax) {
      return Fail(errmsg::New(errmsg::kAliasNumExceeded, c.Function.AliasMax).AsError());
    }
    return Ok();
  }
};
TW_JSON_RECORD(ListQuery, Field("name", &ListQuery::Name), Field("limit", &ListQuery::Limit))

// A running engine on a free port with test routes.
class Served {
 public:
  // Run blocks until the engine exits, so it gets its own thread, and the constructor waits for
  // the port to be known. Port 0 in the address lets the system choose a free one. When routes is
  // empty, RegHandlers registers the real route table instead.
  explicit Served(server::EngineOptions engine = {},
                  std::function<void(server::RouterGroup&)> routes = {},
                  std::string logConfigPath = "/nonexistent/log.json") {
    RouterOptions o;
    o.logConfigPath = std::move(logConfigPath);
    o.engine = std::move(engine);
    o.engine.parts = &test::support::repostore::ProcessParts();
    o.registerRoutes = std::move(routes);
    engine_ = RegHandlers(o);
    serving_ = std::async(std::launch::async, [this] { return engine_->Run("127.0.0.1:0"); });
    // A finished future also ends the wait, so an engine that fails to start does not use up the
    // whole time-out. Tests compare Port() with 0 to notice that case.
    started_ = test::support::Eventually([this] {
      return engine_->Port() != 0 ||
             serving_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
  ~Served() {
    // Run must have returned before engine_ is destroyed, because the serving thread uses the
    // engine. GraceExit makes it return, and get() waits for that.
    engine_->GraceExit();
    (void)serving_.get();
  }
  uint16_t Port() const { return engine_->Port(); }
  server::Engine& Engine() { return *engine_; }
  Status Result() { return serving_.get(); }

 private:
  std::unique_ptr<server::Engine> engine_;
  std::future<Status> serving_;
  bool started_ = false;
};

void Routes(server::RouterGroup& api) {
  auto fn = api.Group("functions");
  fn.GET("/", {[](RouterCtx& c) { WriteResponse(c, Result<std::string>("list")); }});
  fn.POST("", {[](RouterCtx& c) {
            Listed l;
            if (auto st = ShouldBindJSON(c, l); !st) return BadRequest(c, st.error());
            WriteResponse(c, Result<Listed>(l));
          }});
  fn.GET("/:functionName", {[](RouterCtx& c) {
           auto t = c.GetTenantInfo();
           WriteResponse(c, Result<std::string>(c.Param("functionName") + "@" + t->TenantID + "/" +
                                                t->ProductID));
         }});
  fn.GET("/:functionName/error", {[](RouterCtx& c) {
           // BadRequest reads the resource info for its log line. The "%" in the error text below
           // shows that the text is not used as a format.
           c.InitResourceInfo({"fn", "1", "service"});
           BadRequest(c, Error("100% wrong"));
         }});
  api.Group("query").GET("", {[](RouterCtx& c) {
                           ListQuery q;
                           if (auto st = ShouldBindQuery(c, q); !st)
                             return BadRequest(c, st.error());
                           WriteResponse(c, Result<ListQuery>(q));
                         }});
  auto paged = api.Group("pages");
  paged.GET("", {[](RouterCtx& c) {
              auto p = QueryPaging(c);
              if (!p) return BadRequest(c, p.error());
              WriteJSONResult(c, std::to_string(p->pageIndex) + "," + std::to_string(p->pageSize));
            }});
}

TEST(RepoRouter, AnswersAndEnvelopes) {
  // Handlers read the configuration while the engine runs on another thread, so it is set before
  // Served starts. The limit of 10 is the number quoted in the 4111 reply.
  config::Configs cfg;
  cfg.Function.AliasMax = 10;
  config::SetConfig(cfg);
  Served s({}, Routes);
  ASSERT_NE(s.Port(), 0);
  struct Case {
    std::string method, target, body;
    http::Headers headers;
    int status;
    std::string replyBody;
  };
  // Replies are compared byte for byte, including the order of the fields. The body followed by
  // "trailing" succeeds because only its first JSON value is decoded. An empty body and an array
  // in place of an object both come back as 121052. pageIndex=2 without a size gives "2,0", as 0
  // stands for not given, while an explicit pageIndex=0 is refused. "/layers" is a 404 because
  // Routes replaces the real route table.
  const Case cases[] = {
      {"GET", "/healthz", "", {}, 200, ""},
      {"GET", "/function-repository/v1/functions/", "", kTenant, 200,
       R"({"code":0,"message":"","result":"list"})"},
      {"GET", "/function-repository/v1/functions/f1", "", kTenant, 200,
       R"({"code":0,"message":"","result":"f1@t1/"})"},
      {"GET",
       "/function-repository/v1/functions/f1",
       "",
       {{"X-Business-Id", "vqk"}, {"x-tenant-id", "t1"}, {"x-product-id", "p_1"}},
       200,
       R"({"code":0,"message":"","result":"f1@t1/p_1"})"},
      {"GET", "/function-repository/v1/layers", "", kTenant, 404, "404 page not found"},
      {"GET", "/function-repository/v1/functions/f1/error", "", kTenant, 500,
       R"({"code":4104,"message":"100% wrong. check input parameters"})"},
      {"POST", "/function-repository/v1/functions", R"({"name":"a","count":2} trailing)", kTenant,
       200, R"({"code":0,"message":"","result":{"name":"a","count":2}})"},
      {"POST", "/function-repository/v1/functions", "[]", kTenant, 500,
       R"({"code":121052,"message":"request body is not a valid JSON object"})"},
      {"POST", "/function-repository/v1/functions", "", kTenant, 500,
       R"({"code":121052,"message":"request body is not a valid JSON object"})"},
      {"POST", "/function-repository/v1/functions", R"({"name":"a","count":11})", kTenant, 500,
       R"({"code":4104,"message":"a: too many. check input parameters"})"},
      {"GET", "/function-repository/v1/query?name=a%20b&limit=3", "", kTenant, 200,
       R"({"code":0,"message":"","result":{"name":"a b","limit":3}})"},
      {"GET", "/function-repository/v1/query?limit=x", "", kTenant, 500,
       R"({"code":4104,"message":"failed to bind query: strconv.ParseInt: parsing \"x\": invalid syntax. check input parameters"})"},
      {"GET", "/function-repository/v1/query?limit=11", "", kTenant, 500,
       R"({"code":4111,"message":"the number of existing function alias is greater than the set value [10]. delete or resize the limit"})"},
      {"GET", "/function-repository/v1/pages?pageIndex=2", "", kTenant, 200,
       R"({"code":0,"message":"","result":2,0})"},
      {"GET", "/function-repository/v1/pages?pageIndex=0", "", kTenant, 500,
       R"({"code":4104,"message":"pageIndex is out of range. check input parameters"})"},
      {"GET", "/function-repository/v1/pages?pageIndex=1&pageSize=1001", "", kTenant, 500,
       R"({"code":4104,"message":"pageSize is out of range. check input parameters"})"},
      {"GET", "/function-repository/v1/pages?pageSize=1000", "", kTenant, 200,
       R"({"code":0,"message":"","result":0,1000})"},
      {"GET", "/function-repository/v1/pages?pageIndex=x", "", kTenant, 500,
       R"({"code":4104,"message":"strconv.Atoi: parsing \"x\": invalid syntax. check input parameters"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = http::Fetch(s.Port(), c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.replyBody);
    // BadRequest and "/healthz" pass an empty content type, and the header is then sent without a
    // value. The "absent" default tells that apart from a missing header.
    if (c.status == 500 || c.target == "/healthz") {
      EXPECT_EQ(r->Header("Content-Type").value_or("absent"), "");
    }
  }
  // Trailing-slash twins are redirected.
  auto list = http::Fetch(s.Port(), "GET", "/function-repository/v1/functions", "", kTenant);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 301);
  auto create = http::Fetch(s.Port(), "POST", "/function-repository/v1/functions/", "{}", kTenant);
  ASSERT_TRUE(create);
  // A 307 makes the client repeat the request with the same method and body, whereas many clients
  // turn a POST into a GET after a 301.
  EXPECT_EQ(create->status, 307);
}

TEST(RepoRouter, TenantHeadersAreCheckedFirst) {
  // Declared before the engine, which is therefore destroyed first, so no handler uses the counter
  // after its lifetime. It is atomic because handlers run on other threads.
  std::atomic<int> reached{0};
  Served s({}, [&](server::RouterGroup& api) {
    api.Group("functions").GET("/:functionName", {[&](RouterCtx& c) {
                                 ++reached;
                                 c.Reply(200, {}, {});
                               }});
  });
  struct Case {
    http::Headers headers;
    const char* message;
  };
  const std::string long65(65, 'a');
  // Headers are checked in the order business, tenant, product, and the first bad one is named, so
  // the request without headers reports x-business-id. "t1/../t2" fails on its slashes and dots,
  // which are not allowed characters. 65 characters are one too many; the accepted request further
  // down uses exactly 64.
  const Case cases[] = {
      {{}, "invalid tenant header x-business-id. check input parameters"},
      {{{"x-business-id", "vqk"}}, "invalid tenant header x-tenant-id. check input parameters"},
      {{{"x-business-id", "vqk"}, {"x-tenant-id", "t1/../t2"}},
       "invalid tenant header x-tenant-id. check input parameters"},
      {{{"x-business-id", long65}, {"x-tenant-id", "t1"}},
       "invalid tenant header x-business-id. check input parameters"},
      {{{"x-business-id", "vqk"}, {"x-tenant-id", "t1"}, {"x-product-id", "p/1"}},
       "invalid tenant header x-product-id. check input parameters"},
  };
  for (const auto& c : cases) {
    auto r = http::Fetch(s.Port(), "GET", "/function-repository/v1/functions/f1", "", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, std::string(R"({"code":4104,"message":")") + c.message + "\"}");
  }
  // Counting handler calls shows that a refusal stops the chain, which the replies alone would not
  // prove.
  EXPECT_EQ(reached.load(), 0);
  auto ok = http::Fetch(s.Port(), "GET", "/function-repository/v1/functions/f1", "",
                        {{"x-business-id", std::string(64, 'b')}, {"x-tenant-id", "T_1-x"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(reached.load(), 1);
}

TEST(RepoRouter, MiddlewareOrderAndMissingTenant) {
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string what) {
    // The name is copied because it is a parameter that ends with the call to note; order and mu
    // are locals of the test and are used by reference.
    return [&, what](RouterCtx& c) {
      {
        std::lock_guard lock(mu);
        order.push_back(what);
      }
      // Next runs the later handlers inside this call, and they lock the same mutex, so the lock
      // has to be released first.
      c.Next();
    };
  };
  Served s({}, [&](server::RouterGroup& api) {
    // Handlers given to Group run first, then those added with Use in the order of the calls, then
    // the route's own.
    auto g = api.Group("triggers", {note("group")});
    g.Use({note("use1")});
    g.Use({note("use2")});
    g.GET("", {[&](RouterCtx& c) {
            {
              std::lock_guard lock(mu);
              order.push_back("handler");
            }
            c.Reply(200, {}, {});
          }});
  });
  auto r = http::Fetch(s.Port(), "GET", "/function-repository/v1/triggers", "", kTenant);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(order, (std::vector<std::string>{"group", "use1", "use2", "handler"}));

  // A route outside the tenant middleware: the context has no tenant.
  server::Engine engine({});
  auto bare = engine.Group("/bare");
  bare.GET("", {[](RouterCtx& c) {
             auto t = c.GetTenantInfo();
             EXPECT_EQ(c.GetResourceInfo(), server::ResourceInfo{});
             WriteResponse(c, Result<std::string>(t ? "tenant" : t.error().Text()));
             if (!t) {
               EXPECT_EQ(t.error().Code(), 122008);
             }
           }});
  auto serving = std::async(std::launch::async, [&] { return engine.Run("127.0.0.1:0"); });
  ASSERT_TRUE(test::support::Eventually([&] { return engine.Port() != 0; }));
  auto got = http::Fetch(engine.Port(), "GET", "/bare");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, R"({"code":0,"message":"","result":"tenantInfo does not exist"})");
  engine.GraceExit();
  // A graceful exit still makes Run return an error, with the text of Go's ErrServerClosed, so an
  // error from Run does not by itself mean a failed start.
  EXPECT_EQ(serving.get().error().Text(), "http: Server closed");
}

TEST(RepoRouter, BodyCapAndGracefulExit) {
  server::EngineOptions o;
  o.maxBodyBytes = 1024;
  common::concurrency::OneShot<bool> release;
  std::atomic<bool> entered{false};
  Served s(o, [&](server::RouterGroup& api) {
    auto fn = api.Group("functions");
    fn.POST("", {[](RouterCtx& c) { c.Reply(200, {}, "ok"); }});
    // The wait is limited to 5 seconds, so the handler ends even if the test stops early and never
    // sets release.
    fn.GET("/slow", {[&](RouterCtx& c) {
             entered = true;
             (void)release.WaitFor(std::chrono::seconds(5));
             c.Reply(200, {}, "finished");
           }});
  });
  auto big = http::Fetch(s.Port(), "POST", "/function-repository/v1/functions",
                         std::string(2048, 'x'), kTenant);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto small = http::Fetch(s.Port(), "POST", "/function-repository/v1/functions", "{}", kTenant);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);

  // A request in flight when the graceful exit starts is answered.
  auto slow = std::async(std::launch::async, [&] {
    return http::Fetch(s.Port(), "GET", "/function-repository/v1/functions/slow", "", kTenant);
  });
  // The exit must start while the handler is running; without this wait it could come before the
  // request is accepted.
  ASSERT_TRUE(test::support::Eventually([&] { return entered.load(); }));
  // GraceExit waits for running requests, so calling it on this thread would hold back the release
  // that the handler needs.
  auto exiting = std::async(std::launch::async, [&] { s.Engine().GraceExit(); });
  // Gives the exit time to begin before the handler is released; otherwise the request might
  // finish first and the test would show nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.Set(true);
  exiting.get();
  auto reply = slow.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "finished");
}

// Engines started and exited again and again, with requests in flight and clients going away:
// every request is answered or cut off, nothing outlives its engine.
TEST(RepoRouter, StartStopStress) {
  for (int round = 0; round < 20; ++round) {
    auto s = std::make_unique<Served>(server::EngineOptions{}, [](server::RouterGroup& api) {
      api.Group("functions").GET("/:functionName", {[](RouterCtx& c) {
                                   // Waits for the client to go away or a short while, as a handler
                                   // blocked on etcd would.
                                   const auto ctx = c.Ctx();
                                   for (int i = 0; i < 20 && !ctx.Done(); ++i)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   c.Reply(200, {}, "done");
                                 }});
    });
    ASSERT_NE(s->Port(), 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      // The port and the index are copied because s is reset and i changes while the clients run.
      clients.emplace_back([port = s->Port(), i] {
        auto c = http::Client::Dial(port, nullptr, std::chrono::seconds(2));
        if (!c) return;
        // Even clients hang up without reading the answer and odd ones wait for it. The outcome is
        // ignored either way, since the exit may cut the request off; what counts is that the
        // engine shuts down without a crash or a hang.
        if (i % 2 == 0) {
          (void)(*c)->Write(
              "GET /function-repository/v1/functions/f HTTP/1.1\r\nHost: x\r\n"
              "x-business-id: b\r\nx-tenant-id: t\r\n\r\n");
          (*c)->Close();  // gone before the answer
        } else {
          (void)(*c)->Do("GET", "/function-repository/v1/functions/f", "", kTenant);
        }
      });
    }
    // Even rounds give requests about 5 ms to arrive, so the exit is likely to find handlers in
    // their wait of some 20 ms. Odd rounds exit at once and race with the connections.
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.reset();  // graceful exit while requests run
    for (auto& t : clients) t.join();
  }
}

// A client that goes away cancels its request's context, so a handler blocked on etcd ends.
TEST(RepoRouter, ClientGoneCancelsTheRequestContext) {
  common::concurrency::OneShot<bool> cancelled;
  std::atomic<bool> entered{false};
  Served s({}, [&](server::RouterGroup& api) {
    api.Group("functions").GET("/:functionName", {[&](RouterCtx& c) {
                                 entered = true;
                                 const auto ctx = c.Ctx();
                                 const auto end =
                                     std::chrono::steady_clock::now() + std::chrono::seconds(5);
                                 // The loop also ends after 5 seconds, so an engine that does not
                                 // report the closed connection fails the test instead of hanging
                                 // it.
                                 while (!ctx.Done() && std::chrono::steady_clock::now() < end) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                 }
                                 cancelled.Set(ctx.Done());
                                 c.Reply(200, {}, {});
                               }});
  });
  auto client = http::Client::Dial(s.Port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      (*client)->Write("GET /function-repository/v1/functions/f HTTP/1.1\r\nHost: x\r\n"
                       "x-business-id: b\r\nx-tenant-id: t\r\n\r\n"));
  ASSERT_TRUE(test::support::Eventually([&] { return entered.load(); }));
  (*client)->Close();
  // Waits longer than the handler's own 5 seconds, so a missed cancellation arrives as false
  // rather than as no value.
  EXPECT_EQ(cancelled.WaitFor(std::chrono::seconds(6)), std::optional<bool>(true));
}

TEST(RepoRouter, InterfaceLogLines) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("repo-router-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "logs");
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before the engine starts.
  std::ofstream(dir / "log.json") << R"({"filepath":")" << (dir / "logs").string()
                                  << R"(","level":"DEBUG"})";
  {
    // LogMiddle writes after the handler has replied, so a received answer does not prove that the
    // line exists. Leaving this block stops the engine, and only then are the sinks flushed and
    // the file read.
    Served s({}, Routes, (dir / "log.json").string());
    auto ok = http::Fetch(
        s.Port(), "GET", "/function-repository/v1/functions/zd:cn:vqk:tenant-42:function:f1?a=1",
        "", {{"x-business-id", "vqk"}, {"x-tenant-id", "tenant-42"}, {"x-trace-id", "tr|1"}});
    ASSERT_TRUE(ok);
    auto refused = http::Fetch(s.Port(), "GET", "/function-repository/v1/functions/f1", "",
                               {{"x-business-id", "a|b"}, {"x-tenant-id", "t1"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
  }
  common::logger::FlushAsyncSinks();
  std::ifstream in(dir / "logs" / "function-repository-interface.log");
  std::stringstream text;
  text << in.rdbuf();
  // Eight fields; "|" inside a value escaped; the tenant of a URN in the path masked.
  EXPECT_NE(text.str().find("GET|127.0.0.1|/function-repository/v1/functions/"
                            "zd:cn:vqk:ten****-42:function:f1|a=1|vqk|tr\\x7c1|200|"),
            std::string::npos)
      << text.str();
  // The refused request is logged too. Its query and trace id are empty, giving "||" in two
  // places, and "a|b" becomes "a\x7cb". The search text stops before the duration, which differs
  // from run to run.
  EXPECT_NE(text.str().find("GET|127.0.0.1|/function-repository/v1/functions/f1||a\\x7cb||500|"),
            std::string::npos)
      << text.str();
  std::filesystem::remove_all(dir);
}

TEST(RepoRouter, MutualTLS) {
  const auto& certs = gKeys->certs;
  server::EngineOptions o;
  o.tls.TLSEnable = true;
  o.tls.RootCAFile = certs.caCert;
  o.tls.ModuleCertFile = certs.serverCert;
  o.tls.ModuleKeyFile = certs.serverKeyValue;
  // The health endpoint gets a port of its own, as the main port accepts only clients with a
  // fitting certificate.
  o.healthIP = "127.0.0.1";
  o.healthPort = http::FreePort();
  Served s(o, Routes);
  ASSERT_NE(s.Port(), 0);
  http::TlsOptions client{certs.caCert, "localhost", certs.clientCert, certs.clientKey};
  auto ok =
      http::Fetch(s.Port(), "GET", "/function-repository/v1/functions/", "", kTenant, &client);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  http::TlsOptions noCert{certs.caCert, "localhost", "", ""};
  // The certificate is demanded in the TLS handshake, before there is a path to route, so even
  // "/healthz" cannot be fetched from the main port without one.
  EXPECT_FALSE(http::Fetch(s.Port(), "GET", "/healthz", "", {}, &noCert));
  http::TlsOptions other{certs.caCert, "localhost", certs.otherClientCert, certs.otherClientKey};
  EXPECT_FALSE(http::Fetch(s.Port(), "GET", "/healthz", "", {}, &other));
  // The health endpoint serves beside it.
  http::TlsOptions healthClient{certs.caCert, "localhost", "", ""};
  // This client has no certificate, so success shows that the health listener uses TLS without
  // demanding one.
  auto health = http::Fetch(o.healthPort, "GET", "/healthz", "", {}, &healthClient);
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);

  server::EngineOptions broken = o;
  broken.tls.RootCAFile = "/nonexistent/ca.pem";
  // s still holds the first health port, so a fresh one leaves the missing CA file as the reason
  // for the failure.
  broken.healthPort = http::FreePort();
  server::Engine engine(broken);
  EXPECT_FALSE(engine.Run("127.0.0.1:0"));
}

}  // namespace
}  // namespace taskweave::function_repository::router
