#include "pkg/functionbus/utils/futurestore/futurestore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "pkg/functionbus/utils/futurestore/future/future.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::utils::futurestore {
namespace {

namespace concurrency = taskweave::common::concurrency;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;
using proxy::instancemanager::instancefuture::NewFuture;

common::Response Resp(int code, std::string msg = {}) {
  common::Response r;
  r.Code = code;
  r.Message = std::move(msg);
  return r;
}

class Futures : public ::testing::Test {
 protected:
  concurrency::FakeClock clock_;
  concurrency::TimerService timers_{clock_};  // not started: the test fires it with RunDue
  FutureStore store_{timers_, clock_, 900s};
};

TEST_F(Futures, WaitersShareTheFirstValue) {
  auto f = NewFuture(store_, "r1");
  std::vector<std::thread> waiters;
  std::atomic<int> got{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto r = f->GetResponse();
      if (r && r->Code == 7) ++got;
    });
  }
  f->SetResponse(Resp(7, "first"));
  f->SetResponse(Resp(8, "second"));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), 4);
  EXPECT_EQ(f->PeekResponse()->Message, "first");
  // A set future answers at once; the second response arms no second removal, which could
  // only find nothing to do.
  EXPECT_EQ(f->GetResponse()->Code, 7);
  EXPECT_EQ(store_.PendingRemovals(), 1u);
  EXPECT_EQ(timers_.PendingCount(), 1u);
}

// The waiting functions run once each, in the order they were registered, with the one value;
// one registered after the value runs at once.
TEST(FutureWaiters, RunOnceInOrderWithTheValue) {
  for (int waiters : {1, 2, 5}) {
    future::Future f;
    std::vector<int> order;
    for (int i = 0; i < waiters; ++i) {
      f.OnSet([&order, i](const common::ResponsePtr& r) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->Code, 3);
        order.push_back(i);
      });
    }
    EXPECT_TRUE(f.Set(std::make_shared<const common::Response>(Resp(3))));
    EXPECT_FALSE(f.Set(std::make_shared<const common::Response>(Resp(4))));
    f.OnSet([&order](const common::ResponsePtr& r) {
      EXPECT_EQ(r->Code, 3);
      order.push_back(-1);
    });
    std::vector<int> want;
    for (int i = 0; i < waiters; ++i) want.push_back(i);
    want.push_back(-1);
    EXPECT_EQ(order, want) << waiters << " waiters";
  }
}

TEST_F(Futures, ConcurrentSettersStoreExactlyOneValue) {
  for (int round = 0; round < 50; ++round) {
    auto f = NewFuture(store_, "race");
    std::vector<std::thread> setters;
    for (int i = 0; i < 8; ++i) {
      setters.emplace_back([f, i] { f->SetResponse(Resp(i)); });
    }
    auto seen = f->GetResponse();
    for (auto& t : setters) t.join();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(f->PeekResponse(), seen);  // the very same record for everyone
    store_.Delete("race");
  }
  EXPECT_EQ(store_.Size(), 0u);
}

TEST_F(Futures, GetUntilTimesOutThenSeesALaterValue) {
  auto f = NewFuture(store_, "r2");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f->GetResponseWithTimeout(30ms), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  f->SetResponse(Resp(0, "ok"));
  auto r = f->GetResponseWithTimeout(1h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Message, "ok");
  f->ClearResponse();
  EXPECT_EQ(f->PeekResponse(), nullptr);
  f->SetResponse(Resp(1, "again"));
  EXPECT_EQ(f->PeekResponse()->Message, "again");
}

TEST_F(Futures, RemovalTimerForgetsAnAnsweredFuture) {
  auto f = NewFuture(store_, "r3");
  auto unanswered = NewFuture(store_, "r4");
  f->SetResponse(Resp(0));
  clock_.Advance(899s);
  timers_.RunDue();
  EXPECT_EQ(store_.Get("r3"), f);
  clock_.Advance(1s);
  EXPECT_EQ(timers_.RunDue(), 1u);
  EXPECT_EQ(store_.Get("r3"), nullptr);
  EXPECT_EQ(f->PeekResponse()->Code, 0);    // the holder keeps its future
  EXPECT_EQ(store_.Get("r4"), unanswered);  // no timer without a response
}

TEST_F(Futures, AnOldRemovalTimerSparesAReplacingFuture) {
  auto old = NewFuture(store_, "same");
  old->SetResponse(Resp(1));
  store_.Delete("same");
  auto replacing = NewFuture(store_, "same");
  clock_.Advance(901s);
  timers_.RunDue();
  EXPECT_EQ(store_.Get("same"), replacing);

  // The same while the old future is still stored and replaced by Add.
  auto first = NewFuture(store_, "other");
  first->SetResponse(Resp(1));
  auto second = zdfuture::NewFuture("other");
  store_.Add(second);
  clock_.Advance(901s);
  timers_.RunDue();
  EXPECT_EQ(store_.Get("other"), second);
  // The replaced future was never set: its removal is gone with its entry.
  second->SetResponse(Resp(2));
  clock_.Advance(901s);
  EXPECT_EQ(timers_.RunDue(), 1u);
  EXPECT_EQ(store_.Get("other"), nullptr);
}

