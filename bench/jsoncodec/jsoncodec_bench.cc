// Cost of reading and writing a full function metadata record (the document the bus, the
// frontend and the worker manager decode on every function update). Allocations per call are
// counted through a replaced global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/metadata/metadata.h"
#include "test/support/memory/alloc_probe.h"

namespace {

namespace memory = taskweave::test::support::memory;
namespace jc = taskweave::common::jsoncodec;
namespace metadata = taskweave::common::metadata;

// The metadata fixture in its compact form, as it is stored in etcd.
const std::string& Document() {
  static const std::string text = [] {
    std::ifstream in(FIXTURE_FILE);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string compact;
    jc::AppendRaw(compact, ss.str());
    return compact;
  }();
  return text;
}

void Report(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(memory::ProcessAllocations() - before) /
                         static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document().size()));
}

void BM_DecodeFunction(benchmark::State& state) {
  const std::string& text = Document();
  if (!metadata::ParseFunction(text)) {
    state.SkipWithError("fixture does not decode");
    return;
  }
  const uint64_t before = memory::ProcessAllocations();
  for (auto _ : state) {
    auto f = metadata::ParseFunction(text);
    benchmark::DoNotOptimize(f);
  }
  Report(state, before);
}
BENCHMARK(BM_DecodeFunction);

void BM_EncodeFunction(benchmark::State& state) {
  const metadata::Function f = *metadata::ParseFunction(Document());
  const uint64_t before = memory::ProcessAllocations();
  for (auto _ : state) {
    std::string text = metadata::MarshalFunction(f);
    benchmark::DoNotOptimize(text);
  }
  Report(state, before);
}
BENCHMARK(BM_EncodeFunction);

}  // namespace
