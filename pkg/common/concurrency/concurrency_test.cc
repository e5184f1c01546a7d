#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/blocking_queue.h"
#include "pkg/common/concurrency/hand_over.h"
#include "pkg/common/concurrency/once.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/concurrency/stop_signal.h"
#include "pkg/common/concurrency/task_group.h"
#include "pkg/common/concurrency/view.h"

namespace taskweave::common::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, ClosesOnceAndWakesEveryWaiter) {
  StopSignal stop;
  StopSignal copy = stop;
  EXPECT_FALSE(stop.Stopped());
  EXPECT_FALSE(stop.WaitFor(1ms));

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      copy.Wait();
      ++woken;
    });
  }
  EXPECT_TRUE(stop.Stop());
  EXPECT_FALSE(copy.Stop());  // second close is a no-op
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(copy.Stopped());
  EXPECT_TRUE(copy.WaitFor(0ms));
  EXPECT_TRUE(stop == copy);
  EXPECT_FALSE(stop == StopSignal());
}

TEST(StopSignal, TokenCallbacksRunAtCloseOrAtOnce) {
  StopSignal stop;
  int before = 0, after = 0;
  std::stop_callback cb1(stop.Token(), [&] { ++before; });
  EXPECT_EQ(before, 0);
  stop.Stop();
  EXPECT_EQ(before, 1);
  EXPECT_TRUE(stop.Token().stop_requested());
  std::stop_callback cb2(stop.Token(), [&] { ++after; });
  EXPECT_EQ(after, 1);
}

// Another thread closes the one handle, which its owner drops as soon as it wakes, while the
// close may still be running the token's callbacks: the state must outlive that call (ASan
// reports a use after free otherwise, a plain build may crash).
TEST(StopSignal, OwnerMayDropTheSignalWhileItIsBeingClosed) {
  for (int i = 0; i < 2000; ++i) {
    auto signal = std::make_unique<StopSignal>();
    std::atomic<int> ran{0};
    std::optional<std::stop_callback<std::function<void()>>> cb;
    cb.emplace(signal->Token(), [&] { ++ran; });
    std::thread closer([s = signal.get()] { s->Stop(); });
    signal->Wait();
    signal.reset();
    closer.join();
    cb.reset();
    ASSERT_EQ(ran.load(), 1);
  }
}

// A push into a full queue ends at room, close, stop or deadline, and gives the value up only
// when it was queued.
TEST(BlockingQueue, PushOrStopEndsAtWhateverComesFirst) {
  enum End { kPop, kClose, kStop, kDeadline };
  struct Case {
    End end;
    PushResult want;
  } cases[] = {{kPop, PushResult::kOk},
               {kClose, PushResult::kClosed},
               {kStop, PushResult::kStopped},
               {kDeadline, PushResult::kTimeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    BlockingQueue<std::unique_ptr<int>> q(1);
    ASSERT_EQ(q.TryPush(std::make_unique<int>(1)), PushResult::kOk);
    std::stop_source stop;
    auto value = std::make_unique<int>(2);
    const auto deadline = c.end == kDeadline ? std::chrono::steady_clock::now() + 50ms
                                             : std::chrono::steady_clock::time_point::max();
    std::thread ender([&] {
      std::this_thread::sleep_for(20ms);
      if (c.end == kPop) (void)q.Pop();
      if (c.end == kClose) q.Close();
      if (c.end == kStop) stop.request_stop();
    });
    EXPECT_EQ(q.PushOrStop(value, stop.get_token(), deadline), c.want);
    ender.join();
    if (c.want == PushResult::kOk) {
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(*q.Pop().value(), 2);
    } else {
      ASSERT_NE(value, nullptr);  // still the caller's
      EXPECT_EQ(*value, 2);
    }
  }
  // Room at once or stop already requested: no wait at all.
  BlockingQueue<int> q(1);
  std::stop_source stopped;
  stopped.request_stop();
  int v = 7;
  EXPECT_EQ(q.PushOrStop(v, stopped.get_token()), PushResult::kOk);
  EXPECT_EQ(q.PushOrStop(v, stopped.get_token()), PushResult::kStopped);
}

TEST(BlockingQueue, FifoCapacityAndTryForms) {
  BlockingQueue<std::string> q(2);
  EXPECT_EQ(q.TryPush("a"), PushResult::kOk);
  EXPECT_EQ(q.TryPush("b"), PushResult::kOk);
  EXPECT_EQ(q.TryPush("c"), PushResult::kFull);
  EXPECT_EQ(q.PushUntil("c", std::chrono::steady_clock::now()), PushResult::kTimeout);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.TryPop(), "b");
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(q.PopFor(1ms), std::nullopt);
  EXPECT_EQ(BlockingQueue<int>(0).Capacity(), 1u);
}

