// The marks of unreferenced package objects on a fixed clock, through the process's store.
#include "pkg/function-repository/storage/uncontrolled.h"

#include <gtest/gtest.h>

#include "pkg/function-repository/errmsg/errmsg.h"
#include "pkg/function-repository/utils/utils.h"
#include "test/support/logging/log_capture.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::storage {
namespace {

namespace repostore = test::support::repostore;

// Runs each test against the record store of the base fixture, with a clock the test moves by
// hand.
class UncontrolledTest : public repostore::RecordTest {
 protected:
  // The clock is shared by the whole process, so a fixed time left behind would reach later tests.
  // The base teardown must be called here because this override replaces it.
  void TearDown() override {
    utils::SetWallClock({});
    StoreTest::TearDown();
  }
  // The lambda holds its own copy of t, since the clock is read long after this call returns.
  void At(std::chrono::system_clock::time_point t) {
    utils::SetWallClock([t] { return t; });
  }
};

TEST_F(UncontrolledTest, MarksOlderThanFiveMinutesOfEveryTenant) {
  const auto now = std::chrono::system_clock::from_time_t(1781346610);
  repostore::FixedContext a(TenantInfo{"b1", "t1", "p1"});
  repostore::FixedContext b(TenantInfo{"b2", "t2", ""});
  struct Mark {
    repostore::FixedContext* ctx;
    const char* object;
    std::chrono::milliseconds age;
  };
  // With the cutoff at now minus 300 s, 299 s is too young and 300 s equals the cutoff, so both
  // stay out. 300001 ms is past it by one millisecond, which a time kept in whole seconds could
  // miss.
  const Mark marks[] = {
      {&a, "299s", std::chrono::seconds(299)},
      {&a, "300s", std::chrono::seconds(300)},
      {&a, "301s", std::chrono::seconds(301)},
      {&b, "301s", std::chrono::seconds(301)},
      {&b, "300s1ms", std::chrono::milliseconds(300001)},
      {&b, "", std::chrono::hours(1)},
  };
  for (const auto& m : marks) {
    // Setting the clock back before the write gives the mark its age without waiting.
    At(now - m.age);
    ASSERT_TRUE(AddUncontrolled(*m.ctx, "bk", m.object));
  }
  // Writing again replaces the time: this mark is young now.
  At(now);
  ASSERT_TRUE(AddUncontrolled(a, "bk", "renewed"));
  // First written two hours old, then again at now under the same key; a listing that still saw
  // the first time would include it.
  At(now - std::chrono::hours(2));
  ASSERT_TRUE(AddUncontrolled(a, "bk", "renewed-old"));
  At(now);
  ASSERT_TRUE(AddUncontrolled(a, "bk", "renewed-old"));

  auto listed = GetUncontrolledList(kv_);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> got;
  for (const auto& t : *listed) got.push_back(t.Key.BusinessID + "/" + t.Key.ObjectID);
  // Key order: the empty object id sorts first within its tenant and bucket.
  EXPECT_EQ(got, (std::vector<std::string>{"b1/301s", "b2/", "b2/300s1ms", "b2/301s"}));

  // Removal by the listed key and by the request's tenant.
  const auto& first = (*listed)[0].Key;  // b1/301s
  ASSERT_TRUE(RemoveUncontrolledByKey(kv_, first.BusinessID, first.TenantID, first.ProductID,
                                      first.BucketID, first.ObjectID));
  ASSERT_TRUE(RemoveUncontrolled(b, "bk", "301s"));
  ASSERT_TRUE(RemoveUncontrolled(b, "bk", "absent"));
  // Four marks were listed and two of them deleted, which leaves the empty object id and "300s1ms"
  // of b2. Removing "absent" succeeded without changing the count.
  EXPECT_EQ(GetUncontrolledList(kv_)->size(), 2u);
}

TEST_F(UncontrolledTest, InTransactionsAndWithoutTenant) {
  const auto now = std::chrono::system_clock::from_time_t(1781346610);
  // The mark is dated an hour back so that it is old enough as soon as it is committed.
  At(now - std::chrono::hours(1));
  repostore::FixedContext a(TenantInfo{"b1", "t1", ""});
  EXPECT_TRUE(GetUncontrolledList(kv_)->empty());  // none at all: an empty list
  {
    Txn txn = NewTxn(*store_.kv, a);
    ASSERT_TRUE(AddUncontrolledTx(txn, "bk", "o"));
    // Without moving the clock forward the cutoff would lie before the mark, and the empty list
    // below would prove nothing about the commit.
    At(now);
    EXPECT_TRUE(GetUncontrolledList(kv_)->empty());  // not before the commit
    ASSERT_TRUE(txn.Commit());
  }
  EXPECT_EQ(GetUncontrolledList(kv_)->size(), 1u);

  repostore::FixedContext none;
  // The capture has to exist before the call whose log line it counts.
  test::support::logging::LogCapture logs;
  auto st = AddUncontrolled(none, "bk", "o");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errmsg::Is(st.error(), errmsg::TenantInfoNotExist()));
  EXPECT_EQ(logs.Count("failed to get tenant info, error: tenantInfo does not exist"), 1);
}

}  // namespace
}  // namespace taskweave::function_repository::storage
