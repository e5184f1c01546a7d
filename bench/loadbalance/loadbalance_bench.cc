// Cost of one balancer pick and one rate-limiter take.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/loadbalance/loadbalance.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "test/support/memory/alloc_probe.h"

namespace lb = taskweave::common::loadbalance;
namespace rl = taskweave::common::ratelimit;
namespace cc = taskweave::common::concurrency;
namespace probe = taskweave::test::support::memory;

namespace {

// The argument is the number of nodes, with weights rising from 1: two nodes weigh 1 and 2, ten
// weigh 1 to 10. Adding them stays outside the timed loop.
void BM_WNGINXNext(benchmark::State& state) {
  lb::WNGINX b;
  for (int i = 0; i < state.range(0); ++i) b.Add(std::string("node-") + std::to_string(i), i + 1);
  for (auto _ : state) benchmark::DoNotOptimize(b.Next("", false));
}
BENCHMARK(BM_WNGINXNext)->Arg(2)->Arg(10);

// All nodes weigh 1, unlike the rising weights above, so the two results don't compare like with
// like. Reset comes after the last Add and before the first pick.
void BM_WLVSNext(benchmark::State& state) {
  lb::WLVS b;
  for (int i = 0; i < state.range(0); ++i) b.Add(std::string("node-") + std::to_string(i), 1);
  b.Reset();
  for (auto _ : state) benchmark::DoNotOptimize(b.Next("", false));
}
BENCHMARK(BM_WLVSNext)->Arg(10);

// A ring of 20 nodes (instance addresses, longer than a short-string buffer) and 100 keys that
// are already anchored: the steady state of a pick. "allocs" counts heap allocations per pick.
template <class Pick>
void CHGenericAnchored(benchmark::State& state, Pick pick) {
  lb::CHGeneric b;
  for (int i = 0; i < 20; ++i) b.Add("192.168.100." + std::to_string(100 + i) + ":22423", 1);
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i)
    keys.push_back("zd:cn:vqk:tenant:function:0-s-f" + std::to_string(i));
  // Picks every key once before counting, so that the work of a key's first pick stays out of the
  // figures.
  for (const auto& k : keys) pick(b, k);
  std::size_t i = 0;
  const auto before = probe::ThreadAllocations();
  for (auto _ : state) {
    pick(b, keys[i]);
    // Wraps after the last key, so 250 iterations use keys 0 to 49 three times and the rest twice.
    i = (i + 1) % keys.size();
  }
  // The division by iterations is done here, so kAvgThreads only has to average over threads: 500
  // allocations in 1000 picks give 0.5.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(probe::ThreadAllocations() - before) /
                             static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
}

void BM_CHGenericNextAnchored(benchmark::State& state) {
  CHGenericAnchored(state, [](lb::CHGeneric& b, const std::string& k) {
    benchmark::DoNotOptimize(b.Next(k, false));
  });
}
BENCHMARK(BM_CHGenericNextAnchored);

// Differs from the benchmark above only in calling NextText instead of Next, so the two can be
// compared directly.
void BM_CHGenericNextTextAnchored(benchmark::State& state) {
  CHGenericAnchored(state, [](lb::CHGeneric& b, const std::string& k) {
    benchmark::DoNotOptimize(b.NextText(k, false));
  });
}
BENCHMARK(BM_CHGenericNextTextAnchored);

void BM_InvokeLimiterTake(benchmark::State& state) {
  // Shared by all benchmark threads and kept between runs. It is constructed before the manager
  // that uses it and therefore destroyed after it.
  static cc::TimerService timers;
  timers.Start();
  static rl::InvokeManager manager(true, cc::SystemClock(), timers, [] {
    return rl::LimitSettings{true, 1LL << 40, 1e9};  // never refuses: measures the check itself
  });
  std::vector<std::string> tenants;
  for (int i = 0; i < 64; ++i) tenants.push_back("tenant-" + std::to_string(i));
  // Threads start on different tenants, thread 3 on tenant-3 for instance, and each then cycles
  // through all 64.
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.Take(tenants[i % tenants.size()]));
    ++i;
  }
}
BENCHMARK(BM_InvokeLimiterTake)->Threads(1)->Threads(4)->Threads(8);

}  // namespace

namespace {

void BM_AliasGetFuncVersionURN(benchmark::State& state) {
  namespace ar = taskweave::common::aliasroute;
  static ar::Aliases table;
  // Fills the table once: a thread that arrives meanwhile waits for the initialiser, and the timed
  // loop then only looks entries up.
  static const bool filled = [] {
    for (int i = 0; i < 100; ++i) {
      ar::Alias a;
      a.AliasURN = "zd:cn:vqk:t1:function:0-s-f" + std::to_string(i) + ":prod";
      a.RoutingConfigs = std::vector<ar::routingConfig>{{"v1", 0.7}, {"v2", 0.3}};
      table.AddAlias(a);
    }
    return true;
  }();
  benchmark::DoNotOptimize(filled);
  // Spaces the threads' starting points: at 4 threads they begin with aliases 0, 7, 14 and 21.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  std::vector<std::string> urns;
  // Must build the same text as AliasURN above, so that each lookup names an alias in the table.
  for (int k = 0; k < 100; ++k)
    urns.push_back("zd:cn:vqk:t1:function:0-s-f" + std::to_string(k) + ":prod");
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.GetFuncVersionURN(urns[i % urns.size()]));
    ++i;
  }
}
BENCHMARK(BM_AliasGetFuncVersionURN)->Threads(1)->Threads(4);

}  // namespace