TEST(BlockingQueue, FullPushBlocksUntilAPop) {
  BlockingQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(2));
    pushed = true;
  });
  EXPECT_EQ(q.Pop(), 1);  // frees the slot; the producer then completes
  EXPECT_EQ(q.Pop(), 2);
  producer.join();
  EXPECT_TRUE(pushed.load());
}

TEST(BlockingQueue, CloseDrainsThenEndsAndWakesBlockedSides) {
  BlockingQueue<int> q(1);
  std::thread consumer([&] {
    // Blocks on the empty queue until the push, then until the close.
    EXPECT_EQ(q.Pop(), 7);
    EXPECT_EQ(q.Pop(), std::nullopt);
  });
  ASSERT_TRUE(q.Push(7));
  while (q.Size() != 0) std::this_thread::yield();
  q.Close();
  consumer.join();

  BlockingQueue<int> full(1);
  ASSERT_TRUE(full.Push(8));
  // The close wakes the producer blocked on the full queue (or refuses it if it comes later);
  // the queued 8 survives either way.
  std::thread blockedProducer([&] { EXPECT_FALSE(full.Push(9)); });
  full.Close();
  blockedProducer.join();
  EXPECT_TRUE(full.Closed());
  EXPECT_EQ(full.TryPush(10), PushResult::kClosed);
  EXPECT_EQ(full.Pop(), 8);
  EXPECT_EQ(full.Pop(), std::nullopt);
}

TEST(OneShot, FirstSetWinsAndWaitersSeeIt) {
  OneShot<std::string> slot;
  EXPECT_FALSE(slot.Ready());
  EXPECT_EQ(slot.WaitFor(1ms), std::nullopt);
  std::thread waiter([copy = slot] { EXPECT_EQ(copy.Wait(), "first"); });
  EXPECT_TRUE(slot.Set("first"));
  EXPECT_FALSE(slot.Set("second"));
  waiter.join();
  EXPECT_EQ(slot.TryGet(), "first");
  EXPECT_EQ(slot.WaitFor(0ms), "first");
}

TEST(OneShot, SetterOutlivesAWaiterThatGaveUp) {
  OneShot<int> setterSide;
  {
    OneShot<int> waiterSide = setterSide;
    EXPECT_EQ(waiterSide.WaitFor(1ms), std::nullopt);
  }
  EXPECT_TRUE(setterSide.Set(1));
}

TEST(HandOver, OfferDropsWhenFull) {
  HandOver<int> h;
  struct Step {
    const char* op;
    int value;
    bool ok;
  };
  const Step steps[] = {
      {"offer", 1, true}, {"offer", 2, false}, {"take", 1, true},
      {"take", 0, false}, {"offer", 3, true},  {"take", 3, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.value));
    if (std::string(s.op) == "offer") {
      EXPECT_EQ(h.Offer(s.value), s.ok);
    } else {
      auto got = h.TryTake();
      EXPECT_EQ(got.has_value(), s.ok);
      if (s.ok) {
        EXPECT_EQ(*got, s.value);
      }
    }
  }
  EXPECT_EQ(h.TakeFor(1ms), std::nullopt);
}

TEST(HandOver, TakeBlocksUntilOfferAndCloseEndsIt) {
  HandOver<int> h;
  std::thread taker([&] {
    EXPECT_EQ(h.Take(), 5);
    EXPECT_EQ(h.Take(), 6);  // a value pending at the close is still delivered
    EXPECT_EQ(h.Take(), std::nullopt);
  });
  EXPECT_TRUE(h.Offer(5));
  while (!h.Offer(6)) std::this_thread::yield();  // the slot frees once 5 is taken
  h.Close();
  taker.join();
  EXPECT_FALSE(h.Offer(7));
}

