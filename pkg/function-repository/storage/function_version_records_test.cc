// The function version record logic on a real etcd: package reference counts, layer index
// entries, status records, listings and names.
#include "pkg/function-repository/storage/function_version_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/layer_records.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage {
namespace {

namespace repostore = test::support::repostore;

// Runs the record functions of function versions against a real etcd and checks what they leave
// behind. Writes go through InTxn, so each lambda is one committed transaction, while the
// expectations mostly read outside it through ctx_. The tests follow a package object's reference
// count as versions are created, updated and deleted, then cover a count stored as 0, two
// transactions racing on one count, and the paged and filtered lists. Within a test the steps
// build on each other: later counts and orders hold only after the earlier writes.
class VersionRecordsTest : public repostore::RecordTest {
 protected:
  // An empty object leaves S3Package unset, and such a version takes no part in reference
  // counting. Otherwise the bucket is "bk", which RefCnt also assumes.
  static FunctionVersionValue Value(std::string name, std::string version, std::string object = "",
                                    std::vector<FunctionLayer> layers = {}) {
    FunctionVersionValue v;
    v.Function.Name = std::move(name);
    v.FunctionVersion.Version = std::move(version);
    v.FunctionVersion.Package.StorageType = "s3";
    if (!object.empty()) v.FunctionVersion.Package.S3Package = {"sig", 10, "bk", object};
    v.FunctionLayer = std::move(layers);
    return v;
  }
  // Reads the committed count outside any transaction. Every read error becomes nullopt, so
  // nullopt stands for "no record" and differs from a stored 0.
  std::optional<std::uint64_t> RefCnt(const std::string& object) {
    auto got =
        ObjectRefIndexGet(*store_.kv, ctx_.Ctx(), ObjectRefIndexKeyOf(tenant_, "bk", object));
    if (!got) return std::nullopt;
    return got->RefCnt;
  }
  // The transaction only serves the read and is dropped without a commit.
  bool Referred(const std::string& bucket, const std::string& object) {
    Txn txn = NewTxn(*store_.kv, ctx_);
    return *IsObjectReferred(txn, bucket, object);
  }
};

TEST_F(VersionRecordsTest, ReferenceCountsAndLayerEntries) {
  ASSERT_TRUE(InTxn([&](Txn& t) {
    if (auto st = CreateFunctionVersion(t, Value("fn", "$latest", "obj", {{"base", 3, 0}})); !st)
      return st;
    return CreateFunctionStatus(t, "fn", "$latest");
  }));
  ASSERT_TRUE(InTxn([&](Txn& t) {
    return CreateFunctionVersion(t, Value("fn", "1", "obj", {{"base", 3, 0}}));
  }));
  // Both versions name the same object in the same bucket, so they share one record: 1 after
  // "$latest", 2 after "1".
  EXPECT_EQ(RefCnt("obj"), 2u);
  EXPECT_TRUE(Referred("bk", "obj"));
  EXPECT_FALSE(Referred("", "obj"));
  // A version without an object adds no reference.
  ASSERT_TRUE(InTxn([&](Txn& t) { return CreateFunctionVersion(t, Value("other", "$latest")); }));
  {
    Txn t = NewTxn(*store_.kv, ctx_);
    // The result is the bound layer version, 3, and not the number of bindings, which is 2 here.
    EXPECT_EQ(*IsLayerUsed(t, "base"), 3);
  }
  // An update to another package moves one reference; keeping it leaves the count.
  ASSERT_TRUE(
      InTxn([&](Txn& t) { return UpdateFunctionVersion(t, Value("fn", "$latest", "obj")); }));
  // The package stays, but this Value lists no layers, so the update also drops the layer binding
  // of "$latest".
  EXPECT_EQ(RefCnt("obj"), 2u);
  ASSERT_TRUE(
      InTxn([&](Txn& t) { return UpdateFunctionVersion(t, Value("fn", "$latest", "new")); }));
  // The move takes "obj" from 2 to 1, the share of version "1", and starts "new" at 1.
  EXPECT_EQ(RefCnt("obj"), 1u);
  EXPECT_EQ(RefCnt("new"), 1u);
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteFunctionVersion(t, "fn", "1"); }));
  // The last reference removes the record itself; no count of 0 is left behind.
  EXPECT_EQ(RefCnt("obj"), std::nullopt);
  EXPECT_FALSE(Referred("bk", "obj"));
  {
    Txn t = NewTxn(*store_.kv, ctx_);
    EXPECT_EQ(*IsLayerUsed(t, "base"), 0);  // both bindings went with their records
  }
  // A missing version: 122001, nothing buffered.
  EXPECT_TRUE(errmsg::Is(InTxn([&](Txn& t) { return DeleteFunctionVersion(t, "fn", "9"); }).error(),
                         errmsg::KVNotExist()));
  EXPECT_TRUE(
      errmsg::Is(InTxn([&](Txn& t) { return UpdateFunctionVersion(t, Value("fn", "9")); }).error(),
                 errmsg::KVNotExist()));
  // Deleting the whole function releases every reference and the status records.
  ASSERT_TRUE(InTxn([&](Txn& t) {
    // Only "$latest" is left of "fn" at this point, and it holds the one reference to "new".
    if (auto st = DeleteFunctionVersions(t, "fn"); !st) return st;
    return DeleteFunctionStatuses(t, "fn");
  }));
  EXPECT_EQ(RefCnt("new"), std::nullopt);
  Txn t = NewTxn(*store_.kv, ctx_);
  auto gone = GetFunctionVersions(t, "0-svc-fn");
  ASSERT_FALSE(gone);
  // The message shows the name without its "0-svc-" prefix.
  EXPECT_EQ(gone.error().Text(), "function [fn] is not found. check input parameters");
  EXPECT_FALSE(
      FunctionStatusGet(*store_.kv, ctx_.Ctx(), FunctionStatusKeyOf(tenant_, "fn", "$latest")));
}

