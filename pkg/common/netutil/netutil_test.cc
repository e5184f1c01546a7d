/*
 * Drives the listen retry with callables that fail a set number of times, and checks the result,
 * the number of calls, the time paused and the log lines. Most of the timing is simulated through
 * the sleep option; the stop test alone waits in real time, since it has to interrupt a real
 * pause.
 */
#include "pkg/common/netutil/netutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/logger/log.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::common::netutil {
namespace {

using namespace std::chrono_literals;

// The process-wide logger's info lines and above, as the module's run log would have them.
struct CapturedLog : test::support::logging::LogCapture {
  CapturedLog() : LogCapture(logger::Level::kInfo) {}
};

bool Contains(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

TEST(TryWithListen, RetriesUntilTheListenSucceeds) {
  struct Case {
    const char* name;
    int failures;  // failures before the first success
    bool ok;
    std::size_t logLines;
    std::chrono::milliseconds paused;
  };
  // With the default 3 s pause, two failures give 2 log lines and 6 s. A listen that never
  // succeeds uses all 60 attempts: 60 pauses make 180 s, and 60 failure lines plus the closing one
  // make 61.
  const Case cases[] = {
      {"first try", 0, true, 0, 0ms},
      {"fails twice", 2, true, 2, 6s},
      {"never free", 1000, false, 61, 180s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    int calls = 0;
    std::chrono::milliseconds paused{0};
    ListenRetryOptions options;
    // Adds the pauses up instead of waiting, so the 180 s case ends at once.
    options.sleep = [&](std::chrono::milliseconds d) { paused += d; };
    Result<int> r = TryWithListen(
        [&]() -> Result<int> {
          // The count is compared before it is raised: with 2 failures, calls 0 and 1 fail and the
          // third returns the listener.
          if (calls++ < c.failures) return Fail("address already in use");
          return 42;  // the listener
        },
        "127.0.0.1:22423", options);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, 42);
    } else {
      EXPECT_EQ(r.error().Text(), "address already in use");
      EXPECT_EQ(calls, 60);
    }
    EXPECT_EQ(paused, c.paused);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.logLines);
    if (!lines.empty()) {
      EXPECT_TRUE(Contains(lines[0],
                           "failed to listen address 127.0.0.1:22423 for 0 times, "
                           "error: address already in use"))
          << lines[0];
    }
    if (!c.ok) {
      EXPECT_TRUE(Contains(lines.back(),
                           "failed to listen address 127.0.0.1:22423, error: try 60 "
                           "times that have reached max retry times"))
          << lines.back();
    }
  }
}

// A stop ends the retries, in a pause or before an attempt, with the last listen error.
TEST(TryWithListen, StopEndsTheRetries) {
  CapturedLog log;
  std::stop_source stop;
  ListenRetryOptions options;
  options.stop = stop.get_token();
  int calls = 0;
  // The request comes 100 ms in, during the 3 s pause that follows the first failed attempt.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  Result<int> r = TryWithListen(
      [&]() -> Result<int> {
        ++calls;
        return Fail("address already in use");
      },
      "127.0.0.1:22423", options);
  const auto took = std::chrono::steady_clock::now() - before;
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a joinable
  // std::thread terminates the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "address already in use");
  EXPECT_EQ(calls, 1);
  EXPECT_LT(took, 2s);  // not the 3 s pause, let alone 60 of them

  // Stopped before the first attempt: nothing is tried.
  ListenRetryOptions stopped;
  // A stop source stays stopped once requested, so this token is already set when the retry
  // begins.
  stopped.stop = stop.get_token();
  auto none = TryWithListen([&]() -> Result<int> { return 1; }, "x", stopped);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "listen of x stopped");
}

TEST(TryWithListen, MoveOnlyListener) {
  ListenRetryOptions options;
  options.sleep = [](std::chrono::milliseconds) {};
  // A unique_ptr cannot be copied, so this compiles only while the listener is moved all the way
  // to the caller.
  auto r = TryWithListen([]() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); },
                         "x", options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 7);
}

}  // namespace
}  // namespace taskweave::common::netutil
