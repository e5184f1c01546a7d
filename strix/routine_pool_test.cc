// The routine pool: lazy workers, futures and their rethrown failures, the submit time-out,
// auto-tune, shutdown that runs everything handed in before it, and a start/stop stress.
#include "strix/routine_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "pkg/common/concurrency/one_shot.h"

namespace taskweave::strix {
namespace {

using namespace std::chrono_literals;
using common::concurrency::OneShot;

// A gate the tasks wait on; every wait is bounded.
struct Gate {
  OneShot<bool> open;
  // The bound keeps a gate that nobody opens from hanging the run: the wait ends with an empty
  // optional, the test is marked failed, and the task still returns, so its worker can be joined.
  void Wait() const { EXPECT_TRUE(open.WaitFor(10s).has_value()) << "gate never opened"; }
  void Open() const { open.Set(true); }
};

// Polls cond for up to 10 s.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so that a condition met during the final sleep still counts.
  return cond();
}

// A task that adds one to a counter it only refers to; the counter has to live until the pool has
// run or dropped the task.
class Counting final : public Task {
 public:
  explicit Counting(std::atomic<int>& n) : n_(n) {}
  // The result is the counter's new value, so the future of a Counting task never holds an empty
  // result.
  std::any Run() override { return ++n_; }

 private:
  std::atomic<int>& n_;
};

// The cast down from Pool is needed to reach SubmitWithTimeout, which the interface does not have.
std::shared_ptr<RoutinePool> Make(std::int64_t max, int cache) {
  return std::static_pointer_cast<RoutinePool>(NewRoutinePool(max, cache));
}

TEST(RoutinePoolTest, WorkersStartLazilyUpToTheMaximum) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  auto defaults = Make(0, 0);
  // The default follows the affinity mask, not the machine: a process bound to 2 of 8 processors
  // gets a maximum of 2.
  EXPECT_EQ(defaults->GetMaxWorkerCnt(), CPU_COUNT(&set));
  EXPECT_EQ(defaults->GetWorkerCnt(), 0);
  defaults->ShutDown();

  struct Case {
    int tasks;
    std::int64_t max;
    int cache;
    std::int64_t workers;
  };
  // The expected count is the smaller of tasks and max: 3 tasks under max 5 give 3 workers, 8
  // tasks under max 2 give 2. The cache size must make no difference.
  for (const Case& c :
       {Case{3, 5, 0, 3}, Case{3, 5, 10, 3}, Case{8, 2, 0, 2}, Case{8, 2, 100, 2}}) {
    auto pool = Make(c.max, c.cache);
    std::atomic<int> ran{0};
    std::vector<FuturePtr> futures;
    for (int i = 0; i < c.tasks; ++i) {
      auto f = pool->Submit(std::make_shared<Counting>(ran));
      ASSERT_TRUE(f) << f.error().Text();
      futures.push_back(*f);
    }
    for (auto& f : futures) EXPECT_TRUE(f->Get().has_value());
    EXPECT_EQ(ran.load(), c.tasks);
    // Every future has delivered, so every task has been dispatched and no further worker can
    // start; the count needs no polling.
    EXPECT_EQ(pool->GetWorkerCnt(), c.workers) << c.tasks << " tasks, max " << c.max;
    pool->ShutDown();
    // A worker counts itself idle only after it has delivered the result.
    EXPECT_EQ(pool->GetCurrentWorkingCnt(), 0);
  }
}

TEST(RoutinePoolTest, FuturesResultsAndFailures) {
  auto pool = Make(1, 0);
  auto value = pool->SubmitFunc([] { return std::any(std::string("v")); });
  ASSERT_TRUE(value);
  EXPECT_EQ(std::any_cast<std::string>((*value)->Get()), "v");
  EXPECT_EQ(std::any_cast<std::string>((*value)->Get()), "v");

  // An absent function is accepted and gives an empty result, whereas an absent Task is refused
  // with "Task is nil".
  auto empty = pool->SubmitFunc(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->Get().has_value());

  auto failing = pool->SubmitFunc([]() -> std::any { throw std::runtime_error("part failed"); });
  ASSERT_TRUE(failing);
  // Twice, because the failure stays stored and each Get has to rethrow it.
  for (int i = 0; i < 2; ++i) {
    try {
      (*failing)->Get();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "part failed");
    }
  }
  // An executed task's failure is caught; the single worker goes on serving.
  pool->ExecuteFunc([]() -> std::any { throw std::logic_error("no future"); });
  // With a maximum of 1 this task needs the very worker that caught the logic_error; had the
  // exception left the thread, the process would have terminated.
  auto after = pool->SubmitFunc([] { return std::any(7); });
  ASSERT_TRUE(after);
  EXPECT_EQ(std::any_cast<int>((*after)->Get()), 7);
  EXPECT_EQ(pool->GetWorkerCnt(), 1);

  pool->Execute(nullptr);
  EXPECT_EQ(pool->Submit(nullptr).error().Text(), "Task is nil");
  pool->ShutDown();
  // The nil check comes before the shutdown check, so the answer for a nil task does not change
  // after ShutDown.
  EXPECT_EQ(pool->Submit(nullptr).error().Text(), "Task is nil");
  EXPECT_EQ(pool->SubmitFunc([] { return std::any(); }).error().Text(), "RoutinePool is shutdown");
  std::atomic<int> ran{0};
  EXPECT_EQ(pool->SubmitWithTimeout(std::make_shared<Counting>(ran), 5).error().Text(),
            "RoutinePool is shutdown");
  pool->Execute(std::make_shared<Counting>(ran));  // dropped, never blocks
  pool->ExecuteFunc([&] { return std::any(++ran); });
  EXPECT_EQ(ran.load(), 0);
}

