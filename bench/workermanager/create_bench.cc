// Cold starts through the worker manager's create route: the module runs in this process as the
// launcher would start it (legacy instance manager, Kubernetes resource management) over a real
// etcd, the fake cluster API and a fake worker program that answers "/load" at once. The pool's
// pods are put by hand before each round and their taken state delivered afterwards, as the pod
// handler would. Clients post on keep-alive connections of their own.
//
// Counters: p50/p99 of the whole create as the client sees it, creates per second, and the two
// halves around the load: from the client's send to the load's arrival at the worker
// ("to_load"), and from there to the reply at the client ("from_load"). The fake worker's own
// share is measured apart by BM_BarePost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/latency.h"
#include "cmd/worker-manager/app/app.h"
#include "pkg/common/logger/log.h"
#include "pkg/worker-manager/poolmanager/poolmgr.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/fakeworker/fakeworker.h"
#include "test/support/http/client.h"
#include "test/support/kube/fake_apiserver.h"

namespace createbench {

namespace app = taskweave::cmd::worker_manager::app;
namespace pm = taskweave::worker_manager::poolmanager;
namespace http = taskweave::test::support::http;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// The key of the pool in GetPool. It has to agree with the CPU 500, memory 256 and runtime
// python3.8 of the pool in the configuration that Start writes.
constexpr const char* kStandard = "500-256-python3.8";
constexpr const char* kCreatePath = "/worker-manager/v1/functions/worker/create";
constexpr int kNodes = 4;

double Us(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The first field of /proc/loadavg, the one-minute load average; stays -1 when the file cannot be
// opened.
double Load1() {
  double l = -1;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

// Sorts its own copy and picks by index: of 1000 samples, p50 is v[500] and p99 is v[990]. Without
// samples no counters are added.
void Percentile(benchmark::State& state, const std::string& name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[name + "_p50_us"] = v[v.size() / 2];
  state.counters[name + "_p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The module and its servers, started once for the whole run.
class Platform {
 public:
  // The first call starts everything and may take many seconds. A failed start is not tried again:
  // Error() keeps its reason, and callers must check it before using the other methods.
  static Platform& Get() {
    static auto* p = new Platform();
    return *p;
  }
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }
  taskweave::test::support::fakeworker::FakeWorker& Worker() { return *worker_; }

  // Puts n ready pods of the pool and hands each to the pool manager; returns their names.
  std::vector<std::string> Refill(int n) {
    std::vector<std::string> names;
    // Pods copy the metadata and spec of the Deployment the module made, so this needs a
    // successful Start.
    const Json& tmpl = deployment_["spec"]["template"];
    for (int i = 0; i < n; ++i) {
      // The number goes on across rounds and benchmarks, so names never repeat within the process.
      // It also spreads the pods over the nodes: pod 5 lands on node-1, pod 8 on node-0.
      const std::string name =
          deployment_["metadata"].value("name", "") + "-" + std::to_string(++pods_);
      Json pod = {{"apiVersion", "v1"},
                  {"kind", "Pod"},
                  {"metadata", tmpl["metadata"]},
                  {"spec", tmpl["spec"]}};
      pod["metadata"]["name"] = name;
      pod["metadata"]["namespace"] = "ns";
      pod["spec"]["nodeName"] = "node-" + std::to_string(pods_ % kNodes);
      // Written as running and Ready from the outset. Every pod carries the fake worker's address,
      // so one worker receives the loads of all of them.
      pod["status"] = {{"phase", "Running"},
                       {"podIP", workerIP_},
                       {"hostIP", "127.0.0.1"},
                       {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
      pm::ProcessPoolMgr()->AddPod(fake_->Put("pods", std::move(pod)));
      names.push_back(name);
    }
    return names;
  }
  // Delivers the pods' current state to the pool manager, once their label patches are done.
  void Deliver(const std::vector<std::string>& names) {
    // Has to come before the reads below, or a pod could be delivered without the labels its
    // create gave it.
    pm::ProcessPoolMgr()->DrainPatches();
    for (const auto& n : names) {
      if (auto p = fake_->Get("pods", "ns", n)) pm::ProcessPoolMgr()->UpdatePod(*p);
    }
  }

 private:
  Platform() {
    error_ = Start();
    // Registered after a failed start too, since etcd may be running by then. Shutdown therefore
    // checks what exists before it joins or stops it.
    std::atexit([] { Platform::Get().Shutdown(); });
  }
  // Stops the module, then etcd (a process of its own).
  void Shutdown() {
    stop_.Stop();
    if (run_.joinable()) run_.join();
    if (etcd_ != nullptr) etcd_->Stop();
  }

  // Returns an empty string on success, otherwise the reason. The order matters: etcd, the
  // function's record, the fake cluster and the worker must exist before the configuration can
  // name them and the module can start on it.
  std::string Start() {
    dir_ = (fs::temp_directory_path() / ("wm-create-bench-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/log");
    auto e = taskweave::test::support::etcd::EtcdServer::Create();
    if (!e) return "etcd: " + e.error().Text();
    etcd_ = std::move(*e);
    // The name, version, CPU and memory are those BM_CreateRoute posts. One run of both argument
    // sets makes 1000 + 2000 creates, far below maxInstance.
    Json fn = {{"funcMetaData",
                {{"name", "0-svc-hello"},
                 {"functionUrn", "zd:cn:biz:tenant01:function:0-svc-hello"},
                 {"functionVersionUrn", "zd:cn:biz:tenant01:function:0-svc-hello:$latest"},
                 {"runtime", "python3.8"},
                 {"handler", "index.handler"},
                 {"timeout", 30},
                 {"version", "$latest"}}},
               {"resourceMetaData", {{"cpu", 500}, {"memory", 256}}},
               {"extendedMetaData", {{"instance_meta_data", {{"maxInstance", 1000000}}}}}};
    if (auto put = etcd_->Etcdctl(
            {"put",
             "/zd/functions/business/biz/tenant/tenant01/function/0-svc-hello/version/$latest",
             fn.dump()});
        !put) {
      return "etcdctl: " + put.error().Text();
    }
    taskweave::test::support::kube::FakeOptions fo;
    // Refill makes the pods and writes their status itself, so the fake cluster is not to simulate
    // either.
    fo.simulateDeployments = false;
    fo.simulateKubelet = false;
    auto f = taskweave::test::support::kube::FakeApiServer::Start(fo);
    if (!f) return "fake API server: " + f.error().Text();
    fake_ = std::move(*f);
    fake_->Put("deployments", {{"apiVersion", "apps/v1"},
                               {"kind", "Deployment"},
                               {"metadata", {{"name", "worker-manager"}, {"namespace", "ns"}}},
                               {"spec", {{"replicas", 0}}}});
    if (!fake_->WriteKubeconfig(dir_ + "/kubeconfig")) return "kubeconfig";
    // The pods' worker port is fixed: the fake worker takes it on a loopback address of its own.
    for (int i = 0; i < 200 && worker_ == nullptr; ++i) {
      const int n = (::getpid() + i * 7919) % 25000;
      const std::string ip =
          "127.0." + std::to_string(100 + n / 250) + "." + std::to_string(2 + n % 250);
      if (auto w = taskweave::test::support::fakeworker::FakeWorker::StartAt(ip, 8081)) {
        worker_ = std::move(*w);
        workerIP_ = ip;
      }
    }
    if (worker_ == nullptr) return "no loopback address with port 8081 free";

    // The pool size is 0 because Refill supplies the pods. The etcd endpoint and the scheduler
    // port are known only at run time and are filled in below.
    Json cfg = Json::parse(R"({
      "namespace": "ns", "deployDir": "/dcache", "resourceManagementType": "kubernetes",
      "poolMgrConfig": {
        "runtimeConfigs": {"init": {"workerImage": "img/init"}, "worker": {"workerImage": "img/worker"},
                           "python3.8": {"workerImage": "img/python"}},
        "poolList": {"podgctime": 5, "hostaliaseshostname": [{"ip": "127.0.0.1"}],
          "pool": [{"name": "p1", "runtimename": "python3.8", "limitcpu": 500, "limitmem": 256,
                    "requestcpu": 500, "requestmem": 256, "poolsize": 0,
                    "annotations": {"bench": "create"}}]},
        "volumeConfig": {"logMountPath": "/log", "runtimeLogMountPath": "/rlog",
          "userOutputLogMountPath": "/olog",
          "userStorageConfig": {"userStoragePvcName": "pvc", "userStoragePvcMountPath": "/pvc"}}
      },
      "globalScheduler": {"deployDomainMode": "process", "mutualTLSConfig": {"tlsEnable": false}}
    })");
    cfg["etcd"]["servers"] = {etcd_->Endpoint()};
    cfg["globalScheduler"]["globalSchedulerPort"] = http::FreePort();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the module reads it.
    std::ofstream(dir_ + "/wm.conf") << cfg.dump();
    std::ofstream(dir_ + "/log.json")
        << Json{{"filepath", dir_ + "/log"}, {"level", "INFO"}}.dump();
    ::setenv("KUBECONFIG", (dir_ + "/kubeconfig").c_str(), 1);
    ::setenv("POD_IP", "127.0.0.1", 1);
    if (auto st =
            taskweave::common::logger::InitRunLogByParam(dir_ + "/log.json", "worker-manager");
        !st) {
      return "run log: " + st.error().Text();
    }

    app::APIServerOptions opts;
    opts.ListenAddress = "127.0.0.1:" + std::to_string(http::FreePort());
    opts.EnableAPIV1 = true;
    opts.ConfigFile = dir_ + "/wm.conf";
    opts.LogPath = dir_ + "/log.json";
    // The port, or 0 when the module ended before it listened.
    auto bound = std::make_shared<std::promise<uint16_t>>();
    // Both the listening callback and the end of the module's thread may report, and a second
    // set_value would throw. The shared pointers keep the promise alive for the thread even when
    // Start has returned after its timeout.
    auto once = std::make_shared<std::once_flag>();
    app::RunOptions run;
    run.listening = [bound, once](uint16_t p) {
      std::call_once(*once, [&] { bound->set_value(p); });
    };
    run_ = std::thread([opts, run, stop = stop_, bound, once] {
      // An error after Shutdown asked for the stop is not printed.
      if (auto st = app::Run(opts, stop, run); !st && !stop.Stopped()) {
        std::fprintf(stderr, "module: %s\n", st.error().Text().c_str());
      }
      // Releases the waiting Start at once when the module ends early, instead of after 30 s. Does
      // nothing when the port was already reported.
      std::call_once(*once, [&] { bound->set_value(0); });
    });
    auto listening = bound->get_future();
    if (listening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return "module did not listen";
    }
    port_ = listening.get();
    if (port_ == 0) return "the module did not start";
    // The pool exists once the module leads and its pool manager has started.
    const auto end = SteadyClock::now() + std::chrono::seconds(30);
    // The manager itself may not exist yet, so it is tested before its pool is looked up.
    while (pm::ProcessPoolMgr() == nullptr || pm::ProcessPoolMgr()->GetPool(kStandard) == nullptr) {
      if (SteadyClock::now() > end) return "the pool was not made";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One pool is configured, so the Deployment that is not the seeded worker-manager is the
    // pool's.
    for (const auto& d : fake_->List("deployments", "ns")) {
      if (d["metadata"].value("name", "") != "worker-manager") deployment_ = d;
    }
    if (deployment_.is_null()) return "no pool deployment";
    return "";
  }

  std::string error_;
  std::string dir_;
  std::unique_ptr<taskweave::test::support::etcd::EtcdServer> etcd_;
  std::unique_ptr<taskweave::test::support::kube::FakeApiServer> fake_;
  std::unique_ptr<taskweave::test::support::fakeworker::FakeWorker> worker_;
  std::string workerIP_;
  taskweave::common::concurrency::StopSignal stop_;
  std::thread run_;
  uint16_t port_ = 0;
  Json deployment_;
  int pods_ = 0;
};

// One create as its client saw it; trace links it to the load request the worker recorded.
struct Sample {
  std::string trace;
  SteadyClock::time_point sent;
  SteadyClock::time_point answered;
  bool ok = false;
};

// One round: each client posts perClient creates, one after the other.
void BM_CreateRoute(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int perClient = static_cast<int>(state.range(1));
  Platform& p = Platform::Get();
  if (!p.Error().empty()) {
    state.SkipWithError(p.Error().c_str());
    return;
  }
  std::vector<std::unique_ptr<http::Client>> conns;
  for (int c = 0; c < clients; ++c) {
    auto conn = http::Client::Dial(p.Port());
    if (!conn) {
      state.SkipWithError(conn.error().Text().c_str());
      return;
    }
    conns.push_back(std::move(*conn));
  }
  const std::string body = Json{
      {"functionName", "0-svc-hello"},
      {"business", "biz"},
      {"tenantID", "tenant01"},
      {"version", "$latest"},
      {"ownerIP", "127.0.0.1"},
      {"applier", "bench"},
      {"cpu", 500},
      {"memory", 256}}.dump();
  std::vector<double> total, toLoad, fromLoad;
  double seconds = 0;
  int failed = 0;
  // The worker's list also holds the loads of earlier benchmarks; only entries from this index on
  // belong to the coming round.
  std::size_t seen = p.Worker().Requests().size();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // One fresh pod for each create, for example 8 * 50 = 400, put while the timer is paused.
    const auto pods = p.Refill(clients * perClient);
    // Each thread appends to its own client's vector, so no lock is needed; they are read only
    // after the joins.
    std::vector<std::vector<Sample>> samples(clients);
    ++round;
    state.ResumeTiming();
    const auto start = SteadyClock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < perClient; ++i) {
          Sample s;
          // Unique within a run: "bench-8-2-3-10" is the eleventh create of client 3 in round 2
          // with 8 clients.
          s.trace = "bench-" + std::to_string(clients) + "-" + std::to_string(round) + "-" +
                    std::to_string(c) + "-" + std::to_string(i);
          s.sent = SteadyClock::now();
          auto r = conns[c]->Do(
              "POST", kCreatePath, body,
              {{"X-Force-Deploy", "false"}, {"X-Call-Type", "active"}, {"X-Trace-ID", s.trace}});
          s.answered = SteadyClock::now();
          // Status 200 alone does not count as success; the inner code header has to match as
          // well.
          s.ok = r && r->status == 200 && r->Header("X-Inner-Code") == "150200";
          samples[c].push_back(std::move(s));
        }
      });
    }
    for (auto& t : threads) t.join();
    // Wall time from before the threads start until the last one ends, without the refill and the
    // delivery.
    seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.PauseTiming();
    std::map<std::string, SteadyClock::time_point> arrived;
    const auto requests = p.Worker().Requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
      if (requests[i].path == "/load")
        arrived[requests[i].Header("X-Trace-ID")] = requests[i].received;
    }
    seen = requests.size();
    for (const auto& per : samples) {
      for (const auto& s : per) {
        if (!s.ok) {
          ++failed;
          continue;
        }
        total.push_back(Us(s.answered - s.sent));
        // With the load arriving 300 µs after the send and the reply at 500 µs, to_load gets 300
        // and from_load 200. A create whose trace has no load counts in the total only, so the
        // halves can have fewer samples.
        if (auto it = arrived.find(s.trace); it != arrived.end()) {
          toLoad.push_back(Us(it->second - s.sent));
          fromLoad.push_back(Us(s.answered - it->second));
        }
      }
    }
    // Done untimed after each round, so the pool manager knows which pods were taken before the
    // next refill.
    p.Deliver(pods);
    state.ResumeTiming();
  }
  taskweave::bench::Percentiles(state, total);
  Percentile(state, "to_load", toLoad);
  Percentile(state, "from_load", fromLoad);
  // Successful creates of all clients over the summed wall time: 2000 in 4 s give 500.
  state.counters["creates_per_s"] = seconds > 0 ? static_cast<double>(total.size()) / seconds : 0;
  state.counters["failed"] = failed;
  state.counters["load1"] = Load1();
}
// An iteration is a whole round, so the count is fixed at 5 rather than left to the library. Wall
// time is used because the posting happens on other threads than the one the library times.
BENCHMARK(BM_CreateRoute)
    ->ArgNames({"clients", "per_client"})
    ->Args({1, 200})
    ->Args({8, 50})
    ->Iterations(5)
    ->UseRealTime();

}  // namespace createbench
