// The worker manager's caches on the placement's road: a snapshot of every worker's free
// resources with one acquire and the release, and the cache side of recording a new instance,
// which must not wait for etcd whether it is up or stopped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/latency.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/worker-manager/cache/instancecache/instancecache.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "test/support/etcd/etcd_server.h"

namespace {

namespace wm = taskweave::worker_manager::cache;
namespace etcd3 = taskweave::common::etcd3;
using Clock = std::chrono::steady_clock;

double Us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Group records are never written here: the cache only needs a client to hold.
class NoEtcd : public etcd3::EtcdClientInterface {
 public:
  taskweave::Result<etcd3::RangeResponse> GetResponse(
      const etcd3::EtcdCtxInfo&, std::string_view,
      std::initializer_list<etcd3::OpOption>) const override {
    return etcd3::RangeResponse{};
  }
  taskweave::Status Put(const etcd3::EtcdCtxInfo&, std::string_view, std::string_view,
                        std::initializer_list<etcd3::OpOption>) const override {
    return taskweave::Ok();
  }
  taskweave::Status Delete(const etcd3::EtcdCtxInfo&, std::string_view,
                           std::initializer_list<etcd3::OpOption>) const override {
    return taskweave::Ok();
  }
};

void BM_TakeWorkerSnapshot(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  wm::workercache::GenericWorkerCache cache(std::make_shared<NoEtcd>());
  std::vector<std::string> ids;
  for (int i = 0; i < workers; ++i) {
    auto w = std::make_shared<wm::WorkerInstance>();
    w->WorkerID = "pool-500-512-java8-" + std::to_string(i);
    w->DeployNode = "node-" + std::to_string(i % 10);
    w->FreeCPU = w->TotalCPU = 1'000'000'000;
    w->FreeMem = w->TotalMem = 1'000'000'000;
    w->FreeCustomResource = {{"nvidia.com/gpu", 1'000'000}};
    ids.push_back(w->WorkerID);
    cache.AddWorker(std::move(w));
  }
  const wm::Resource r{1, 1, {{"nvidia.com/gpu", 1}}};
  std::vector<double> us;
  us.reserve(1 << 16);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto snap = cache.TakeWorkerSnapshot({});
    benchmark::DoNotOptimize(snap.workers.data());
    cache.AcquireWorkerResource(ids[n++ % ids.size()], r);
    snap.release();
    us.push_back(Us(t0, Clock::now()));
  }
  taskweave::bench::Percentiles(state, us);
}
BENCHMARK(BM_TakeWorkerSnapshot)->Arg(100)->Arg(1000);

// etcd up (range 1) or stopped after the client connected (range 0). Only the AddInstance call
// is timed; the record writes run behind it and are drained outside the timing.
void BM_AddInstance(benchmark::State& state) {
  const bool etcdUp = state.range(0) != 0;
  auto server = taskweave::test::support::etcd::EtcdServer::Create();
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  etcd3::EtcdConfig cfg;
  cfg.Servers = {(*server)->Endpoint()};
  auto client = etcd3::NewEtcdWatcher(cfg);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  if (!etcdUp) (*server)->Stop();
  wm::instancecache::GenericInstanceCache::Options o;
  o.callTimeout = std::chrono::milliseconds(200);
  o.metric = [](const auto&, std::string_view) {};
  o.statusSignal = [](const wm::FunctionKey&) {};
  etcd3::EtcdConfig limits;
  limits.LimitRate = 100000;
  limits.LimitBurst = 100000;
  wm::instancecache::GenericInstanceCache cache(std::make_shared<etcd3::EtcdClient>(*client),
                                                limits, o);
  const wm::FunctionKey fn{"vqk", "t1", "svc", "fn", "1"};
  std::vector<double> us;
  us.reserve(1 << 14);
  int n = 0;
  for (auto _ : state) {
    auto ins = std::make_shared<wm::FunctionInstance>();
    ins->InstanceID = "az-#-pod-" + std::to_string(n) + "-#-rt";
    ins->WorkerID = "pod-" + std::to_string(n++);
    ins->FuncMeta = fn;
    ins->ResourceSpec = {500, 256, {}};
    const auto t0 = Clock::now();
    cache.AddInstance(std::move(ins));
    us.push_back(Us(t0, Clock::now()));
  }
  taskweave::bench::Percentiles(state, us);
  cache.DrainRecordWrites();
}
BENCHMARK(BM_AddInstance)->ArgName("etcd_up")->Arg(1)->Arg(0)->Iterations(2000);

}  // namespace
