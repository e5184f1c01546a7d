// The instance cache and the lease state machine on a fake clock: the timer service is not
// started, the test moves the clock and fires what is due; retain and release run inline.
#include "pkg/frontend-invoke/instancepool/instance_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/frontend-invoke/instancepool/throttler.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::frontend_invoke::instancepool {
namespace {

using namespace std::chrono_literals;
namespace concurrency = common::concurrency;

constexpr std::string_view kKey = "tenant/0-svc-fn/1";

struct Call {
  bool retain;
  std::string threadID;
  InstanceProcessMetrics metrics;
  std::chrono::milliseconds within{0};  // the wait limit the call was given
};

// Records every retain and release; retains fail while `failRetain` is set.
class RecordingManager : public LeaseManager {
 public:
  Status RetainInstance(const std::string& threadID, const InstanceProcessMetrics& m,
                        std::chrono::milliseconds within) override {
    if (onRetain) onRetain();
    std::lock_guard lock(mu);
    calls.push_back({true, threadID, m, within});
    if (failRetain) return Fail(std::string("retain refused"));
    return Ok();
  }
  Status ReleaseInstance(const std::string& threadID, const InstanceProcessMetrics& m,
                         std::chrono::milliseconds within) override {
    if (onRelease) onRelease();
    std::lock_guard lock(mu);
    calls.push_back({false, threadID, m, within});
    return Ok();
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
  bool failRetain = false;
  std::function<void()> onRetain;
  std::function<void()> onRelease;
};

// Grants leases "ins-N"/"thread-N" of a fixed span.
class FakeLeases : public InstanceProvider {
 public:
  FakeLeases(std::shared_ptr<RecordingManager> m, LeaseRuntime rt, int64_t span)
      : manager(std::move(m)), runtime(std::move(rt)), spanMs(span) {}
  Result<std::shared_ptr<Instance>> Get(std::string_view, std::string_view,
                                        std::string_view) override {
    const int n = ++granted;
    if (fail) return Fail(std::string("no capacity"));
    return Instance::Create("ins-" + std::to_string(n), "thread-" + std::to_string(n), spanMs,
                            manager, runtime);
  }
  std::shared_ptr<RecordingManager> manager;
  LeaseRuntime runtime;
  int64_t spanMs;
  std::atomic<int> granted{0};
  bool fail = false;
};

class CacheTest : public ::testing::Test {
 protected:
  void Make(int64_t spanMs, int64_t slaMs = 1000, std::size_t queueSize = kFunctionQueueSize) {
    LeaseRuntime rt{&clock, &timers, [this](std::function<void()> fn) {
                      std::lock_guard lock(tasksMu);
                      tasks.push_back(std::move(fn));
                    }};
    manager = std::make_shared<RecordingManager>();
    leases = std::make_shared<FakeLeases>(manager, rt, spanMs);
    CacheOptions o;
    o.slaQuotaMs = slaMs;
    o.runtime = rt;
    o.queueSize = queueSize;
    cache = std::make_unique<InstanceCache>(leases, o);
  }
  // Moves the clock and fires what is due, also timers armed by those firings.
  void Advance(concurrency::Clock::Duration d) {
    clock.Advance(d);
    while (timers.RunDue() + RunTasks() > 0) {
    }
  }
  // Runs the retain and release calls queued so far.
  std::size_t RunTasks() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(tasksMu);
      now.swap(tasks);
    }
    for (auto& fn : now) fn();
    return now.size();
  }
  // Waits (real time) until the function's queue holds n entries.
  void WaitQueue(std::size_t n) {
    for (int i = 0; i < 5000 && cache->QueueLength(kKey) != n; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(cache->QueueLength(kKey), n);
  }
  std::shared_ptr<Instance> MustGet() {
    auto got = cache->Get("r", "t", kKey);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
    return got ? *got : nullptr;
  }
  // One request of the given duration on the fake clock.
  void Run(const std::shared_ptr<Instance>& inst, const std::string& id,
           concurrency::Clock::Duration d) {
    ASSERT_TRUE(inst->StartRequest(id, "t"));
    clock.Advance(d);
    inst->EndRequest(id, "t");
  }

  concurrency::FakeClock clock;
  concurrency::TimerService timers{clock};
  std::mutex tasksMu;
  std::vector<std::function<void()>> tasks;
  std::shared_ptr<RecordingManager> manager;
  std::shared_ptr<FakeLeases> leases;
  std::unique_ptr<InstanceCache> cache;
};

TEST_F(CacheTest, FirstRequestLeasesDirectlyAndKeepsTheInstance) {
  test::support::logging::LogCapture logs;
  Make(10000);
  auto inst = MustGet();
  ASSERT_TRUE(inst);
  EXPECT_EQ(leases->granted.load(), 1);
  EXPECT_EQ(cache->Size(kKey), 1u);
  EXPECT_EQ(cache->Capacity(kKey, "thread-1"), 1);
  EXPECT_EQ(logs.Count("no cache was found for function tenant/0-svc-fn/1"), 1);
  EXPECT_EQ(logs.Count("received an instance thread-1 from scheduler"), 1);
  // The first request ends: the next one takes the same instance without a lease.
  Run(inst, "a", 1ms);
  auto again = MustGet();
  EXPECT_EQ(again, inst);
  EXPECT_EQ(leases->granted.load(), 1);
}

TEST_F(CacheTest, CapacityOneHandsTheNextRequestOverWhenTheFirstEnds) {
  Make(10000);
  auto first = MustGet();
  ASSERT_TRUE(first->StartRequest("a", "t"));
  auto waiting = std::async(std::launch::async, [&] { return cache->Get("b", "t", kKey); });
  WaitQueue(1);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);  // capacity 1 is taken
  first->EndRequest("a", "t");
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, first);
  EXPECT_EQ(leases->granted.load(), 1);
}

