// The function creation and configuration routes over HTTP on real etcd: the "$latest" record
// and its publication for local code, the creation's guards, updates with their revision ids
// and package rules, and two updaters holding one revision id.
#include "pkg/common/metadata/function.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "pkg/function-repository/service/function.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/object.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "test/support/keys/environment.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::router {
namespace {

namespace rs = ::taskweave::test::support::repostore;
namespace keys = ::taskweave::test::support::keys;
using json = nlohmann::json;

// Starts null; the test environment registered below is given its address.
const keys::Fixture* gKeys = nullptr;
// Registration runs during static initialization, before main can start the tests, so GoogleTest
// knows the environment when it sets up the global ones. GoogleTest takes ownership of the object
// and deletes it.
const auto* const gKeysEnv = ::testing::AddGlobalTestEnvironment(
    new keys::FixtureEnvironment("function_routes_test", &gKeys));

// Requests go through the routes with Create and Update, while Stored and Published read etcd
// directly. A test can so compare what a route answered with what it really left in the store.
class FunctionRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The process id in the business ID keeps test processes that share one etcd apart. Tenant and
    // configuration are set before StartServing, so the first request already finds them.
    tenant_ = {"fb" + std::to_string(::getpid()), "t1", ""};
    ctx_.InitTenantInfo(tenant_);
    config::SetConfig(FunctionConfig());
    StartServing();
  }
  // The prefix ends with a slash after the business ID, so clearing "fb12" cannot touch the keys
  // of "fb123". The result is dropped because a failed clean-up says nothing about the routes
  // under test.
  void TearDown() override {
    ApiTest::TearDown();
    (void)rs::SharedClient().Delete(rs::Call(),
                                    "/zd/functions/business/" + tenant_.BusinessID + "/",
                                    {common::etcd3::WithPrefix()});
  }
  // A body that creation accepts as it stands. The refusal cases below change one field of it; its
  // CPU of 500 is the lowest value of the allowed range [500, 4000].
  static json Body(const std::string& name) {
    return {{"name", name},  {"runtime", "python3.9"}, {"cpu", 500},
            {"memory", 500}, {"timeout", 3},           {"environment", {{"K", "v"}}}};
  }
  Answer Create(const json& body) { return Call("POST", "/functions", body.dump()); }
  // The update's checks hold the same CPU and memory bounds as the creation's.
  Answer Update(const std::string& fn, json body) {
    // The body is a parameter taken by value, so these writes stay out of the caller's json. The
    // concurrency test relies on this when two threads pass the same object.
    body["cpu"] = 600;
    body["memory"] = 600;
    return Call("PUT", "/functions/" + fn + "/cfg", body.dump());
  }
  std::string VersionURN(const std::string& fn, const std::string& v) const {
    return "urn:zone1:" + tenant_.BusinessID + ":t1:function:" + fn + ":" + v;
  }
  // Reads the "$latest" record past the HTTP layer. ASSERT macros need a void function, so a
  // failed read is recorded with EXPECT and an empty value is returned, which lets the caller go
  // on without touching a missing result.
  storage::FunctionVersionValue Stored(const std::string& fn) {
    auto v = storage::FunctionVersionGet(*kv_, rs::Call().Ctx,
                                         storage::FunctionVersionKeyOf(tenant_, fn, "$latest"));
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : storage::FunctionVersionValue{};
  }
  // An empty list means that nothing is published under the exact "$latest" key. A failed read
  // also returns an empty list, but the EXPECT has then failed the test, so it cannot pass for
  // "not published".
  std::vector<std::string> Published(const std::string& fn) {
    auto got = rs::SharedClient().GetValues(
        rs::Call(),
        storage::publish::BuildFunctionRegisterKey(tenant_.BusinessID, "t1", "", fn, "$latest"));
    EXPECT_TRUE(got);
    return got ? *got : std::vector<std::string>{};
  }
};

