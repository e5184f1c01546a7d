#include "pkg/function-repository/storage/storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/function_status.h"
#include "pkg/function-repository/storage/layer_count_index.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage {
namespace {

namespace repostore = test::support::repostore;
namespace etcd3 = common::etcd3;
using repostore::Call;

const engine::Context kBg = engine::Context::Background();

FunctionStatusKey StatusKey(std::string product, std::string fn, std::string version) {
  FunctionStatusKey k;
  k.BusinessID = "b1";
  k.TenantID = "t1";
  k.ProductID = std::move(product);
  k.FunctionName = std::move(fn);
  k.FunctionVersion = std::move(version);
  return k;
}

std::vector<std::string> Names(const std::vector<FunctionStatusTuple>& tuples) {
  std::vector<std::string> out;
  for (const auto& t : tuples) {
    out.push_back(t.Key.ProductID + ":" + t.Key.FunctionName + ":" + t.Key.FunctionVersion);
  }
  return out;
}

class RepoStoreTest : public repostore::StoreTest {
 protected:
  std::optional<std::string> Raw(const std::string& key) {
    auto r = repostore::SharedClient().GetResponse(Call(), key);
    if (!r || r->kvs.empty()) return std::nullopt;
    return r->kvs[0].value;
  }
  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(repostore::SharedClient().Put(Call(), key, value));
  }
  std::string StatusKeyText(const FunctionStatusKey& k) {
    return kv_->KeyCodec(kFunctionStatusSlot).Encode(k);
  }
};

TEST_F(RepoStoreTest, KeysOfTheTables) {
  const GeneratedKV plain(nullptr, "/repo");
  for (int i = 0; i < kKindCount; ++i) {
    EXPECT_EQ(plain.KeyCodec(i).Prefix(), "/repo/" + std::string(kKindNames[i]));
  }
  FunctionVersionKey fv;
  fv.BusinessID = "b1";
  fv.TenantID = "t1";
  fv.FunctionName = "fn";
  EXPECT_EQ(plain.KeyCodec(kFunctionVersionSlot).Encode(fv), "/repo/FunctionVersion/b1/t1//fn/");
  // The status record of a version has the version's key parts under its own table.
  EXPECT_EQ(plain.KeyCodec(kFunctionStatusSlot).Encode(StatusKey("", "fn", "1")),
            "/repo/FunctionStatus/b1/t1//fn/1/");
  // A whole-table prefix covers its kind only: "/" follows the kind name.
  const std::string triggers = plain.KeyCodec(kTriggerSlot).Encode(TriggerKey{});
  TriggerFunctionIndexKey index;
  index.BusinessID = "b";
  index.TriggerID = "id";
  EXPECT_EQ(triggers, "/repo/Trigger/");
  EXPECT_NE(plain.KeyCodec(kTriggerFunctionIndexSlot).Encode(index).rfind(triggers, 0), 0u);
  EXPECT_NE(plain.KeyCodec(kLayerCountIndexSlot)
                .Encode(LayerCountIndexKey{{"b", "t", "p"}, "L"})
                .rfind(plain.KeyCodec(kLayerSlot).Encode(LayerKey{}), 0),
            0u);

  ::setenv("METADATA_PREFIX", "/env1", 1);
  const std::string root = StorageRoot();
  ::unsetenv("METADATA_PREFIX");
  EXPECT_EQ(root, "/repo/env1");
  EXPECT_EQ(
      GeneratedKV(nullptr, root).KeyCodec(kLayerSlot).Encode(LayerKey{{"b", "t", "p"}, "L", 3}),
      "/repo/env1/Layer/b/t/p/L/b3/");
  EXPECT_EQ(StorageRoot(), "/repo");
}