TEST_F(CacheTest, RetainSetsCapacityFromTheWindowAndKeepsItOnAnEmptyWindow) {
  Make(1000, /*sla=*/1000);
  auto inst = MustGet();
  for (int i = 0; i < 10; ++i) {
    auto got = i == 0 ? inst : MustGet();
    ASSERT_EQ(got, inst);
    Run(inst, "req-" + std::to_string(i), 50ms);
  }
  // One request stays in flight so the lease is retained.
  ASSERT_TRUE(inst->StartRequest("busy", "t"));
  Advance(1000ms - 500ms - 20ms);
  auto calls = manager->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].retain);
  EXPECT_EQ(calls[0].threadID, "thread-1");
  EXPECT_EQ(calls[0].metrics, (InstanceProcessMetrics{10, 50}));
  EXPECT_EQ(calls[0].within, 1000ms);  // a retain waits at most one lease span
  EXPECT_EQ(cache->Capacity(kKey, "thread-1"), 20);
  // Next window: nothing ended; the report is {0, -1} and the capacity stays.
  Advance(1000ms - 20ms);
  calls = manager->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].metrics, (InstanceProcessMetrics{0, -1}));
  EXPECT_EQ(cache->Capacity(kKey, "thread-1"), 20);
  inst->EndRequest("busy", "t");
}

// Under load the capacity a retain computes is what lets concurrent requests share one lease:
// calls of 25 ms under a quota of 1000 ms give 40 slots, all taken without waiting (TryGet) and
// without a new lease; calls that end within a millisecond leave the capacity at 1, so a second
// concurrent request finds no slot and would need a lease of its own.
TEST_F(CacheTest, GrownCapacityCarriesConcurrentRequestsOnOneLease) {
  struct Case {
    concurrency::Clock::Duration callTime;
    int capacity;
  };
  for (const Case& tc : {Case{25ms, 40}, Case{0ms, 1}}) {
    SCOPED_TRACE(tc.capacity);
    Make(1000, /*sla=*/1000);
    auto inst = MustGet();
    for (int i = 0; i < 10; ++i) {
      auto got = i == 0 ? inst : cache->TryGet(kKey);
      ASSERT_EQ(got, inst);
      Run(inst, "req-" + std::to_string(i), tc.callTime);
    }
    ASSERT_EQ(cache->TryGet(kKey), inst);
    ASSERT_TRUE(inst->StartRequest("busy", "t"));  // the lease is retained, not let go
    Advance(1000ms - 10 * tc.callTime - 20ms);
    ASSERT_EQ(cache->Capacity(kKey, "thread-1"), tc.capacity);
    std::vector<std::shared_ptr<Instance>> held;
    for (int i = 1; i < tc.capacity; ++i) {  // "busy" holds one slot
      auto got = cache->TryGet(kKey);
      ASSERT_EQ(got, inst) << i;
      held.push_back(got);
    }
    EXPECT_EQ(cache->TryGet(kKey), nullptr);  // every slot in use
    EXPECT_EQ(leases->granted.load(), 1);
    inst->EndRequest("busy", "t");
  }
}