TEST_F(FunctionRoutesTest, CreateWritesLatestAndPublishesOnlyLocalCode) {
  auto created = Create(Body("hello"));
  ASSERT_EQ(created.status, 200) << created.raw;
  // A reference into the answer, valid as long as "created" lives.
  const json& r = created.body["result"];
  EXPECT_EQ(r["functionVersionUrn"], VersionURN("hello", "$latest"));
  EXPECT_FALSE(r["revisionId"].get<std::string>().empty());
  EXPECT_EQ(r["name"], "") << "only the URN and the revision id are filled";
  const auto v = Stored("hello");
  EXPECT_EQ(v.FunctionVersion.RevisionID, r["revisionId"]);
  EXPECT_EQ(v.FunctionVersion.MaxInstance, 10) << "the configured default";
  EXPECT_EQ(v.FunctionVersion.Description, "$latest");
  EXPECT_TRUE(Published("hello").empty()) << "object-storage code waits for its upload";
  // The creation's answer carries no environment, so the model is built from the stored record;
  // finding "v" under "K" shows that the value survived storing and reading back.
  const auto model = service::BuildFunctionVersionModel(
      config::GetConfig().URN, storage::FunctionVersionKeyOf(tenant_, "hello", "$latest"), v);
  ASSERT_TRUE(model.Environment);
  EXPECT_EQ(model.Environment->at("K"), "v") << "the environment deciphers";

  auto local = Body("loc");
  local["storageType"] = "local";
  local["codePath"] = "/opt/code";
  // Above the creation's ceiling: 9000000 is stored as 8640000. An update with the same number
  // keeps it, as the update test shows.
  local["timeout"] = 9000000;
  ASSERT_EQ(Create(local).status, 200);
  EXPECT_EQ(Stored("loc").FunctionVersion.Timeout, 8640000);
  const auto pub = Published("loc");
  ASSERT_EQ(pub.size(), 1u);
  // Parsing the published text with the metadata parser shows that it is readable in that format,
  // not merely present.
  auto parsed = common::metadata::ParseFunction(pub[0]);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->FuncMetaData.FunctionVersionURN, VersionURN("loc", "$latest"));
}

// Two kinds of guard: unusable numbers that are silently replaced, and requests that are refused.
// "hello" is created first because the "exists" case needs a name to collide with.
TEST_F(FunctionRoutesTest, CreationGuards) {
  ASSERT_EQ(Create(Body("hello")).status, 200);
  auto negative = Body("neg");
  // Negative values do not fail the creation: the timeout of -5 becomes 900 and the reserved 5 is
  // stored as 0.
  negative["timeout"] = -5;
  negative["reversedConcurrency"] = 5;
  ASSERT_EQ(Create(negative).status, 200);
  EXPECT_EQ(Stored("neg").FunctionVersion.Timeout, 900);
  EXPECT_EQ(Stored("neg").Function.ReversedConcurrency, 0);

  // Apart from the taken name, each case uses a new name and alters one field of a valid body, so
  // the expected code can be traced to that field.
  struct Case {
    const char* what;
    json body;
    int code;
    std::string message;
  } cases[] = {
      {"exists", Body("hello"), 4101, "the function name already exists. rename your function"},
      {"layer not found",
       [] {
         auto b = Body("l1");
         b["layers"] = {"nolayer"};
         return b;
       }(),
       122001, "KV not exist in etcd"},
      {"bad cpu",
       [] {
         auto b = Body("c1");
         b["cpu"] = 1;
         return b;
       }(),
       4104, "CPU not in in range [500, 4000]. check input parameters"},
      {"number as worker text",
       [] {
         auto b = Body("c2");
         // The body is well-formed JSON, but a number stands where text is expected. The answer is
         // the same as for a body that is no JSON object.
         b["minInstance"] = 1;
         return b;
       }(),
       121052, "request body is not a valid JSON object"},
  };
  for (const auto& c : cases) {
    // Refusals arrive as HTTP 500 with the reason in the body's code. The default of -1 turns a
    // missing code into a failed comparison instead of an exception.
    auto a = Create(c.body);
    EXPECT_EQ(a.status, 500) << c.what;
    EXPECT_EQ(a.body.value("code", -1), c.code) << c.what << " " << a.raw;
    EXPECT_EQ(a.body.value("message", ""), c.message) << c.what;
  }
}

