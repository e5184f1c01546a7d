/*
 * Tests the dispatcher's slot limit, start order, retries, exit and answers, then the table, and
 * finally both under load from several threads. Most tests use a real executor with a fake clock,
 * so work runs on other threads while pauses pass only when a test advances the time. Results from
 * other threads are awaited by polling with Eventually, and a gate holds work inside its slot for
 * as long as a test needs it. The last test runs on real timers with a very short pause.
 */
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/concurrency/timer_service.h"

namespace taskweave::functionbus::proxy::instancemanager::dispatcher {
namespace {

namespace concurrency = taskweave::common::concurrency;
using namespace std::chrono_literals;

// Returns as soon as the condition holds, so the long default limit costs time only when a test
// fails. The condition runs on the calling thread and must take whatever lock its data needs.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 30000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// A gate that blocked work waits on.
class Gate {
 public:
  // Each pass uses up one permit, so Release(1) lets exactly one waiter through even though all of
  // them are woken.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ > 0; });
    --open_;
  }
  void Release(int n = 1) {
    {
      std::lock_guard lock(mu_);
      // Permits add up and stay, so a release that comes before the matching Wait is not lost.
      open_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
};

// Collects the answers given through Resp. The function from Fn points to this object, which must
// therefore outlive the requests that use it.
struct Answer {
  std::mutex mu;
  std::vector<std::pair<std::int32_t, std::string>> got;
  ExecuteResp Fn() {
    return [this](std::int32_t code, const std::string& msg) {
      std::lock_guard lock(mu);
      got.emplace_back(code, msg);
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The 3-second pause matches the step by which PassPause advances the clock; the two must change
  // together.
  InstanceDispatcher::Options Opts() { return {&exec_, &timers_, 3s}; }
  // Fires the pause timer once one is armed.
  void PassPause() {
    // The failing try runs on another thread, so the timer may not be armed yet. Advancing the
    // clock too early would put the deadline 3 seconds after the new time, and RunDue would find
    // nothing to fire.
    ASSERT_TRUE(Eventually([&] { return timers_.PendingCount() == 1; }));
    clock_.Advance(3s);
    ASSERT_EQ(timers_.RunDue(), 1u);
  }

  concurrency::ElasticExecutor exec_;  // outlives the timers: dropped pauses free their slots
  // Declared before timers_, which refers to it, so it is built first and destroyed last.
  concurrency::FakeClock clock_;
  concurrency::TimerService timers_{clock_};
};

TEST_F(DispatcherTest, HundredRunAtOnceAndWaitingOnesStartInOrder) {
  auto d = InstanceDispatcher::Create(Opts());
  Gate gate;
  std::mutex mu;
  std::vector<int> started;
  constexpr int kTotal = 130;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTotal; ++i) {
    RequestMeta m;
    m.RequestID = "r" + std::to_string(i);
    // The index is captured by value, because the work runs after the loop has moved on.
    m.Fn = [&, i]() -> Status {
      {
        std::lock_guard lock(mu);
        started.push_back(i);
      }
      gate.Wait();
      ++finished;
      return Ok();
    };
    ASSERT_TRUE(d->Dispatch(std::move(m)));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return started.size() == 100;
  }));
  EXPECT_EQ(d->InFlight(), 100);
  EXPECT_EQ(d->Waiting(), 30u);
  {
    std::lock_guard lock(mu);
    // The first hundred run on several threads and may record themselves in any order, so they are
    // compared as a set. A hundred distinct numbers with 99 as the largest can only be 0 to 99.
    std::set<int> first(started.begin(), started.end());
    EXPECT_EQ(first.size(), 100u);
    EXPECT_EQ(*first.rbegin(), 99);
  }
  // Each freed slot starts exactly the next waiting request.
  for (int next = 100; next < kTotal; ++next) {
    // One permit ends one running request, which frees one slot. Exactly one waiting request may
    // then start, and it has to be the one with the next number.
    gate.Release();
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return started.size() == static_cast<std::size_t>(next + 1);
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(started.back(), next);
  }
  // Every request has started by now and 100 still wait at the gate, so 130 permits are more than
  // enough.
  gate.Release(kTotal);
  ASSERT_TRUE(Eventually([&] { return finished.load() == kTotal; }));
  ASSERT_TRUE(Eventually([&] { return d->InFlight() == 0; }));
  // A timer would mean that successful work had been treated as a failure. The 1 ms limit keeps
  // this negative check short.
  EXPECT_FALSE(Eventually([&] { return timers_.PendingCount() > 0; }, 1ms));
}

// Work that fails every time is run three times, answered once and then gives its slot back. The
// clock has to pass three pauses, since the third failure is also followed by one before the
// answer.
TEST_F(DispatcherTest, FailingWorkIsTriedThreeTimesWithPauses) {
  auto d = InstanceDispatcher::Create(Opts());
  Answer answer;
  std::atomic<int> calls{0};
  RequestMeta m;
  m.RequestID = "req-1";
  m.Resp = answer.Fn();
  // The counter in the error text shows which try an error came from, so the answer must name
  // boom3, the last one.
  m.Fn = [&]() -> Status { return Fail("boom" + std::to_string(++calls)); };
  ASSERT_TRUE(d->Dispatch(std::move(m)));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return calls.load() == i; }));
    EXPECT_EQ(d->InFlight(), 1);  // the pause keeps the slot
    PassPause();
  }
  ASSERT_TRUE(Eventually([&] { return answer.Count() == 1; }));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(answer.got[0].first, 3002);
  EXPECT_EQ(answer.got[0].second, "after 3 attempts RequestID(req-1), last error: boom3");
  ASSERT_TRUE(Eventually([&] { return d->InFlight() == 0; }));
}