TEST(CapacityFromMetricsTest, Table) {
  struct Case {
    int64_t sla, count, avg, current, want;
  } cases[] = {
      {1000, 10, 50, 1, 20}, {1000, 3, 45, 1, 22}, {1000, 2, 1500, 7, 1},
      {1000, 0, -1, 7, 7},   {1000, 5, 0, 7, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CapacityFromMetrics(c.current, c.sla, {c.count, c.avg}), c.want)
        << c.count << "/" << c.avg;
}

TEST_F(CacheTest, IdleLeaseIsNotRetainedAndEndsTwentyMillisecondsLater) {
  test::support::logging::LogCapture logs;
  Make(100);
  auto inst = MustGet();
  Run(inst, "a", 1ms);
  Advance(79ms);  // the retain point: 80 ms after the lease
  EXPECT_EQ(manager->Calls().size(), 0u);
  EXPECT_EQ(logs.Count("there is no need to retain the instance ins-1"), 1);
  EXPECT_FALSE(inst->Released());
  Advance(19ms);
  EXPECT_FALSE(inst->Released());
  Advance(1ms);
  EXPECT_TRUE(inst->Released());
  auto calls = manager->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].retain);
  EXPECT_EQ(calls[0].metrics, (InstanceProcessMetrics{1, 1}));
  EXPECT_EQ(cache->Size(kKey), 0u);
  EXPECT_EQ(logs.Count("the lease of instance ins-1 expired"), 1);
  auto st = inst->StartRequest("late", "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "instance released");
}

TEST_F(CacheTest, ShortLeaseSpanMakesTheFirstRetainPointDueAtOnce) {
  Make(20);
  auto inst = MustGet();  // the request is still in flight
  ASSERT_TRUE(inst->StartRequest("a", "t"));
  timers.RunDue();
  RunTasks();
  auto calls = manager->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].retain);
  inst->EndRequest("a", "t");
}

TEST_F(CacheTest, FailedRetainEndsTheLeaseAtItsSpanWhileRequestsFinish) {
  test::support::logging::LogCapture logs;
  Make(100);
  manager->failRetain = true;
  auto inst = MustGet();
  ASSERT_TRUE(inst->StartRequest("a", "t"));
  Advance(80ms);
  EXPECT_EQ(logs.Count("failed to retain the instance: retain refused"), 1);
  EXPECT_FALSE(inst->Released());
  Advance(20ms);
  EXPECT_TRUE(inst->Released());
  inst->EndRequest("a", "t");  // the running request ends normally
  EXPECT_FALSE(inst->StartRequest("b", "t"));
  auto calls = manager->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].retain);
}

TEST_F(CacheTest, RetainWithoutAnswerWithinTheSpanEndsTheLeaseAndTheLateAnswerIsIgnored) {
  test::support::logging::LogCapture logs;
  Make(100);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  manager->onRetain = [opened] { opened.wait(); };
  auto inst = MustGet();
  ASSERT_TRUE(inst->StartRequest("a", "t"));
  clock.Advance(80ms);
  timers.RunDue();
  std::vector<std::function<void()>> retain;
  {
    std::lock_guard lock(tasksMu);
    retain.swap(tasks);
  }
  ASSERT_EQ(retain.size(), 1u);
  std::thread waiting(retain[0]);  // the retain waits for its answer
  Advance(100ms);                  // one lease span: the deadline, then the release
  EXPECT_TRUE(inst->Released());
  EXPECT_EQ(logs.Count("failed to retain the instance: no answer within the lease span"), 1);
  gate.set_value();
  waiting.join();
  Advance(1000ms);  // the late answer armed nothing
  auto calls = manager->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].retain);
  EXPECT_EQ(calls[0].within, 100ms);  // so does a release
  EXPECT_TRUE(calls[1].retain);
  inst->EndRequest("a", "t");
}

