/*
 * Tests the admission limit, counting down, deletion and concurrent checks through the public
 * functions. The table lives as long as the process, so the tests and the table-driven cases use
 * different function names to keep their counts apart.
 */
#include "pkg/worker-manager/instancemanager/insmgrutils/insmgrutils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::instancemanager::insmgrutils {
namespace {

apis::faasfunction::AutoScalerConfig Scale(std::int64_t min, std::int64_t max) {
  apis::faasfunction::AutoScalerConfig c;
  c.MinimumScale = min;
  c.MaximumScale = max;
  return c;
}

FunctionKey Key(std::string name) { return FunctionKey{"b", "t", "s", std::move(name), "1"}; }

// Returns how many of the tries were admitted; a true result from the check is a refusal and adds
// 0.
int Admitted(const FunctionKey& key, const apis::faasfunction::AutoScalerConfig& cfg, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) {
    n += ReachMaxScaleCheck(key, cfg) ? 0 : 1;
  }
  return n;
}

TEST(ScaleCheckTest, AdmitsUpToTheMaximumLessTheReserved) {
  test::support::logging::LogCapture log;
  struct Case {
    const char* name;
    std::int64_t min, max;
    // The places left beside the reserved ones: 5 - 2 gives 3, while a minimum above the maximum,
    // 3 against 2, admits none.
    int want;
  } cases[] = {
      {"min2max5", 2, 5, 3}, {"min0max0", 0, 0, 0}, {"min0max1", 0, 1, 1}, {"min3max2", 3, 2, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Admitted(Key(c.name), Scale(c.min, c.max), 10), c.want) << c.name;
  }
  EXPECT_GE(log.Count("has reached max instance number"), 1);
}

TEST(ScaleCheckTest, CountDownReadmitsAndDeletionStartsAfresh) {
  test::support::logging::LogCapture log;
  auto key = Key("countdown");
  EXPECT_EQ(Admitted(key, Scale(0, 1), 2), 1);
  DecreaseOrdinaryInstanceNum(key);
  EXPECT_EQ(Admitted(key, Scale(0, 1), 2), 1);
  // No floor: two count-downs of one admitted instance leave room for two.
  DecreaseOrdinaryInstanceNum(key);
  DecreaseOrdinaryInstanceNum(key);
  std::int64_t n = 0;
  ASSERT_TRUE(OrdinaryInstanceNum(key, n));
  // The count went to 1 on admission, 0, 1 on readmission, then 0 and -1.
  EXPECT_EQ(n, -1);
  DeleteScaleCheck(key);
  EXPECT_FALSE(OrdinaryInstanceNum(key, n));
  // Counting down a deleted function must only log; the read below confirms that it didn't bring
  // the entry back.
  DecreaseOrdinaryInstanceNum(key);
  EXPECT_EQ(log.Count("doesn't exist"), 1);
  EXPECT_FALSE(OrdinaryInstanceNum(key, n));
  EXPECT_EQ(Admitted(key, Scale(0, 1), 2), 1);
}

TEST(ScaleCheckTest, ConcurrentChecksShareOneCount) {
  test::support::logging::LogCapture log;
  auto key = Key("concurrent");
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] { admitted += Admitted(key, Scale(0, 50), 20); });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Eight threads make 160 tries for 50 places. If the comparison and the increment could
  // interleave between threads, more than 50 might be admitted.
  EXPECT_EQ(admitted.load(), 50);
  std::int64_t n = 0;
  ASSERT_TRUE(OrdinaryInstanceNum(key, n));
  EXPECT_EQ(n, 50);
}

}  // namespace
}  // namespace taskweave::worker_manager::instancemanager::insmgrutils