TEST_F(RepoStoreTest, OperationsOutsideATransaction) {
  test::support::logging::LogCapture logs;
  const FunctionStatusValue unavailable{"unavailable", 0};
  const FunctionStatusValue available{"available", 3};
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, StatusKey("p", "fn", "1"), unavailable));
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, StatusKey("p", "fn", "2"), available));
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, StatusKey("p", "fn2", "1"), available));
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, StatusKey("", "fn", "1"), available));
  EXPECT_EQ(Raw(StatusKeyText(StatusKey("p", "fn", "1"))),
            R"({"Status":"unavailable","InstanceNum":0})");
  EXPECT_EQ(logs.Count("FunctionStatusPut key: {FunctionVersionKey:{TenantInfo:{BusinessID:b1 "
                       "TenantID:t1 ProductID:p} FunctionName:fn FunctionVersion:1}}, val: "
                       "{Status:unavailable InstanceNum:0}"),
            1)
      << logs.Text();

  EXPECT_EQ(*FunctionStatusGet(*kv_, kBg, StatusKey("p", "fn", "2")), available);
  auto absent = FunctionStatusGet(*kv_, kBg, StatusKey("p", "fn", "9"));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(errmsg::Is(absent.error(), errmsg::KVNotExist()));
  EXPECT_EQ(logs.Count("ERROR"), 0) << logs.Text();

  // Prefixes: a function's versions (not those of "fn2"), a product, every product of the
  // tenant, and the records without a product only.
  struct Range {
    FunctionStatusKey prefix;
    std::int64_t count;
    std::vector<std::string> names;
  };
  const Range ranges[] = {
      {StatusKey("p", "fn", ""), 2, {"p:fn:1", "p:fn:2"}},
      {StatusKey("p", "", ""), 3, {"p:fn:1", "p:fn:2", "p:fn2:1"}},
      {StatusKey("", "", ""), 4, {":fn:1", "p:fn:1", "p:fn:2", "p:fn2:1"}},
      {StatusKey("", "fn", ""), 1, {":fn:1"}},
  };
  for (const auto& r : ranges) {
    EXPECT_EQ(*FunctionStatusCount(*kv_, kBg, r.prefix), r.count);
    auto all = FunctionStatusStream(*kv_, kBg, r.prefix, {}).Execute();
    ASSERT_TRUE(all);
    EXPECT_EQ(Names(*all), r.names);
    EXPECT_EQ(Names({*FunctionStatusFirstInRange(*kv_, kBg, r.prefix)}).front(), r.names.front());
    EXPECT_EQ(Names({*FunctionStatusLastInRange(*kv_, kBg, r.prefix)}).front(), r.names.back());
  }
  EXPECT_EQ(*FunctionStatusCount(*kv_, kBg, StatusKey("q", "", "")), 0);
  EXPECT_TRUE(errmsg::Is(FunctionStatusLastInRange(*kv_, kBg, StatusKey("q", "", "")).error(),
                         errmsg::KVNotExist()));
  EXPECT_TRUE(
      errmsg::Is(FunctionStatusStream(*kv_, kBg, StatusKey("q", "", ""), {}).Execute().error(),
                 errmsg::KVNotExist()));

  // Filters see key and value; newest-modified first.
  auto stmt = FunctionStatusStream(*kv_, kBg, StatusKey("", "", ""),
                                   {engine::kSortDescend, engine::kSortByMod});
  stmt.Filter([](const FunctionStatusKey& k, const FunctionStatusValue&) {
        return k.FunctionName == "fn";
      })
      .Filter([](const FunctionStatusKey&, const FunctionStatusValue& v) {
        return v.Status == "available";
      });
  EXPECT_EQ(Names(*stmt.Execute()), (std::vector<std::string>{":fn:1", "p:fn:2"}));
  auto bad = FunctionStatusStream(*kv_, kBg, StatusKey("", "", ""), {0, 7}).Execute();
  EXPECT_TRUE(errmsg::Is(bad.error(), errmsg::EtcdError()));
  EXPECT_EQ(logs.Count("failed to execute stream of [FunctionStatus]: invalid sort target: 7"), 1);

  // Put replaces; Delete of an absent key succeeds.
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, StatusKey("p", "fn", "1"), available));
  EXPECT_EQ(*FunctionStatusGet(*kv_, kBg, StatusKey("p", "fn", "1")), available);
  ASSERT_TRUE(FunctionStatusDelete(*kv_, kBg, StatusKey("p", "fn", "1")));
  ASSERT_TRUE(FunctionStatusDelete(*kv_, kBg, StatusKey("p", "fn", "1")));
  EXPECT_FALSE(FunctionStatusGet(*kv_, kBg, StatusKey("p", "fn", "1")));
}

