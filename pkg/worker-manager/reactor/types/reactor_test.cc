/*
 * Tests the reactor's retries, its ordering and its start and stop. The handlers are FuncHandlers
 * that record each event before acting on it, and since workers run on their own threads, the
 * tests wait with Eventually for the record or the log to change. The retry tests replace the
 * clock and the timers, so delays are checked to the millisecond without waiting for them. The
 * others use real time and sources that deliver from threads of their own.
 */
#include "pkg/worker-manager/reactor/types/reactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::reactor::types {
namespace {

using namespace std::chrono_literals;
namespace es = eventsource;
using common::concurrency::StopSignal;
using test::support::Eventually;

// The value tells apart events of one key; it ends up in FuncHandler's record as "type:key:value".
es::Event MakeEvent(std::string kind, std::string key, std::string type = es::kEventAdded,
                    std::string value = "") {
  es::Event e;
  e.SourceType = es::kSourceEtcd;
  e.EventType = std::move(type);
  e.Kind = std::move(kind);
  e.KeyRef = std::move(key);
  common::etcd3::Event w;
  w.Key = e.KeyRef;
  w.Value = std::move(value);
  e.Object = std::move(w);
  return e;
}

// std::get throws when the object is not an etcd event, so FuncHandler can only take events built
// like those of MakeEvent.
std::string ValueOf(const es::Event& e) { return std::get<common::etcd3::Event>(e.Object).Value; }

// A handler over a function; records what it saw.
class FuncHandler : public es::EventHandler {
 public:
  explicit FuncHandler(std::function<Status(const es::Event&)> fn) : fn_(std::move(fn)) {}
  // Records before calling the function, so attempts that fail or throw count too. The function
  // runs outside the lock; otherwise no two calls could overlap and the test of parallel keys
  // would fail.
  Status HandleEvent(const es::Event& e) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(e.EventType + ":" + e.KeyRef + ":" + ValueOf(e));
    }
    return fn_(e);
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Count() const { return Seen().size(); }

