// The trigger routes over HTTP on real etcd with the key fixture: create, read, list and delete
// (by id and by function reference) with their publications, the secret only enciphered and
// never logged, update refused, and concurrent creators at the limit of 32.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "pkg/function-repository/utils/utils.h"
#include "test/support/keys/environment.h"
#include "test/support/logging/log_capture.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::router {
namespace {

namespace keys = ::taskweave::test::support::keys;
namespace rs = ::taskweave::test::support::repostore;
using json = nlohmann::json;

// Runs the trigger routes end to end: requests go through the served HTTP API, and their effects
// are checked in the answers, in the publications read back from etcd and in the captured log. The
// fixture sets up one tenant with a function in two versions, and its helpers build requests and
// read publications for that tenant. Tests of one process share the business id, so what one test
// publishes has to be gone before the next one counts; TearDown sees to that.
const keys::Fixture* gKeys = nullptr;
// The variable exists for the side effect of its initialiser, which registers the environment
// before main starts the tests. GoogleTest owns the object from then on, so nothing here deletes
// it.
const auto* const gKeysEnv = ::testing::AddGlobalTestEnvironment(
    new keys::FixtureEnvironment("trigger_routes_test", &gKeys));

class TriggerRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The process id in the business id keeps runs that share one etcd apart: the prefix read in
    // Published and the prefix delete in TearDown both stop at this id.
    tenant_ = {"tb" + std::to_string(::getpid()), "t1", ""};
    ctx_.InitTenantInfo(tenant_);
    config::Configs cfg;
    cfg.URN = {"urn", "zone1", ""};
    cfg.Trigger.URLPrefix = "https://gw/";
    config::SetConfig(cfg);
    // Only these two versions are added. Tests that need a missing version use 7, and the one that
    // needs a missing alias uses nope, so neither may be added here.
    for (const char* v : {"$latest", "1"}) AddVersion("0-svc-hello", v);
    StartServing();
  }
  void TearDown() override {
    ApiTest::TearDown();
    (void)rs::SharedClient().Delete(
        rs::Call(), "/zd/triggers/triggerType/HTTP/business/" + tenant_.BusinessID + "/",
        {common::etcd3::WithPrefix()});
  }

  Answer Call(std::string_view method, const std::string& path, const std::string& body = {}) {
    return ApiTest::Call(method, "/triggers" + path, body);
  }
  // For qualifier 1 in process 123 this gives urn:zone1:tb123:t1:function:0-svc-hello:1. Zone,
  // business and tenant repeat what SetUp configured; a URN with another business id is refused,
  // as the last case of the failure table shows.
  std::string FuncURN(const std::string& qualifier) const {
    return "urn:zone1:" + tenant_.BusinessID + ":t1:function:0-svc-hello:" + qualifier;
  }
  Answer Create(const std::string& resource, const std::string& qualifier = "1") {
    json spec = {{"httpMethod", "GET/POST"},
                 {"resourceId", resource},
                 {"authFlag", true},
                 {"appId", "app-1"},
                 {"appSecret", "top-secret-42"}};
    return Call(
        "POST", "",
        json{{"funcId", FuncURN(qualifier)}, {"triggerType", "HTTP"}, {"spec", spec}}.dump());
  }
  // A failed read is recorded as a test failure and then gives an empty list, so the caller can go
  // on without a check of its own.
  std::vector<std::string> Published() {
    auto v = rs::SharedClient().GetValues(
        rs::Call(), "/zd/triggers/triggerType/HTTP/business/" + tenant_.BusinessID + "/",
        {common::etcd3::WithPrefix()});
    EXPECT_TRUE(v);
    return v ? *v : std::vector<std::string>{};
  }
};

