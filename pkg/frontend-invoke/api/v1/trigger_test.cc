// The HTTP trigger endpoint: the conversion of the function's reply, and the request checks up
// to the invocation through the frontend's HTTP server.
#include "pkg/frontend-invoke/api/v1/trigger.h"

#include <gtest/gtest.h>

#include "pkg/common/etcd3/watch.h"
#include "pkg/common/httpserver/http.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/logger/interface_logger.h"
#include "pkg/frontend-invoke/api/api.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/grace.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/httptrigger/httptrigger.h"
#include "pkg/frontend-invoke/log/interfacelog.h"
#include "test/support/http/client.h"
#include "test/support/logging/memory_sink.h"

namespace taskweave::frontend_invoke::api::v1 {
namespace {

namespace httpserver = common::httpserver;
using namespace std::chrono_literals;

// Each row feeds one reply to ConvertFunctionReply. The rows pin down that a status may be a
// number or a numeric string, that an object body is passed on byte for byte (the space in [1, 2]
// survives), and that escapes in strings are not decoded.
TEST(TriggerReply, ConversionTable) {
  struct Case {
    std::string name, reply;
    bool ok;
    int status;
    std::string body;
    // Headers that must be present with these values; extra ones in the response go unnoticed. The
    // row with contentType "text/csv" and a "Content-Type" header of "text/x" expects "text/x", so
    // the header entry wins over the field, and the number 5 arrives as the text "5".
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"string status", R"({"statusCode":"201","body":"created"})", true, 201, "created", {}},
      {"number status, object body",
       R"({"statusCode":200,"body":{"a":[1, 2]}})",
       true,
       200,
       R"({"a":[1, 2]})",
       {}},
      {"escape kept", R"({"statusCode":200,"body":"a\nb"})", true, 200, R"(a\nb)", {}},
      {"null body", R"({"statusCode":200,"body":null})", true, 200, "null", {}},
      {"no body", R"({"statusCode":204})", true, 204, "", {}},
      {"content type and headers",
       R"({"statusCode":200,"contentType":"text/csv","headers":{"X-A":"1","X-N":5,)"
       R"("Content-Type":"text/x","Content-Length":"99"},"body":"x"})",
       true,
       200,
       "x",
       {{"Content-Type", "text/x"}, {"X-A", "1"}, {"X-N", "5"}}},
      {"null headers", R"({"statusCode":200,"headers":null,"body":"x"})", true, 200, "x", {}},
      {"fractional status", R"({"statusCode":201.5,"body":"x"})", false, 0, "", {}},
      {"no status", R"({"body":"x"})", false, 0, "", {}},
      {"plain text", "hello", false, 0, "", {}},
      {"content type 5", R"({"statusCode":200,"contentType":5})", false, 0, "", {}},
      {"headers list", R"({"statusCode":200,"headers":["a"]})", false, 0, "", {}},
      {"escaped CR stays as written",
       R"({"statusCode":200,"headers":{"X-A":"v\rX: 1"}})",
       true,
       200,
       "",
       {{"X-A", R"(v\rX: 1)"}}},
      {"header value with a line break",
       "{\"statusCode\":200,\"headers\":{\"X-A\":{\n\"a\":1}}}",
       false,
       0,
       "",
       {}},
      {"header name not a token", R"({"statusCode":200,"headers":{"X A":"v"}})", false, 0, "", {}},
      {"status 101", R"({"statusCode":101})", false, 0, "", {}},
      {"status 999", R"({"statusCode":999})", false, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh response for each row, so nothing taken from an earlier reply can satisfy a later
    // check.
    httpserver::Response rsp;
    Status st = ConvertFunctionReply(c.reply, rsp);
    if (!c.ok) {
      ASSERT_FALSE(st);
      // The error text is the raw reply itself. The row's status and body are not compared on
      // failure, because the response may be partly filled by then.
      EXPECT_EQ(st.error().Text(), c.reply);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(rsp.status, c.status);
    EXPECT_EQ(rsp.body, c.body);
    for (const auto& [n, v] : c.headers) EXPECT_EQ(rsp.Header(n).value_or("<none>"), v) << n;
    // Checked for every accepted row, but it matters for the one whose function sends
    // "Content-Length": "99" with a one-byte body: passing that on would contradict the real
    // length.
    EXPECT_FALSE(rsp.Header("Content-Length"));
  }
}

// The endpoint behind the frontend's router, with triggers filed and the access log captured.
class TriggerEndpoint : public ::testing::Test {
 protected:
  // Builds the whole path a request takes: configuration, filed triggers, access logger, router,
  // then the server. The server starts last, so no request can arrive before the state it reads is
  // in place.
  void SetUp() override {
    auto& cfg = constant::MutableConfig();
    frontend::ProcessInvokeDeps().config = &cfg;
    frontend::ProcessInvokeDeps().triggers = &httptrigger::GetTriggerInfoMgr();
    // The configuration is process-wide and outlives a single test, so the HTTP block is replaced
    // rather than adjusted. The limit of 1 counts MiB.
    cfg.HTTP = constant::FrontendHTTP{};
    cfg.HTTP->MaxRequestBodySize = 1;
    // This trigger sets no authFlag and takes two methods, while the next one demands a signature
    // and takes only POST. Their ids differ, so they are filed under separate keys.
    File("t-open", R"({"httpMethod":"GET/POST","funcId":"zd:cn:vqk:t1:function:hello:prod",)"
                   R"("resourceId":"orders","triggerUrl":"http://fe/service/app1/orders"})");
    File("t-auth", R"({"httpMethod":"POST","funcId":"zd:cn:vqk:t1:function:hello:1",)"
                   R"("resourceId":"secure","authFlag":true,"authAlgorithm":"HMAC-SHA256",)"
                   R"("appId":"app1","triggerUrl":"http://fe/service/app1/secure"})");
    sink_ = std::make_shared<test::support::logging::MemorySink>();
    access_ = std::make_unique<common::logger::InterfaceLogger>(
        common::logger::NewLogger(
            common::logger::LoggerOptions{common::logger::Level::kDebug, std::nullopt, sink_,
                                          common::logger::NewCustomEncoder(), nullptr}),
        common::logger::InterfaceEncoderConfig{});
    // Passes a bare pointer: access_ keeps ownership and must stay alive until TearDown takes the
    // pointer back.
    log::SetAccessLoggerForTest(access_.get());

    auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kFrontend);
    InitHTTPTriggerRouter(*router);
    httpserver::ServerOptions o;
    o.address = "127.0.0.1";
    // 4 MiB, deliberately above the endpoint's own 1 MiB, so that a body of 1048577 bytes gets
    // through the server and is refused by the endpoint with its own text.
    o.maxBodyBytes = 4u << 20;
    auto server = httpserver::Server::Create(o, router);
    ASSERT_TRUE(server);
    http_ = std::move(*server);
    ASSERT_TRUE(http_->Start());
  }
  // The server stops before the logger is withdrawn, so requests still being finished can write
  // their access line.
  void TearDown() override {
    http_->Stop(1s);
    log::SetAccessLoggerForTest(nullptr);
  }
  // Files a trigger by handing the manager an etcd event directly, with no etcd running. The
  // assertion leaves only this helper when it fails; SetUp carries on with the failure recorded.
  static void File(const std::string& id, const std::string& value) {
    common::etcd3::Event ev;
    ev.Key =
        std::string(httptrigger::kTriggerPrefix) + "vqk/tenant/t1/function/hello/version/1/" + id;
    ev.Value = value;
    ASSERT_TRUE(httptrigger::ProcessTriggerEvent(ev));
  }
  // Opens a new connection for each request, so no case depends on the connection state left by
  // another. When dialling or the exchange fails, the failure is recorded and an empty reply is
  // returned, which lets the caller's loop go on.
  test::support::http::Reply Do(std::string_view method, std::string_view target,
                                std::string body = "", test::support::http::Headers h = {}) {
    auto c = test::support::http::Client::Dial(http_->Port());
    EXPECT_TRUE(c);
    if (!c) return {};
    auto r = (*c)->Do(method, target, body, h, false);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : test::support::http::Reply{};
  }

  // Members are destroyed in reverse order: the server goes first, then the logger, then this
  // test's share of the sink the logger writes to.
  std::shared_ptr<test::support::logging::MemorySink> sink_;
  std::unique_ptr<common::logger::InterfaceLogger> access_;
  std::unique_ptr<httpserver::Server> http_;
};

// Sends requests that must be answered before any function is invoked. Limits are tested on both
// sides: a request just within a limit targets an unknown resource, so its 404 proves that it
// passed the size check and reached the trigger lookup.
TEST_F(TriggerEndpoint, RefusalsBeforeTheInvocation) {
  // The full URL is "http://", the Host header the test client sends, and the target.
  const std::string host = "127.0.0.1";
  auto target = [&](std::size_t urlBytes) {
    std::string t = "/service/app1/nothing/";
    t.append(urlBytes - 7 - host.size() - t.size(), 'x');
    return t;
  };
  struct Case {
    std::string name, method, target, body;
    test::support::http::Headers headers;
    int status;
    std::string text;
  } cases[] = {
      {"URL of 2048 bytes", "GET", target(2048), "", {}, 404, "trigger not found"},
      {"URL of 2049 bytes", "GET", target(2049), "", {}, 414, "request URL size exceeds 2KB"},
      {"header block",
       "GET",
       "/service/app1/orders",
       "",
       {{"X-Big", std::string(2100, 'h')}},
       400,
       "request header size exceeds 2KB"},
      {"body",
       "POST",
       "/service/app1/orders",
       std::string((1u << 20) + 1, 'b'),
       {},
       400,
       "body size exceeds 1MB"},
      {"state key of 128",
       "GET",
       "/service/app1/none",
       "",
       {{"x-state-key", std::string(128, 'k')}},
       404,
       "trigger not found"},
      {"state key of 129",
       "GET",
       "/service/app1/orders",
       "",
       {{"x-state-key", std::string(129, 'k')}},
       400,
       "state key size exceeds 128"},
      {"state key with a dash",
       "GET",
       "/service/app1/orders",
       "",
       {{"x-state-key", "a-b"}},
       400,
       "state value is invalid and requests to contain num letter or mix"},
      {"method the trigger does not take",
       "DELETE",
       "/service/app1/orders",
       "",
       {},
       404,
       "trigger not found"},
      {"prefix with another method",
       "DELETE",
       "/service/app1/orders/42",
       "",
       {},
       404,
       "trigger not found"},
      {"no resource", "GET", "/service/app1/", "", {}, 400, "url is invalid"},
      {"unsigned", "POST", "/service/app1/Secure", "", {}, 401, "authorization header not exist"},
      {"bad algorithm",
       "POST",
       "/service/app1/secure",
       "",
       {{"Authorization", "HMAC-MD5 x"}},
       401,
       "authorization algorithm mismatched with trigger's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda is called on the spot to copy the row's headers and add a request id. The id is
    // the row's index, found by pointer difference, which works only while c is a reference into
    // the array.
    auto r = Do(c.method, c.target, c.body, [&] {
      auto h = c.headers;
      h.emplace_back("x-request-id", "req-" + std::to_string(&c - cases));
      return h;
    }());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    // The id the client sent must come back under both header names, even on a refusal.
    EXPECT_EQ(r.Header("x-trace-id").value_or(""), "req-" + std::to_string(&c - cases));
    EXPECT_EQ(r.Header("x-request-id").value_or(""), "req-" + std::to_string(&c - cases));
  }
  // PATCH never reaches the endpoint.
  EXPECT_EQ(Do("PATCH", "/service/app1/orders").status, 405);
  // One 12-field line per refusal: interface, method, app, resource, business, function,
  // version, alias, trace, outcome, start, cost.
  auto lines = sink_->Lines();
  int unsigned_ = 0;
  for (const auto& l : lines) {
    if (l.find("|authorization header not exist|") == std::string::npos) continue;
    ++unsigned_;
    // "req-10" is the index of the "unsigned" row, so inserting a row above it changes this text.
    // The resource is logged as requested, "Secure", although the trigger was filed as "secure".
    // The alias field between "1" and the id is empty because the function id ends in a version
    // number.
    EXPECT_NE(l.find("/service|POST|app1|Secure|vqk|hello|1||req-10|"), std::string::npos) << l;
  }
  // Exactly one line, which catches both a refusal that is not logged and one logged twice.
  EXPECT_EQ(unsigned_, 1) << sink_->Text();
}

// Nothing in the fixture undoes GraceExit, so a test added after this one may meet the same
// refusal.
TEST_F(TriggerEndpoint, ExitingRefusesWithoutTraceHeaders) {
  frontend::GraceExit(1s);
  // The target is a filed trigger and the method is one it takes, so the 500 can only come from
  // the exit check and not from the lookup.
  auto r = Do("GET", "/service/app1/orders");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "exiting and reject request");
  EXPECT_FALSE(r.Header("x-trace-id"));
}

}  // namespace
}  // namespace taskweave::frontend_invoke::api::v1