// The first try fails and the second succeeds. Resp must stay silent, because it is called for
// failures and refusals and not for success.
TEST_F(DispatcherTest, WorkThatRecoversIsNotAnswered) {
  auto d = InstanceDispatcher::Create(Opts());
  Answer answer;
  std::atomic<int> calls{0};
  RequestMeta m;
  m.RequestID = "req-2";
  m.Resp = answer.Fn();
  m.Fn = [&]() -> Status {
    if (++calls == 1) return Fail("once");
    return Ok();
  };
  ASSERT_TRUE(d->Dispatch(std::move(m)));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  PassPause();
  ASSERT_TRUE(Eventually([&] { return d->InFlight() == 0; }));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(answer.Count(), 0u);
  EXPECT_EQ(timers_.PendingCount(), 0u);
}

TEST_F(DispatcherTest, ExitRefusesAtAdmissionAndStopsAPausedRequest) {
  auto d = InstanceDispatcher::Create(Opts());
  Answer paused;
  std::atomic<int> calls{0};
  RequestMeta m;
  m.RequestID = "req-3";
  m.Resp = paused.Fn();
  m.Fn = [&]() -> Status { return Fail("down" + std::to_string(++calls)); };
  ASSERT_TRUE(d->Dispatch(std::move(m)));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  d->DispatcherExit();  // while the request pauses
  // The exit does not cancel a pause that is already armed, so the timer still has to fire before
  // the request can end.
  PassPause();
  ASSERT_TRUE(Eventually([&] { return paused.Count() == 1; }));
  EXPECT_EQ(calls.load(), 2);  // the next try is made, then no more
  EXPECT_EQ(paused.got[0].first, 1003);
  EXPECT_EQ(paused.got[0].second, "instance has been exited or killed, requestID req-3");
  ASSERT_TRUE(Eventually([&] { return d->InFlight() == 0; }));
  EXPECT_EQ(timers_.PendingCount(), 0u);

  Answer late;
  bool ran = false;
  RequestMeta after;
  after.RequestID = "req-4";
  after.Resp = late.Fn();
  after.Fn = [&]() -> Status {
    ran = true;
    return Ok();
  };
  // Dispatch itself succeeds after the exit, because its status covers the queueing; the refusal
  // arrives through Resp.
  ASSERT_TRUE(d->Dispatch(std::move(after)));
  EXPECT_EQ(late.Count(), 1u);  // answered at admission, in the caller
  EXPECT_EQ(late.got[0].first, 1003);
  EXPECT_EQ(late.got[0].second, "instance has been exited or killed, requestID req-4");
  EXPECT_FALSE(ran);
  EXPECT_EQ(d->InFlight(), 0);
}

