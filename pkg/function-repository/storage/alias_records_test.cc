// The alias record logic on a real etcd: the shared routing entry, concurrent creations and
// the alias pages.
#include "pkg/function-repository/storage/alias_records.h"

#include <gtest/gtest.h>

#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage {
namespace {

namespace repostore = test::support::repostore;

class AliasRecordsTest : public repostore::RecordTest {
 protected:
  // routing must not be empty, since its first key becomes FunctionVersion: the map sorts by text,
  // so {"1": 60, "2": 40} gives "1". That key is read before routing is moved away.
  static AliasValue Alias(std::string name, std::map<std::string, std::int64_t> routing) {
    AliasValue a;
    a.Name = std::move(name);
    a.FunctionName = "fn";
    a.FunctionVersion = routing.begin()->first;
    a.RoutingConfig = std::move(routing);
    return a;
  }
  // Reads committed state, outside the tests' own transactions. nullopt stands for any failed
  // read, not just for an absent entry.
  std::optional<std::string> Routing(const std::string& version) {
    auto got = AliasRoutingIndexGet(*store_.kv, ctx_.Ctx(),
                                    AliasRoutingIndexKeyOf(tenant_, "fn", version));
    if (!got) return std::nullopt;
    return got->Name;
  }
};

TEST_F(AliasRecordsTest, SharedRoutingEntryFollowsTheRemainingAlias) {
  ASSERT_TRUE(InTxn([&](Txn& t) { return CreateAlias(t, Alias("a", {{"1", 60}, {"2", 40}})); }));
  ASSERT_TRUE(InTxn([&](Txn& t) { return CreateAlias(t, Alias("b", {{"1", 100}})); }));
  // Both aliases name version 1 but it has a single entry, so the later writer b has replaced a
  // there. Version 2 is untouched by b.
  EXPECT_EQ(Routing("1"), "b");
  EXPECT_EQ(Routing("2"), "a");
  // Deleting b leaves version 1 routed by a: the entry names a, it is not removed.
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteAlias(t, "fn", "b", {"1"}); }));
  EXPECT_EQ(Routing("1"), "a");
  // Rerouting a away from version 1 (written anew, its dropped version released) removes it.
  ASSERT_TRUE(InTxn([&](Txn& t) {
    // CreateAlias also overwrites: the record of a now names version 2 alone. With b gone too, the
    // release finds no alias naming version 1.
    if (auto st = CreateAlias(t, Alias("a", {{"2", 100}})); !st) return st;
    return ReleaseAliasRouting(t, "fn", "a", {"1"});
  }));
  EXPECT_EQ(Routing("1"), std::nullopt);
  EXPECT_EQ(Routing("2"), "a");
  {
    Txn t = NewTxn(*store_.kv, ctx_);
    EXPECT_FALSE(*AliasRoutingExist(t, "fn", "1"));
    EXPECT_TRUE(*AliasRoutingExist(t, "fn", "2"));
    EXPECT_TRUE(*IsAliasNameExist(t, "fn", "a"));
    EXPECT_FALSE(*AliasNameExist(t, "fn", "b"));
    // No version record of fn exists yet, so the empty version is not found; once "$latest" is
    // written below, the same lookup succeeds.
    EXPECT_FALSE(*IsFuncVersionExist(t, "fn", ""));
    EXPECT_EQ(*GetAliasNumByFunctionName(t, "fn"), 1);
    EXPECT_TRUE(errmsg::Is(GetAlias(t, "fn", "b").error(), errmsg::KVNotExist()));
  }
  FunctionVersionValue latest;
  latest.Function.Name = "fn";
  latest.FunctionVersion.Version = "$latest";
  ASSERT_TRUE(InTxn([&](Txn& t) { return CreateFunctionVersion(t, latest); }));
  {
    Txn t = NewTxn(*store_.kv, ctx_);
    EXPECT_TRUE(*IsFuncVersionExist(t, "fn", ""));
  }
  // Deleting every alias of fn leaves those of fx.
  AliasValue other = Alias("x", {{"1", 100}});
  other.FunctionName = "fx";
  ASSERT_TRUE(InTxn([&](Txn& t) { return CreateAlias(t, other); }));
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteAliasByFunctionName(t, "fn"); }));
  // The routing entries go with the records: a still routed to version 2 until this call.
  EXPECT_EQ(Routing("2"), std::nullopt);
  EXPECT_EQ(GetAliasValue(ctx_, "fx", "x")->Name, "x");
  EXPECT_TRUE(errmsg::Is(GetAliasValue(ctx_, "fn", "a").error(), errmsg::KVNotExist()));
}

TEST_F(AliasRecordsTest, ConcurrentCreationsOfOneName) {
  Txn first = NewTxn(*store_.kv, ctx_);
  Txn second = NewTxn(*store_.kv, ctx_);
  // Both transactions see the name as absent before either commits, which sets up the conflict.
  // CreateAlias then succeeds in both; the second learns that it lost only at Commit, and the
  // stored record stays the first one's.
  ASSERT_FALSE(*IsAliasNameExist(first, "fn", "prod"));
  ASSERT_FALSE(*IsAliasNameExist(second, "fn", "prod"));
  ASSERT_TRUE(CreateAlias(first, Alias("prod", {{"1", 100}})));
  ASSERT_TRUE(CreateAlias(second, Alias("prod", {{"2", 100}})));
  ASSERT_TRUE(first.Commit());
  EXPECT_TRUE(errmsg::Is(second.Commit().error(), errmsg::TransactionFailed()));
  EXPECT_EQ(GetAliasValue(ctx_, "fn", "prod")->FunctionVersion, "1");
}

TEST_F(AliasRecordsTest, Pages) {
  EXPECT_TRUE(GetAliasesByPage(ctx_, "fn", 1, 2)->empty());
  // Without aliases even page 7 is an empty list, not a range error.
  EXPECT_TRUE(GetAliasesByPage(ctx_, "fn", 7, 2)->empty());
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) {
    ASSERT_TRUE(InTxn([&](Txn& t) { return CreateAlias(t, Alias(name, {{"1", 100}})); }));
  }
  auto names = [](const std::vector<AliasValue>& page) {
    std::vector<std::string> out;
    for (const auto& a : page) out.push_back(a.Name);
    return out;
  };
  // Five aliases in pages of two: a5 a4, then a3 a2, then a1.
  EXPECT_EQ(names(*GetAliasesByPage(ctx_, "fn", 1, 2)), (std::vector<std::string>{"a5", "a4"}));
  EXPECT_EQ(names(*GetAliasesByPage(ctx_, "fn", 3, 2)), std::vector<std::string>{"a1"});
  // Page 4 would start after 6 aliases, past the 5 there are, and fails; page 2 of size 5 starts
  // exactly after 5 and is merely empty.
  EXPECT_EQ(GetAliasesByPage(ctx_, "fn", 4, 2).error().Text(),
            "the page information is out of the query range. check input parameters");
  EXPECT_TRUE(GetAliasesByPage(ctx_, "fn", 2, 5)->empty());
  // Page index 0 returns all five aliases, whatever the page size.
  EXPECT_EQ(GetAliasesByPage(ctx_, "fn", 0, 2)->size(), 5u);
  EXPECT_EQ(GetAliasesByPage(ctx_, "fn", 1, 0).error().Text(), "page size cannot be 0");
}

}  // namespace
}  // namespace taskweave::function_repository::storage
