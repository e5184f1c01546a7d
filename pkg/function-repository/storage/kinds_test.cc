// The twelve record kinds on a real etcd: every operation of the pattern per kind, with a
// sample record each; then what the kinds' own records add (orderings, empty values).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/common/jsoncodec/writer.h"
#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/tables.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage {
namespace {

namespace repostore = test::support::repostore;
namespace etcd3 = common::etcd3;
using repostore::Call;
using Clock = std::chrono::system_clock;

// Runs one typed test over all twelve record kinds on a real etcd, then separate tests for what
// single kinds add. Sample<Kind> supplies keys, a range prefix, values and an undecodable text,
// and the typed test drives them through Table<Kind>, first directly on the store and then inside
// transactions. Keys are compared in encoded form and values as JSON text, so no kind needs its
// own comparison. The later tests check numeric order of layer versions, newest-first lists, the
// merge of a version with its status, ranges across tenants, and resource ids that hold "/".
const engine::Context kNoDeadline = engine::Context::Background();
const TenantInfo kTenant{"b1", "t1", "p1"};
// The half second matters: a read that lost the fraction would give a different text from the
// sample it is compared with.
const Clock::time_point kAt = Clock::from_time_t(1781346610) + std::chrono::milliseconds(500);

// Per kind: the i-th sample key (keys sort by i) under Prefix(), its value, and a stored text
// that does not decode.
template <class Kind>
struct Sample;

// Size carries i, so the values differ in a field nested three levels down. The bad text has an
// array where Function must be an object.
template <>
struct Sample<FunctionVersionKind> {
  static FunctionVersionKey Key(int i) {
    return FunctionVersionKeyOf(kTenant, "fn", std::to_string(i));
  }
  static FunctionVersionKey Prefix() { return FunctionVersionsOf(kTenant, "fn"); }
  static FunctionVersionValue Value(int i) {
    FunctionVersionValue v;
    v.Function.Name = "fn";
    v.FunctionVersion.Version = std::to_string(i);
    v.FunctionVersion.Package.S3Package.Size = i;
    return v;
  }
  static constexpr const char* kBad = R"({"Function":[]})";
};
// The instance count carries i, so a read that returns the wrong record shows up. The bad text has
// a string in place of that number.
template <>
struct Sample<FunctionStatusKind> {
  static FunctionStatusKey Key(int i) {
    return FunctionStatusKeyOf(kTenant, "fn", std::to_string(i));
  }
  static FunctionStatusKey Prefix() { return FunctionStatusesOf(kTenant, "fn"); }
  static FunctionStatusValue Value(int i) { return {"unavailable", i}; }
  static constexpr const char* kBad = R"({"InstanceNum":"x"})";
};
// The prefix leaves VersionOrAlias empty and so spans the triggers of every version and alias of
// "fn". The bad text is well-formed JSON whose one field has a valid value, yet a type of "HTTP"
// without the rest of the trigger must not decode.
template <>
struct Sample<TriggerKind> {
  static TriggerKey Key(int i) {
    return TriggerKeyOf(kTenant, "fn", "prod", "id" + std::to_string(i));
  }
  static TriggerKey Prefix() { return TriggersOf(kTenant, "fn", ""); }
  static TriggerValue Value(int i) {
    TriggerValue v;
    v.TriggerID = "id" + std::to_string(i);
    v.FuncName = "fn";
    v.TriggerType = "HTTP";
    auto spec = std::make_shared<HTTPTriggerEtcdSpec>();
    spec->ResourceID = "r" + std::to_string(i);
    v.EtcdSpec = spec;
    v.CreateTime = kAt;
    v.UpdateTime = kAt;
    return v;
  }
  static constexpr const char* kBad = R"({"TriggerType":"HTTP"})";
};
// The trigger id is the only part after the tenant, so an empty id turns the key into the prefix
// of all the tenant's entries of this kind.
template <>
struct Sample<TriggerFunctionIndexKind> {
  static TriggerFunctionIndexKey Key(int i) {
    return TriggerFunctionIndexKeyOf(kTenant, "id" + std::to_string(i));
  }
  static TriggerFunctionIndexKey Prefix() { return TriggerFunctionIndexKeyOf(kTenant, ""); }
  static TriggerFunctionIndexValue Value(int i) { return {"fn", std::to_string(i)}; }
  static constexpr const char* kBad = R"({"FunctionName":1})";
};
// Entries carry no data, so the value checks cannot tell one record from another here and the key
// checks do that work. An array is the bad text because even an empty value is stored as an
// object.
template <>
struct Sample<FunctionResourceIDIndexKind> {
  static FunctionResourceIDIndexKey Key(int i) {
    return FunctionResourceIDIndexKeyOf(kTenant, "fn", "prod", "r" + std::to_string(i));
  }
  static FunctionResourceIDIndexKey Prefix() { return ResourceIDsOf(kTenant, "fn"); }
  static FunctionResourceIDIndexValue Value(int) { return {}; }
  static constexpr const char* kBad = "[]";
};
// The routing map is set so that the optional part of the value makes the round trip too. The bad
// text breaks a single weight inside that map, which must fail the whole record.
template <>
struct Sample<AliasKind> {
  static AliasKey Key(int i) { return AliasKeyOf(kTenant, "fn", "a" + std::to_string(i)); }
  static AliasKey Prefix() { return AliasesOf(kTenant, "fn"); }
  static AliasValue Value(int i) {
    AliasValue v;
    v.Name = "a" + std::to_string(i);
    v.RoutingConfig = std::map<std::string, std::int64_t>{{"1", 100}};
    v.CreateTime = kAt;
    return v;
  }
  static constexpr const char* kBad = R"({"RoutingConfig":{"1":"x"}})";
};
// The value names the alias, and a bare number is the bad text because the record has to be an
// object.
template <>
struct Sample<AliasRoutingIndexKind> {
  static AliasRoutingIndexKey Key(int i) {
    return AliasRoutingIndexKeyOf(kTenant, "fn", std::to_string(i));
  }
  static AliasRoutingIndexKey Prefix() { return AliasRoutingsOf(kTenant, "fn"); }
  static AliasRoutingIndexValue Value(int i) { return {"a" + std::to_string(i)}; }
  static constexpr const char* kBad = "1";
};
// The prefix stops after the bucket and so covers the objects of "bk". The count is unsigned, so
// -1 is the text that must be refused and not wrapped.
template <>
struct Sample<ObjectRefIndexKind> {
  static ObjectRefIndexKey Key(int i) {
    return ObjectRefIndexKeyOf(kTenant, "bk", "o" + std::to_string(i));
  }
  static ObjectRefIndexKey Prefix() { return ObjectRefIndexKeyOf(kTenant, "bk", ""); }
  static ObjectRefIndexValue Value(int i) { return {static_cast<std::uint64_t>(i)}; }
  static constexpr const char* kBad = R"({"RefCnt":-1})";
};
// Bucket and object are both empty in the prefix, which then spans every bucket of the tenant.
// Each value is i seconds later than kAt, so the times tell the records apart.
template <>
struct Sample<UncontrolledObjectKind> {
  static UncontrolledObjectKey Key(int i) {
    return UncontrolledObjectKeyOf(kTenant, "bk", "o" + std::to_string(i));
  }
  static UncontrolledObjectKey Prefix() { return UncontrolledObjectKeyOf(kTenant, "", ""); }
  static UncontrolledObjectValue Value(int i) { return {kAt + std::chrono::seconds(i)}; }
  static constexpr const char* kBad = R"({"CreateTime":"yesterday"})";
};
// Here i is the integer part of the key, which sorts by number and not as text. Versions start at
// 1 because 0 would encode to the layer's prefix.
template <>
struct Sample<LayerKind> {
  static LayerKey Key(int i) { return LayerKeyOf(kTenant, "base", i); }
  static LayerKey Prefix() { return LayerVersionsOf(kTenant, "base"); }
  static LayerValue Value(int i) {
    LayerValue v;
    v.Package.StorageType = "s3";
    v.Package.S3Package.ObjectID = "o" + std::to_string(i);
    v.CompatibleRuntimes = std::vector<std::string>{"python3.9"};
    v.CreateTime = kAt;
    v.UpdateTime = kAt;
    return v;
  }
  static constexpr const char* kBad = R"({"CompatibleRuntimes":"python"})";
};
// The varying part, the layer version, sits in the middle of the key with the function after it,
// so the order by i must hold with parts following it.
template <>
struct Sample<LayerFunctionIndexKind> {
  static LayerFunctionIndexKey Key(int i) {
    return LayerFunctionIndexKeyOf(kTenant, "base", i, "fn", "$latest");
  }
  static LayerFunctionIndexKey Prefix() { return LayerBindingsOf(kTenant, "base"); }
  static LayerFunctionIndexValue Value(int) { return {}; }
  static constexpr const char* kBad = "\"x\"";
};
// Markers have an empty value and only the layer name after the tenant, so the prefix is that of
// the whole tenant.
template <>
struct Sample<LayerCountIndexKind> {
  static LayerCountIndexKey Key(int i) {
    return LayerCountIndexKeyOf(kTenant, "L" + std::to_string(i));
  }
  static LayerCountIndexKey Prefix() { return LayerMarkersOfTenant(kTenant); }
  static LayerCountIndexValue Value(int) { return {}; }
  static constexpr const char* kBad = "true";
};

// Values compare by their stored text (a trigger's spec is an object behind a pointer).
template <class V>
std::string Text(const V& v) {
  return common::jsoncodec::Marshal(v);
}

template <class Kind>
class RepoKindTest : public repostore::StoreTest {
 protected:
  using T = Table<Kind>;
  using S = Sample<Kind>;