TEST_F(VersionRecordsTest, AStoredZeroCountIsDeletedNotWrapped) {
  ASSERT_TRUE(
      InTxn([&](Txn& t) { return CreateFunctionVersion(t, Value("fn", "$latest", "obj")); }));
  // Overwrites the count of 1 with 0 while the version still names the object. RefCnt is unsigned,
  // so a plain decrement would give 18446744073709551615 and the object would look referred from
  // then on.
  ASSERT_TRUE(
      ObjectRefIndexPut(*store_.kv, ctx_.Ctx(), ObjectRefIndexKeyOf(tenant_, "bk", "obj"), {0}));
  EXPECT_FALSE(Referred("bk", "obj"));
  ASSERT_TRUE(InTxn([&](Txn& t) { return DeleteFunctionVersion(t, "fn", "$latest"); }));
  EXPECT_EQ(RefCnt("obj"), std::nullopt);
}

TEST_F(VersionRecordsTest, ConcurrentReferenceIsNotLost) {
  ASSERT_TRUE(
      InTxn([&](Txn& t) { return CreateFunctionVersion(t, Value("fn", "$latest", "obj")); }));
  Txn slow = NewTxn(*store_.kv, ctx_);
  ASSERT_TRUE(CreateFunctionVersion(slow, Value("fn", "1", "obj")));  // read RefCnt 1
  // Commits between the read and the commit of slow, taking the count from 1 to 2. Had slow then
  // written its own 1 + 1, one of three references would be missing.
  ASSERT_TRUE(InTxn([&](Txn& t) { return CreateFunctionVersion(t, Value("fn", "2", "obj")); }));
  EXPECT_TRUE(errmsg::Is(slow.Commit().error(), errmsg::TransactionFailed()));
  EXPECT_EQ(RefCnt("obj"), 2u);
  // A failed commit writes nothing, so the same create is repeated in a new transaction, which
  // reads 2 and stores 3.
  ASSERT_TRUE(InTxn([&](Txn& t) { return CreateFunctionVersion(t, Value("fn", "1", "obj")); }));
  EXPECT_EQ(RefCnt("obj"), 3u);
}