TEST_F(CacheTest, ReleaseRemovesTheWorkerAndZeroesCapacityBeforeSendingRelease) {
  Make(100);
  auto inst = MustGet();
  Run(inst, "a", 1ms);
  bool checked = false;
  manager->onRelease = [&] {
    checked = true;
    EXPECT_TRUE(inst->Released());
    EXPECT_EQ(cache->Size(kKey), 0u);
    EXPECT_EQ(inst->LastMetrics(), (InstanceProcessMetrics{1, 1}));
  };
  Advance(100ms);
  EXPECT_TRUE(checked);
  // The entry stays; the next request waits the SLA quota, then leases anew.
  auto next = std::async(std::launch::async, [&] { return cache->Get("b", "t", kKey); });
  WaitQueue(1);
  Advance(1000ms);
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->ThreadID(), "thread-2");
}

// A gone instance (its route deleted) ends the leases held on it at once, idle or busy, and is
// never handed out again; other instances and functions keep theirs.
TEST_F(CacheTest, AGoneInstanceEndsItsLeasesAndIsNotHandedOutAgain) {
  Make(10000);
  auto inst = MustGet();
  ASSERT_TRUE(inst->StartRequest("a", "t"));  // busy
  cache->InstanceGone(kKey, "ins-9");
  cache->InstanceGone("tenant/other/1", "ins-1");
  RunTasks();
  EXPECT_FALSE(inst->Released());
  EXPECT_EQ(cache->Size(kKey), 1u);
  cache->InstanceGone(kKey, "ins-1");
  EXPECT_TRUE(inst->Released());
  RunTasks();
  EXPECT_EQ(cache->Size(kKey), 0u);
  ASSERT_EQ(manager->Calls().size(), 1u);
  EXPECT_FALSE(manager->Calls()[0].retain);  // given back
  EXPECT_EQ(manager->Calls()[0].threadID, "thread-1");
  // The call in flight ends as usual; none starts on the lease any more.
  inst->EndRequest("a", "t");
  EXPECT_FALSE(inst->StartRequest("b", "t"));
  EXPECT_EQ(cache->TryGet(kKey), nullptr);
  auto next = std::async(std::launch::async, [&] { return cache->Get("c", "t", kKey); });
  WaitQueue(1);
  Advance(1000ms);
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->InstanceID(), "ins-2");
  cache->InstanceGone(kKey, "ins-1");  // again: nothing is left to end
  EXPECT_FALSE((*got)->Released());
}

TEST_F(CacheTest, TimedOutWaitLeasesDirectlyAndTheAbandonedEntryIsSkipped) {
  test::support::logging::LogCapture logs;
  Make(100000, /*sla=*/1000);
  auto first = MustGet();
  ASSERT_TRUE(first->StartRequest("a", "t"));
  auto waiting = std::async(std::launch::async, [&] { return cache->Get("b", "t", kKey); });
  WaitQueue(1);
  Advance(1000ms);  // exactly the SLA quota
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->ThreadID(), "thread-2");
  EXPECT_EQ(logs.Count("waiting timeout for an instance"), 1);
  // The first instance's slot comes back: the worker drops the abandoned entry, keeps the
  // slot and serves the next request at once.
  first->EndRequest("a", "t");
  EXPECT_EQ(cache->QueueLength(kKey), 0u);
  auto next = MustGet();
  EXPECT_EQ(next, first);
}

