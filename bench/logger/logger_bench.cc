// Cost of a run-log call: an enabled info line with two fields written to a file, and calls
// below the configured level. Allocations per call are counted through a replaced global
// operator new.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "pkg/common/logger/log.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// Both sides go through malloc/free on purpose; the compiler cannot see that they pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace logger = taskweave::common::logger;
namespace fs = std::filesystem;

struct FileLogger {
  explicit FileLogger(const char* level) {
    dir = fs::temp_directory_path() / ("tw-logbench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto info = logger::config::DefaultCoreInfo();
    info.FilePath = dir.string();
    info.Level = level;
    info.Tick = 0;  // every line is written
    log.emplace(*logger::InitRunLogWithConfig("bench", info));
  }
  ~FileLogger() { fs::remove_all(dir); }
  fs::path dir;
  std::optional<logger::FormatLogger> log;
};

void Report(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_InfoTwoFieldsToFile(benchmark::State& state) {
  FileLogger f("INFO");
  const std::string traceID = "3f2a9c1e";
  uint64_t before = allocations.load();
  for (auto _ : state) {
    f.log->Info("request finished", logger::String("traceID", traceID), logger::Int("cost", 12));
  }
  Report(state, before);
}
BENCHMARK(BM_InfoTwoFieldsToFile);

void BM_InfofTwoArgsToFile(benchmark::State& state) {
  FileLogger f("INFO");
  uint64_t before = allocations.load();
  for (auto _ : state) f.log->Infof("request %s finished in %d ms", "3f2a9c1e", 12);
  Report(state, before);
}
BENCHMARK(BM_InfofTwoArgsToFile);

void BM_DebugBelowLevel(benchmark::State& state) {
  FileLogger f("INFO");
  const std::string traceID = "3f2a9c1e";
  uint64_t before = allocations.load();
  for (auto _ : state) {
    f.log->Debug("request finished", logger::String("traceID", traceID), logger::Int("cost", 12));
  }
  Report(state, before);
}
BENCHMARK(BM_DebugBelowLevel);

void BM_DebugfBelowLevel(benchmark::State& state) {
  FileLogger f("INFO");
  uint64_t before = allocations.load();
  for (auto _ : state) f.log->Debugf("request %s finished in %d ms", "3f2a9c1e", 12);
  Report(state, before);
}
BENCHMARK(BM_DebugfBelowLevel);

}  // namespace
