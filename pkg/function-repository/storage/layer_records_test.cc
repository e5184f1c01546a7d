// The layer record logic on a real etcd, through the process's store.
#include "pkg/function-repository/storage/layer_records.h"

#include <gtest/gtest.h>

#include "pkg/function-repository/errmsg/errmsg.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage {
namespace {

namespace repostore = test::support::repostore;

// Adds a builder for layer values to the shared record fixture.
class LayerRecordsTest : public repostore::RecordTest {
 protected:
  // The object ID alone sets the values apart, so checking it shows which version's record was
  // read.
  LayerValue Version(const std::string& object) {
    LayerValue v;
    v.Package.StorageType = "s3";
    v.Package.S3Package.ObjectID = object;
    return v;
  }
};

TEST_F(LayerRecordsTest, VersionsMarkerAndUse) {
  // The gap before 10 separates numeric from text order, and the count of versions from the
  // highest number.
  for (std::int64_t v : {1, 2, 10}) {
    ASSERT_TRUE(
        InTxn([&](Txn& t) { return CreateLayer(t, "base", v, Version("o" + std::to_string(v))); }));
  }
  // "base" is a text prefix of "base2", so a range that ran past the layer name would show up in
  // the counts below.
  ASSERT_TRUE(InTxn([&](Txn& t) { return CreateLayer(t, "base2", 1, Version("x")); }));
  auto latest = GetLayerLatestVersion(ctx_, "base");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->second, 10);
  EXPECT_EQ(latest->first.Package.S3Package.ObjectID, "o10");
  EXPECT_EQ(GetLayerVersion(ctx_, "base", 2)->Package.S3Package.ObjectID, "o2");
  // Version 3 lies in the gap: below the highest, yet absent.
  EXPECT_TRUE(errmsg::Is(GetLayerVersion(ctx_, "base", 3).error(), errmsg::KVNotExist()));
  {
    Txn t = NewTxn(*store_.kv, ctx_);
    EXPECT_EQ(*GetLayerSizeAndLatestVersion(t, "base"),
              (std::pair<std::int64_t, std::int64_t>{3, 10}));
    // Four version records, but only two layers.
    EXPECT_EQ(*CountLayerTx(t), 2);
    auto all = GetLayerTx(t, "base");
    ASSERT_TRUE(all);
    std::vector<std::int64_t> versions;
    for (const auto& v : *all) versions.push_back(v.Key.LayerVersion);
    EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 10}));
    auto none = GetLayerTx(t, "nope");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Code(), 4119);
    EXPECT_EQ(none.error().Text(), "layer [nope] not found. check input parameters");
  }
  // The empty name opens the prefix to both layers; "base2" was written last.
  auto listed = (*GetLayerStream(ctx_, "")).Execute();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().Key.LayerName, "base2");  // most recently written first

  // Bindings (written by the function version records) tell the lowest version in use.
  const TenantInfo tenant{"b1", "t1", ""};
  // Version 10 is bound before 2, so the expected 2 can only come from key order, not from write
  // order.
  for (std::int64_t v : {10, 2}) {
    ASSERT_TRUE(LayerFunctionIndexPut(
        *store_.kv, ctx_.Ctx(), LayerFunctionIndexKeyOf(tenant, "base", v, "fn", "$latest"), {}));
  }
  {
    Txn t = NewTxn(*store_.kv, ctx_);
    EXPECT_EQ(*IsLayerUsed(t, "base"), 2);
    EXPECT_EQ(*IsLayerUsed(t, "base2"), 0);
    // "1" is a text prefix of "10", so this shows that the version is matched as a whole key part.
    EXPECT_FALSE(*IsLayerVersionUsed(t, "base", 1));
    EXPECT_TRUE(*IsLayerVersionUsed(t, "base", 10));
  }

  // The marker goes with the last version.
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteLayerVersion(t, "base", 10); }));
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteLayerVersion(t, "base", 2); }));
  // Finding version 1 shows that the marker outlived the first two deletions, as the lookup starts
  // with it.
  EXPECT_EQ(GetLayerLatestVersion(ctx_, "base")->second, 1);
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteLayerVersion(t, "base", 1); }));
  EXPECT_TRUE(errmsg::Is(GetLayerLatestVersion(ctx_, "base").error(), errmsg::KVNotExist()));
  // "base2" leaves through the whole-layer deletion, so the final count of 0 covers both ways of
  // removing a marker.
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteLayer(t, "base2"); }));
  Txn t = NewTxn(*store_.kv, ctx_);
  EXPECT_EQ(*CountLayerTx(t), 0);
}

// Commits two pairs of transactions that read the same state; in each pair the later commit must
// fail.
TEST_F(LayerRecordsTest, ConcurrentNextVersionsNeverBothCommit) {
  ASSERT_TRUE(InTxn([&](Txn& t) { return CreateLayer(t, "base", 1, Version("o1")); }));
  Txn a = NewTxn(*store_.kv, ctx_);
  Txn b = NewTxn(*store_.kv, ctx_);
  // Both transactions see 1 as the highest version, so both arrive at 2 and write the same key.
  const auto nextA = GetLayerSizeAndLatestVersion(a, "base")->second + 1;
  const auto nextB = GetLayerSizeAndLatestVersion(b, "base")->second + 1;
  ASSERT_TRUE(CreateLayer(a, "base", nextA, Version("a")));
  ASSERT_TRUE(CreateLayer(b, "base", nextB, Version("b")));
  ASSERT_TRUE(a.Commit());
  // The first commit changed the range that this transaction had read.
  EXPECT_TRUE(errmsg::Is(b.Commit().error(), errmsg::TransactionFailed()));
  EXPECT_EQ(GetLayerVersion(ctx_, "base", 2)->Package.S3Package.ObjectID, "a");

  // Two new layers counted from the same markers: one of them commits.
  Txn c = NewTxn(*store_.kv, ctx_);
  Txn d = NewTxn(*store_.kv, ctx_);
  // The new layers have different keys, so the conflict arises only from the marker range that
  // both transactions counted.
  ASSERT_EQ(*CountLayerTx(c), 1);
  ASSERT_EQ(*CountLayerTx(d), 1);
  ASSERT_TRUE(CreateLayer(c, "l-c", 1, Version("c")));
  ASSERT_TRUE(CreateLayer(d, "l-d", 1, Version("d")));
  ASSERT_TRUE(c.Commit());
  EXPECT_FALSE(d.Commit());
}

}  // namespace
}  // namespace taskweave::function_repository::storage
