#include "pkg/frontend-invoke/future/future.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace taskweave::frontend_invoke::future {
namespace {

using common::concurrency::FakeClock;
using common::concurrency::TimerService;
using namespace std::chrono_literals;

common::httpserver::Response Reply(int status, std::string body) {
  common::httpserver::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// "resptimeout" 60 is 360 s once normalised: an ended future stays at least one lifetime and
// at most two (the cleaner runs once per lifetime); a running one is never dropped.
TEST(FutureStore, CleanerDropsEndedFuturesBetweenOneAndTwoLifetimes) {
  FakeClock clock;
  const auto start = clock.Now();
  Manager m(360s, clock);
  TimerService timers(clock);
  auto ended = std::make_shared<Future>();
  auto running = std::make_shared<Future>();
  m.AddFuture("ended", ended);
  m.AddRequestStatus("ended");
  m.AddFuture("running", running);
  m.AddRequestStatus("running");

  // The cleaner runs at once, then one lifetime after each run.
  Cleaner cleaner(m, timers);
  cleaner.Start();
  clock.Advance(10s);
  ended->Complete(Ok(), Reply(200, "r"), clock.Now());  // ends at t=10s

  auto step = [&](std::chrono::seconds to) {
    while (clock.Now() - start < to) {
      clock.Advance(1s);
      timers.RunDue();
    }
  };
  step(360s);  // first clean after the start: the future is 350 s old
  EXPECT_EQ(m.FutureCount(), 2u);
  step(720s);  // second clean: 710 s old, dropped with its status
  EXPECT_EQ(m.FutureCount(), 1u);
  EXPECT_EQ(m.GetFuture("ended"), nullptr);
  EXPECT_EQ(m.GetRequestStatus("ended"), nullptr);
  step(3600s);
  EXPECT_EQ(m.GetFuture("running"), running);
  EXPECT_NE(m.GetRequestStatus("running"), nullptr);
}

TEST(FutureStore, TakesAreOnceAndCancelDropsOnlyTheStatus) {
  Manager m(1s);
  auto f = std::make_shared<Future>();
  m.AddFuture("id", f);
  auto st = m.AddRequestStatus("id");
  // A cancel takes the status (a second cancel finds none); the future stays fetchable.
  auto taken = m.GetRequestStatus("id");
  ASSERT_EQ(taken, st);
  taken->Cancel();
  EXPECT_TRUE(st->IsCanceled());
  EXPECT_EQ(m.GetRequestStatus("id"), nullptr);
  EXPECT_EQ(m.GetFuture("id"), f);
  EXPECT_EQ(m.GetFuture("id"), nullptr);

  // A synchronous call's end removes only its own status, not one that replaced it.
  auto first = m.AddRequestStatus("trace");
  auto second = m.AddRequestStatus("trace");
  m.RemoveRequestStatus("trace", first.get());
  EXPECT_EQ(m.StatusCount(), 1u);
  m.RemoveRequestStatus("trace", second.get());
  EXPECT_EQ(m.StatusCount(), 0u);

  RequestStatus s;
  EXPECT_EQ(s.Dest(), "");
  s.UpdateDest("10.0.0.1:8080");
  EXPECT_EQ(s.Dest(), "10.0.0.1:8080");
}

TEST(FutureStore, AContinuationRunsOnceWhetherRegisteredBeforeOrAfterTheEnd) {
  Future before;
  int runs = 0;
  before.OnDone([&](Future& f) {
    ++runs;
    EXPECT_EQ(f.Response().body, "done");
    EXPECT_FALSE(f.Err());
    EXPECT_EQ(f.Err().error().Text(), "boom");
  });
  before.Complete(Fail(std::string("boom")), Reply(200, "done"), {});
  before.Complete(Ok(), Reply(200, "again"), {});  // ignored
  EXPECT_EQ(runs, 1);
  int after = 0;
  before.OnDone([&](Future&) { ++after; });
  EXPECT_EQ(after, 1);

  // A waiter taken back never runs.
  Future pending;
  const auto ticket = pending.OnDone([&](Future&) { ++runs; });
  EXPECT_TRUE(pending.Unwait(ticket));
  EXPECT_FALSE(pending.Unwait(ticket));
  pending.Complete(Ok(), {}, {});
  EXPECT_EQ(runs, 1);
}

// Many threads adding, completing, waiting and taking at once while the cleaner runs.
TEST(FutureStore, ConcurrentUseLosesNothing) {
  Manager m(1h);
  constexpr int kThreads = 8, kEach = 500;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto f = std::make_shared<Future>();
        m.AddFuture(id, f);
        auto st = m.AddRequestStatus(id);
        std::thread done(
            [f] { f->Complete(Ok(), Reply(200, "x"), common::concurrency::SystemClock().Now()); });
        auto got = m.GetFuture(id);
        (void)m.GetRequestStatus(id);
        got->OnDone([&](Future& r) {
          if (r.Response().body == "x") answered.fetch_add(1);
        });
        done.join();
        if (i % 100 == 0) m.Clean();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(m.FutureCount(), 0u);
  EXPECT_EQ(m.StatusCount(), 0u);
}

}  // namespace
}  // namespace taskweave::frontend_invoke::future