  // Encodes the keys in the order received, so a comparison checks both which records came back
  // and their order.
  std::vector<std::string> Keys(const std::vector<Tuple<Kind>>& tuples) {
    std::vector<std::string> out;
    for (const auto& t : tuples) out.push_back(this->kv_->KeyCodec(Kind::kSlot).Encode(t.Key));
    return out;
  }
  std::string K(int i) { return this->kv_->KeyCodec(Kind::kSlot).Encode(S::Key(i)); }
};

using Kinds = ::testing::Types<AliasRoutingIndexKind, TriggerKind, TriggerFunctionIndexKind,
                               FunctionResourceIDIndexKind, ObjectRefIndexKind, AliasKind,
                               LayerFunctionIndexKind, FunctionVersionKind, LayerCountIndexKind,
                               LayerKind, UncontrolledObjectKind, FunctionStatusKind>;
// A kind added to the list also needs a Sample specialization, or the suite does not compile.
TYPED_TEST_SUITE(RepoKindTest, Kinds);

TYPED_TEST(RepoKindTest, EveryOperation) {
  using T = typename TestFixture::T;
  using S = typename TestFixture::S;
  const GeneratedKV& kv = *this->kv_;
  // Starts with records 1, 2 and 3. Every later expectation follows from this set and the changes
  // made on the way.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(T::Put(kv, kNoDeadline, S::Key(i), S::Value(i)));
  EXPECT_EQ(Text(*T::Get(kv, kNoDeadline, S::Key(2))), Text(S::Value(2)));
  EXPECT_EQ(*T::Count(kv, kNoDeadline, S::Prefix()), 3);
  EXPECT_EQ(Text(T::FirstInRange(kv, kNoDeadline, S::Prefix())->Value), Text(S::Value(1)));
  EXPECT_EQ(Text(T::LastInRange(kv, kNoDeadline, S::Prefix())->Value), Text(S::Value(3)));
  auto stmt = T::Stream(kv, kNoDeadline, S::Prefix(), {});
  const std::string second = this->K(2);
  // The filter belongs to the statement and applies to both executions below. It leaves out record
  // 2, the middle one, so a result of 1 and 3 cannot come from merely cutting the range short.
  stmt.Filter([&](const auto& k, const auto&) {
    return kv.KeyCodec(TypeParam::kSlot).Encode(k) != second;
  });
  EXPECT_EQ(this->Keys(*stmt.Execute()), (std::vector<std::string>{this->K(1), this->K(3)}));
  auto page = stmt.ExecuteWithPage(2, 1);
  ASSERT_TRUE(page);
  // Total counts after the filter: 2, not 3. Page 2 of size 1 is then record 3.
  EXPECT_EQ(page->Total, 2);
  EXPECT_EQ(this->Keys(page->Tuples), std::vector<std::string>{this->K(3)});
  ASSERT_TRUE(T::Delete(kv, kNoDeadline, S::Key(3)));
  EXPECT_TRUE(errmsg::Is(T::Get(kv, kNoDeadline, S::Key(3)).error(), errmsg::KVNotExist()));

  repostore::FixedContext ctx(kTenant);
  {
    Txn txn = NewTxn(kv, ctx);
    EXPECT_EQ(Text(*T::Get(txn, S::Key(1))), Text(S::Value(1)));
    EXPECT_TRUE(errmsg::Is(T::Get(txn, S::Key(3)).error(), errmsg::KVNotExist()));
    // Record 3 was deleted above, and the range is read before this transaction's own writes, so
    // it holds 1 and 2.
    auto range = T::GetRange(txn, S::Prefix());
    ASSERT_TRUE(range);
    EXPECT_EQ(this->Keys(*range), (std::vector<std::string>{this->K(1), this->K(2)}));
    // The put and the delete take effect together at Commit, turning records 1 and 2 into 2 and 4.
    ASSERT_TRUE(T::Put(txn, S::Key(4), S::Value(4)));
    ASSERT_TRUE(T::Delete(txn, S::Key(1)));
    ASSERT_TRUE(txn.Commit());
  }
  EXPECT_EQ(this->Keys(*T::Stream(kv, kNoDeadline, S::Prefix(), {}).Execute()),
            (std::vector<std::string>{this->K(2), this->K(4)}));
  {
    Txn txn = NewTxn(kv, ctx);
    ASSERT_TRUE(T::DeleteRange(txn, S::Prefix()));
    ASSERT_TRUE(txn.Commit());
  }
  EXPECT_EQ(*T::Count(kv, kNoDeadline, S::Prefix()), 0);

  // A stored text that does not decode.
  ASSERT_TRUE(repostore::SharedClient().Put(Call(), this->K(5), S::kBad));
  EXPECT_TRUE(errmsg::Is(T::Get(kv, kNoDeadline, S::Key(5)).error(), errmsg::UnmarshalFailed()));
  // A stream reports the bad record as EtcdError, whereas the single read and the transaction's
  // range read report UnmarshalFailed. Callers that test for the code depend on this difference.
  EXPECT_TRUE(errmsg::Is(T::Stream(kv, kNoDeadline, S::Prefix(), {}).Execute().error(),
                         errmsg::EtcdError()));
  Txn txn = NewTxn(kv, ctx);
  EXPECT_TRUE(errmsg::Is(T::GetRange(txn, S::Prefix()).error(), errmsg::UnmarshalFailed()));
}

using RepoRecordsTest = repostore::StoreTest;

TEST_F(RepoRecordsTest, LayerVersionsSortNumerically) {
  // Written out of order, and chosen so that text order (10, 100, 9) differs from numeric order
  // (9, 10, 100).
  for (std::int64_t v : {100, 9, 10}) {
    ASSERT_TRUE(
        LayerPut(*kv_, kNoDeadline, LayerKeyOf(kTenant, "base", v), Sample<LayerKind>::Value(1)));
  }
  // The name "base2" begins with "base". If the range did not end at the part boundary, version
  // 1000 would be the last record found below instead of 100.
  ASSERT_TRUE(
      LayerPut(*kv_, kNoDeadline, LayerKeyOf(kTenant, "base2", 1000), Sample<LayerKind>::Value(1)));
  EXPECT_EQ(LayerLastInRange(*kv_, kNoDeadline, LayerVersionsOf(kTenant, "base"))->Key.LayerVersion,
            100);
  EXPECT_EQ(
      LayerFirstInRange(*kv_, kNoDeadline, LayerVersionsOf(kTenant, "base"))->Key.LayerVersion, 9);
  repostore::FixedContext ctx(kTenant);
  Txn txn = NewTxn(*kv_, ctx);
  auto range = LayerGetRange(txn, LayerVersionsOf(kTenant, "base"));
  ASSERT_TRUE(range);
  std::vector<std::int64_t> versions;
  for (const auto& t : *range) versions.push_back(t.Key.LayerVersion);
  EXPECT_EQ(versions, (std::vector<std::int64_t>{9, 10, 100}));
  // Version 0 is the layer's prefix, which holds no record.
  EXPECT_TRUE(errmsg::Is(LayerGet(*kv_, kNoDeadline, LayerKeyOf(kTenant, "base", 0)).error(),
                         errmsg::KVNotExist()));
}

TEST_F(RepoRecordsTest, FunctionVersionsAndListingsNewestFirst) {
  auto value = [](const char* v) {
    FunctionVersionValue fv;
    fv.FunctionVersion.Version = v;
    return fv;
  };
  // As text, "1" is the beginning of "10", so a delete that worked by prefix would take both.
  for (const char* v : {"1", "10", "2"}) {
    ASSERT_TRUE(
        FunctionVersionPut(*kv_, kNoDeadline, FunctionVersionKeyOf(kTenant, "fn", v), value(v)));
  }
  ASSERT_TRUE(
      FunctionVersionPut(*kv_, kNoDeadline, FunctionVersionKeyOf(kTenant, "fn2", "1"), value("1")));
  // "1" and "10" are separate records: deleting one leaves the other.
  ASSERT_TRUE(FunctionVersionDelete(*kv_, kNoDeadline, FunctionVersionKeyOf(kTenant, "fn", "1")));
  EXPECT_EQ(FunctionVersionGet(*kv_, kNoDeadline, FunctionVersionKeyOf(kTenant, "fn", "10"))
                ->FunctionVersion.Version,
            "10");
  // Writing "10" again makes it the latest change. Without this step "2" would be the newest
  // record and come first.
  ASSERT_TRUE(FunctionVersionPut(*kv_, kNoDeadline, FunctionVersionKeyOf(kTenant, "fn", "10"),
                                 value("10")));
  auto listed = FunctionVersionStream(*kv_, kNoDeadline, FunctionVersionsOf(kTenant, "fn"),
                                      {engine::kSortDescend, engine::kSortByMod})
                    .Execute();
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& t : *listed) order.push_back(t.Key.FunctionVersion);
  EXPECT_EQ(order, (std::vector<std::string>{"10", "2"}));
  // The whole tenant holds "10" and "2" of "fn" and "1" of "fn2", which makes 3.
  EXPECT_EQ(*FunctionVersionCount(*kv_, kNoDeadline, FunctionsOfTenant(kTenant)), 3);
}

