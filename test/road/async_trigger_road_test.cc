// The asynchronous and trigger roads on one machine: scripts/local.sh starts the platform (with
// the json-reply function); an asynchronous call is submitted and its result polled; an HTTP
// trigger is put with `local.sh trigger` and called signed (200 with the function's JSON) and
// badly signed (401); twcron fires the fass-trigger module once at the frontend. Runs as root.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "test/support/http/client.h"
#include "test/support/localplatform/local_platform.h"
#include "test/support/process/process.h"

namespace {

namespace http = taskweave::test::support::http;
namespace process = taskweave::test::support::process;
using namespace std::chrono_literals;

constexpr char kJSONReply[] = "zd:cn:vqk:0:function:0-svc-jsonreply:$latest";

class AsyncTriggerRoad : public taskweave::test::support::localplatform::LocalPlatformTest {
 protected:
  AsyncTriggerRoad() : LocalPlatformTest("twroad-async", TW_SOURCE_DIR, TW_BIN_DIR) {}

  // Retried while the frontend has no bus or faas scheduler yet.
  http::Reply Call(const std::string& method, const std::string& target, const std::string& body,
                   const http::Headers& headers = {}) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = http::Fetch(frontendPort_, method, target, body, headers);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) return {};
      const bool early = r->body.find("no bus connected yet") != std::string::npos ||
                         r->body.find("no avaiable faas scheduler was found") != std::string::npos;
      if (!early || std::chrono::steady_clock::now() > end) return *r;
      std::this_thread::sleep_for(100ms);
    }
  }
};

// "HMAC-SHA256 appid=..,timestamp=..,signature=\"..\"" as a client makes it with openssl.
std::string Authorization(const std::string& key, const std::string& method,
                          const std::string& path, const std::string& body) {
  const std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  const std::string toSign =
      method + "&" + path + "&&" + body + "&appid=app1&timestamp=" + stamp;
  auto sig = process::Shell("printf '%s' " + process::ShellQuote(toSign) +
                            " | openssl dgst -sha256 -hmac " + process::ShellQuote(key) +
                            " -binary | base64");
  std::string s = sig.output;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return "HMAC-SHA256 appid=app1,timestamp=" + stamp + ",signature=\"" + s + "\"";
}

TEST_F(AsyncTriggerRoad, AsyncPollSignedTriggerAndCronFiring) {
  process::ShellRun up = Up();
  ASSERT_EQ(up.status, 0) << up.output;
  ASSERT_NE(frontendPort_, 0);

  // Asynchronous: the id at once, the function's answer from the poll.
  const std::string invoke = std::string("/serverless/v1/functions/") + kJSONReply + "/invocations";
  http::Reply submitted = Call("POST", invoke, "async hello", {{"X-ASYNC", "true"}});
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string prefix = "{\"futureID\" : \"";
  ASSERT_TRUE(submitted.body.starts_with(prefix)) << submitted.body;
  const std::string id = submitted.body.substr(prefix.size(), 36);
  auto polled = http::Fetch(frontendPort_, "GET", "/serverless/v1/invocation/" + id);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, 200) << polled->body;
  EXPECT_EQ(polled->body, R"({"statusCode":200,"body":"async hello"})");

  // A signed trigger call and a badly signed one.
  process::ShellRun put = LocalSh("trigger 0-svc-jsonreply app1 orders s3cret-key " +
                                  process::ShellQuote(dir_.string()));
  ASSERT_EQ(put.status, 0) << put.output;
  EXPECT_NE(put.output.find("trigger=http://127.0.0.1:"), std::string::npos) << put.output;
  const std::string body = "hello trigger";
  http::Reply ok;
  for (int i = 0; i < 100; ++i) {  // the trigger watch files the record
    ok = Call("POST", "/service/app1/orders", body,
              {{"Authorization", Authorization("s3cret-key", "POST", "/service/app1/orders", body)},
               {"x-request-id", "road-trigger-1"}});
    if (ok.status != 404) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, body);
  EXPECT_EQ(ok.Header("x-trace-id").value_or(""), "road-trigger-1");
  http::Reply bad = Call("POST", "/service/app1/orders", body,
                         {{"Authorization",
                           Authorization("wrong-key", "POST", "/service/app1/orders", body)}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "signature in the request header mismatched with it created by hmacSha256");

  // One twcron firing of the fass-trigger module.
  const std::string bin = TW_BIN_DIR;
  process::ShellRun fired = process::Shell(
      bin + "/twcron -taskweave " + bin + "/taskweave -once FRONTEND_SERVICE_URL=127.0.0.1:" +
      std::to_string(frontendPort_) + " X_Function_Urn=" + process::ShellQuote(kJSONReply) +
      " X_Event_Source_Id=road X_Trigger_Name=road-once X_Trigger_Payload=tick 2>&1");
  EXPECT_EQ(fired.status, 0) << fired.output;
  EXPECT_NE(fired.output.find("Succeed to invoke function"), std::string::npos) << fired.output;
  EXPECT_NE(fired.output.find("firing 1 exit 0"), std::string::npos) << fired.output;

  process::ShellRun down = LocalSh("down " + process::ShellQuote(dir_.string()));
  up_ = false;
  EXPECT_EQ(down.status, 0) << down.output;
}

}  // namespace