 private:
  std::function<Status(const es::Event&)> fn_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Retries run on a fake clock: the test moves time and fires the due retries itself.
struct FakeTime {
  common::concurrency::FakeClock clock;
  common::concurrency::TimerService timers{clock};
  // The reactor keeps pointers to these members, so a FakeTime has to be declared before its
  // reactor and outlive it.
  Reactor::Options Options() {
    Reactor::Options o;
    o.clock = &clock;
    o.timers = &timers;
    return o;
  }
  // Fires the due timers on the calling thread and returns how many there were.
  std::size_t Advance(common::concurrency::Clock::Duration d) {
    clock.Advance(d);
    return timers.RunDue();
  }
};

TEST(ReactorRetries, FailingEventIsRetriedTwelveTimesWithDoublingDelaysThenDropped) {
  struct Case {
    const char* name;
    bool withHandler;  // else the kind has no handler
    const char* error;
  };
  const Case cases[] = {
      {"handler fails", true, "boom"},
      {"no handler for the kind", false, "unKnowKind event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::support::logging::LogCapture logs;
    FakeTime time;
    Reactor reactor(4, time.Options());
    auto handler = std::make_shared<FuncHandler>([](const es::Event&) { return Fail("boom"); });
    if (c.withHandler) reactor.RegisterEventHandler(handler, es::kKindFunctionRepo);
    // With no handler to count calls, the second case counts the log line written for each
    // attempt.
    auto attempts = [&]() -> int {
      return c.withHandler ? static_cast<int>(handler->Count())
                           : logs.Count("unknown event kind FunctionRepo");
    };
    StopSignal stop;
    reactor.Run(stop);
    reactor.Add(MakeEvent(es::kKindFunctionRepo, "/zd/functions/k"));
    ASSERT_TRUE(Eventually([&] { return attempts() == 1; }));
    for (int n = 0; n < kMaxRequeues; ++n) {
      // The retry must be in the timers before the clock moves; otherwise the step would pass with
      // nothing to fire and the delay would start later.
      ASSERT_TRUE(Eventually([&] { return time.timers.PendingCount() == 1; })) << "retry " << n;
      // 5 ms for n = 0, 40 ms for n = 3 and 10240 ms for n = 11. The bucket's burst of 2000 is far
      // from used up, so it adds nothing.
      const auto delay = std::chrono::milliseconds(5) * (1 << n);
      EXPECT_EQ(time.Advance(delay - 1ms), 0u) << "retry " << n << " came early";
      EXPECT_EQ(time.Advance(1ms), 1u) << "retry " << n;
      // The first attempt plus n + 1 retries: 2 after the first round, 13 after the last.
      ASSERT_TRUE(Eventually([&] { return attempts() == n + 2; })) << "retry " << n;
    }
    const std::string gaveUp = std::string("gave up process ETCD with error ") + c.error;
    ASSERT_TRUE(Eventually([&] { return logs.Count(gaveUp) == 1; })) << logs.Text();
    EXPECT_EQ(time.timers.PendingCount(), 0u);
    EXPECT_EQ(attempts(), 1 + kMaxRequeues);
    stop.Stop();
    reactor.Stop();
    EXPECT_EQ(attempts(), 1 + kMaxRequeues);
  }
}

TEST(ReactorRetries, NewerEventReplacesFailingOneAndStaleRetryDoesNothing) {
  FakeTime time;
  Reactor reactor(1, time.Options());  // one worker: items are handled in queue order
  auto handler = std::make_shared<FuncHandler>([](const es::Event& e) -> Status {
    if (ValueOf(e) == "v1") return Fail("not yet");
    return Ok();
  });
  reactor.RegisterEventHandler(handler, es::kKindFunctionRepo);
  StopSignal stop;
  reactor.Run(stop);
  reactor.Add(MakeEvent(es::kKindFunctionRepo, "k", es::kEventAdded, "v1"));
  ASSERT_TRUE(Eventually([&] { return time.timers.PendingCount() == 1; }));
  // Its value is empty, so the handler accepts it. The timer already set for v1 stays and fires
  // later.
  reactor.Add(MakeEvent(es::kKindFunctionRepo, "k", es::kEventDeleted));
  ASSERT_TRUE(Eventually([&] { return handler->Count() == 2; }));
  // The retry of v1 comes due; the key's latest event was handled, so nothing is done.
  EXPECT_EQ(time.Advance(5ms), 1u);
  // The single worker takes "other" after the stale "k". Once "other" is recorded the stale retry
  // has been passed over, and a list of just three entries shows that it reached no handler.
  reactor.Add(MakeEvent(es::kKindFunctionRepo, "other"));
  ASSERT_TRUE(Eventually([&] { return handler->Count() == 3; }));
  EXPECT_EQ(handler->Seen(),
            (std::vector<std::string>{"Added:k:v1", "Deleted:k:", "Added:other:"}));
  stop.Stop();
}

TEST(ReactorOrder, EventsOfOneKeyInArrivalOrderAndKeysInParallel) {
  constexpr int kKeys = 24;
  constexpr int kEvents = 300;
  constexpr int kProducers = 4;  // each owns every fourth key
  struct KeyState {
    std::atomic<int> inFlight{0};
    std::mutex mu;
    std::vector<int> seen;
    std::string lastType;
  };
  // KeyState holds atomics and a mutex and cannot be moved, so the vector gets its full size here
  // and does not grow.
  std::vector<KeyState> keys(kKeys);
  std::atomic<int> inFlight{0}, maxInFlight{0}, overlaps{0};
  auto handler = std::make_shared<FuncHandler>([&](const es::Event& e) -> Status {
    auto& k = keys[std::stoi(e.KeyRef)];
    // fetch_add returns the value before the addition; anything but 0 means another worker is
    // inside the handler with the same key.
    if (k.inFlight.fetch_add(1) != 0) ++overlaps;
    int now = inFlight.fetch_add(1) + 1;
    // Raises the maximum without a lock: a failed exchange loads the current value into m, and the
    // loop ends once now is no longer larger.
    for (int m = maxInFlight.load(); now > m && !maxInFlight.compare_exchange_weak(m, now);) {
    }
    // Holds the key for a while so that overlapping calls have a chance to show.
    std::this_thread::sleep_for(50us);
    {
      std::lock_guard lock(k.mu);
      k.seen.push_back(std::stoi(ValueOf(e)));
      k.lastType = e.EventType;
    }
    inFlight.fetch_sub(1);
    k.inFlight.fetch_sub(1);
    return Ok();
  });
  // Far more workers than the 24 keys, so a lack of workers does not limit the parallelism.
  Reactor reactor(100);
  reactor.RegisterEventHandler(handler, es::kKindFunctionRepo);
  StopSignal stop;
  reactor.Run(stop);
  {
    // The threads are joined at the end of this block, so every event has been added before the
    // wait below.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEvents; ++i) {
          // Producer 1 owns keys 1, 5, 9 and so on up to 21. One thread sends all events of a key,
          // which gives them a definite order.
          for (int k = p; k < kKeys; k += kProducers) {
            // Puts and deletes alternate; the last one of every key is a put.
            const bool del = i % 2 == 0;
            reactor.Add(MakeEvent(es::kKindFunctionRepo, std::to_string(k),
                                  del ? es::kEventDeleted : es::kEventAdded, std::to_string(i)));
          }
        }
      });
    }
  }
  auto done = [&] {
    for (auto& k : keys) {
      std::lock_guard lock(k.mu);
      // Only the last value, 299, is certain to arrive, since a newer event may replace one that
      // is still waiting.
      if (k.seen.empty() || k.seen.back() != kEvents - 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(done, 30s));
  stop.Stop();
  reactor.Stop();
  EXPECT_EQ(overlaps.load(), 0) << "two workers held one key at once";
  EXPECT_GT(maxInFlight.load(), 1) << "keys were not handled in parallel";
  for (int i = 0; i < kKeys; ++i) {
    auto& k = keys[i];
    // Sorted with no equal neighbours means strictly rising: gaps are allowed, repeats and steps
    // back are not.
    EXPECT_TRUE(std::is_sorted(k.seen.begin(), k.seen.end()) &&
                std::adjacent_find(k.seen.begin(), k.seen.end()) == k.seen.end())
        << "key " << i << " handled out of order";
    EXPECT_EQ(k.lastType, es::kEventAdded) << "key " << i;
  }
}

// A source that adds events from its own thread until the stop signal closes or it is
// destroyed.
class BusySource : public es::EventProvisioner {
 public:
  BusySource(es::EventSink& sink, std::string key) : sink_(sink), key_(std::move(key)) {}
  Status Start(StopSignal stop) override {
    thread_ = std::jthread([this, stop](std::stop_token st) {
      for (int i = 0; !st.stop_requested() && !stop.Stopped(); ++i) {
        // Seven keys in turn, so new events keep landing on keys that may still be queued or in a
        // worker's hands.
        sink_.Add(MakeEvent(es::kKindFunctionRepo, key_ + std::to_string(i % 7), es::kEventAdded,
                            std::to_string(i)));
        if (i % 8 == 0) std::this_thread::sleep_for(20us);
      }
    });
    return Ok();
  }

 private:
  es::EventSink& sink_;
  std::string key_;
  // Declared last and so destroyed first: its destructor requests the stop and joins the thread
  // while key_ still exists.
  std::jthread thread_;
};

class FailingSource : public es::EventProvisioner {
 public:
  Status Start(StopSignal) override { return Fail("cannot watch"); }
};

TEST(ReactorLifecycle, RunStartsSourcesAndStopSignalEndsTheWorkers) {
  test::support::logging::LogCapture logs;
  Reactor reactor(3);
  auto handler = std::make_shared<FuncHandler>([](const es::Event&) { return Ok(); });
  reactor.RegisterEventHandler(handler, es::kKindFunctionRepo);
  reactor.RegisterEventSource(std::make_shared<FailingSource>(), "Broken");
  // Sources start in the order of their names, so "Busy" comes after "Broken" and its events show
  // that a failed start does not hold up the rest.
  reactor.RegisterEventSource(std::make_shared<BusySource>(reactor.Sink(), "a"), "Busy");
  StopSignal stop;
  reactor.Run(stop);
  // Run starts the sources on the calling thread, so the line is there when it returns.
  EXPECT_EQ(logs.Count("failed to start adapter for eventSource Broken"), 1);
  EXPECT_EQ(logs.Count("reactor's workers coroutine are running"), 1);
  ASSERT_TRUE(Eventually([&] { return handler->Count() > 10; }));
  stop.Stop();
  EXPECT_EQ(logs.Count("stop channel is closed"), 1);
  EXPECT_EQ(logs.Count("closing queue of reactor"), 1);
  reactor.Stop();
  // The workers have ended by now, so this count is final and the late event must not raise it.
  const auto handled = handler->Count();
  reactor.Add(MakeEvent(es::kKindFunctionRepo, "late"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handler->Count(), handled) << "an event was handled after the stop";
}

TEST(ReactorLifecycle, WorkerLoopRestartsAfterAThrowingHandler) {
  test::support::logging::LogCapture logs;
  Reactor::Options o;
  o.workerRestartDelay = 20ms;
  // With one worker, "good" can only be handled if the loop that ended on "bad" starts again.
  Reactor reactor(1, o);
  auto handler = std::make_shared<FuncHandler>([](const es::Event& e) -> Status {
    if (e.KeyRef == "bad") throw std::runtime_error("broken record");
    return Ok();
  });
  reactor.RegisterEventHandler(handler, es::kKindFunctionRepo);
  StopSignal stop;
  reactor.Run(stop);
  reactor.Add(MakeEvent(es::kKindFunctionRepo, "bad"));
  // At least one, because "bad" is retried on the real clock and may already have failed again.
  ASSERT_TRUE(Eventually(
      [&] { return logs.Count("event handler of FunctionRepo failed: broken record") >= 1; }));
  reactor.Add(MakeEvent(es::kKindFunctionRepo, "good"));
  EXPECT_TRUE(Eventually([&] {
    auto seen = handler->Seen();
    return std::find(seen.begin(), seen.end(), "Added:good:") != seen.end();
  }));
  stop.Stop();
}

TEST(ReactorLifecycle, StartStopStress) {
  // A fixed seed repeats the same sequence of pauses in each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    auto reactor = NewReactor(100);
    std::atomic<int> handled{0};
    reactor->RegisterEventHandler(std::make_shared<FuncHandler>([&](const es::Event&) {
                                    ++handled;
                                    // Every third round fails its events, so the stop also meets
                                    // retries that are still waiting.
                                    return round % 3 == 0 ? Fail("again") : Ok();
                                  }),
                                  es::kKindFunctionRepo);
    reactor->RegisterEventSource(std::make_shared<BusySource>(reactor->Sink(), "s"), "Busy");
    StopSignal stop;
    reactor->Run(stop);
    // Between 0 and 1999 microseconds, so the stop falls at different points of the start and the
    // first events.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    // Over 24 rounds each way of stopping comes up six times, two of them with failing events.
    switch (round % 4) {
      case 0:  // the stop signal, then the destructor
        stop.Stop();
        break;
      case 1:  // the destructor alone
        break;
      case 2:  // the stop signal from another thread while the reactor is destroyed
      {
        // The copy shares its state with stop, so this closes the signal Run was given. Leaving
        // the block joins the thread before the round goes on.
        std::jthread stopper([stop] { stop.Stop(); });
        reactor.reset();
        break;
      }
      case 3:  // Stop, then the stop signal
        reactor->Stop();
        stop.Stop();
        break;
    }
    // The handler refers to handled, which is declared after reactor and would be destroyed before
    // it, so the reactor has to be gone by here.
    reactor.reset();
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::reactor::types