TEST_F(RepoRecordsTest, VersionReadWithItsStatus) {
  const auto key = FunctionVersionKeyOf(kTenant, "fn", "$latest");
  FunctionVersionValue stored;
  // Values that no status record in this test uses, so the checks show which of the two records a
  // field came from.
  stored.FunctionVersion.Status = "stale";
  stored.FunctionVersion.InstanceNum = 7;
  ASSERT_TRUE(FunctionVersionPut(*kv_, kNoDeadline, key, stored));
  // No status record: the stored fields stay.
  auto alone = FunctionVersionGetWithStatus(*kv_, kNoDeadline, key);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->FunctionVersion.Status, "stale");
  EXPECT_EQ(alone->FunctionVersion.InstanceNum, 7);
  // The status key is built from the version key it extends, so both records share the same
  // tenant, function and version.
  ASSERT_TRUE(FunctionStatusPut(*kv_, kNoDeadline, FunctionStatusKey{key}, {"available", 2}));
  auto merged = FunctionVersionGetWithStatus(*kv_, kNoDeadline, key);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->FunctionVersion.Status, "available");
  EXPECT_EQ(merged->FunctionVersion.InstanceNum, 2);
  // A status record that does not decode fails the read; so does a missing version.
  ASSERT_TRUE(repostore::SharedClient().Put(
      Call(), kv_->KeyCodec(kFunctionStatusSlot).Encode(FunctionStatusKey{key}), "[]"));
  EXPECT_TRUE(errmsg::Is(FunctionVersionGetWithStatus(*kv_, kNoDeadline, key).error(),
                         errmsg::UnmarshalFailed()));
  EXPECT_TRUE(errmsg::Is(
      FunctionVersionGetWithStatus(*kv_, kNoDeadline, FunctionVersionKeyOf(kTenant, "fn", "1"))
          .error(),
      errmsg::KVNotExist()));
}

