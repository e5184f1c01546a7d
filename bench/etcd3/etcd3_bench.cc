// Cost of the client-side work of an etcd call: making its context and turning a response into
// the plain records.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>

#include "pkg/common/etcd3/client.h"
#include "pkg/common/etcd3/context.h"
#include "pkg/common/etcd3/convert.h"
#include "test/support/memory/alloc_probe.h"

namespace etcd3 = taskweave::common::etcd3;
namespace probe = taskweave::test::support::memory;

namespace {

void CountAllocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(probe::ThreadAllocations() - before) /
                             static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}

// The context of one call under a deadline, as every caller makes it.
void BM_CallContext(benchmark::State& state) {
  const auto before = probe::ThreadAllocations();
  for (auto _ : state) {
    auto info = etcd3::CreateEtcdCtxInfo(
        etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5)));
    benchmark::DoNotOptimize(info);
    info.Cancel();
  }
  CountAllocs(state, before);
}
BENCHMARK(BM_CallContext)->Threads(1)->Threads(4)->Threads(8);

// A get of 100 pairs (64-byte keys, 1 KiB values) turned into a RangeResponse; the protobuf
// response is discarded afterwards, as the client does.
void BM_FromPbRange(benchmark::State& state) {
  etcdserverpb::RangeResponse proto;
  proto.mutable_header()->set_revision(42);
  for (int i = 0; i < 100; ++i) {
    auto* kv = proto.add_kvs();
    kv->set_key(std::string(60, 'k') + std::to_string(1000 + i));
    kv->set_value(std::string(1024, 'v'));
    kv->set_mod_revision(i + 1);
  }
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    etcdserverpb::RangeResponse resp = proto;
    const auto before = probe::ThreadAllocations();
    const auto start = std::chrono::steady_clock::now();
    auto out = etcd3::FromPb(std::move(resp));
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    allocs += probe::ThreadAllocations() - before;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FromPbRange)->UseManualTime();

}  // namespace
