// The status records shared with the worker manager, which rewrites them in place at a key it
// builds by hand; a second writer (the test helper) plays that peer against real etcd.
#include <gtest/gtest.h>

#include <string>

#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/storage/engine/etcd/etcd.h"
#include "pkg/function-repository/storage/function_status.h"
#include "pkg/function-repository/storage/function_version.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage {
namespace {

namespace repostore = test::support::repostore;
namespace etcd3 = common::etcd3;

class StatusContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer writes no metadata prefix: the store's root must be "/repo" itself. A business id
    // of the test's own keeps tests apart.
    kv_ =
        std::make_unique<GeneratedKV>(engine::etcd::NewEngine(repostore::SharedClient()), "/repo");
    business_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    tenant_ = TenantInfo{business_, "t1", ""};
    key_ = FunctionStatusKeyOf(tenant_, "0-svc-fn", "1");
    ASSERT_TRUE(FunctionStatusPut(*kv_, bg_, key_, {"unavailable", 0}));
  }
  void TearDown() override {
    (void)repostore::SharedClient().Delete(
        repostore::Call(), "/repo/FunctionStatus/" + business_ + "/", {etcd3::WithPrefix()});
  }
  repostore::StatusRewrite Rewrite(std::string status, std::int64_t n) {
    return repostore::StatusRewrite{business_, "t1", "0-svc-fn", "1", std::move(status), n, {}};
  }

  engine::Context bg_ = engine::Context::Background();
  std::unique_ptr<GeneratedKV> kv_;
  std::string business_;
  TenantInfo tenant_;
  FunctionStatusKey key_;
};

TEST_F(StatusContractTest, PeerRewriteReadsBack) {
  auto attempts = repostore::RewriteStatusAsWorkerManager(Rewrite("available", 2));
  ASSERT_TRUE(attempts) << attempts.error().Text();
  EXPECT_EQ(*attempts, 1);
  auto raw = repostore::SharedClient().GetResponse(repostore::Call(),
                                                   kv_->KeyCodec(kFunctionStatusSlot).Encode(key_));
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->kvs.size(), 1u);
  EXPECT_EQ(raw->kvs[0].key, "/repo/FunctionStatus/" + business_ + "/t1//0-svc-fn/1/");
  EXPECT_EQ(raw->kvs[0].value, R"({"InstanceNum":2,"Status":"available"})");
  EXPECT_EQ(*FunctionStatusGet(*kv_, bg_, key_), (FunctionStatusValue{"available", 2}));
}

TEST_F(StatusContractTest, RacesWithRepositoryTransactions) {
  // A repository transaction that read the record loses to the peer's rewrite.
  repostore::FixedContext ctx(tenant_);
  {
    Txn txn = NewTxn(*kv_, ctx);
    ASSERT_TRUE(FunctionStatusGet(txn, key_));
    ASSERT_TRUE(repostore::RewriteStatusAsWorkerManager(Rewrite("available", 1)));
    ASSERT_TRUE(FunctionStatusPut(txn, key_, {"unavailable", 0}));
    EXPECT_TRUE(errmsg::Is(txn.Commit().error(), errmsg::TransactionFailed()));
  }
  EXPECT_EQ(*FunctionStatusGet(*kv_, bg_, key_), (FunctionStatusValue{"available", 1}));

  // A repository write between the peer's read and write makes the peer start again.
  auto rewrite = Rewrite("available", 5);
  rewrite.betweenReadAndWrite = [&](int attempt) {
    if (attempt != 1) return;
    Txn txn = NewTxn(*kv_, ctx);
    ASSERT_TRUE(FunctionStatusPut(txn, key_, {"unavailable", 0}));
    ASSERT_TRUE(txn.Commit());
  };
  auto attempts = repostore::RewriteStatusAsWorkerManager(rewrite);
  ASSERT_TRUE(attempts) << attempts.error().Text();
  EXPECT_EQ(*attempts, 2);
  EXPECT_EQ(*FunctionStatusGet(*kv_, bg_, key_), (FunctionStatusValue{"available", 5}));
}

TEST_F(StatusContractTest, PrefixOrProductKeepTheSidesApart) {
  // Under a metadata prefix, or with a product id, the peer finds no record at its key.
  GeneratedKV prefixed(engine::etcd::NewEngine(repostore::SharedClient()), "/repo/env1");
  const auto other = FunctionStatusKeyOf(TenantInfo{business_, "t1", ""}, "0-svc-other", "1");
  ASSERT_TRUE(FunctionStatusPut(prefixed, bg_, other, {"unavailable", 0}));
  auto rw = Rewrite("available", 1);
  rw.functionName = "0-svc-other";
  EXPECT_FALSE(repostore::RewriteStatusAsWorkerManager(rw));
  EXPECT_EQ(*FunctionStatusGet(prefixed, bg_, other), (FunctionStatusValue{"unavailable", 0}));
  (void)repostore::SharedClient().Delete(repostore::Call(), "/repo/env1/", {etcd3::WithPrefix()});

  const auto withProduct = FunctionStatusKeyOf(TenantInfo{business_, "t1", "p1"}, "0-svc-p", "1");
  ASSERT_TRUE(FunctionStatusPut(*kv_, bg_, withProduct, {"unavailable", 0}));
  rw.functionName = "0-svc-p";
  EXPECT_FALSE(repostore::RewriteStatusAsWorkerManager(rw));
  EXPECT_EQ(*FunctionStatusGet(*kv_, bg_, withProduct), (FunctionStatusValue{"unavailable", 0}));
}

}  // namespace
}  // namespace taskweave::function_repository::storage