TEST_F(CacheTest, FullQueueWaitsAtMostTheQuotaForRoom) {
  Make(100000, /*sla=*/1000, /*queueSize=*/2);
  auto first = MustGet();
  ASSERT_TRUE(first->StartRequest("a", "t"));
  auto w1 = std::async(std::launch::async, [&] { return cache->Get("b", "t", kKey); });
  auto w2 = std::async(std::launch::async, [&] { return cache->Get("c", "t", kKey); });
  WaitQueue(2);
  Advance(500ms);
  const std::size_t armed = timers.PendingCount();
  auto w3 = std::async(std::launch::async, [&] { return cache->Get("d", "t", kKey); });
  // w3's wait is timed from the clock it read when it armed its timer: it must have armed it
  // before the clock moves on.
  for (int i = 0; i < 5000 && timers.PendingCount() == armed; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(timers.PendingCount(), armed + 1);
  EXPECT_EQ(w3.wait_for(20ms), std::future_status::timeout);
  Advance(500ms);  // w1 and w2 time out and lease; their abandoned entries keep the queue full
  ASSERT_TRUE(w1.get());
  ASSERT_TRUE(w2.get());
  EXPECT_EQ(w3.wait_for(20ms), std::future_status::timeout);
  Advance(500ms);
  ASSERT_TRUE(w3.get());
  EXPECT_EQ(leases->granted.load(), 4);
}

TEST_F(CacheTest, FailedDirectLeaseFailsTheGet) {
  Make(1000);
  leases->fail = true;
  auto got = cache->Get("r", "t", kKey);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "failed to get an instance for tenant/0-svc-fn/1 directly: no capacity");
  EXPECT_EQ(cache->Size(kKey), 0u);
}

// A direct lease refused while the function holds leases (it is at its instance limit) does
// not fail the request: it queues again, keeps its place ahead of later requests, and takes the
// next slot that ends. For a second after a refusal, requests whose quota ends wait again without
// asking; a lease that ends, or the second's end, lets them ask again. When the function's last
// lease goes, a waiting request leases anew; past the wait's bound it fails as refused.
TEST_F(CacheTest, RefusedLeaseWaitsAgainForTheFunctionsOwnSlots) {
  test::support::logging::LogCapture logs;
  const std::string waits =
      "failed to get an instance for tenant/0-svc-fn/1 directly: no capacity; the request waits "
      "for a slot of the function's own leases";
  Make(100000, /*sla=*/5);
  auto first = MustGet();
  ASSERT_TRUE(first->StartRequest("a", "t"));
  leases->fail = true;  // at the limit from now on
  auto b = std::async(std::launch::async, [&] { return cache->Get("b", "t", kKey); });
  WaitQueue(1);
  Advance(5ms);  // b's quota: refused, it waits again
  WaitQueue(2);  // its abandoned first entry and its new one
  EXPECT_EQ(leases->granted.load(), 2);
  EXPECT_EQ(logs.Count(waits), 1);
  auto c = std::async(std::launch::async, [&] { return cache->Get("c", "t", kKey); });
  WaitQueue(3);
  clock.Advance(1ms);  // d's quota ends a millisecond after c's
  auto d = std::async(std::launch::async, [&] { return cache->Get("d", "t", kKey); });
  WaitQueue(4);
  Advance(4ms);  // c's quota: the function is full, c waits again ahead of d without asking
  WaitQueue(5);
  EXPECT_EQ(leases->granted.load(), 2);
  first->EndRequest("a", "t");
  auto gotB = b.get();
  ASSERT_TRUE(gotB) << gotB.error().Text();
  EXPECT_EQ(*gotB, first);
  ASSERT_TRUE(first->StartRequest("b", "t"));
  first->EndRequest("b", "t");
  auto gotC = c.get();
  ASSERT_TRUE(gotC) << gotC.error().Text();
  EXPECT_EQ(*gotC, first);
  EXPECT_EQ(d.wait_for(20ms), std::future_status::timeout);  // d still waits for its slot
  ASSERT_TRUE(first->StartRequest("c", "t"));
  first->EndRequest("c", "t");
  auto gotD = d.get();
  ASSERT_TRUE(gotD) << gotD.error().Text();
  EXPECT_EQ(*gotD, first);
  ASSERT_TRUE(first->StartRequest("d", "t"));

  // The last lease goes while a request waits past its quota: it leases anew.
  auto e = std::async(std::launch::async, [&] { return cache->Get("e", "t", kKey); });
  WaitQueue(1);
  Advance(5ms);
  WaitQueue(2);  // e waits again, without asking
  EXPECT_EQ(leases->granted.load(), 2);
  leases->fail = false;
  cache->InstanceGone(kKey, "ins-1");
  RunTasks();
  auto gotE = e.get();
  ASSERT_TRUE(gotE) << gotE.error().Text();
  EXPECT_EQ((*gotE)->InstanceID(), "ins-3");
  EXPECT_EQ(logs.Count("failed to get an instance for tenant/0-svc-fn/1 from cache: the "
                       "function's last lease ended"),
            1);
  first->EndRequest("d", "t");

  // Past the bound a refused request fails with the refusal.
  ASSERT_TRUE((*gotE)->StartRequest("e", "t"));
  leases->fail = true;
  const std::size_t queued = cache->QueueLength(kKey);
  auto f = std::async(std::launch::async, [&] { return cache->Get("f", "t", kKey); });
  WaitQueue(queued + 1);
  Advance(5ms);
  WaitQueue(queued + 2);  // f was refused and waits again
  EXPECT_EQ(logs.Count(waits), 2);
  Advance(29999ms);
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  Advance(1ms);
  auto gotF = f.get();
  ASSERT_FALSE(gotF);
  EXPECT_EQ(gotF.error().Text(),
            "failed to get an instance for tenant/0-svc-fn/1 directly: no capacity");
  EXPECT_EQ(leases->granted.load(), 4);

  // The second after the refusal is over: the next request asks again, is refused and waits.
  auto g = std::async(std::launch::async, [&] { return cache->Get("g", "t", kKey); });
  WaitQueue(queued + 3);
  Advance(5ms);
  WaitQueue(queued + 4);
  EXPECT_EQ(leases->granted.load(), 5);
  (*gotE)->EndRequest("e", "t");
  auto gotG = g.get();
  ASSERT_TRUE(gotG) << gotG.error().Text();
  EXPECT_EQ(*gotG, *gotE);
}