TEST_F(VersionRecordsTest, ReadsAndListings) {
  for (const auto& [name, version] :
       std::vector<std::pair<std::string, std::string>>{{"0-svc-myfn", "$latest"},
                                                        {"0-svc-myfn", "1"},
                                                        {"0-svc-fn2", "$latest"},
                                                        {"0-svcx-a", "$latest"},
                                                        {"plain", "$latest"}}) {
    // Each version gets its own transaction, so the modification order follows this list; the
    // newest-first expectations below depend on it.
    ASSERT_TRUE(InTxn([&](Txn& t) {
      if (auto st = CreateFunctionVersion(t, Value(name, version)); !st) return st;
      return CreateFunctionStatus(t, name, version);
    }));
  }
  EXPECT_EQ(*GetFunctionVersionSizeByName(ctx_, "0-svc-myfn"), 2);
  EXPECT_EQ(
      *FunctionStatusGet(*store_.kv, ctx_.Ctx(), FunctionStatusKeyOf(tenant_, "0-svc-myfn", "1")),
      (FunctionStatusValue{"unavailable", 0}));
  auto one = GetFunctionByFunctionNameAndVersion(ctx_, "0-svc-myfn", "1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->FunctionVersion.Status, "unavailable");
  EXPECT_EQ(one->FunctionVersion.InstanceNum, 0);
  EXPECT_EQ(GetFunctionByFunctionNameAndVersion(ctx_, "0-svc-nope", "1").error().Code(), 4115);
  {
    Txn t = NewTxn(*store_.kv, ctx_);
    EXPECT_EQ(GetFunctionVersion(t, "plain", "")->FunctionVersion.Version, "$latest");
  }

  auto names = [](const FunctionVersionPage& p) {
    std::vector<std::string> out;
    for (const auto& t : p.Tuples) out.push_back(t.Key.FunctionName + ":" + t.Key.FunctionVersion);
    return out;
  };
  // Newest modification first; a name substring and an exact version.
  auto byName = GetFunctionList(ctx_, "fn", "", 0, 5);
  ASSERT_TRUE(byName);
  EXPECT_EQ(names(*byName),
            (std::vector<std::string>{"0-svc-fn2:$latest", "0-svc-myfn:1", "0-svc-myfn:$latest"}));
  auto latest = GetFunctionList(ctx_, "", "$latest", 1, 2);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Total, 4);
  // Newest first, the four "$latest" records are plain, 0-svcx-a, 0-svc-fn2 and 0-svc-myfn. Page 1
  // of size 2 is the first two, so pages count from 1, while Total covers all matches.
  EXPECT_EQ(names(*latest), (std::vector<std::string>{"plain:$latest", "0-svcx-a:$latest"}));
  EXPECT_EQ(GetFunctionList(ctx_, "fn", "", 2, 0).error().Text(), "page size cannot be 0");
  // Three records match: page 2 of size 3 starts at offset 3, just at the end, and is empty. Page
  // 3 starts at 6, past the end, and is error 4123. Without a match even page 7 is an empty page.
  EXPECT_TRUE(GetFunctionList(ctx_, "fn", "", 2, 3)->Tuples.empty());
  EXPECT_EQ(GetFunctionList(ctx_, "fn", "", 3, 3).error().Code(), 4123);
  EXPECT_TRUE(GetFunctionList(ctx_, "none", "", 7, 3)->Tuples.empty());
  auto versions = GetFunctionVersionList(ctx_, "0-svc-myfn", 1, 10);
  ASSERT_TRUE(versions);
  EXPECT_EQ(names(*versions), (std::vector<std::string>{"0-svc-myfn:1", "0-svc-myfn:$latest"}));

  auto svc = GetFunctionNamesByServiceID(ctx_, "0-svc-");
  ASSERT_TRUE(svc && *svc);
  // Sorted so that the check does not depend on the order of the names.
  std::sort((*svc)->begin(), (*svc)->end());
  // The final "-" of the prefix keeps 0-svcx-a out, and the two versions of 0-svc-myfn give one
  // name.
  EXPECT_EQ(**svc, (std::vector<std::string>{"0-svc-fn2", "0-svc-myfn"}));
  EXPECT_EQ((*GetFunctionNamesByServiceID(ctx_, "0-"))->size(), 3u);

  // A request without a product id sees every product of its tenant.
  repostore::FixedContext product(TenantInfo{"b1", "t1", "p1"});
  {
    // InTxn works with ctx_, so this write needs a transaction built on the other context to land
    // under product "p1".
    Txn t = NewTxn(*store_.kv, product);
    ASSERT_TRUE(CreateFunctionVersion(t, Value("prod-fn", "$latest")));
    ASSERT_TRUE(t.Commit());
  }
  EXPECT_EQ(GetFunctionList(ctx_, "prod-fn", "", 0, 0)->Total, 1);
  // The five versions written through ctx_ have no product id and stay out of this list.
  EXPECT_EQ(GetFunctionList(product, "", "", 0, 0)->Total, 1);
}

}  // namespace
}  // namespace taskweave::function_repository::storage
