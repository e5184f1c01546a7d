// The alias routes over HTTP on real etcd: the order of the creation checks, changes with their
// revision id and merge rules, the routing index shared by two aliases, the publication read as
// the routing modules read it, listings, and two creators of one name at once.
#include "pkg/function-repository/storage/alias.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/function-repository/config/config.h"
#include "pkg/function-repository/router/api_test_support.h"
#include "pkg/function-repository/storage/function_version.h"
#include "pkg/function-repository/storage/publish/publish.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::router {
namespace {

namespace rs = ::taskweave::test::support::repostore;
using json = nlohmann::json;

// Serves the routes for a tenant whose function versions are written straight into storage, so the
// alias tests need no function creation or code upload.
class AliasRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The process id in the business id keeps test processes that run at the same time on one etcd
    // out of each other's keys.
    tenant_ = {"ab" + std::to_string(::getpid()), "t1", ""};
    ctx_.InitTenantInfo(tenant_);
    config::Configs cfg;
    cfg.URN = {"urn", "zone1", ""};
    // The creation test counts on this limit: "taken", "bb" and "cc" fill it and "dd" is refused.
    cfg.Function.AliasMax = 3;
    config::SetConfig(cfg);
    for (const char* v : {"$latest", "1", "2", "3"}) AddVersion("0-svc-hello", v);
    StartServing();
  }
  void TearDown() override {
    // The base class stops the server first, so no handler can publish an alias after the delete
    // below. The slash that ends the prefix keeps a business id such as "ab12" from also matching
    // "ab123".
    ApiTest::TearDown();
    (void)rs::SharedClient().Delete(rs::Call(), "/zd/aliases/business/" + tenant_.BusinessID + "/",
                                    {common::etcd3::WithPrefix()});
  }
  Answer Call(std::string_view method, const std::string& path, const std::string& body = {}) {
    return ApiTest::Call(method, "/functions" + path, body);
  }
  Answer Create(const json& body) { return Call("POST", "/0-svc-hello/aliases", body.dump()); }
};

TEST_F(AliasRoutesTest, CreationChecksInOrder) {
  // The first weight is 100 and the other sixteen are 0, so each weight and the sum are valid and
  // only the number of entries can be refused.
  json seventeen = json::object();
  for (int i = 0; i < 17; ++i) seventeen[std::to_string(i)] = i == 0 ? 100 : 0;
  // This alias must exist before the table runs, because two of the cases reuse its name.
  ASSERT_EQ(
      Create({{"name", "taken"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 100}}}}).status,
      200);
  // Each case pins the place of one check by what else is right or wrong in its body. The weights
  // 150 and -50 add up to 100, so only the range check can refuse them. The name "taken" with
  // version 9 breaks two rules and must report the version. The weights 50 and 50 pass the sum,
  // which lets the lookup of version 7 be reached. An empty message means that only the code is
  // compared.
  struct Case {
    const char* what;
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {"17 entries",
       json{{"name", "a1"}, {"functionVersion", "1"}, {"routingConfig", seventeen}}.dump(), 4104,
       "alias router number is out of range. check input parameters"},
      {"weight out of range",
       json{{"name", "a1"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 150}, {"2", -50}}}}
           .dump(),
       4104, "routing weight 150 is out of range [0, 100]. check input parameters"},
      {"fractional weight", R"({"name":"a1","functionVersion":"1","routingConfig":{"1":99.5}})",
       121052, "request body is not a valid JSON object"},
      {"bad name", json{{"name", "A1"}, {"functionVersion", "1"}}.dump(), 4104, ""},
      {"missing version before the name check",
       json{{"name", "taken"}, {"functionVersion", "9"}, {"routingConfig", {{"1", 100}}}}.dump(),
       4116, "function [0-svc-hello] version [9] is not found. check input parameters"},
      {"name taken",
       json{{"name", "taken"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 100}}}}.dump(),
       4102, "the alias name already exists. rename your alias"},
      {"sum 99",
       json{{"name", "a1"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 49}, {"2", 50}}}}
           .dump(),
       4103,
       "total routing weight is not 100. check the routing weight. the sum of the values is 100"},
      {"missing routing version",
       json{{"name", "a1"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 50}, {"7", 50}}}}
           .dump(),
       4116, "function [0-svc-hello] version [7] is not found. check input parameters"},
      {"no routing", json{{"name", "a1"}, {"functionVersion", "1"}}.dump(), 4103, ""},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", "/0-svc-hello/aliases", c.body);
    EXPECT_EQ(a.status, 500) << c.what << ": " << a.raw;
    // The default of -1 makes a JSON object without a code fail the comparison instead of passing
    // unnoticed.
    EXPECT_EQ(a.body.value("code", -1), c.code) << c.what << ": " << a.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.value("message", "?"), c.message) << c.what;
    }
  }
  // None of the refused requests above may have left an alias behind: with a limit of 3 and
  // "taken" stored, there must still be room for exactly "bb" and "cc".
  auto b = Create({{"name", "bb"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 100}}}});
  ASSERT_EQ(b.status, 200) << b.raw;
  ASSERT_EQ(
      Create({{"name", "cc"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 100}}}}).status,
      200);
  // The body is valid and the name is free, so the limit is the only reason left to refuse it.
  auto over = Create({{"name", "dd"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 100}}}});
  EXPECT_EQ(over.body.value("code", -1), 4111) << over.raw;
  EXPECT_EQ(over.body.value("message", ""),
            "the number of existing function alias is greater than the set value [3]. delete or "
            "resize the limit");
}

