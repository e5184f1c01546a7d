// Cost of signing one object request (doAuth), which runs on every request of the object
// storage client: a V2 header signature and a V4 one, each with the headers a PUT carries.
// Allocations per call are counted through a replaced global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "strix/client.h"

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

namespace strix = taskweave::strix;

strix::StrixClient Client(const char* signature) {
  auto c = strix::New("STRIXTESTAK1234567890", "strixTestSecretKey/With+Chars=0123456789",
                      "http://10.0.0.5:9000",
                      {[signature](strix::config& c) { c.signature = signature; }});
  if (!c) std::abort();
  return *c;
}

void Sign(benchmark::State& state, const char* signature) {
  strix::StrixClient client = Client(signature);
  const strix::HeaderMap base = {{"Content-Type", {"application/zip"}},
                                 {"Content-Length", {"1048576"}},
                                 {"x-amz-meta-owner", {"repository"}}};
  const strix::ParamMap params;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    strix::HeaderMap headers = base;
    auto url = client.doAuth("PUT", "function-packages", "tenant-1/pkg-4711/code.zip", params,
                             headers, "");
    benchmark::DoNotOptimize(url);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

// The copy of the header map each iteration starts from, to subtract from the figures above.
void BM_HeaderCopyOnly(benchmark::State& state) {
  const strix::HeaderMap base = {{"Content-Type", {"application/zip"}},
                                 {"Content-Length", {"1048576"}},
                                 {"x-amz-meta-owner", {"repository"}}};
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    strix::HeaderMap headers = base;
    benchmark::DoNotOptimize(headers);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_DoAuthV2(benchmark::State& state) { Sign(state, "v2"); }
void BM_DoAuthV4(benchmark::State& state) { Sign(state, "v4"); }
BENCHMARK(BM_HeaderCopyOnly);
BENCHMARK(BM_DoAuthV2);
BENCHMARK(BM_DoAuthV4);

}  // namespace
