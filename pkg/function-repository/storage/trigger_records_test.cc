// The trigger record logic on a real etcd.
#include "pkg/function-repository/storage/trigger_records.h"

#include <gtest/gtest.h>

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage {
namespace {

namespace repostore = test::support::repostore;

// Supplies HTTP triggers and saves them one per InTxn call, so that a later save meets the claims
// of the earlier ones.
class TriggerRecordsTest : public repostore::RecordTest {
 protected:
  static TriggerValue Trigger(std::string id, std::string resource) {
    TriggerValue v;
    v.TriggerID = std::move(id);
    // Stays "f" even for triggers saved under "fx": the storage functions build their keys from
    // their arguments, not from this field.
    v.FuncName = "f";
    v.TriggerType = "HTTP";
    auto spec = std::make_shared<HTTPTriggerEtcdSpec>();
    spec->HTTPMethod = "GET";
    spec->ResourceID = std::move(resource);
    // Any text would do; the test checks that it comes back unchanged, as storage neither
    // enciphers nor deciphers it.
    spec->AppSecret = "00ff:sealed";
    v.EtcdSpec = spec;
    return v;
  }
  Status Save(std::string fn, std::string version, std::string id, std::string resource) {
    return InTxn(
        [&](Txn& t) { return SaveTriggerInfo(t, fn, version, id, Trigger(id, resource)); });
  }
};

// Follows a few triggers through saving, lookup and the ways of deleting them. The steps build on
// each other, so the order matters.
TEST_F(TriggerRecordsTest, SaveReadAndDelete) {
  // The names are chosen so that one begins with another, "1" and "10", "f" and "fx": a prefix
  // that did not end at a whole key part would catch the neighbour too. The "/" gives the resource
  // id key an extra part.
  ASSERT_TRUE(Save("f", "1", "id-1", "shop/orders"));
  ASSERT_TRUE(Save("f", "10", "id-10", "shop/orders"));  // another version: accepted
  ASSERT_TRUE(Save("fx", "1", "id-x", "shop/orders"));   // another function: accepted
  ASSERT_TRUE(Save("f", "prod", "id-p", "r"));
  // A new trigger id, but the same function, version and resource id as "id-1": the claim fails
  // after the record and index puts.
  auto taken = Save("f", "1", "id-2", "shop/orders");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code(), 4104);
  EXPECT_EQ(taken.error().Text(), "the functionID and resourceID exists. check input parameters");

  EXPECT_EQ(GetFunctionInfoByTriggerID(ctx_, "id-1")->VersionOrAlias, "1");
  auto unknown = GetFunctionInfoByTriggerID(ctx_, "nope");
  EXPECT_EQ(unknown.error().Code(), 4118);
  EXPECT_EQ(unknown.error().Text(), "trigger [nope] is not found. check input parameters");
  // The same unknown id gives another code here because the record table is asked, not the index.
  EXPECT_EQ(GetTriggerInfoByTriggerID(ctx_, "f", "1", "nope").error().Code(), 121057);
  auto read = GetTriggerInfoByTriggerID(ctx_, "f", "1", "id-1");
  ASSERT_TRUE(read);
  ASSERT_NE(read->HTTPSpec(), nullptr);
  EXPECT_EQ(read->HTTPSpec()->AppSecret, "00ff:sealed");
  // "urn:f" appears nowhere in the stored trigger, which shows that the ids come from the
  // arguments.
  EXPECT_EQ(common::jsoncodec::Marshal(*read->EtcdSpec->BuildModelSpec("urn:f", "id-1", "HTTP")),
            R"({"funcId":"urn:f","triggerId":"id-1","triggerType":"HTTP","httpMethod":"GET",)"
            R"("resourceId":"shop/orders","authFlag":false,"authAlgorithm":"","triggerUrl":"",)"
            R"("appId":"","appSecret":"00ff:sealed"})");

  {
    Txn t = NewTxn(*store_.kv, ctx_);
    EXPECT_TRUE(*CheckResourceIDExist(t, "f", "1", "shop/orders"));
    EXPECT_FALSE(*CheckResourceIDExist(t, "f", "2", "shop/orders"));
    // Both parts are empty, so this also fixes the order of the checks: the version or alias comes
    // first.
    EXPECT_TRUE(
        errmsg::Is(CheckResourceIDExist(t, "f", "", "").error(), errmsg::VersionOrAliasEmpty()));
    EXPECT_TRUE(
        errmsg::Is(CheckResourceIDExist(t, "f", "1", "").error(), errmsg::ResourceIDEmpty()));
    auto all = GetTriggerByFunctionNameVersion(t, "f", "");
    ASSERT_TRUE(all);
    std::vector<std::string> at;
    for (const auto& tr : *all) at.push_back(tr.VersionOrAlias + "/" + tr.Value.TriggerID);
    // The list is in key order. The missing "id-2" shows that the refused save left no record
    // behind.
    EXPECT_EQ(at, (std::vector<std::string>{"1/id-1", "10/id-10", "prod/id-p"}));
  }

  // Deleting the triggers of version "1" leaves "10" and "fx".
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteTriggerByFunctionNameVersion(t, "f", "1"); }));
  EXPECT_EQ(GetFunctionInfoByTriggerID(ctx_, "id-1").error().Code(), 4118);
  EXPECT_TRUE(GetTriggerInfoByTriggerID(ctx_, "f", "10", "id-10"));
  EXPECT_TRUE(GetTriggerInfoByTriggerID(ctx_, "fx", "1", "id-x"));
  // Would fail with 4104 if the deletion had left the claim of "id-1" in place.
  ASSERT_TRUE(Save("f", "1", "id-again", "shop/orders"));  // its resource id is free again

  // One by id; a gone one is 122001.
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteTrigger(t, "f", "prod", "id-p"); }));
  // The second deletion fails at its first step, reading the record.
  EXPECT_TRUE(
      errmsg::Is(InTxn([&](Txn& t) { return DeleteTrigger(t, "f", "prod", "id-p"); }).error(),
                 errmsg::KVNotExist()));
  // Every trigger of f with its index entries and resource ids.
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteTriggerByFunctionNameVersion(t, "f", ""); }));
  EXPECT_EQ(GetFunctionInfoByTriggerID(ctx_, "id-10").error().Code(), 4118);
  // The tenant written here has to be the one of ctx_; with a different one the count would be 0
  // whatever had been deleted.
  EXPECT_EQ(*FunctionResourceIDIndexCount(*store_.kv, ctx_.Ctx(),
                                          ResourceIDsOf(TenantInfo{"b1", "t1", ""}, "f")),
            0);
  // Emptying "f" entirely must not reach "fx".
  EXPECT_TRUE(GetTriggerInfoByTriggerID(ctx_, "fx", "1", "id-x"));
}

TEST_F(TriggerRecordsTest, PagedListNewestFirst) {
  // Each trigger gets its own resource id, since a shared one under the same version would be
  // refused.
  for (const char* id : {"t1", "t2", "t3"}) ASSERT_TRUE(Save("f", "1", id, std::string("r-") + id));
  auto page = GetTriggerInfoList(ctx_, "f", "1", 1, 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Value.TriggerID, "t3");
  EXPECT_EQ((*page)[1].Value.TriggerID, "t2");
  EXPECT_EQ(GetTriggerInfoList(ctx_, "f", "1", 2, 2)->size(), 1u);
  // Two pages of 2 already cover the three triggers, so page 3 starts past the end and is an
  // error, not an empty page.
  EXPECT_EQ(GetTriggerInfoList(ctx_, "f", "1", 3, 2).error().Code(), 4123);
  // No trigger at all is told apart from a page past the end: the absent-key error comes back
  // instead of 4123.
  EXPECT_TRUE(errmsg::Is(GetTriggerInfoList(ctx_, "g", "1", 1, 2).error(), errmsg::KVNotExist()));
}

}  // namespace
}  // namespace taskweave::function_repository::storage
