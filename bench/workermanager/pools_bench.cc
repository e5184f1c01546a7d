// Taking a ready pool pod on a cold start: the pool lookup and take (GetPod's own work, under
// the pool's lock) and the label patch that follows it to the API server (here the fake one on
// loopback), timed apart, with 1 and 100 pools in the table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/support/latency.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "test/support/kube/fake_apiserver.h"

namespace {

namespace pm = taskweave::worker_manager::poolmanager;
namespace k8s = taskweave::common::k8sclient;
using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

// Microseconds as a double, so a step shorter than 1 us keeps its fraction: 250 ns gives 0.25.
double ElapsedUs(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// A fake API server (no simulators) and a started pool manager over `pools` pools of 512 MiB,
// 100 + i millicores each.
struct Cluster {
  // The order of these members matters: manager is given pointers to timers and registry and is
  // declared after them, so it is destroyed first, while both still exist.
  std::unique_ptr<taskweave::test::support::kube::FakeApiServer> fake;
  taskweave::common::concurrency::TimerService timers;
  pm::HostVolumeRegistry registry;
  std::unique_ptr<pm::PoolMgr> manager;

  // On failure the benchmark is marked as skipped and manager stays null, so a caller must return
  // on false before it uses manager.
  bool Start(benchmark::State& state, int pools) {
    taskweave::test::support::kube::FakeOptions fo;
    fo.simulateDeployments = false;
    fo.simulateKubelet = false;
    auto f = taskweave::test::support::kube::FakeApiServer::Start(fo);
    if (!f) {
      state.SkipWithError(f.error().c_str());
      return false;
    }
    fake = std::move(*f);
    k8s::RestConfig cfg;
    cfg.Host = fake->URL();
    cfg.QPS = 0;
    auto client = k8s::Client::New(cfg);
    fake->Put("deployments", {{"apiVersion", "apps/v1"},
                              {"kind", "Deployment"},
                              {"metadata", {{"name", "worker-manager"}, {"namespace", "ns"}}}});
    pm::TemplateSettings t;
    auto& s = t.containers;
    s.poolMgr.RuntimeConfigs = {
        {"init", {"", "", "i"}}, {"worker", {"", "", "w"}}, {"python3.8", {"", "", "p"}}};
    s.poolMgr.VolumeConfig.LogMountPath = s.poolMgr.VolumeConfig.RuntimeLogMountPath =
        s.poolMgr.VolumeConfig.UserOutputMountPath = "/log";
    s.volumes.volume = s.poolMgr.VolumeConfig;
    s.volumes.deployDir = "/d";
    s.k8sCidr = []() -> taskweave::Result<taskweave::worker_manager::config::K8sCidr> {
      return taskweave::worker_manager::config::K8sCidr{};
    };
    // Every variable reads as empty, so the settings do not depend on the environment of the
    // machine that runs the benchmark.
    s.getenv = [](const char*) { return std::string(); };
    s.poolMgr.PoolList.PodGcTime = 5;
    for (int i = 0; i < pools; ++i) {
      taskweave::worker_manager::config::PoolConfig e;
      e.Name = "p" + std::to_string(i);
      e.RunTimeName = "python3.8";
      // The CPU is what sets the pools apart, since runtime and memory are the same for all: with
      // 100 pools it runs from 100 for p0 to 199 for p99.
      e.LimitCPU = e.RequestCPU = 100 + i;
      e.LimitMemory = e.RequestMemory = 512;
      e.Annotations = {{"a", "b"}};
      s.poolMgr.PoolList.Pool.push_back(e);
    }
    t.ns = "ns";
    manager = std::make_unique<pm::PoolMgr>(
        *client, t,
        pm::PoolMgr::Options{&timers, nullptr, std::chrono::milliseconds(60000), &registry});
    (void)manager->Start(std::nullopt);
    return true;
  }
};

void BM_GetPod(benchmark::State& state) {
  const int pools = static_cast<int>(state.range(0));
  Cluster cluster;
  if (!cluster.Start(state, pools)) return;
  auto& fake = cluster.fake;
  auto& manager = *cluster.manager;
  pm::PodRequest req;
  req.Language = "python3.8";
  // Asks for a pool in the middle of the table: 1 pool gives 100, which is p0, and 100 pools give
  // 150, which is p50.
  req.CPU = 100 + pools / 2;
  req.Memory = 512;
  // Packed from the same CPU, memory and runtime as the request, so that the label on each pod
  // names the pool GetPod is asked for.
  const std::string standard = pm::PackPoolStandard(req.CPU, 512, "python3.8", {});
  std::vector<double> lookup, patch;
  int n = 0;
  for (auto _ : state) {
    json pod = {{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata",
                 {{"name", "pod-" + std::to_string(n++)},
                  {"namespace", "ns"},
                  {"labels", {{"standard", standard}, {"isPoolPod", "true"}}},
                  {"annotations", {{"used", "false"}}}}},
                {"spec", {{"nodeName", "node-a"}}},
                {"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
    // The manager is given the object as the server returned it, not the literal built above.
    pod = fake->Put("pods", pod);
    manager.AddPod(pod);
    // The clock starts after Put and AddPod, so the making of the pod is in neither figure. Each
    // round adds one ready pod and takes one.
    const auto t0 = SteadyClock::now();
    auto got = manager.GetPod(req);
    const auto t1 = SteadyClock::now();
    // Waits for the label patch that GetPod left behind, so t1 to t2 is the patch and t0 to t1 the
    // take alone.
    manager.DrainPatches();
    const auto t2 = SteadyClock::now();
    if (!got) {
      state.SkipWithError(got.error().c_str());
      break;
    }
    // The taken pod's update event, as the pod handler delivers it, takes it out of the pool.
    if (auto patched = fake->Get("pods", "ns", k8s::Name(*got))) manager.UpdatePod(*patched);
    lookup.push_back(ElapsedUs(t0, t1));
    patch.push_back(ElapsedUs(t1, t2));
  }
  taskweave::bench::Percentiles(state, lookup);
  // Sorted so that a percentile is a plain index. These go out under counters of their own, beside
  // the ones Percentiles sets for the lookup.
  std::sort(patch.begin(), patch.end());
  // Empty when the first GetPod failed; there is then no element to index, and size() - 1 would
  // wrap round.
  if (!patch.empty()) {
    state.counters["patch_p50_us"] = patch[patch.size() / 2];
    // With 2000 samples p50 is index 1000 and p99 is index 2000 * 99 / 100 = 1980.
    state.counters["patch_p99_us"] = patch[std::min(patch.size() - 1, patch.size() * 99 / 100)];
  }
}
// The fixed count makes both runs store the same number of pods in the fake server, so 1 and 100
// pools differ in the table size only.
BENCHMARK(BM_GetPod)->ArgName("pools")->Arg(1)->Arg(100)->Iterations(2000);

// The pool lookup alone: the request's standard text and the hash-map lookup of its pool.
void BM_PoolLookup(benchmark::State& state) {
  const int pools = static_cast<int>(state.range(0));
  Cluster cluster;
  if (!cluster.Start(state, pools)) return;
  auto& manager = *cluster.manager;
  std::vector<double> us;
  // Room for 65536 samples, so the vector is not regrown in the loop until a run goes past that.
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    // The standard text is packed inside the timed part, since a real lookup has to build its key
    // first.
    auto pool = manager.GetPool(pm::PackPoolStandard(100 + pools / 2, 512, "python3.8", {}));
    benchmark::DoNotOptimize(pool);
    us.push_back(ElapsedUs(t0, SteadyClock::now()));
  }
  taskweave::bench::Percentiles(state, us);
}
// The pool asked for moves with the table: 1000 pools give CPU 600, which is p500.
BENCHMARK(BM_PoolLookup)->ArgName("pools")->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
