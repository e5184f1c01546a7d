// Cost of the logger's formatting step: appending a line with a few operands to a reused buffer.
//
// Build for measuring in an optimised tree, never the Ci type:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build-rel --target gofmt_bench && build-rel/bin/gofmt_bench
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/common/gofmt/gofmt.h"

namespace {

namespace gofmt = taskweave::common::gofmt;

void BM_AppendfIntString(benchmark::State& state) {
  std::string out;
  const std::string id = "instance-7f3a";
  for (auto _ : state) {
    out.clear();
    gofmt::Appendf(out, "succeed to schedule instance %s, code: %d", id, 3003);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendfIntString);

void BM_AppendfFloatDuration(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    gofmt::Appendf(out, "cpu %.2f took %v", 0.375, std::chrono::microseconds(1500));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendfFloatDuration);

void BM_SprintfRecordList(benchmark::State& state) {
  const std::vector<std::string> names{"a", "bb", "ccc"};
  for (auto _ : state) {
    std::string s = gofmt::Sprintf("names: %v", names);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_SprintfRecordList);

}  // namespace