TEST(OnceOnly, RemembersTheFirstOutcomeAndNeverRetries) {
  struct Case {
    const char* name;
    std::function<Result<int>()> fn;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"success", [] { return Result<int>(42); }, true, ""},
      {"failure", [] { return Result<int>(Fail("load failed")); }, false, "load failed"},
      {"exception", []() -> Result<int> { throw std::runtime_error("bad file"); }, false,
       "bad file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnceOnly<int> once;
    int calls = 0;
    for (int i = 0; i < 3; ++i) {
      const Result<int>& r = once.Do([&] {
        ++calls;
        return c.fn();
      });
      ASSERT_EQ(r.has_value(), c.ok);
      if (c.ok) {
        EXPECT_EQ(*r, 42);
      } else {
        EXPECT_EQ(r.error().Text(), c.text);
      }
    }
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(once.Done());
  }
}

TEST(OnceOnly, ConcurrentCallersShareOneRun) {
  OnceOnly<> once;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(once.Do([&]() -> Status {
                        ++calls;
                        return Ok();
                      })
                      .has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

// Wait must also cover what a task captured: owners wait in their destructor and the captures
// may point into the state that goes next.
TEST(TaskGroup, WaitCoversWhatTheTasksCaptured) {
  ElasticExecutor executor;
  std::atomic<bool> captureGone{false};
  {
    TaskGroup group(executor);
    const std::shared_ptr<int> probe(new int(0), [&](int* p) {
      std::this_thread::sleep_for(30ms);
      captureGone = true;
      delete p;
    });
    ASSERT_TRUE(group.Go([probe] { (void)*probe; }));
  }  // only the task still holds the probe; the destructor waits for it
  EXPECT_TRUE(captureGone.load());
}

TEST(TaskGroup, ThrowingTaskCountsAsEnded) {
  ElasticExecutor executor;
  TaskGroup group(executor);
  std::atomic<bool> after{false};
  ASSERT_TRUE(group.Go([] { throw std::runtime_error("task failed"); }));
  ASSERT_TRUE(group.Go([&] { after = true; }));
  group.Wait();
  EXPECT_TRUE(after.load());
  EXPECT_EQ(group.Running(), 0U);
}

TEST(TaskGroup, StartStopStress) {
  for (int round = 0; round < 50; ++round) {
    ElasticExecutor executor(ElasticExecutor::Options{.keepAlive = 10ms, .shards = 2});
    std::atomic<int> ran{0};
    {
      TaskGroup group(executor);
      std::vector<std::thread> goers;
      for (int t = 0; t < 4; ++t) {
        goers.emplace_back([&] {
          for (int i = 0; i < 20; ++i) {
            group.Go([&] {
              ++ran;
              group.Go([&] { ++ran; });
            });
          }
        });
      }
      for (auto& g : goers) g.join();
      group.Wait();
      EXPECT_EQ(ran.load(), 4 * 20 * 2);
      EXPECT_EQ(group.Running(), 0U);
      executor.Stop();
      EXPECT_FALSE(group.Go([&] { ++ran; }));
      EXPECT_EQ(group.Running(), 0U);
    }
  }
}

TEST(View, AnOwnersClearEndsOnlyItsOwnView) {
  View<int> view;
  EXPECT_EQ(view.Get(), nullptr);
  const int first = 1;
  const int second = 2;
  view.Set(&first);
  view.Set(&second);  // a later owner took over
  view.Clear(&first);
  ASSERT_NE(view.Get(), nullptr);
  EXPECT_EQ(*view.Get(), 2);
  view.Clear(&second);
  EXPECT_EQ(view.Get(), nullptr);
  // A kept object stays alive after it is replaced: a reader may still hold it.
  auto kept = std::make_shared<const int>(3);
  std::weak_ptr<const int> watch = kept;
  view.Keep(std::move(kept));
  const int* held = view.Get();
  view.Set(&first);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(*held, 3);
}

}  // namespace
}  // namespace taskweave::common::concurrency