TEST_F(AliasRoutesTest, ChangesPublicationAndSharedRouting) {
  auto created = Create({{"name", "prod"},
                         {"functionVersion", "1"},
                         {"description", "live"},
                         {"routingConfig", {{"2", 50}, {"1", 50}}}});
  ASSERT_EQ(created.status, 200) << created.raw;
  const std::string fURN = "urn:zone1:" + tenant_.BusinessID + ":t1:function:0-svc-hello";
  EXPECT_EQ(created.body["result"]["aliasUrn"], fURN + ":prod");
  // The first "routingConfig" in the raw answer must open the exact text with version 1 before
  // version 2. The search for the word alone lands one character after its quote, hence the -1. If
  // neither text is found the two sides still differ, so a missing field fails as well.
  EXPECT_EQ(created.raw.find(R"("routingConfig":{"1":50,"2":50})"),
            created.raw.find("routingConfig") - 1)
      << created.raw;
  // The later changes of "prod" all send this id, which works only as long as an update leaves it
  // unchanged.
  const std::string revision = created.body["result"]["revisionId"];

  const std::string key =
      storage::publish::BuildAliasRegisterKey(tenant_.BusinessID, "t1", "", "0-svc-hello", "prod");
  auto published = rs::SharedClient().GetValues(rs::Call(), key);
  ASSERT_TRUE(published);
  ASSERT_EQ(published->size(), 1u);
  // Decoding with the type from aliasroute checks that the published text has the form its readers
  // expect, not just that a key exists.
  auto read = common::jsoncodec::Unmarshal<common::aliasroute::Alias>(published->at(0));
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(read->RoutingConfigs);
  ASSERT_EQ(read->RoutingConfigs->size(), 2u);
  // The list is read by position, so the entry for version 1 has to come first. Both versions and
  // the alias itself are published as full URNs, not as bare version numbers.
  EXPECT_EQ(read->RoutingConfigs->at(0).FunctionVersionURN, fURN + ":1");
  EXPECT_EQ(read->RoutingConfigs->at(0).Weight, 50);
  EXPECT_EQ(read->FunctionVersionURN, fURN + ":1");

  // The alias exists and the version is valid, so the wrong revision id alone causes the refusal.
  auto stale = Call("PUT", "/0-svc-hello/aliases/prod",
                    json{{"revisionId", "x"}, {"functionVersion", "1"}}.dump());
  EXPECT_EQ(stale.body.value("code", -1), 4134) << stale.raw;
  // A revision id that is right for "prod" doesn't help for an unknown alias. The message names
  // the function as "hello", without the "0-svc-" in front.
  auto missing = Call("PUT", "/0-svc-hello/aliases/none", json{{"revisionId", revision}}.dump());
  EXPECT_EQ(missing.body.value("message", ""),
            "functionName [hello] and aliasName [none] do not exist. check input parameters");
  // No routing and no description: both kept; the revision id never changes.
  auto kept = Call("PUT", "/0-svc-hello/aliases/prod",
                   json{{"revisionId", revision}, {"functionVersion", "2"}}.dump());
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.body["result"]["revisionId"], revision);
  EXPECT_EQ(kept.body["result"]["description"], "live");
  // The weights are those of the creation although the alias's own version moved from 1 to 2: the
  // function version and the routing change independently.
  EXPECT_EQ(kept.body["result"]["routingConfig"], json({{"1", 50}, {"2", 50}}));

  // A second alias also routes to 1; moving prod away from 1 keeps 1's entry, now naming it.
  auto beta = Create({{"name", "beta"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 100}}}});
  ASSERT_EQ(beta.status, 200) << beta.raw;
  EXPECT_FALSE(beta.body["result"].contains("description")) << beta.raw;  // empty: left out
  auto moved =
      Call("PUT", "/0-svc-hello/aliases/prod",
           json{{"revisionId", revision}, {"functionVersion", "3"}, {"routingConfig", {{"3", 100}}}}
               .dump());
  ASSERT_EQ(moved.status, 200) << moved.raw;
  auto entry = storage::AliasRoutingIndexGet(
      *kv_, rs::Call().Ctx, storage::AliasRoutingIndexKeyOf(tenant_, "0-svc-hello", "1"));
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->Name, "beta");
  // Only "prod" routed to version 2, so its entry must be gone after the move, while the entry for
  // version 1 stays for "beta".
  EXPECT_FALSE(storage::AliasRoutingIndexGet(
      *kv_, rs::Call().Ctx, storage::AliasRoutingIndexKeyOf(tenant_, "0-svc-hello", "2")));
  ASSERT_EQ(Call("DELETE", "/0-svc-hello/aliases/beta").status, 200);
  // "beta" was the last alias routing to version 1, so deleting it has to remove the index entry
  // too.
  EXPECT_FALSE(storage::AliasRoutingIndexGet(
      *kv_, rs::Call().Ctx, storage::AliasRoutingIndexKeyOf(tenant_, "0-svc-hello", "1")));
  // Deleting an alias that is already gone is an error, with a code of its own that differs from
  // the 4117 a read gives.
  auto gone = Call("DELETE", "/0-svc-hello/aliases/beta");
  EXPECT_EQ(gone.body.value("code", -1), 122001) << gone.raw;
  EXPECT_EQ(Call("GET", "/0-svc-hello/aliases/beta").body.value("code", -1), 4117);
  auto one = Call("GET", "/0-svc-hello/aliases/prod");
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_EQ(one.body["result"]["functionVersion"], "3");

  // Page index 0 is served like a normal page, and the total of 1 shows that "beta" has left the
  // listing.
  auto list = Call("GET", "/0-svc-hello/aliases?pageIndex=0&pageSize=5");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["result"]["total"], 1);
  struct Paging {
    std::string query;
    std::string message;
  } paging[] = {{"?pageSize=0", "pageSize is out of range. check input parameters"},
                {"?pageSize=1001", "pageSize is out of range. check input parameters"},
                {"?pageIndex=-1", "pageIndex is out of range. check input parameters"}};
  for (const auto& p : paging) {
    EXPECT_EQ(Call("GET", "/0-svc-hello/aliases" + p.query).body.value("message", ""), p.message)
        << p.query;
  }
  // A function without any stored version lists as empty with status 200 instead of failing as not
  // found.
  auto none = Call("GET", "/nofn/aliases");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body["result"]["total"], 0);
  EXPECT_TRUE(none.body["result"]["aliases"].empty());
}