TEST_F(RepoRecordsTest, MarksOfEveryTenant) {
  // Two products of one tenant, and another business without a product id, so the stream has to
  // cross every part of the tenant.
  const TenantInfo tenants[] = {{"b1", "t1", "p1"}, {"b1", "t1", "p2"}, {"b2", "t9", ""}};
  for (const auto& t : tenants) {
    ASSERT_TRUE(
        UncontrolledObjectPut(*kv_, kNoDeadline, UncontrolledObjectKeyOf(t, "bk", "old"), {kAt}));
    ASSERT_TRUE(UncontrolledObjectPut(*kv_, kNoDeadline, UncontrolledObjectKeyOf(t, "bk", "new"),
                                      {kAt + std::chrono::minutes(10)}));
  }
  // A mark stored as "{}" has the zero time, before any cut-off.
  ASSERT_TRUE(
      repostore::SharedClient().Put(Call(),
                                    kv_->KeyCodec(kUncontrolledObjectSlot)
                                        .Encode(UncontrolledObjectKeyOf(tenants[2], "bk", "zero")),
                                    "{}"));
  // Halfway between the two ages: "old" at kAt is before it, "new" at ten minutes is after it.
  const auto cutoff = kAt + std::chrono::minutes(5);
  auto old = UncontrolledObjectStream(*kv_, kNoDeadline, AllUncontrolledObjects(), {})
                 .Filter([&](const UncontrolledObjectKey&, const UncontrolledObjectValue& v) {
                   return v.CreateTime < cutoff;
                 })
                 .Execute();
  ASSERT_TRUE(old);
  std::vector<std::string> got;
  for (const auto& t : *old)
    got.push_back(t.Key.BusinessID + "/" + t.Key.ProductID + "/" + t.Key.ObjectID);
  // Seven marks are stored and the three "new" ones are filtered out. The rest come in key order,
  // and the empty product id shows as "//".
  EXPECT_EQ(got, (std::vector<std::string>{"b1/p1/old", "b1/p2/old", "b2//old", "b2//zero"}));
}