TEST_F(TriggerRoutesTest, LifecycleAndSecret) {
  // The capture starts before the secret is first sent, so the search at the end of the test
  // covers each request of this test.
  test::support::logging::LogCapture logs;
  auto created = Create("orders");
  ASSERT_EQ(created.status, 200) << created.raw;
  const json& r = created.body["result"];
  const std::string id = r["triggerId"];
  // A version 4 UUID has 36 characters with its hyphens, and the version digit follows the second
  // hyphen, at index 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(r["funcId"], FuncURN("1"));
  EXPECT_EQ(r["spec"]["authAlgorithm"], "HMAC-SHA256");
  const std::string sealed = r["spec"]["appSecret"];
  auto plain = utils::DecryptETCDValue(sealed);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "top-secret-42");
  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  // The publication has to carry the very ciphertext of the answer, and the plain secret nowhere.
  EXPECT_NE(published[0].find(sealed), std::string::npos);
  EXPECT_EQ(published[0].find("top-secret-42"), std::string::npos);

  auto got = Call("GET", "/" + id);
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["result"]["spec"]["resourceId"], "orders");
  ASSERT_EQ(Create("other").status, 200);
  auto list = Call("GET", "?funcId=" + FuncURN("1"));
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["result"]["total"], 2);
  EXPECT_EQ(list.body["result"]["triggers"][0]["spec"]["resourceId"], "other");  // newest first
  // A function without triggers gives a null list, whereas a page past the end, tested next, gives
  // an empty array. Clients can tell the two apart, so both forms are pinned.
  auto none = Call("GET", "?funcId=0-svc-nothing");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body["result"]["total"], 0);
  EXPECT_TRUE(none.body["result"]["triggers"].is_null());
  // The two triggers fill page 1 of size 2, so page 2 lies past the end; its total is 0 and not 2.
  auto past = Call("GET", "?funcId=" + FuncURN("1") + "&pageIndex=2&pageSize=2");
  ASSERT_EQ(past.status, 200) << past.raw;
  EXPECT_EQ(past.body["result"]["total"], 0);
  EXPECT_TRUE(past.body["result"]["triggers"].is_array() && past.body["result"]["triggers"].empty())
      << past.raw;
  EXPECT_EQ(Call("GET", "?funcId=" + FuncURN("1") + "&pageIndex=1").body.value("code", -1), 4123);

  auto repeated = Create("orders");
  EXPECT_EQ(repeated.body.value("code", -1), 4124) << repeated.raw;
  auto update =
      Call("PUT", "/" + id, json{{"triggerType", "HTTP"}, {"spec", json::object()}}.dump());
  EXPECT_EQ(update.body.value("message", ""),
            "update function not found, triggerType: HTTP. check input parameters");
  EXPECT_EQ(
      Call("POST", "",
           json{{"funcId", FuncURN("1")}, {"triggerType", "CRON"}, {"spec", json::object()}}.dump())
          .body.value("message", ""),
      "invalid triggertype: CRON. check input parameters");
  EXPECT_EQ(Call("POST", "",
                 json{{"funcId", FuncURN("7")},
                      {"triggerType", "HTTP"},
                      {"spec", {{"resourceId", "x"}, {"httpMethod", "GET"}}}}
                     .dump())
                .body.value("code", -1),
            4116);

  ASSERT_EQ(Call("DELETE", "/" + id).status, 200);
  EXPECT_EQ(Call("GET", "/" + id).body.value("code", -1), 4118);
  EXPECT_EQ(Call("DELETE", "/" + id).body.value("code", -1), 4118);
  // The trigger for other is the one left; the deletion by function that follows takes it and its
  // publication away.
  EXPECT_EQ(Published().size(), 1u);
  ASSERT_EQ(Call("DELETE", "/function/" + FuncURN("1")).status, 200);
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(Call("DELETE", "/function").body.value("message", ""),
            "invalid functionid length: 0. check input parameters");
  EXPECT_EQ(Call("DELETE", "/other/x").body.value("message", ""),
            "invalid param in request. check input parameters");
  EXPECT_EQ(logs.Text().find("top-secret-42"), std::string::npos);
}

