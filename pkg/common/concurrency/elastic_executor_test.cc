#include "pkg/common/concurrency/elastic_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"

namespace taskweave::common::concurrency {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ElasticExecutor, GrowsWhenEveryThreadIsBlocked) {
  // Each task waits for the one submitted after it: a fixed pool smaller than the chain would
  // deadlock, the elastic one adds threads.
  ElasticExecutor exec;
  constexpr int kChain = 64;
  std::vector<OneShot<int>> slots(kChain + 1);
  for (int i = 0; i < kChain; ++i) {
    ASSERT_TRUE(exec.Submit([&, i] { slots[i].Set(slots[i + 1].Wait() + 1); }));
  }
  ASSERT_TRUE(exec.Submit([&] { slots[kChain].Set(0); }));
  auto first = slots[0].WaitFor(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, kChain);
  EXPECT_GE(exec.Threads(), static_cast<std::size_t>(kChain));
  exec.Stop();  // the tasks still use the slots
}

TEST(ElasticExecutor, ReusesIdleThreadsAndLetsThemExpire) {
  ElasticExecutor::Options opts;
  opts.keepAlive = 50ms;
  opts.shards = 1;
  ElasticExecutor exec(opts);
  for (int i = 0; i < 20; ++i) {
    OneShot<bool> done;
    ASSERT_TRUE(exec.Submit([done] { done.Set(true); }));
    ASSERT_TRUE(done.WaitFor(5s).has_value());
    // The one thread becomes idle again before the next task.
    ASSERT_TRUE(Eventually([&] { return exec.IdleThreads() == 1; }));
  }
  EXPECT_LE(exec.Threads(), 1u);
  EXPECT_TRUE(Eventually([&] { return exec.Threads() == 0; }));
  // A thread is started again after the pool emptied.
  OneShot<bool> again;
  ASSERT_TRUE(exec.Submit([again] { again.Set(true); }));
  EXPECT_TRUE(again.WaitFor(5s).has_value());
}

TEST(ElasticExecutor, BoundedPoolQueuesAndRunsEverything) {
  ElasticExecutor::Options opts;
  opts.maxThreads = 2;
  opts.shards = 1;
  ElasticExecutor exec(opts);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(exec.Submit([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::yield();
      --running;
      ++done;
    }));
  }
  exec.Stop();
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(peak.load(), 2);
}

TEST(ElasticExecutor, StopRunsQueuedTasksAndRefusesNewOnes) {
  ElasticExecutor exec;
  std::atomic<int> done{0};
  OneShot<bool> gate;
  ASSERT_TRUE(exec.Submit([&, gate] {
    gate.Wait();
    ++done;
  }));
  std::thread releaser([gate] {
    std::this_thread::sleep_for(10ms);
    gate.Set(true);
  });
  exec.Stop();
  releaser.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_FALSE(exec.Submit([] {}));
  EXPECT_EQ(exec.Threads(), 0u);
}

TEST(ElasticExecutor, ThrowingTaskKeepsTheThread) {
  ElasticExecutor exec;
  ASSERT_TRUE(exec.Submit([] { throw 1; }));
  OneShot<bool> ok;
  ASSERT_TRUE(exec.Submit([ok] { ok.Set(true); }));
  EXPECT_TRUE(ok.WaitFor(5s).has_value());
}

TEST(ElasticExecutor, StartStopStress) {
  // Executors made, loaded from several threads (tasks submitting tasks) and stopped, over
  // and over; every accepted task runs exactly once.
  for (int round = 0; round < 30; ++round) {
    ElasticExecutor::Options opts;
    opts.keepAlive = std::chrono::milliseconds(round % 3);
    opts.shards = 1 + round % 4;
    auto exec = std::make_unique<ElasticExecutor>(opts);
    std::atomic<int> accepted{0}, ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          bool ok = exec->Submit([&] {
            ++ran;
            if (exec->Submit([&] { ++ran; })) ++accepted;
          });
          if (ok) ++accepted;
        }
      });
    }
    for (auto& t : producers) t.join();
    exec->Stop();
    EXPECT_EQ(ran.load(), accepted.load());
    exec.reset();
  }
}

}  // namespace
}  // namespace taskweave::common::concurrency