TEST_F(RepoStoreTest, UndecodableRecords) {
  const FunctionStatusKey good = StatusKey("p", "fn", "1");
  const FunctionStatusKey broken = StatusKey("p", "fn", "2");
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, good, {"unavailable", 0}));
  PutRaw(StatusKeyText(broken), R"({"Status":1})");
  test::support::logging::LogCapture logs;
  EXPECT_TRUE(errmsg::Is(FunctionStatusGet(*kv_, kBg, broken).error(), errmsg::UnmarshalFailed()));
  EXPECT_EQ(logs.Count("failed to decode value of [FunctionStatus]: "), 1) << logs.Text();
  // One bad record fails the whole listing; inside a transaction the range read.
  EXPECT_TRUE(
      errmsg::Is(FunctionStatusStream(*kv_, kBg, StatusKey("p", "", ""), {}).Execute().error(),
                 errmsg::EtcdError()));
  repostore::FixedContext ctx;
  Txn txn = NewTxn(*kv_, ctx);
  EXPECT_TRUE(errmsg::Is(FunctionStatusGetRange(txn, StatusKey("p", "", "")).error(),
                         errmsg::UnmarshalFailed()));
  EXPECT_EQ(logs.Count("transaction: failed to decode value of [FunctionStatus]: "), 1);
  // A key that does not decode.
  PutRaw(kv_->KeyCodec(kFunctionStatusSlot).Prefix() + "/b1/t1/p/fn/3", "{}");
  EXPECT_TRUE(errmsg::Is(FunctionStatusLastInRange(*kv_, kBg, StatusKey("p", "", "")).error(),
                         errmsg::UnmarshalFailed()));
  EXPECT_EQ(logs.Count("failed to decode key of [FunctionStatus]: data "), 1) << logs.Text();
}

TEST_F(RepoStoreTest, EmptyValues) {
  const LayerCountIndexKey key{{"b", "t", "p"}, "L"};
  EXPECT_TRUE(errmsg::Is(LayerCountIndexGet(*kv_, kBg, key).error(), errmsg::KVNotExist()));
  ASSERT_TRUE(LayerCountIndexPut(*kv_, kBg, key, {}));
  const std::string text = kv_->KeyCodec(kLayerCountIndexSlot).Encode(key);
  EXPECT_EQ(text, store_.root + "/LayerCountIndex/b/t/p/L/");
  EXPECT_EQ(Raw(text), "{}");
  EXPECT_TRUE(LayerCountIndexGet(*kv_, kBg, key));
  struct Case {
    const char* stored;
    bool decodes;
  };
  for (const Case& c : {Case{"null", true}, Case{R"({"Other":[1]})", true}, Case{"[]", false},
                        Case{"\"x\"", false}, Case{"", false}}) {
    PutRaw(text, c.stored);
    auto got = LayerCountIndexGet(*kv_, kBg, key);
    EXPECT_EQ(static_cast<bool>(got), c.decodes) << c.stored;
    if (!got) {
      EXPECT_TRUE(errmsg::Is(got.error(), errmsg::UnmarshalFailed())) << c.stored;
    }
  }
}