// Each refusal logs its own line, and each failed step its step and error.
TEST_F(TriggerRoutesTest, FailuresAreLoggedWithTheirStep) {
  auto create = [&](const std::string& funcID, const std::string& type) {
    return Call("POST", "",
                json{{"funcId", funcID},
                     {"triggerType", type},
                     {"spec", {{"resourceId", "x"}, {"httpMethod", "GET"}}}}
                    .dump());
  };
  struct Case {
    std::string what;
    // Deferred, so that the request runs under the log capture of its own loop pass and not while
    // the table is built.
    std::function<Answer()> call;
    std::vector<std::string> lines;
  } cases[] = {
      {"a missing version",
       [&] { return create(FuncURN("7"), "HTTP"); },
       {"this version [7] of function [0-svc-hello] does not exist",
        "failed to check function info, error: "}},
      {"a missing alias",
       [&] { return create(FuncURN("nope"), "HTTP"); },
       {"this alias name [nope] of function [0-svc-hello] does not exist",
        "failed to check function info, error: "}},
      {"another trigger type",
       [&] { return create(FuncURN("1"), "CRON"); },
       {"invalid param in request"}},
      {"an unknown trigger id",
       [&] { return Call("DELETE", "/no-such-id"); },
       {"this triggerid [no-such-id] does not exist"}},
      {"an unknown deletion",
       [&] { return Call("DELETE", "/other/x"); },
       {"invalid param in request"}},
      {"a bad page",
       [&] { return Call("GET", "?funcId=" + FuncURN("1") + "&pageIndex=1"); },
       {"invalid page info"}},
      {"a function of another tenant",
       [&] { return Call("GET", "?funcId=urn:zone1:other:t1:function:0-svc-hello:1"); },
       {"failed to parse function info, error: "}},
  };
  for (const auto& c : cases) {
    test::support::logging::LogCapture logs;
    EXPECT_NE(c.call().status, 200) << c.what;
    for (const auto& line : c.lines) {
      // The bracket and blank in front pin the text to the start of a logged message. The text may
      // be just the beginning of that message, as with the lines ending in "error: ", where the
      // cause follows.
      EXPECT_EQ(logs.Count("] " + line), 1) << c.what << ": " << line << "\n" << logs.Text();
    }
  }
  // This also proves that the refused requests above stored nothing: with a limit of 32, all 32
  // creations succeed only if the function had no trigger yet.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(Create("r" + std::to_string(i)).status, 200) << i;
  test::support::logging::LogCapture logs;
  EXPECT_EQ(Create("one-more").body.value("code", -1), 4109);
  EXPECT_EQ(logs.Count("] trigger count reaches the maximum value"), 1) << logs.Text();
}

TEST_F(TriggerRoutesTest, ConcurrentCreatorsStopAtTheLimit) {
  // Thirty stored triggers leave two places for the four creators that follow, so at least two of
  // them have to fail.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Create("r" + std::to_string(i)).status, 200) << i;
  std::vector<std::future<Answer>> creators;
  for (int i = 0; i < 4; ++i) {
    creators.push_back(
        std::async(std::launch::async, [this, i] { return Create("c" + std::to_string(i)); }));
  }
  for (auto& c : creators) {
    Answer a = c.get();
    if (a.status != 200) {
      const int code = a.body.value("code", -1);
      // A creator can lose in two ways: with 4109 when it finds the limit reached, or with 122003
      // when its commit collides with another one. Which of them occurs depends on timing.
      EXPECT_TRUE(code == 122003 || code == 4109) << a.raw;
    }
  }
  auto list = Call("GET", "?funcId=0-svc-hello");
  ASSERT_EQ(list.status, 200) << list.raw;
  // Fewer than 32 is fine at this point, because a creator that collided does not try again.
  EXPECT_LE(list.body["result"]["total"].get<int>(), 32);
  // These attempts run in turn and fill what is left. Even if all four creators had failed, 30 + 2
  // gives 32 and the third attempt is refused, so the results are ignored and only the total
  // counts.
  for (int i = 0; i < 3; ++i) (void)Create("late" + std::to_string(i));
  auto full = Call("GET", "?funcId=0-svc-hello");
  EXPECT_EQ(full.body["result"]["total"], 32);
  EXPECT_EQ(Create("one-more").body.value("code", -1), 4109);
}

}  // namespace
}  // namespace taskweave::function_repository::router
