/*
 * Tests the log gate through the lines that reach a MemorySink and through its counters. Each
 * event is a Store followed by a Print: Store moves the counter, and Print only reads it. Every
 * test builds its own gate, so the process-wide one and its counters are not involved.
 */
#include "pkg/common/logger/logwrap/logwrap.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "test/support/logging/memory_sink.h"

namespace logger = taskweave::common::logger;
namespace logwrap = taskweave::common::logger::logwrap;

namespace {

using taskweave::test::support::logging::MemorySink;

// Level debug and no sampling, so only the gate can hold a line back. `sink` is declared before
// `log` because the initializer of `log` reads it.
struct GateFixture {
  GateFixture()
      : sink(std::make_shared<MemorySink>()),
        log(logger::NewLogger(logger::LoggerOptions{logger::Level::kDebug, std::nullopt, sink,
                                                    logger::NewCustomEncoder(), nullptr})),
        gate(&log) {}
  std::shared_ptr<MemorySink> sink;
  logger::FormatLogger log;
  logwrap::Gate gate;
};

// Event 1 sets the counter to 0, events 2 to 10 take it from 1 to 9, event 11 wraps it to 0 and
// event 12 makes it 1.
TEST(LogGateTest, OfTwelveEventsTheFirstAndEleventhAreLogged) {
  GateFixture f;
  std::vector<int> logged;
  for (int i = 1; i <= 12; ++i) {
    size_t before = f.sink->Lines().size();
    f.gate.Store("runtime-1");
    f.gate.Print("runtime-1", "WARN", "runtime %s exited, event %d", "runtime-1", i);
    if (f.sink->Lines().size() > before) logged.push_back(i);
  }
  EXPECT_EQ(logged, (std::vector<int>{1, 11}));
  auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" WARN "), std::string::npos);
  EXPECT_NE(lines[1].find("] runtime runtime-1 exited, event 11\n"), std::string::npos);
}

TEST(LogGateTest, KeysCountApartAndAnUnstoredKeyAlwaysLogs) {
  GateFixture f;
  f.gate.Store("a");
  f.gate.Store("a");
  EXPECT_EQ(f.gate.Counter("a"), 1);
  EXPECT_EQ(f.gate.Counter("b"), 0);
  // Silent, because the second Store moved the counter of "a" to 1. Both lines counted below come
  // from "b", whose missing counter reads as 0.
  f.gate.Print("a", "INFO", "a");
  f.gate.Print("b", "INFO", "b");
  f.gate.Print("b", "INFO", "b");
  EXPECT_EQ(f.sink->Lines().size(), 2u);
  EXPECT_EQ(f.gate.Counter("b"), 0);  // Print does not count
}

TEST(LogGateTest, ARemovedKeyCountsAfreshAndOthersKeepTheirCounters) {
  GateFixture f;
  for (int i = 0; i < 3; ++i) f.gate.Store("a");
  f.gate.Store("b");
  f.gate.Store("b");
  // At this point "a" is at 2 and "b" at 1. Removing a key that was never stored must change
  // nothing.
  f.gate.Remove("a");
  f.gate.Remove("never-stored");
  EXPECT_EQ(f.gate.Counter("a"), 0);
  f.gate.Store("a");
  EXPECT_EQ(f.gate.Counter("a"), 0);  // the first event again
  f.gate.Store("a");
  EXPECT_EQ(f.gate.Counter("a"), 1);
  EXPECT_EQ(f.gate.Counter("b"), 1);
}

TEST(LogGateTest, LevelWords) {
  struct Case {
    const char* word;
    logger::Level level;
  };
  // The words match in upper case only, so "warn" falls back to info.
  const Case cases[] = {{"INFO", logger::Level::kInfo},   {"WARN", logger::Level::kWarn},
                        {"DEBUG", logger::Level::kDebug}, {"ERROR", logger::Level::kError},
                        {"info", logger::Level::kInfo},   {"warn", logger::Level::kInfo},
                        {"", logger::Level::kInfo}};
  for (const auto& c : cases) {
    EXPECT_EQ(logwrap::Gate::LevelOfWord(c.word), c.level) << c.word;
  }
}

TEST(LogGateTest, ConcurrentStoresAreAtomicPerKey) {
  GateFixture f;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) f.gate.Store("shared");
    });
  }
  // Joins the threads, so all stores are done before the counter is read.
  threads.clear();
  // 1000 stores: the first sets 0, the other 999 step it on: 999 % 10.
  EXPECT_EQ(f.gate.Counter("shared"), 9);
}

}  // namespace