TEST_F(RepoStoreTest, OperationsInsideATransaction) {
  repostore::FixedContext ctx(TenantInfo{"b1", "t1", "p"});
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, StatusKey("p", "fn", "1"), {"unavailable", 0}));
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, StatusKey("p", "fn", "2"), {"available", 1}));
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, StatusKey("p", "gone", "1"), {"available", 1}));
  const std::string outside = test::support::etcd::TestPrefix() + "published";
  {
    Txn txn = NewTxn(*kv_, ctx);
    EXPECT_EQ(&txn.GetCtx(), &ctx);
    auto got = FunctionStatusGet(txn, StatusKey("p", "fn", "2"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->InstanceNum, 1);
    EXPECT_TRUE(errmsg::Is(FunctionStatusGet(txn, StatusKey("p", "fn", "3")).error(),
                           errmsg::KVNotExist()));
    auto range = FunctionStatusGetRange(txn, StatusKey("p", "fn", ""));
    ASSERT_TRUE(range);
    EXPECT_EQ(Names(*range), (std::vector<std::string>{"p:fn:1", "p:fn:2"}));
    auto none = FunctionStatusGetRange(txn, StatusKey("q", "", ""));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(FunctionStatusPut(txn, StatusKey("p", "fn", "3"), {"unavailable", 0}));
    EXPECT_EQ(FunctionStatusGet(txn, StatusKey("p", "fn", "3"))->Status, "unavailable");
    ASSERT_TRUE(FunctionStatusDelete(txn, StatusKey("p", "fn", "1")));
    ASSERT_TRUE(FunctionStatusDeleteRange(txn, StatusKey("p", "gone", "")));
    txn.Put(outside, "v");
    // Nothing is written before the commit.
    EXPECT_TRUE(FunctionStatusGet(*kv_, kBg, StatusKey("p", "fn", "1")));
    EXPECT_FALSE(Raw(outside));
    ASSERT_TRUE(txn.Commit());
  }
  EXPECT_FALSE(FunctionStatusGet(*kv_, kBg, StatusKey("p", "fn", "1")));
  EXPECT_TRUE(FunctionStatusGet(*kv_, kBg, StatusKey("p", "fn", "3")));
  EXPECT_EQ(*FunctionStatusCount(*kv_, kBg, StatusKey("p", "gone", "")), 0);
  EXPECT_EQ(Raw(outside), "v");

  // A conflict: 122003, and none of the writes, the raw one included.
  const std::string outside2 = test::support::etcd::TestPrefix() + "published2";
  test::support::logging::LogCapture logs;
  Txn txn = NewTxn(*kv_, ctx);
  ASSERT_TRUE(FunctionStatusGet(txn, StatusKey("p", "fn", "2")));
  ASSERT_TRUE(FunctionStatusPut(*kv_, kBg, StatusKey("p", "fn", "2"), {"available", 2}));
  ASSERT_TRUE(FunctionStatusPut(txn, StatusKey("p", "fn", "4"), {"unavailable", 0}));
  txn.Put(outside2, "v");
  auto st = txn.Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errmsg::Is(st.error(), errmsg::TransactionFailed()));
  EXPECT_EQ(logs.Count("failed to commit transaction: failed to execute a transaction"), 1);
  EXPECT_FALSE(Raw(outside2));
  EXPECT_FALSE(FunctionStatusGet(*kv_, kBg, StatusKey("p", "fn", "4")));
  (void)repostore::SharedClient().Delete(Call(), outside);
}