// With 105 requests, 100 take the slots and 5 wait. The exit alone does not answer those 5: they
// are refused when the running ones free their slots and the queue offers them again.
TEST_F(DispatcherTest, WaitingRequestsAreRefusedOnceTheExitFreesSlots) {
  auto d = InstanceDispatcher::Create(Opts());
  Gate gate;
  Answer answer;
  std::atomic<int> ran{0};
  for (int i = 0; i < 105; ++i) {
    RequestMeta m;
    m.RequestID = "q" + std::to_string(i);
    m.Resp = answer.Fn();
    m.Fn = [&]() -> Status {
      ++ran;
      gate.Wait();
      return Ok();
    };
    ASSERT_TRUE(d->Dispatch(std::move(m)));
  }
  ASSERT_TRUE(Eventually([&] { return ran.load() == 100; }));
  d->DispatcherExit();
  // The 100 running requests end with success and add no answer, so the 5 answers counted next all
  // belong to the waiting ones.
  gate.Release(100);
  ASSERT_TRUE(Eventually([&] { return answer.Count() == 5; }));
  EXPECT_EQ(ran.load(), 100);
  for (auto& [code, msg] : answer.got) EXPECT_EQ(code, 1003);
  ASSERT_TRUE(Eventually([&] { return d->InFlight() == 0; }));
}

// Neither Fn nor AsyncFn is set. The clock is not advanced, so the answer can only arrive if no
// pause comes before it.
TEST_F(DispatcherTest, NilExecutionIsAnswered) {
  auto d = InstanceDispatcher::Create(Opts());
  Answer answer;
  RequestMeta m;
  m.RequestID = "nil";
  m.Resp = answer.Fn();
  ASSERT_TRUE(d->Dispatch(std::move(m)));
  ASSERT_TRUE(Eventually([&] { return answer.Count() == 1; }));
  EXPECT_EQ(answer.got[0], (std::pair<std::int32_t, std::string>{3002, "nil execution"}));
  ASSERT_TRUE(Eventually([&] { return d->InFlight() == 0; }));
}

TEST_F(DispatcherTest, UnfinishedRequestsAndCheckpoint) {
  auto d = InstanceDispatcher::Create(Opts());
  d->AddUnfinishedRequest("r1", "a");
  d->AddUnfinishedRequest("r1", "b");
  d->AddUnfinishedRequest("r2", "c");
  // Taken before the removals below, to show that the returned map is a copy and keeps both
  // entries.
  auto copy = d->GetUnfinishedRequest();
  EXPECT_EQ(copy, (std::map<std::string, std::string>{{"r1", "b"}, {"r2", "c"}}));
  d->DelUnfinishedRequest("r1");
  d->DelUnfinishedRequest("absent");
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(d->GetUnfinishedRequest(), (std::map<std::string, std::string>{{"r2", "c"}}));
  bool called = false;
  d->RegisterCheckpoint([&] { called = true; });
  EXPECT_FALSE(called);  // kept, never called by the dispatcher
}

TEST_F(DispatcherTest, TableCreatesOnceAndAfreshAfterDelete) {
  DispatcherTable table(Opts());
  EXPECT_EQ(table.GetDispatcher("i1"), nullptr);
  auto a = table.CreateDispatcher("i1");
  EXPECT_EQ(table.CreateDispatcher("i1"), a);
  EXPECT_EQ(table.GetDispatcher("i1"), a);
  a->DispatcherExit();
  table.DeleteDispatcher("i1");
  table.DeleteDispatcher("i1");
  EXPECT_EQ(table.GetDispatcher("i1"), nullptr);
  auto b = table.CreateDispatcher("i1");
  // a is still held here, so its memory cannot be reused and the pointer comparison is reliable.
  EXPECT_NE(a, b);
  // The cast is needed because Exited belongs to the concrete class and is not part of the
  // Dispatcher interface. The new dispatcher must not inherit the exit flag of the removed one.
  EXPECT_FALSE(std::static_pointer_cast<InstanceDispatcher>(b)->Exited());

  // Concurrent creations of one ID agree.
  std::vector<std::shared_ptr<Dispatcher>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread writes its own element of a vector that already has its full size, so no lock is
    // needed before the join.
    threads.emplace_back([&, i] { got[i] = table.CreateDispatcher("shared"); });
  }
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  // The two entries are i1, created again after its removal, and shared, which eight threads asked
  // for.
  EXPECT_EQ(table.Size(), 2u);
}