TEST(RoutinePoolTest, SubmitGivesUpWhenTheDispatcherIsBlocked) {
  auto pool = Make(1, 0);
  Gate gate;
  std::atomic<int> ran{0};
  // The one worker waits on the gate; the dispatcher then waits for it with the second task.
  pool->ExecuteFunc([&] {
    gate.Wait();
    return std::any();
  });
  // The gate task must be running before the next one is handed in, otherwise the dispatcher might
  // not yet be stuck.
  ASSERT_TRUE(Eventually([&] { return pool->GetCurrentWorkingCnt() == 1; }));
  // Returns once the dispatcher has taken the task. With no cache the dispatcher now waits for the
  // busy worker and cannot take a third.
  pool->ExecuteFunc([&] { return std::any(++ran); });
  const auto start = std::chrono::steady_clock::now();
  auto late = pool->SubmitWithTimeout(std::make_shared<Counting>(ran), 10);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "Submit task timeout");
  EXPECT_GE(waited, 10ms);
  // A generous limit for a loaded machine, yet below the 10 s after which the gate would give way
  // by itself.
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(pool->SubmitWithTimeout(nullptr, 10).error().Text(), "Task is nil");
  gate.Open();
  // A time-out of 0 means no limit, so this waits until the opened gate has freed the worker and
  // then the dispatcher.
  auto now = pool->SubmitWithTimeout(std::make_shared<Counting>(ran), 0);
  ASSERT_TRUE(now);
  (*now)->Get();
  pool->ShutDown();
  EXPECT_EQ(ran.load(), 2);  // the timed-out task never ran
}

TEST(RoutinePoolTest, AutoTuneRetiresWorkersAfterTheirTask) {
  auto pool = Make(4, 0);
  // Auto-tune is still off, so the call leaves the maximum at 4 and just reports it.
  EXPECT_EQ(pool->AddMaxWorkerCnt(2), 4);
  pool->EnableAutoTune();
  Gate gate;
  std::vector<FuturePtr> busy;
  for (int i = 0; i < 4; ++i) {
    auto f = pool->SubmitFunc([&] {
      gate.Wait();
      return std::any();
    });
    ASSERT_TRUE(f);
    busy.push_back(*f);
  }
  ASSERT_TRUE(Eventually([&] { return pool->GetCurrentWorkingCnt() == 4; }));
  EXPECT_EQ(pool->GetWorkerCnt(), 4);
  EXPECT_EQ(pool->AddMaxWorkerCnt(-2), 2);
  gate.Open();
  for (auto& f : busy) f->Get();
  // A worker retires after delivering its result, so the returned futures do not prove that the
  // count has dropped yet.
  ASSERT_TRUE(Eventually([&] { return pool->GetWorkerCnt() == 2; }));
  // The two left still serve.
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) pool->Execute(std::make_shared<Counting>(ran));
  pool->ShutDown();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(pool->GetWorkerCnt(), 2);
}

TEST(RoutinePoolTest, ShutDownRunsEverythingHandedInBefore) {
  // Cache 0 hands each task to a free worker; 10000 slots hold all 100 tasks, so many may still be
  // queued when ShutDown begins.
  for (int cache : {0, 10000}) {
    auto pool = Make(3, cache);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
      pool->ExecuteFunc([&] {
        std::this_thread::yield();
        return std::any(++ran);
      });
    }
    pool->ShutDown();
    EXPECT_EQ(ran.load(), 100) << cache;
    const auto start = std::chrono::steady_clock::now();
    pool->ShutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(pool->SubmitFunc([] { return std::any(); }).error().Text(),
              "RoutinePool is shutdown");
  }
}

TEST(RoutinePoolTest, StartStopStress) {
  for (int round = 0; round < 100; ++round) {
    // The rounds cycle through maximums 1 to 4 and use the unbuffered hand-over in every third
    // round, 8 slots otherwise.
    auto pool = Make(1 + round % 4, round % 3 == 0 ? 0 : 8);
    std::atomic<int> ran{0};
    std::atomic<int> accepted{0};
    {
      // The vector's jthreads join at the end of this scope, so the counters are read after every
      // caller and both ShutDown calls have finished.
      std::vector<std::jthread> callers;
      for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&, c] {
          for (int i = 0; i < 10; ++i) {
            if (c == 0) {
              pool->ExecuteFunc([&] { return std::any(++ran); });
            } else if (auto f = pool->SubmitFunc([&] { return std::any(++ran); })) {
              ++accepted;
              (*f)->Get();
            }
          }
        });
      }
      callers.emplace_back([&] { pool->ShutDown(); });
      callers.emplace_back([&] { pool->ShutDown(); });
    }
    pool->ShutDown();
    // Each accepted submission ran; caller 0's executed tasks may add to that without being
    // counted. Three callers with 10 tasks each cap the total at 30, so nothing ran twice.
    EXPECT_GE(ran.load(), accepted.load());
    EXPECT_LE(ran.load(), 30);
  }
}

}  // namespace
}  // namespace taskweave::strix