TEST_F(RepoStoreTest, EtcdFailuresAndTheCommitDeadline) {
  engine::Config cfg;
  cfg.Timeout = std::chrono::milliseconds(200);
  cfg.TransactionTimeout = std::chrono::milliseconds(100);
  auto store = repostore::NewTestStore(cfg);
  repostore::FixedContext ctx;
  Txn txn = NewTxn(*store.kv, ctx);
  ASSERT_TRUE(FunctionStatusPut(txn, StatusKey("p", "fn", "1"), {"unavailable", 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // An etcd failure at commit is 122003 too.
  EXPECT_TRUE(errmsg::Is(txn.Commit().error(), errmsg::TransactionFailed()));
  EXPECT_FALSE(FunctionStatusGet(*store.kv, kBg, StatusKey("p", "fn", "1")));

  // A cancelled request context ends the reads.
  auto cancelled = engine::Context::WithCancel(kBg);
  cancelled.Cancel();
  test::support::logging::LogCapture logs;
  EXPECT_TRUE(errmsg::Is(FunctionStatusGet(*store.kv, cancelled, StatusKey("p", "fn", "1")).error(),
                         errmsg::EtcdError()));
  EXPECT_TRUE(errmsg::Is(FunctionStatusCount(*store.kv, cancelled, StatusKey("p", "", "")).error(),
                         errmsg::EtcdError()));
  EXPECT_EQ(logs.Count("failed to get from [FunctionStatus]: context canceled"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("failed to count from [FunctionStatus]: context canceled"), 1);
}

TEST_F(RepoStoreTest, Paging) {
  // 1005 records, written a hundred to a commit.
  const int kRecords = 1005;
  repostore::FixedContext ctx;
  for (int first = 0; first < kRecords; first += 100) {
    Txn txn = NewTxn(*kv_, ctx);
    for (int i = first; i < std::min(first + 100, kRecords); ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%04d", i);
      ASSERT_TRUE(FunctionStatusPut(txn, StatusKey("p", name, "1"), {"unavailable", i}));
    }
    ASSERT_TRUE(txn.Commit());
  }
  const auto all = FunctionStatusStream(*kv_, kBg, StatusKey("p", "", ""), {});
  auto first = all.ExecuteWithPage(0, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Tuples.size(), 1000u);
  EXPECT_EQ(first->Total, kRecords);

  // Ten records: f0000..f0009.
  auto ten = FunctionStatusStream(*kv_, kBg, StatusKey("p", "", ""), {});
  ten.Filter(
      [](const FunctionStatusKey&, const FunctionStatusValue& v) { return v.InstanceNum < 10; });
  struct Case {
    std::int64_t index, size;
    std::vector<std::int64_t> want;  // InstanceNum of the page's records
    const char* error;               // empty: success
  };
  const std::string outOfRange =
      "the page information is out of the query range. check input parameters";
  const Case cases[] = {
      {0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ""},
      {1, 4, {0, 1, 2, 3}, ""},
      {2, 4, {4, 5, 6, 7}, ""},
      {3, 4, {8, 9}, ""},
      {2, 10, {}, ""},
      {3, 10, {}, outOfRange.c_str()},
      {1, 0, {}, "page size cannot be 0"},
      {-1, 4, {}, outOfRange.c_str()},
      {1, -4, {}, outOfRange.c_str()},
      {std::numeric_limits<std::int64_t>::max(), 4, {}, outOfRange.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.size));
    auto page = ten.ExecuteWithPage(c.index, c.size);
    if (*c.error != '\0') {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().Code(), 4123);
      EXPECT_EQ(page.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->Total, 10);
    std::vector<std::int64_t> got;
    for (const auto& t : page->Tuples) got.push_back(t.Value.InstanceNum);
    EXPECT_EQ(got, c.want);
  }
  // An empty listing is 122001, also on page 0.
  EXPECT_TRUE(errmsg::Is(
      FunctionStatusStream(*kv_, kBg, StatusKey("q", "", ""), {}).ExecuteWithPage(0, 0).error(),
      errmsg::KVNotExist()));
}

// The only test that installs the process's store.
TEST(RepoStoreEntryPoints, UninitializedThenInitialised) {
  ASSERT_EQ(DB(), nullptr);
  repostore::FixedContext ctx;
  {
    test::support::logging::LogCapture logs;
    EXPECT_TRUE(errmsg::Is(Put(DB(), kBg, "/x", "y").error(), errmsg::EtcdError()));
    EXPECT_FALSE(NewTxn(ctx).has_value());
    EXPECT_EQ(logs.Count("uninitialized db"), 2);
  }
  std::string prefix = test::support::etcd::TestPrefix();
  ::setenv("METADATA_PREFIX", prefix.substr(0, prefix.size() - 1).c_str(), 1);
  ASSERT_TRUE(InitStorage(repostore::SharedClient()));
  ::unsetenv("METADATA_PREFIX");
  ASSERT_NE(DB(), nullptr);
  EXPECT_EQ(DB()->KeyCodec(kFunctionStatusSlot).Prefix(), "/repo" + prefix + "FunctionStatus");

  const std::string raw = prefix + "chain";
  ASSERT_TRUE(Put(DB(), kBg, raw, "v"));
  auto txn = NewTxn(ctx);
  ASSERT_TRUE(txn.has_value());
  ASSERT_TRUE(FunctionStatusPut(*txn, StatusKey("", "fn", "1"), {"unavailable", 0}));
  ASSERT_TRUE(txn->Commit());
  EXPECT_TRUE(FunctionStatusGet(*DB(), kBg, StatusKey("", "fn", "1")));
  (void)repostore::SharedClient().Delete(Call(), prefix, {etcd3::WithPrefix()});
  (void)repostore::SharedClient().Delete(Call(), "/repo" + prefix, {etcd3::WithPrefix()});
}

}  // namespace
}  // namespace taskweave::function_repository::storage
