/*
 * Drives the reclaim cache with a fake clock and a hand-run timer service, so idle times of
 * minutes pass at once and in a fixed order. The fixture's delete handler records instance IDs in
 * deleted_, which shows what left the cache other than by recovery, and in which order. The tests
 * cover the choice made on recovery, the size limit, the timed terminations, and how recovery and
 * function deletion affect waits already running.
 */
#include "pkg/worker-manager/cache/instancecache/reclaim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/timer_service.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::cache::instancecache {
namespace {

using common::concurrency::FakeClock;
using common::concurrency::TimerService;
using namespace std::chrono_literals;

FunctionKey Key(std::string name = "fn") {
  return FunctionKey{"b", "t", "s", std::move(name), "1"};
}

FunctionInstancePtr Instance(std::string id, std::string node = "node1", FunctionKey key = Key()) {
  auto ins = std::make_shared<FunctionInstance>();
  ins->InstanceID = std::move(id);
  ins->DeployNode = std::move(node);
  ins->FuncMeta = std::move(key);
  return ins;
}

class ReclaimCacheTest : public ::testing::Test {
 protected:
  // Moves the fake clock in steps and fires what is due.
  void Advance(std::chrono::seconds d) {
    // The clock moves first, since RunDue fires what is due at the new time. Each wait is armed
    // from the moment the previous one is handled, so successive waits need separate calls.
    clock_.Advance(d);
    timers_.RunDue();
  }
  std::string Recover(std::vector<std::string> nodes, FunctionKey key = Key()) {
    auto ins = cache_.RecoverInstance(key, Resource{}, nodes);
    return ins == nullptr ? "" : ins->InstanceID;
  }

  // Members are destroyed in reverse order, so cache_ must come last: its destructor stops timers,
  // and its handler writes to deleted_.
  FakeClock clock_;
  TimerService timers_{clock_};
  std::vector<std::string> deleted_;
  ReclaimInstanceCache cache_{
      10, [this](const FunctionInstancePtr& i) { deleted_.push_back(i->InstanceID); }, timers_,
      300s};
};

TEST_F(ReclaimCacheTest, RecoverPrefersTheLastTargetNodeThenTheNewest) {
  EXPECT_EQ(Recover({"node1"}), "");
  cache_.ReclaimInstance(Instance("a", "node1"));
  cache_.ReclaimInstance(Instance("b", "node2"));
  cache_.ReclaimInstance(Instance("c", "node3"));
  cache_.ReclaimInstance(Instance("d", "node3"));
  // Node1 matches a first, then node2 matches b and replaces it.
  EXPECT_EQ(Recover({"node1", "node2"}), "b");
  // No instance is on node9, so the newest of a, c and d is taken.
  EXPECT_EQ(Recover({"node9"}), "d");
  EXPECT_EQ(Recover({}), "c");
  EXPECT_EQ(Recover({"node2", "node1"}), "a");
  EXPECT_EQ(Recover({}), "");
  EXPECT_EQ(Recover({}, Key("other")), "");
  EXPECT_TRUE(deleted_.empty());
}

TEST_F(ReclaimCacheTest, FullListPushesTheOldestOut) {
  for (int i = 0; i < 11; ++i) {
    cache_.ReclaimInstance(Instance("i" + std::to_string(i)));
  }
  // The list holds 10, so adding i10 pushes out i0 at once, without any time passing.
  EXPECT_EQ(deleted_, std::vector<std::string>{"i0"});
  EXPECT_EQ(cache_.IdleCount(Key()), 10u);
}

TEST_F(ReclaimCacheTest, IdleInstancesAreTerminatedOnePerIdleTimeOldestFirst) {
  cache_.ReclaimInstance(Instance("a"));
  cache_.ReclaimInstance(Instance("b"));
  cache_.ReclaimInstance(Instance("c"));
  Advance(299s);
  EXPECT_TRUE(deleted_.empty());
  // This completes the 300 s wait armed by a. The notifications of b and c were pending meanwhile,
  // so their waits follow at 600 and 900 s.
  Advance(1s);
  EXPECT_EQ(deleted_, std::vector<std::string>{"a"});
  Advance(300s);
  Advance(300s);
  EXPECT_EQ(deleted_, (std::vector<std::string>{"a", "b", "c"}));
  // Nothing is left waiting: a later instance gets its own full idle time.
  Advance(1000s);
  cache_.ReclaimInstance(Instance("d"));
  Advance(299s);
  EXPECT_EQ(deleted_.size(), 3u);
  Advance(1s);
  EXPECT_EQ(deleted_.back(), "d");
}

TEST_F(ReclaimCacheTest, RecoveryDuringAWaitTakesANotificationBack) {
  test::support::logging::LogCapture log;
  cache_.ReclaimInstance(Instance("a"));
  Advance(100s);
  cache_.ReclaimInstance(Instance("b"));
  EXPECT_EQ(Recover({}), "b");  // takes back b's pending notification
  EXPECT_EQ(Recover({}), "a");  // a's was already taken by the waiting task
  // The one warning comes from recovering a, when no notification was left to take back.
  EXPECT_EQ(log.Count("terminate channel for function"), 1);
  cache_.ReclaimInstance(Instance("c"));
  // The wait armed for a at 0 s ends at 300 s, so c leaves only 200 s after it was reclaimed.
  Advance(200s);  // the running wait ends with the then oldest
  EXPECT_EQ(deleted_, std::vector<std::string>{"c"});
  // The notification of c starts another wait, which ends on an empty list and deletes nothing
  // more.
  Advance(600s);
  EXPECT_EQ(deleted_.size(), 1u);
}

TEST_F(ReclaimCacheTest, DeleteFunctionHandsOverEveryIdleInstance) {
  test::support::logging::LogCapture log;
  cache_.ReclaimInstance(Instance("a"));
  cache_.ReclaimInstance(Instance("b"));
  cache_.ReclaimInstance(Instance("x", "node1", Key("other")));
  cache_.DeleteFunction(Key());
  // Sorting keeps the check independent of the order in which the instances are handed over.
  std::sort(deleted_.begin(), deleted_.end());
  EXPECT_EQ(deleted_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Recover({}), "");
  Advance(300s);  // the old task's wait ends on a forgotten function
  EXPECT_EQ(log.Count("doesn't exist in reclaim cache"), 1);
  EXPECT_EQ(deleted_.size(), 3u);  // and the other function's own idle time ran out
  EXPECT_EQ(deleted_.back(), "x");
  // Reclaiming into the function again starts a new task.
  cache_.ReclaimInstance(Instance("c"));
  // The new task has its own timer, armed when c was reclaimed, so c gets the full 300 s.
  Advance(300s);
  EXPECT_EQ(deleted_.back(), "c");
}

TEST(ReclaimIdleTimeTest, UnreadableConfigurationGivesTheDefault) {
  // The test sets up no configuration, so the result has to come from the fallback branch.
  EXPECT_EQ(ConfiguredIdleTime(), kDefaultIdleTime);
}

}  // namespace
}  // namespace taskweave::worker_manager::cache::instancecache
