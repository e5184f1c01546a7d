#include "pkg/common/concurrency/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace taskweave::common::concurrency {
namespace {

// Many writers at once: every item is written exactly once, one write at a time, each writer's
// items in the order it pushed them.
TEST(WriteQueue, ConcurrentWritersKeepOrderAndLoseNothing) {
  constexpr int kWriters = 8;
  constexpr int kItems = 5000;
  std::atomic<int> inSink{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::pair<int, int>> written;  // touched only inside the sink
  written.reserve(kWriters * kItems);
  WriteQueue<std::pair<int, int>> q([&](std::pair<int, int>& item) {
    if (inSink.fetch_add(1) != 0) overlapped = true;
    written.push_back(item);
    inSink.fetch_sub(1);
  });
  std::vector<std::jthread> threads;
  std::atomic<int> ready{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      ready.fetch_add(1);
      while (ready.load() < kWriters) {
      }
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Push({w, i}));
    });
  }
  threads.clear();
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kWriters * kItems));
  std::vector<int> next(kWriters, 0);
  for (const auto& [w, i] : written) {
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ++next[w];
  }
  EXPECT_EQ(q.Size(), 0u);
}

// Close refuses later items and hands back the queued ones; the write under way finishes.
TEST(WriteQueue, CloseReturnsQueuedItemsAndRefusesLaterOnes) {
  std::atomic<bool> release{false};
  std::atomic<bool> inWrite{false};
  std::vector<int> written;
  WriteQueue<int> q([&](int& v) {
    inWrite = true;
    while (!release.load()) std::this_thread::yield();
    written.push_back(v);
  });
  std::jthread first([&] { EXPECT_TRUE(q.Push(1)); });
  while (!inWrite.load()) std::this_thread::yield();
  EXPECT_TRUE(q.Push(2));
  EXPECT_TRUE(q.Push(3));
  auto left = q.Close();
  EXPECT_EQ(std::vector<int>(left.begin(), left.end()), (std::vector<int>{2, 3}));
  int late = 4;
  EXPECT_FALSE(q.Push(std::move(late)));
  EXPECT_EQ(late, 4);
  release = true;
  first.join();
  EXPECT_EQ(written, std::vector<int>{1});
}

}  // namespace
}  // namespace taskweave::common::concurrency