// The capacity of a function at its instance limit: after one call alone, 16 callers at once on
// calls longer than the quota (3 ms and 1 ms), a lease provider that refuses past 10 live
// leases. The queue leases up to the limit; the callers past it are refused, wait for those
// instances' slots and none fails.
TEST(CacheCapacityTest, SixteenCallersGetTheTenInstancesOfTheLimitAndNoneFails) {
  constexpr int kCallers = 16;
  constexpr int kLimit = 10;
  concurrency::TimerService timers;
  timers.Start();
  auto executor = std::make_unique<concurrency::ElasticExecutor>();
  LeaseRuntime rt{&concurrency::SystemClock(), &timers,
                  [&](std::function<void()> fn) { (void)executor->Submit(std::move(fn)); }};
  std::atomic<int> live{0}, refused{0};
  auto manager = std::make_shared<RecordingManager>();
  manager->onRelease = [&] { --live; };
  class Capped : public FakeLeases {
   public:
    using FakeLeases::FakeLeases;
    Result<std::shared_ptr<Instance>> Get(std::string_view a, std::string_view b,
                                          std::string_view c) override {
      if (++*live > kLimit) {
        --*live;
        ++*refused;
        return Fail(std::string("no instance has room: 10 instances (maxInstance 10)"));
      }
      return FakeLeases::Get(a, b, c);
    }
    std::atomic<int>* live = nullptr;
    std::atomic<int>* refused = nullptr;
  };
  auto leases = std::make_shared<Capped>(manager, rt, /*span=*/100000);
  leases->live = &live;
  leases->refused = &refused;
  CacheOptions o;
  o.slaQuotaMs = 1;
  o.runtime = rt;
  auto cache = std::make_unique<InstanceCache>(leases, o);
  auto call = [&](const std::string& id) -> std::string {
    auto inst = cache->Get(id, "t", kKey);
    if (!inst) return inst.error().Text();
    if (auto st = (*inst)->StartRequest(id, "t"); !st) return st.error().Text();
    std::this_thread::sleep_for(3ms);  // the call on the instance
    (*inst)->EndRequest(id, "t");
    return "";
  };
  ASSERT_EQ(call("alone"), "");
  std::mutex mu;
  std::vector<std::string> failures;
  std::latch start(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 10; ++i) {
          std::string err = call(std::to_string(t) + "-" + std::to_string(i));
          if (err.empty()) continue;
          std::lock_guard lock(mu);
          failures.push_back(std::move(err));
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " failed calls, the first: " << failures.front();
  EXPECT_EQ(cache->Size(kKey), static_cast<std::size_t>(kLimit));
  EXPECT_EQ(live.load(), kLimit);
  EXPECT_GT(refused.load(), 0);  // the limit was reached and refused leases
  timers.Stop();
  executor->Stop();
  cache.reset();
}

TEST(ThrottlerTest, ManyThreadsNeverExceedTheCapacityAndNoWakeUpIsLost) {
  SlotThrottler t;
  t.UpdateCapacity(3);
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 2000; ++k) {
        t.Acquire();
        const int now = inside.fetch_add(1) + 1;
        int w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        inside.fetch_sub(1);
        t.Release();
        // Capacity changes race with the takers: raising it must wake the blocked ones.
        if (i == 0 && k % 100 == 0) t.UpdateCapacity(k % 200 == 0 ? 1 : 3);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(worst.load(), 3);
  EXPECT_EQ(t.Length(), 0);
}

TEST(ThrottlerTest, StateWordTable) {
  SlotThrottler t;
  EXPECT_EQ(t.Capacity(), 1);
  EXPECT_TRUE(t.TryAcquire());
  EXPECT_FALSE(t.TryAcquire());
  int hooks = 0;
  t.SetSlotHook([&] { ++hooks; });
  t.UpdateCapacity(2);  // raised: one free slot, the hook runs
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(t.TryAcquire());
  t.UpdateCapacity(0);  // in use stays 2
  EXPECT_EQ(t.Length(), 2);
  t.Release();  // 1 in use, capacity 0: nothing free, no hook
  EXPECT_EQ(hooks, 1);
  t.Release();
  t.Release();  // a stray release keeps the count at 0
  EXPECT_EQ(t.Length(), 0);
}

}  // namespace
}  // namespace taskweave::frontend_invoke::instancepool

