/*
 * Checks the queue's order, deduplication, delays, back-off and shutdown. The first two tests run
 * in one thread on a fake clock, so a delayed key arrives only when Advance moves the time and
 * fires the due timers, and Len can be compared exactly. The other two start real workers that
 * loop over Get and Done, and end them by calling ShutDown and then joining. Their interleaving
 * varies, so they check only results that hold for every schedule.
 */
#include "pkg/common/k8sclient/workqueue/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace taskweave::common::k8sclient::workqueue {
namespace {

using namespace std::chrono_literals;

// A queue whose delays run on a fake clock: the test moves time and fires what is due.
struct FakeTimeQueue {
  // Members are destroyed in reverse order, so the queue goes first, while the timers and clock it
  // was built on still exist.
  concurrency::FakeClock clock;
  concurrency::TimerService timers{clock};
  Queue queue;
  explicit FakeTimeQueue(double qps = 10, int burst = 100)
      : queue(DefaultControllerRateLimiter(qps, burst, clock), timers) {}
  void Advance(Duration d) {
    // The clock moves first, or RunDue would still see the old time.
    clock.Advance(d);
    timers.RunDue();
  }
};

// The steps share one queue, so each starts from the state the one before it left and their order
// matters.
TEST(KubeWorkQueue, Rules) {
  // Each step acts on the queue and states what it holds (Len) afterwards.
  struct Step {
    const char* what;
    std::function<void(FakeTimeQueue&)> act;
    int len;
  };
  auto get = [](const char* want) {
    return [want](FakeTimeQueue& q) {
      auto item = q.queue.Get();
      ASSERT_TRUE(item);
      EXPECT_EQ(*item, want);
    };
  };
  const std::vector<Step> steps = {
      {"dedupe while queued",
       [](auto& q) {
         q.queue.Add("a");
         q.queue.Add("a");
         q.queue.Add("b");
       },
       2},
      {"first in, first out", get("a"), 1},
      {"held item added again waits for Done", [](auto& q) { q.queue.Add("a"); }, 1},
      {"the other item goes first", get("b"), 0},
      {"Done re-queues what was added meanwhile", [](auto& q) { q.queue.Done("a"); }, 1},
      {"and it is handed out again", get("a"), 0},
      {"Done without a new add leaves nothing",
       [](auto& q) {
         q.queue.Done("a");
         q.queue.Done("b");
       },
       0},
      {"AddAfter waits on the clock",
       [](auto& q) {
         q.queue.AddAfter("c", 1s);
         q.Advance(999ms);
       },
       0},
      {"and arrives when due", [](auto& q) { q.Advance(1ms); }, 1},
      {"a delayed add of a queued item is deduped",
       [](auto& q) {
         q.queue.AddAfter("c", 1ms);
         q.Advance(1ms);
       },
       1},
      {"take c",
       [](auto& q) {
         ASSERT_EQ(*q.queue.Get(), "c");
         q.queue.Done("c");
       },
       0},
  };
  FakeTimeQueue q;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(q);
    EXPECT_EQ(q.queue.Len(), s.len);
  }
}

TEST(KubeWorkQueue, RateLimitedBackoff) {
  FakeTimeQueue q;
  // 5 ms * 2^n per failure: the item arrives after 5, 10, 20 ms.
  for (Duration wait : {5ms, 10ms, 20ms}) {
    q.queue.AddRateLimited("x");
    q.Advance(wait - 1ms);
    EXPECT_EQ(q.queue.Len(), 0) << wait.count();
    q.Advance(1ms);
    ASSERT_EQ(q.queue.Len(), 1);
    // Without Done the next add would only mark the key and Len would stay 0. Forget is not called
    // between rounds, so the back-off keeps doubling.
    q.queue.Done(*q.queue.Get());
  }
  EXPECT_EQ(q.queue.NumRequeues("x"), 3);
  q.queue.Forget("x");
  EXPECT_EQ(q.queue.NumRequeues("x"), 0);

  ItemExponentialFailureRateLimiter exp(5ms, 1000s);
  for (int i = 0; i < 40; ++i) (void)exp.When("y");
  // This 41st call has n = 40, and 5 ms * 2^40 is far above the cap.
  EXPECT_EQ(exp.When("y"), Duration(1000s));
  // A hundred calls take n up to 99, past the early return at 62.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(exp.When("z") <= Duration(1000s), true);

  // The bucket wins when it is the slower one: burst 1 at 1 per second.
  FakeTimeQueue slow(1, 1);
  slow.queue.AddRateLimited("a");  // the bucket's one token, 5 ms back-off
  slow.queue.AddRateLimited("b");  // 1 s for the bucket
  slow.Advance(5ms);
  EXPECT_EQ(slow.queue.Len(), 1);
  // 5 + 994 = 999 ms, one short of the second that b has to wait.
  slow.Advance(994ms);
  EXPECT_EQ(slow.queue.Len(), 1);
  slow.Advance(1ms);
  EXPECT_EQ(slow.queue.Len(), 2);
}

TEST(KubeWorkQueue, ShutDownWakesBlockedWorkersAndDrains) {
  Queue queue;
  std::atomic<int> ended{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (auto item = queue.Get()) queue.Done(*item);
      ++ended;
    });
  }
  // There are only seven different keys, k0 to k6, so many of these adds may merge.
  for (int i = 0; i < 100; ++i) queue.Add("k" + std::to_string(i % 7));
  queue.ShutDown();
  // Clearing the vector joins the threads, which end only because ShutDown makes Get return none.
  workers.clear();
  EXPECT_EQ(ended.load(), 3);
  queue.Add("late");
  EXPECT_EQ(queue.Len(), 0);
  EXPECT_TRUE(queue.ShuttingDown());
}

TEST(KubeWorkQueue, OneWorkerPerItem) {
  Queue queue;
  std::atomic<int> inFlight{0}, overlaps{0}, handled{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (auto item = queue.Get()) {
        if (inFlight.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        // The count must drop before Done, because another worker may get the key as soon as Done
        // queues it again.
        inFlight.fetch_sub(1);
        ++handled;
        queue.Done(*item);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) queue.Add("same");
  while (queue.Len() > 0) std::this_thread::yield();
  queue.ShutDown();
  workers.clear();
  EXPECT_EQ(overlaps.load(), 0);
  // How many of the 2000 adds merge depends on timing, so the exact number cannot be tested.
  EXPECT_GE(handled.load(), 1);
}

}  // namespace
}  // namespace taskweave::common::k8sclient::workqueue
