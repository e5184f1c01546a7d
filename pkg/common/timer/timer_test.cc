/*
 * Checks the delayed-call heap for order, parameter binding, adding from inside a call, and
 * ticking. Most tests set the Unix second by hand and call Tick themselves, so they need no
 * waiting. The last one uses the real process timer and waits for its thread.
 */
#include "pkg/common/timer/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/logger/log.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::common::timer {
namespace {

using namespace std::chrono_literals;

// Captures the process-wide logger's info lines and above for the test's life.
struct CapturedLog : test::support::logging::LogCapture {
  CapturedLog() : LogCapture(logger::Level::kInfo) {}
};

// The returned function keeps a pointer to this object, so a change to now is seen at the next
// reading, and the object must outlive the heap.
struct FakeUnix {
  int64_t now = 1'700'000'000;
  UnixSecondsFunc Func() {
    return [this] { return now; };
  }
};

TEST(DelayFuncHeap, RunsDueCallsInTargetOrderWithTheirParameters) {
  FakeUnix unix;
  DelayFuncHeap heap(unix.Func());
  std::vector<std::string> calls;
  auto record = [&](const std::string& dir, const std::string& file) {
    calls.push_back(dir + "/" + file);
  };
  heap.AddFunc(5, record, std::string("logs"), std::string("five"));
  // The literals are stored as const char* and become std::string only when the call runs.
  heap.AddFunc(3, record, "logs", "three");
  heap.AddFunc(0, record, "logs", "zero");
  EXPECT_EQ(heap.Len(), 3u);

  EXPECT_EQ(heap.Tick(), 1u);  // delay 0: due at the next tick
  unix.now += 2;
  EXPECT_EQ(heap.Tick(), 0u);
  // Now 3 seconds past the start: a target equal to the current second counts as due.
  unix.now += 1;
  EXPECT_EQ(heap.Tick(), 1u);
  unix.now += 10;
  EXPECT_EQ(heap.Tick(), 1u);
  EXPECT_EQ(calls, (std::vector<std::string>{"logs/zero", "logs/three", "logs/five"}));
  EXPECT_EQ(heap.Len(), 0u);
}

TEST(DelayFuncHeap, MismatchedParametersSkipTheCallAndWarn) {
  CapturedLog log;
  FakeUnix unix;
  DelayFuncHeap heap(unix.Func());
  bool called = false;
  // Two arguments for three parameters select the warning branch of AddFunc at compile time; Tick
  // still counts the entry.
  heap.AddFunc(
      0, [&](int, int, int) { called = true; }, 1, 2);
  EXPECT_EQ(heap.Tick(), 1u);
  EXPECT_FALSE(called);
  EXPECT_NE(
      log.Text().find("failed to executing function ,err: the number of params is not adapted"),
      std::string::npos)
      << log.Text();
}

TEST(DelayFuncHeap, AddFuncFromARunningCallDoesNotWait) {
  FakeUnix unix;
  DelayFuncHeap heap(unix.Func());
  int second = 0;
  // The inner AddFunc locks the heap's mutex, so this would hang if Tick held it during the call.
  heap.AddFunc(0, [&] { heap.AddFunc(0, [&] { ++second; }); });
  EXPECT_EQ(heap.Tick(), 2u);  // the call added during the tick is due as well
  EXPECT_EQ(second, 1);
}

TEST(DelayFuncHeap, TickerDrivesTheHeapEverySecond) {
  concurrency::FakeClock clock;
  concurrency::TimerService service(clock);
  FakeUnix unix;
  DelayFuncHeap heap(unix.Func());
  int calls = 0;
  heap.AddFunc(1, [&] { ++calls; });
  concurrency::Timer ticker = heap.StartTicker(service);
  clock.Advance(1s);
  service.RunDue();
  // The ticker's clock has moved but the Unix clock has not, so the target is still one second
  // ahead.
  EXPECT_EQ(calls, 0);
  unix.now += 1;
  clock.Advance(1s);
  service.RunDue();
  EXPECT_EQ(calls, 1);
  ticker.Stop();
}

TEST(ProcessTimer, NewTimerCreatesItOnceAndItRunsCalls) {
  NewTimer();
  DelayFuncHeap* first = ProcessTimer();
  ASSERT_NE(first, nullptr);
  NewTimer();
  EXPECT_EQ(ProcessTimer(), first);
  concurrency::OneShot<std::string> got;
  first->AddFunc(
      0, [got](const std::string& s) { got.Set(s); }, "ran");
  // The call runs in the ticker's thread, so the test has to wait for the value.
  EXPECT_EQ(got.WaitFor(10s), "ran");
}

}  // namespace
}  // namespace taskweave::common::timer
