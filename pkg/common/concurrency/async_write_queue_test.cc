#include "pkg/common/concurrency/async_write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace taskweave::common::concurrency {
namespace {

// A transport with one write in flight whose completions come on a thread of its own, as an
// asynchronous stream API reports them.
class FakeTransport {
 public:
  using Item = std::pair<int, int>;
  explicit FakeTransport(AsyncWriteQueue<Item>*& queue) : queue_(queue) {
    completer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~FakeTransport() {
    completer_.request_stop();
    cv_.notify_all();
  }
  void Start(Item& item) {
    if (inFlight_.fetch_add(1) != 0) overlapped = true;
    std::lock_guard lock(mu_);
    started_ = &item;
    cv_.notify_all();
  }
  std::vector<Item> written;  // touched only by the completing thread
  std::atomic<bool> overlapped{false};

 private:
  void Run(std::stop_token stop) {
    for (;;) {
      Item* item = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return started_ != nullptr || stop.stop_requested(); });
        if (started_ == nullptr) return;
        item = std::exchange(started_, nullptr);
      }
      written.push_back(*item);  // read in place, as the transport does
      inFlight_.fetch_sub(1);
      queue_->Done([](Item&) { return false; });
    }
  }
  AsyncWriteQueue<Item>*& queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  Item* started_ = nullptr;
  std::atomic<int> inFlight_{0};
  std::jthread completer_;
};

// Many writers at once while completions come from another thread: every item is written
// exactly once, one at a time, each writer's items in the order it pushed them.
TEST(AsyncWriteQueue, ConcurrentWritersKeepOrderAndLoseNothing) {
  constexpr int kWriters = 8;
  constexpr int kItems = 3000;
  AsyncWriteQueue<FakeTransport::Item>* qp = nullptr;
  FakeTransport transport(qp);
  AsyncWriteQueue<FakeTransport::Item> q([&](FakeTransport::Item& item) { transport.Start(item); });
  qp = &q;
  {
    std::vector<std::jthread> threads;
    std::atomic<int> ready{0};
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        ready.fetch_add(1);
        while (ready.load() < kWriters) std::this_thread::yield();
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Push({w, i}));
      });
    }
  }
  q.WaitIdle();
  EXPECT_FALSE(transport.overlapped.load());
  ASSERT_EQ(transport.written.size(), static_cast<std::size_t>(kWriters * kItems));
  std::vector<int> next(kWriters, 0);
  for (const auto& [w, i] : transport.written) {
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ++next[w];
  }
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.Writing());
}

// A write that fails at once is reported from inside its start and retried as the report asks;
// Close hands back what never started and refuses later items, while the write under way still
// ends with its report.
TEST(AsyncWriteQueue, RetriesCloseAndWritesThatFailAtOnce) {
  std::vector<std::pair<int, int>> reports;  // item, attempt
  std::vector<int> starts;
  bool failAtOnce = false;
  AsyncWriteQueue<int>* self = nullptr;
  int attempts = 0;
  auto report = [&](int& v) {
    reports.emplace_back(v, ++attempts);
    if (attempts < 3) return true;
    attempts = 0;
    return false;
  };
  AsyncWriteQueue<int> q([&](int& v) {
    starts.push_back(v);
    if (failAtOnce) self->Done(report);
  });
  self = &q;

  failAtOnce = true;
  ASSERT_TRUE(q.Push(7));
  EXPECT_EQ(starts, (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{7, 1}, {7, 2}, {7, 3}}));
  EXPECT_FALSE(q.Writing());

  failAtOnce = false;
  starts.clear();
  ASSERT_TRUE(q.Push(1));  // in flight until its Done
  ASSERT_TRUE(q.Push(2));
  ASSERT_TRUE(q.Push(3));
  EXPECT_EQ(starts, std::vector<int>{1});
  auto left = q.Close();
  EXPECT_EQ(std::vector<int>(left.begin(), left.end()), (std::vector<int>{2, 3}));
  int late = 4;
  EXPECT_FALSE(q.Push(std::move(late)));
  EXPECT_EQ(late, 4);
  EXPECT_TRUE(q.Writing());
  q.Done([](int& v) {
    EXPECT_EQ(v, 1);
    return false;
  });
  EXPECT_FALSE(q.Writing());
  q.WaitIdle();
  EXPECT_EQ(starts, std::vector<int>{1});
}

}  // namespace
}  // namespace taskweave::common::concurrency