// The revision id is handed from step to step: the creation's id admits the first good update,
// whose answer supplies the id for the second. The refused updates in between must leave it valid.
TEST_F(FunctionRoutesTest, UpdateChecksRevisionAndKeepsPackageOfSameStorage) {
  auto created = Create(Body("hello"));
  ASSERT_EQ(created.status, 200);
  std::string revision = created.body["result"]["revisionId"];
  // A package as an upload leaves it.
  auto v = Stored("hello");
  // The whole record was read first and only the package is changed, so the revision id in the
  // store still matches the one from the creation. Bucket "bk" and object "obj" return below in
  // the key of the clean-up mark.
  v.FunctionVersion.Package.S3Package = {"abc", 10, "bk", "obj"};
  ASSERT_TRUE(storage::FunctionVersionPut(
      *kv_, rs::Call().Ctx, storage::FunctionVersionKeyOf(tenant_, "hello", "$latest"), v));

  auto stale = Update(VersionURN("hello", "$latest"), {{"revisionId", "x"}, {"timeout", 5}});
  EXPECT_EQ(stale.body.value("code", -1), 4134) << stale.raw;
  EXPECT_EQ(stale.body.value("message", ""), "revisionID is not the same");
  auto plain = Update("hello", {{"revisionId", revision}, {"timeout", 5}});
  EXPECT_EQ(plain.body.value("code", -1), 4115) << "a plain name names no version: " << plain.raw;

  auto ok = Update(VersionURN("hello", "$latest"),
                   {{"revisionId", revision}, {"timeout", 9000000}, {"handler", "h.main"}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_NE(ok.body["result"]["revisionId"], revision);
  // The commit gave the record a new revision id. Sending the old one again would be answered with
  // 4134, like "x" above.
  revision = ok.body["result"]["revisionId"];
  auto after = Stored("hello");
  EXPECT_EQ(after.FunctionVersion.Timeout, 9000000) << "no clamp on update";
  EXPECT_EQ(after.FunctionVersion.Handler, "h.main");
  EXPECT_EQ(after.FunctionVersion.Package.S3Package.ObjectID, "obj") << "same storage type";

  // Moving from object storage to local code has three effects, checked below: the package fields
  // are emptied, the object they named is marked, and the function is published.
  ASSERT_EQ(Update(VersionURN("hello", "$latest"),
                   {{"revisionId", revision}, {"timeout", 5}, {"storageType", "local"}})
                .status,
            200);
  EXPECT_EQ(Stored("hello").FunctionVersion.Package.S3Package, storage::S3Package{});
  EXPECT_TRUE(storage::UncontrolledObjectGet(
      *kv_, rs::Call().Ctx, storage::UncontrolledObjectKeyOf(tenant_, "bk", "obj")))
      << "the dropped object is marked for the clean-up";
  EXPECT_EQ(Published("hello").size(), 1u) << "an update to local code publishes";
}

// One update must win whatever the timing. The loser is refused either by the revision check, if
// it reads after the winner's commit, or by the store, if both read the same record first.
TEST_F(FunctionRoutesTest, TwoUpdatesWithOneRevisionNeverBothCommit) {
  auto created = Create(Body("hello"));
  ASSERT_EQ(created.status, 200);
  const std::string revision = created.body["result"]["revisionId"];
  const json body = {{"revisionId", revision}, {"timeout", 7}};
  // The async policy forces a thread of its own. With the default policy both calls could be
  // deferred and run one after the other inside get().
  auto a =
      std::async(std::launch::async, [&] { return Update(VersionURN("hello", "$latest"), body); });
  auto b =
      std::async(std::launch::async, [&] { return Update(VersionURN("hello", "$latest"), body); });
  const Answer ra = a.get();
  const Answer rb = b.get();
  // Each comparison counts as 0 or 1, so a sum of 2 would mean that both committed and 0 that
  // neither did.
  const int ok = (ra.status == 200) + (rb.status == 200);
  EXPECT_EQ(ok, 1) << ra.raw << " / " << rb.raw;
  for (const auto* r : {&ra, &rb}) {
    if (r->status == 200) continue;
    const int code = r->body.value("code", -1);
    EXPECT_TRUE(code == 4134 || code == 122003) << r->raw;
  }
}

}  // namespace
}  // namespace taskweave::function_repository::router