TEST_F(DispatcherTest, PushRacingTheDrainsEndNeverStrandsARequest) {
  // Producers push while drains end; every request runs exactly once and none is left queued.
  for (int round = 0; round < 20; ++round) {
    auto d = InstanceDispatcher::Create(Opts());
    std::atomic<int> ran{0};
    constexpr int kProducers = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          RequestMeta m;
          m.RequestID = "x";
          m.Fn = [&]() -> Status {
            ++ran;
            return Ok();
          };
          ASSERT_TRUE(d->Dispatch(std::move(m)));
          // Yielding now and then varies how the producers and the draining threads interleave.
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& t : producers) t.join();
    // Four producers with 500 requests each make 2000 per round. A request left in the queue with
    // no drain running would keep the count below that until the limit passes.
    ASSERT_TRUE(Eventually([&] { return ran.load() == kProducers * kEach; }))
        << "round " << round << " ran " << ran.load() << " waiting " << d->Waiting();
    ASSERT_TRUE(Eventually([&] { return d->InFlight() == 0; }));
    // The drain pops a request only after handing it over, so a request that has already run
    // can still be counted for a moment; a stranded one would stay.
    EXPECT_TRUE(Eventually([&] { return d->Waiting() == 0; })) << "waiting " << d->Waiting();
  }
}

TEST(DispatcherStress, StartStopWithRealTimers) {
  // Dispatchers made, loaded with failing and succeeding work, exited and dropped while the
  // executor and a real timer service run; at the end every request has ended and been
  // answered at most once, and stopping the services frees everything.
  for (int round = 0; round < 5; ++round) {
    concurrency::ElasticExecutor exec;
    concurrency::TimerService timers;
    timers.Start();
    // Declared outside the inner block, because requests may still run and count after the table
    // is gone.
    std::atomic<int> answers{0}, done{0};
    {
      // The 1 ms pause lets the retries really happen within the test.
      DispatcherTable table(InstanceDispatcher::Options{&exec, &timers, 1ms});
      std::vector<std::thread> producers;
      for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < 300; ++i) {
            // The producers share ten instances: producer 0 at step 7 and producer 1 at step 0
            // both use inst-7. One thread may thus exit a dispatcher that another is still
            // filling.
            std::string id = "inst-" + std::to_string((p * 7 + i) % 10);
            auto d = table.CreateDispatcher(id);
            // One flag for each request, held by its answer function, so a second answer to the
            // same request is caught.
            auto once = std::make_shared<std::atomic<bool>>(false);
            RequestMeta m;
            m.RequestID = id + "-" + std::to_string(i);
            m.Resp = [&, once](std::int32_t, const std::string&) {
              EXPECT_FALSE(once->exchange(true));
              ++answers;
            };
            m.Fn = [&, i]() -> Status {
              ++done;
              // Every fifth request fails on each of its tries, so it ends with an answer, either
              // after its last try or because of an exit.
              if (i % 5 == 0) return Fail("flaky");
              return Ok();
            };
            ASSERT_TRUE(d->Dispatch(std::move(m)));
            // Steps 49, 99 and so on up to 299 exit and remove the current dispatcher, six times
            // for each producer. The next request for that ID gets a new one.
            if (i % 50 == 49) {
              d->DispatcherExit();
              table.DeleteDispatcher(id);
            }
          }
        });
      }
      // Joined before the block ends, because the producers use the table by reference. Requests
      // still running afterwards keep their own dispatcher alive.
      for (auto& t : producers) t.join();
    }
    // Let paused retries finish before the services stop.
    ASSERT_TRUE(Eventually([&] { return timers.PendingCount() == 0 && exec.Queued() == 0; }));
    // Timers stop before the executor, because a firing pause hands its next step to the executor.
    timers.Stop();
    exec.Stop();
    EXPECT_GT(done.load(), 0);
  }
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager::dispatcher
