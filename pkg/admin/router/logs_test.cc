// The log search route through the running admin with signed requests, against the fake log
// store: which bodies are refused before any query, the caller's tenant in every query, and
// the answers.
#include "pkg/admin/router/logs.h"

#include <gtest/gtest.h>

#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/service/logger/logger.h"
#include "test/support/adminbackends/loki.h"

namespace taskweave::admin::router {
namespace {

namespace backends = test::support::adminbackends;

const std::string kLogSearchRoute = "/serverless/v1/logs/search";

Handlers LogHandlers() {
  Handlers h;
  RegisterLogs(h, function::TestServices());
  return h;
}

// Runs the admin with the log route alone against a fake store. The store is declared before the
// admin, so it is destroyed after it and outlives the server that queries it.
class LogRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = backends::FakeLoki::Start();
    ASSERT_TRUE(l) << l.error().Text();
    store = std::move(*l);
    common::httpclient::Config hc;
    // The client is swapped in before the admin comes up, and the one it replaces is kept so that
    // TearDown can put it back for later tests.
    previous = service::logger::SetForTest(
        std::make_shared<service::logger::loki>(common::httpclient::New(hc), store->BaseURL()));
    ASSERT_TRUE(admin.Up());
  }
  void TearDown() override { service::logger::SetForTest(previous); }
  Result<test::support::http::Reply> Post(const std::string& body) {
    return admin.Send("a", "POST", kLogSearchRoute, "", body,
                      {{"Content-Type", "application/json"}});
  }
  std::unique_ptr<backends::FakeLoki> store;
  std::shared_ptr<service::logger::Interface> previous;
  function::AdminUnderTest admin{LogHandlers()};
};

TEST_F(LogRouteTest, RefusesBodiesThatCouldWidenTheQuery) {
  // One character over the limit of 128, so the length check refuses it although each letter is
  // allowed.
  const std::string longName(129, 'a');
  // The cases cover bodies of the wrong shape or value type, such as "10" or 1.5 for a number, and
  // texts that fail a check: "1.0" has a dot, which a version may not hold, and "F1" a capital.
  const std::string cases[] = {
      "",
      "[]",
      R"({"functionName":".*"})",
      R"({"functionName":"F1"})",
      R"({"functionName":")" + longName + R"("})",
      R"({"functionVersion":"1.0"})",
      R"({"functionVersion":"$latest`"})",
      R"({"fileName":"../a.log"})",
      R"({"fileName":"a*"})",
      R"({"filter":"a`}|~`.*"})",
      R"({"traceId":"`"})",
      R"({"limit":-1})",
      R"({"limit":"10"})",
      R"({"startTime":1.5})",
  };
  for (const auto& body : cases) {
    auto rsp = Post(body);
    ASSERT_TRUE(rsp) << body;
    EXPECT_EQ(rsp->status, 400) << body;
    EXPECT_EQ(rsp->body, "") << body;
  }
  // Checked once after the loop, so it covers all the bodies: a 400 sent after a query had gone
  // out would still fail here.
  EXPECT_TRUE(store->Queries().empty());
}

TEST_F(LogRouteTest, SearchesWithTheCallersTenantAndAnswersTheLines) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The stored line has nine fields parted by bars; the seventh, "T", is the tenant, and the entry
  // is stamped five seconds before now.
  store->Push({{{"job", "posix-log"}, {"filename", "/l/p_f-1_latest.log"}},
               now - 5'000'000'000,
               "2026|pod|f-1|latest|tr|rt|T|INFO|hello"});
  // Differs in its tenant and text and is one second newer, so if it leaked through, the total
  // would be 2 and lastTime would change as well.
  store->Push({{{"job", "posix-log"}, {"filename", "/l/p_f-1_latest.log"}},
               now - 4'000'000'000,
               "2026|pod|f-1|latest|tr|rt|U|INFO|not yours"});
  auto rsp = Post(R"({"functionName":"f-1","functionVersion":"$latest","limit":9000})");
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->status, 200) << rsp->body;
  EXPECT_EQ(rsp->Header("Content-Type"), "application/json; charset=utf-8");
  // TimeNano and lastTime are the stamp the entry was pushed with, while Time is the "2026" text
  // taken from the line itself.
  EXPECT_EQ(rsp->body, R"({"logs":[{"_source":{"Time":"2026","Message":"hello","PodName":"pod",)"
                       R"("FunctionName":"f-1","Version":"latest","Level":"INFO","TraceID":"tr",)"
                       R"("RuntimeID":"rt","TenantID":"T","TimeNano":)" +
                           std::to_string(now - 5'000'000'000) +
                           R"(}}],"turn":false,"total":1,"lastTime":)" +
                           std::to_string(now - 5'000'000'000) + "}");
  auto seen = store->Queries();
  ASSERT_EQ(seen.size(), 1u);
  // The "$latest" asked for appears in the file name pattern without its dollar sign, and the
  // tenant follows as a line filter.
  EXPECT_EQ(seen[0].params["query"], "{job=`posix-log`, filename=~`.*/.*_f-1_latest.log`}|=`T`");
  // The body asked for 9000 lines; the query carries 5000, so the limit is capped on the way to
  // the store.
  EXPECT_EQ(seen[0].params["limit"], "5000");
}

TEST_F(LogRouteTest, AStoreFailureIs130500) {
  store->FailWith(500, "too many outstanding requests");
  auto rsp = Post("{}");
  // An empty object passes the search checks, so the request gets as far as the store, whose own
  // error text must not show in the reply.
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->status, 500);
  EXPECT_EQ(rsp->body, R"({"code":130500,"message":"internal system error"})");
}

}  // namespace
}  // namespace taskweave::admin::router
