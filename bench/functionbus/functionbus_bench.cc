// The bus's per-invocation paths: one try's reads (route check, status on an open gate, route,
// future look-up) on distinct instances per thread, a dispatch to the start of its work on an
// idle dispatcher, and a future's create/set/wait/delete cycle.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/functionbus/common/bus_context.h"
#include "pkg/functionbus/proxy/instancemanager/dispatcher/dispatcher.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/functionbus/utils/futurestore/futurestore.h"
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"

namespace {

namespace concurrency = taskweave::common::concurrency;
namespace common = taskweave::functionbus::common;
namespace dispatcher = taskweave::functionbus::proxy::instancemanager::dispatcher;
namespace routemanager = taskweave::functionbus::proxy::instancemanager::routemanager;
namespace futurestore = taskweave::functionbus::utils::futurestore;
namespace ism = taskweave::scheduler::localscheduler::instancestatusmanager;

constexpr int kInstancesPerThread = 64;
constexpr int kMaxThreads = 16;

// One bus's objects, shared by every benchmark thread.
struct Bus {
  Bus() {
    timers.Start();
    // A running bus always has earlier timers pending (heartbeats, idle timers), so a new
    // removal timer does not wake the timer thread; this one stands for them.
    sentinel = timers.Every(std::chrono::seconds(60), [] {});
    common::BusContextOptions o;
    o.env = common::Environment{"10.0.0.1", "10.0.0.1", "node", "node-1"};
    o.timers = &timers;
    o.executor = &executor;
    ctx = std::make_unique<common::BusContext>(std::move(o));
    status = std::make_shared<ism::InstancesStatusMGR>(timers, std::chrono::seconds(60));
    routes = std::make_unique<routemanager::RouteStorage>(*ctx, *status);
    futures = std::make_unique<futurestore::FutureStore>(timers, concurrency::SystemClock(),
                                                         std::chrono::seconds(900));
    for (int t = 0; t < kMaxThreads; ++t) {
      for (int i = 0; i < kInstancesPerThread; ++i) {
        std::string id = Instance(t, i);
        routemanager::RouteInfo r;
        r.DeployedNode = "node-1";
        r.FuncKey = "tenant/fn/v1";
        r.Status = taskweave::common::constants::kInstanceStatusRunning;
        routes->UpdateRouteInMemory(id, r, false);
        futures->Add(taskweave::functionbus::utils::futurestore::zdfuture::NewFuture("req-" + id));
      }
    }
  }
  static std::string Instance(int thread, int i) {
    return "instance-" + std::to_string(thread) + "-" + std::to_string(i);
  }

  concurrency::TimerService timers;
  concurrency::Timer sentinel;
  concurrency::ElasticExecutor executor;
  std::unique_ptr<common::BusContext> ctx;
  std::shared_ptr<ism::InstancesStatusMGR> status;
  std::unique_ptr<routemanager::RouteStorage> routes;
  std::unique_ptr<futurestore::FutureStore> futures;
};

Bus& TheBus() {
  static Bus* bus = new Bus();  // lives until the benchmark ends
  return *bus;
}

void BM_TryReadPath(benchmark::State& state) {
  Bus& bus = TheBus();
  std::vector<std::string> ids, reqs;
  for (int i = 0; i < kInstancesPerThread; ++i) {
    ids.push_back(Bus::Instance(state.thread_index(), i));
    reqs.push_back("req-" + ids.back());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& id = ids[i];
    bool exists = bus.routes->CheckRouteExist(id);
    auto status = bus.routes->GetStatus(id);
    auto route = bus.routes->GetRoute(id);
    auto future = bus.futures->Get(reqs[i]);
    benchmark::DoNotOptimize(exists);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(route);
    benchmark::DoNotOptimize(future);
    i = (i + 1) % ids.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryReadPath)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_DispatchToStart(benchmark::State& state) {
  Bus& bus = TheBus();
  auto d = dispatcher::InstanceDispatcher::Create(
      dispatcher::InstanceDispatcher::Options{&bus.executor, &bus.timers, std::chrono::seconds(3)});
  std::atomic<int> started{0};
  int expected = 0;
  for (auto _ : state) {
    dispatcher::RequestMeta m;
    m.RequestID = "bench";
    m.Fn = [&started]() -> taskweave::Status {
      started.fetch_add(1, std::memory_order_release);
      return taskweave::Ok();
    };
    (void)d->Dispatch(std::move(m));
    ++expected;
    while (started.load(std::memory_order_acquire) != expected) {
    }
  }
  // Let the last request give its slot back before the next run.
  while (d->InFlight() != 0) std::this_thread::yield();
}
BENCHMARK(BM_DispatchToStart)->UseRealTime();

void BM_FutureCycle(benchmark::State& state) {
  Bus& bus = TheBus();
  std::string id = "cycle-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    // Each request has its own response.
    auto resp = std::make_shared<const common::Response>();
    auto f =
        taskweave::functionbus::proxy::instancemanager::instancefuture::NewFuture(*bus.futures, id);
    f->SetResponse(std::move(resp));
    benchmark::DoNotOptimize(f->GetResponse());
    bus.futures->Delete(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FutureCycle)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
