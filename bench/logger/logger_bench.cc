// Cost of a run-log call: an enabled info line with two fields written to a file, and calls
// below the configured level; lines from 1 and 8 threads into one file, written directly and
// through the asynchronous sink, and access-log lines (always asynchronous).
// Allocations per call are counted by the allocation probe of test/support/memory.
//
// Build for measuring in an optimised tree, never the Ci type:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build-rel --target logger_bench && build-rel/bin/logger_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>

#include "pkg/common/logger/interface_logger.h"
#include "pkg/common/logger/log.h"
#include "test/support/memory/alloc_probe.h"

namespace {

namespace memory = taskweave::test::support::memory;
namespace logger = taskweave::common::logger;
namespace fs = std::filesystem;

struct FileLogger {
  explicit FileLogger(const char* level, bool async = false) {
    static int serial = 0;
    dir = fs::temp_directory_path() /
          ("tw-logbench-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    fs::create_directories(dir);
    auto info = logger::config::DefaultCoreInfo();
    info.FilePath = dir.string();
    info.Level = level;
    info.Tick = 0;  // every line is written
    log.emplace(*logger::InitRunLogWithConfig("bench", info, {.async = async}));
  }
  ~FileLogger() { fs::remove_all(dir); }
  fs::path dir;
  std::optional<logger::FormatLogger> log;
};

void Report(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(memory::ProcessAllocations() - before) /
                         static_cast<double>(state.iterations()));
}

// Allocations per call of this thread, averaged over the threads of the run.
void ReportThread(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(memory::ThreadAllocations() - before) /
                             static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());  // lines per second, summed over the threads
}

void BM_InfoTwoFieldsToFile(benchmark::State& state) {
  FileLogger f("INFO");
  const std::string traceID = "3f2a9c1e";
  uint64_t before = memory::ProcessAllocations();
  for (auto _ : state) {
    f.log->Info("request finished", logger::String("traceID", traceID), logger::Int("cost", 12));
  }
  Report(state, before);
}
BENCHMARK(BM_InfoTwoFieldsToFile);

void BM_InfofTwoArgsToFile(benchmark::State& state) {
  FileLogger f("INFO");
  uint64_t before = memory::ProcessAllocations();
  for (auto _ : state) f.log->Infof("request %s finished in %d ms", "3f2a9c1e", 12);
  Report(state, before);
}
BENCHMARK(BM_InfofTwoArgsToFile);

void BM_DebugBelowLevel(benchmark::State& state) {
  FileLogger f("INFO");
  const std::string traceID = "3f2a9c1e";
  uint64_t before = memory::ProcessAllocations();
  for (auto _ : state) {
    f.log->Debug("request finished", logger::String("traceID", traceID), logger::Int("cost", 12));
  }
  Report(state, before);
}
BENCHMARK(BM_DebugBelowLevel);

void BM_DebugfBelowLevel(benchmark::State& state) {
  FileLogger f("INFO");
  uint64_t before = memory::ProcessAllocations();
  for (auto _ : state) f.log->Debugf("request %s finished in %d ms", "3f2a9c1e", 12);
  Report(state, before);
}
BENCHMARK(BM_DebugfBelowLevel);

// Loggers shared by the threads of one run: made before the threads start, dropped after they
// end (Setup and Teardown run once per run).
std::optional<FileLogger> sharedRunLog;

void BM_RunLogThreads(benchmark::State& state) {
  const std::string traceID = "3f2a9c1e";
  const uint64_t before = memory::ThreadAllocations();
  for (auto _ : state) {
    sharedRunLog->log->Info("request finished", logger::String("traceID", traceID),
                            logger::Int("cost", 12));
  }
  ReportThread(state, before);
  (void)sharedRunLog->log->Sync();
}
BENCHMARK(BM_RunLogThreads)
    ->Setup([](const benchmark::State&) { sharedRunLog.emplace("INFO"); })
    ->Teardown([](const benchmark::State&) { sharedRunLog.reset(); })
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The same lines through the asynchronous sink: callers copy into the buffer, one writer thread
// writes the batches (and callers wait when it falls behind, so the figure is the sustained
// rate, not only the hand-over).
void BM_RunLogAsyncThreads(benchmark::State& state) { BM_RunLogThreads(state); }
BENCHMARK(BM_RunLogAsyncThreads)
    ->Setup([](const benchmark::State&) { sharedRunLog.emplace("INFO", true); })
    ->Teardown([](const benchmark::State&) { sharedRunLog.reset(); })
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

struct AccessLog {
  AccessLog() {
    dir = fs::temp_directory_path() / ("tw-accbench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "log.json")
        << R"({"filepath":")" << dir.string()
        << R"(","level":"DEBUG","rolling":{"maxsize":400,"maxbackups":1,"maxage":1,)"
        << R"("compress":true}})";
    log.emplace(*logger::NewInterfaceLogger((dir / "log.json").string(), "bench-interface",
                                            logger::InterfaceEncoderConfig{}));
  }
  ~AccessLog() {
    log.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::optional<logger::InterfaceLogger> log;
};

std::optional<AccessLog> sharedAccessLog;

void BM_AccessLogThreads(benchmark::State& state) {
  const uint64_t before = memory::ThreadAllocations();
  for (auto _ : state) sharedAccessLog->log->Write("biz01|tenant01|f1|$latest|trace9|200|12");
  ReportThread(state, before);
  (void)sharedAccessLog->log->Logger().Sync();
}
BENCHMARK(BM_AccessLogThreads)
    ->Setup([](const benchmark::State&) { sharedAccessLog.emplace(); })
    ->Teardown([](const benchmark::State&) { sharedAccessLog.reset(); })
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