TEST_F(RepoRecordsTest, ResourceIDsWithSlashes) {
  const auto key = FunctionResourceIDIndexKeyOf(kTenant, "fn", "prod", "shop/orders");
  ASSERT_TRUE(FunctionResourceIDIndexPut(*kv_, kNoDeadline, key, {}));
  ASSERT_TRUE(FunctionResourceIDIndexPut(
      *kv_, kNoDeadline, FunctionResourceIDIndexKeyOf(kTenant, "fn2", "1", "x"), {}));
  // A read with the full id works because it encodes to the same key as the write did.
  EXPECT_TRUE(FunctionResourceIDIndexGet(*kv_, kNoDeadline, key));
  auto listed =
      FunctionResourceIDIndexStream(*kv_, kNoDeadline, ResourceIDsOf(kTenant, "fn"), {}).Execute();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Decoding keeps only the text before the first "/". A key taken from a list therefore cannot be
  // used to read or delete this record, as it would encode to "shop" and not "shop/orders".
  EXPECT_EQ(listed->front().Key.ResourceID, "shop");
  repostore::FixedContext ctx(kTenant);
  Txn txn = NewTxn(*kv_, ctx);
  // The range delete works on the function's prefix and needs no decoded id, so it also removes
  // the entry with the slash.
  ASSERT_TRUE(FunctionResourceIDIndexDeleteRange(txn, ResourceIDsOf(kTenant, "fn")));
  ASSERT_TRUE(txn.Commit());
  EXPECT_FALSE(FunctionResourceIDIndexGet(*kv_, kNoDeadline, key));
  // The entry of "fn2" survives, since the prefix of "fn" ends at the part boundary.
  EXPECT_EQ(*FunctionResourceIDIndexCount(*kv_, kNoDeadline, ResourceIDsOf(kTenant, "fn2")), 1);
}

}  // namespace
}  // namespace taskweave::function_repository::storage