namespace taskweave::frontend_invoke::instancepool {
namespace {

// Many threads invoke while short leases are retained, expire and are leased again on the real
// clock; then everything stops. Every request gets an instance (from the cache or a new lease)
// or a "released" refusal, and nothing is left running.
TEST(CacheStressTest, ConcurrentRequestsWhileLeasesComeAndGo) {
  concurrency::TimerService timers;
  timers.Start();
  auto executor = std::make_unique<concurrency::ElasticExecutor>();
  LeaseRuntime rt{&concurrency::SystemClock(), &timers,
                  [&](std::function<void()> fn) { (void)executor->Submit(std::move(fn)); }};
  auto manager = std::make_shared<RecordingManager>();
  auto leases = std::make_shared<FakeLeases>(manager, rt, /*span=*/30);
  CacheOptions o;
  o.slaQuotaMs = 5;
  o.runtime = rt;
  auto cache = std::make_unique<InstanceCache>(leases, o);
  std::atomic<int> served{0}, released{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "tenant/fn/" + std::to_string(t % 3);
      for (int i = 0; i < 300; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto inst = cache->Get(id, "t", key);
        if (!inst) {
          ++failed;
          continue;
        }
        if (!(*inst)->StartRequest(id, "t")) {
          ++released;
          continue;
        }
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        (*inst)->EndRequest(id, "t");
        ++served;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(served.load() + released.load(), 12 * 300);
  EXPECT_GT(served.load(), 0);
  // Idle now: every lease ends within its span and is released once.
  for (int i = 0; i < 500; ++i) {
    bool any = false;
    for (int k = 0; k < 3; ++k) any |= cache->Size("tenant/fn/" + std::to_string(k)) > 0;
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int k = 0; k < 3; ++k) EXPECT_EQ(cache->Size("tenant/fn/" + std::to_string(k)), 0u);
  timers.Stop();
  executor->Stop();
  int releases = 0;
  for (const Call& c : manager->Calls()) releases += c.retain ? 0 : 1;
  EXPECT_EQ(releases, leases->granted.load());
  cache.reset();
}

}  // namespace
}  // namespace taskweave::frontend_invoke::instancepool