TEST_F(Futures, DeleteCancelsPendingRemovals) {
  auto f = NewFuture(store_, "r5");
  f->SetResponse(Resp(0));
  EXPECT_EQ(store_.PendingRemovals(), 1u);
  store_.Delete("r5");
  EXPECT_EQ(store_.PendingRemovals(), 0u);
  // A response set after the store forgot the future arms nothing.
  f->SetResponse(Resp(1));
  EXPECT_EQ(store_.PendingRemovals(), 0u);
  // A future never stored arms nothing either.
  auto loose = zdfuture::NewFuture("loose");
  loose->SetResponse(Resp(0));
  EXPECT_EQ(store_.PendingRemovals(), 0u);
  // The shard's timer, left armed, finds nothing when it fires.
  clock_.Advance(900s);
  timers_.RunDue();
  EXPECT_EQ(timers_.PendingCount(), 0u);
  EXPECT_EQ(loose->DeleteFromStore(), nullptr);
}

TEST_F(Futures, EmptyRequestIDsShareOneKey) {
  auto a = NewFuture(store_, "");
  EXPECT_EQ(a->ID(), "invoke$$");
  EXPECT_EQ(store_.Get("invoke$$"), a);
  auto b = NewFuture(store_, "");
  EXPECT_EQ(store_.Get("invoke$$"), b);
  EXPECT_EQ(store_.Size(), 1u);
  EXPECT_EQ(a->GetType(), 0);
  EXPECT_EQ(a->GetRefCount(), 1);
}

TEST_F(Futures, ReferenceCountsAndDeletes) {
  LogCapture capture;
  EXPECT_EQ(store_.AddRefCount("none"), -1);
  EXPECT_EQ(capture.Count("adds reference count err,futureID: none"), 1);

  auto f = NewFuture(store_, "r6");
  EXPECT_EQ(store_.AddRefCount("r6"), 2);
  store_.Delete("r6");
  EXPECT_EQ(store_.Get("r6"), f);
  EXPECT_EQ(f->GetRefCount(), 1);
  store_.Delete("r6");
  EXPECT_EQ(store_.Get("r6"), nullptr);
  store_.Delete("r6");
  EXPECT_EQ(capture.Count("deleteFuture, futureID: r6"), 1);
  EXPECT_EQ(capture.Count("inMemoryFutureStore deletes the future, id: r6"), 4);
}

TEST_F(Futures, SetIfNotExistKeepsTheStoredFuture) {
  auto stored = NewFuture(store_, "r7");
  auto other = zdfuture::NewFuture("r7");
  EXPECT_FALSE(store_.SetIfNotExist(other));
  EXPECT_EQ(store_.Get("r7"), stored);
  EXPECT_EQ(other->DeleteFromStore(), nullptr);
  EXPECT_NE(stored->DeleteFromStore(), nullptr);
  auto fresh = zdfuture::NewFuture("r8");
  EXPECT_TRUE(store_.SetIfNotExist(fresh));
  EXPECT_EQ(store_.Get("r8"), fresh);
}

TEST_F(Futures, RemovalsFireOneTimeToLiveAfterTheFirstResponse) {
  // 2000 futures answered in four groups one second apart, every seventh deleted at once; each
  // of the others goes exactly one time-to-live after its response, whatever its shard.
  auto start = clock_.Now();
  for (int i = 0; i < 2000; ++i) {
    auto f = NewFuture(store_, "m" + std::to_string(i));
    if (i % 500 == 0) clock_.Advance(1s);
    f->SetResponse(Resp(0));
    if (i % 7 == 0) store_.Delete(f->ID());
  }
  // Futures still stored at a time: answered in group g (at start + g + 1 s), not deleted.
  auto left = [](int groupsGone) {
    std::size_t n = 0;
    for (int i = groupsGone * 500; i < 2000; ++i) n += i % 7 != 0;
    return n;
  };
  EXPECT_EQ(store_.Size(), left(0));
  EXPECT_EQ(store_.PendingRemovals(), left(0));
  for (int g = 0; g < 4; ++g) {
    clock_.Set(start + std::chrono::seconds(900 + g + 1) - 1ms);
    timers_.RunDue();
    EXPECT_EQ(store_.Size(), left(g)) << g;
    clock_.Set(start + std::chrono::seconds(900 + g + 1));
    timers_.RunDue();
    EXPECT_EQ(store_.Size(), left(g + 1)) << g;
  }
  EXPECT_EQ(store_.PendingRemovals(), 0u);
  EXPECT_EQ(timers_.PendingCount(), 0u);
}

TEST(FutureStoreStress, ManyRequestsWithRealTimers) {
  // Create, answer, wait and delete from many threads while removals fire on a running timer
  // service with a short time-to-live; every entry is gone at the end.
  concurrency::TimerService timers;
  timers.Start();
  {
    FutureStore store(timers, concurrency::SystemClock(), 1ms);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 2000; ++i) {
          std::string id = std::to_string(w) + "-" + std::to_string(i % 50);
          auto f = NewFuture(store, id);
          std::thread setter([f] { f->SetResponse(Resp(0)); });
          EXPECT_NE(f->GetResponse(), nullptr);
          setter.join();
          if (i % 3 != 0) store.Delete(id);  // the others are left to their timers
        }
      });
    }
    for (auto& t : workers) t.join();
    for (int i = 0; i < 1000 && store.Size() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(store.Size(), 0u);
  }
  timers.Stop();
}

}  // namespace
}  // namespace taskweave::functionbus::utils::futurestore
