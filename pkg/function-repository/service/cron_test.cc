// The clean-up on real etcd with a fixed clock and a recording package manager, and the
// schedule of CRON on a fake timer service.
#include "pkg/function-repository/service/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/common/concurrency/clock.h"
#include "pkg/function-repository/pkgstore/pkgstore.h"
#include "pkg/function-repository/storage/function_version_records.h"
#include "pkg/function-repository/storage/object.h"
#include "pkg/function-repository/storage/uncontrolled.h"
#include "pkg/function-repository/utils/utils.h"
#include "test/support/repostore/repostore.h"

namespace taskweave::function_repository::service {
namespace {

namespace rs = ::taskweave::test::support::repostore;

// Stands in for the package store: it records what was deleted as "bucket/object" and fails on
// demand for one object name.
class RecordingManager final : public pkgstore::Manager {
 public:
  Status Delete(std::string_view bucket, std::string_view object) const override {
    std::lock_guard lock(mu_);
    // Fails before the insert, so a failed deletion never shows up in Deleted().
    if (object == "broken") return Fail(Error(121032, "delete failed"));
    deleted_.insert(std::string(bucket) + "/" + std::string(object));
    return Ok();
  }
  Result<std::string> DownloadURL(std::string_view, std::string_view) const override {
    return std::string();
  }
  std::set<std::string> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  // Mutable, like the set below, because the overridden Delete is const yet has to record its
  // call.
  mutable std::mutex mu_;
  mutable std::set<std::string> deleted_;
};

class CleanupTest : public rs::RecordTest {
 protected:
  void SetUp() override {
    rs::RecordTest::SetUp();
    // The copy differs from the installed components in its manager alone; the untouched original
    // is kept for TearDown.
    saved_ = pkgstore::Current();
    auto parts = saved_;
    parts.manager = manager_;
    pkgstore::Install(parts);
  }
  void TearDown() override {
    // An empty function takes the fixed clock away, so that it does not leak into later tests.
    utils::SetWallClock({});
    pkgstore::Install(saved_);
    rs::RecordTest::TearDown();
  }
  // True when the mark can be read; a failed read gives false just as a missing mark does.
  bool Marked(const std::string& bucket, const std::string& object) {
    return static_cast<bool>(storage::UncontrolledObjectGet(
        *kv_, rs::Call().Ctx, storage::UncontrolledObjectKeyOf(tenant_, bucket, object)));
  }

  std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
  pkgstore::Components saved_;
};

// One run meets four marks, one for each outcome: deleted, still referenced, failed deletion and
// too young.
TEST_F(CleanupTest, FreesOldUnreferencedMarksAndKeepsReferencedObjects) {
  const auto start = std::chrono::system_clock::now();
  // The clock is frozen, so these three marks get exactly the same time and their ages below are
  // exact.
  utils::SetWallClock([start] { return start; });
  for (const char* o : {"old", "used", "broken"})
    ASSERT_TRUE(storage::AddUncontrolled(ctx_, "bk", o));
  // A version still names "used".
  ASSERT_TRUE(InTxn([&](storage::Txn& txn) {
    storage::FunctionVersionValue v;
    v.Function.Name = "f";
    v.FunctionVersion.Version = "$latest";
    v.FunctionVersion.Package.S3Package = {"sig", 1, "bk", "used"};
    return storage::CreateFunctionVersion(txn, v);
  }));
  // "young" is marked at minute 4 and the run happens at minute 6, so it is 2 minutes old while
  // the others are 6, on either side of the five-minute limit.
  utils::SetWallClock([start] { return start + std::chrono::minutes(4); });
  ASSERT_TRUE(storage::AddUncontrolled(ctx_, "bk", "young"));
  utils::SetWallClock([start] { return start + std::chrono::minutes(6); });

  DeleteUncontrolledPackages(ctx_.Repo());
  EXPECT_EQ(manager_->Deleted(), (std::set<std::string>{"bk/old"}));
  EXPECT_FALSE(Marked("bk", "old"));
  EXPECT_FALSE(Marked("bk", "used")) << "a referenced object loses only its mark";
  EXPECT_TRUE(Marked("bk", "broken")) << "a failed deletion is tried again next run";
  EXPECT_TRUE(Marked("bk", "young")) << "marks of five minutes or less stay";
}

TEST(Cron, RunsAtStartThenAfterEachIntervalUntilStopped) {
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService timers(clock);
  common::concurrency::StopSignal stop;
  std::atomic<int> runs{0};
  std::thread cron([&] {
    CRON(stop, {&timers, std::chrono::hours(24), nullptr, [&] { ++runs; }});
  });
  // Waits for the n-th run and also for a pending timer. Advancing the clock before CRON has armed
  // its timer would count the interval from the later time, and the run would not come due. The
  // loop gives up after 2000 sleeps of 1 ms, leaving the expectations to fail instead of hanging.
  auto waitFor = [&](int n) {
    for (int i = 0; i < 2000 && (runs.load() < n || timers.PendingCount() == 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  waitFor(1);
  EXPECT_EQ(runs.load(), 1) << "one run at once";
  // 23 hours leave the timer one hour short; the further hour below brings it to exactly 24.
  clock.Advance(std::chrono::hours(23));
  timers.RunDue();
  EXPECT_EQ(runs.load(), 1);
  clock.Advance(std::chrono::hours(1));
  timers.RunDue();
  waitFor(2);
  EXPECT_EQ(runs.load(), 2) << "the next run 24 h after the first ended";
  // The clock stands still from here, so it is the stop signal and not the second timer that ends
  // the wait.
  stop.Stop();
  // Joining first makes the count final before it is compared.
  cron.join();
  EXPECT_EQ(runs.load(), 2) << "no run after the stop";
}

}  // namespace
}  // namespace taskweave::function_repository::service