// Several threads post the same valid alias at once and exactly one may succeed. The single
// success stays under the limit of 3, so the limit can't be what refuses the others.
TEST_F(AliasRoutesTest, TwoCreatorsOfOneName) {
  std::vector<std::future<Answer>> creators;
  for (int i = 0; i < 3; ++i) {
    creators.push_back(std::async(std::launch::async, [this] {
      return Create({{"name", "same"}, {"functionVersion", "1"}, {"routingConfig", {{"1", 100}}}});
    }));
  }
  int ok = 0;
  for (auto& c : creators) {
    Answer a = c.get();
    if (a.status == 200) {
      ++ok;
    } else {
      const int code = a.body.value("code", -1);
      // Timing decides how a loser fails: 4102 is the creation check finding the name taken, and
      // 122003 is accepted as well. Any other code fails the test.
      EXPECT_TRUE(code == 122003 || code == 4102) << a.raw;
    }
  }
  EXPECT_EQ(ok, 1);
}

// A version deleted while an alias to it is created: one of the two wins, and no alias ever
// names a version that is gone.
TEST_F(AliasRoutesTest, AVersionDeletionRacingAnAliasToIt) {
  // The race uses a function of its own, so the versions from SetUp play no part in it.
  AddVersion("0-svc-race", "$latest");
  int aliasWon = 0, deletionWon = 0;
  // Each round has a new version and a new alias name, so what one round leaves behind can't
  // decide the next. In round 4, for example, "a4" routes everything to version "4" while that
  // version is being deleted.
  for (int round = 1; round <= 12; ++round) {
    const std::string version = std::to_string(round);
    const std::string alias = "a" + version;
    AddVersion("0-svc-race", version);
    std::promise<void> go;
    // Both threads wait on this one future, so the two requests set out as close together as
    // possible. Without it the thread started first would mostly win.
    std::shared_future<void> start = go.get_future().share();
    auto create = std::async(std::launch::async, [&] {
      start.wait();
      return Call(
          "POST", "/0-svc-race/aliases",
          json{{"name", alias}, {"functionVersion", version}, {"routingConfig", {{version, 100}}}}
              .dump());
    });
    auto remove = std::async(std::launch::async, [&] {
      start.wait();
      return Call("DELETE", "/0-svc-race?qualifier=" + version);
    });
    go.set_value();
    const Answer created = create.get();
    const Answer deleted = remove.get();
    const std::string what =
        "round " + version + ": alias " + created.raw + ", deletion " + deleted.raw;
    // Together the two checks demand exactly one winner: the first forbids that both requests
    // fail, the second that both succeed.
    EXPECT_TRUE(created.status == 200 || deleted.status == 200) << what;
    EXPECT_FALSE(created.status == 200 && deleted.status == 200) << what;
    // The answers alone could be wrong, so alias and version are read back. What is stored has to
    // agree with what each request was told.
    const bool aliasThere = Call("GET", "/0-svc-race/aliases/" + alias).status == 200;
    const bool versionThere = Call("GET", "/0-svc-race?qualifier=" + version).status == 200;
    EXPECT_EQ(aliasThere, created.status == 200) << what;
    EXPECT_EQ(versionThere, deleted.status != 200) << what;
    EXPECT_FALSE(aliasThere && !versionThere) << what;
    if (aliasThere) {
      ++aliasWon;
      // Removing the winner keeps the alias count below the limit of 3. Left in place, three wins
      // would make later creations fail on the limit instead of on the race.
      ASSERT_EQ(Call("DELETE", "/0-svc-race/aliases/" + alias).status, 200) << what;
    } else {
      ++deletionWon;
    }
  }
  // The counts are only printed. Which side wins depends on scheduling, so a run in which one side
  // wins all rounds still passes.
  std::printf("alias first %d times, deletion first %d times\n", aliasWon, deletionWon);
}

}  // namespace
}  // namespace taskweave::function_repository::router
