// Cold starts on one machine: the platform as `scripts/local.sh up` starts it (invoke limits
// off, a pool of pre-started pods, the modules logging at INFO for the split).
//
// BM_ColdStart (a pool of COLDSTART_BENCH_POOL pods, default 2): per round one never-invoked
// function is registered and, once the pool is full, invoked twice: the first call is the cold
// start (the faas scheduler's lease, the worker manager's take of a pool pod, the load front's
// deploy, the runtime's start and the bus's connection), the second the warm baseline. The refill
// is the time from the take (the pod's relabelling, as the cluster API shows it) to its
// replacement's Ready. The split of each cold start comes from log times and the load front's
// line: lease (the request's send to the worker manager's receipt), worker manager (its receipt
// to the load front's), prepare (the load front's read of the record and deploy request), code
// (the worker's deploy of the code), runtime start (the runtime manager's start of the process
// and the worker's wait until it listens), bus (the route until the bus's stream), answer (the
// load's end to the client's answer: the worker manager's reply, the lease's answer, the first
// call). Reports p50/p99 over COLDSTART_BENCH_FUNCTIONS rounds (default 50) and the split's
// medians in milliseconds. Each taken pod is deleted after its round. In the same run, once per
// round after its calls, the runtime's own start is timed alone: the function's bootstrap (its
// shell and twruntime) from exec until its port accepts (runtime_p50_us, runtime_p99_us); the
// platform's share is each round's cold start less that round's runtime start (platform_p50_us,
// platform_p99_us).
//
// BM_PoolTakes/N (pools of 2 and 8): 2N clients cold-start new functions back to back for
// COLDSTART_BENCH_TAKE_SECONDS (default 15, at most COLDSTART_BENCH_TAKE_FUNCTIONS functions,
// default 60), so that a take always waits; a cold start that finds the pool empty waits for a
// pod in the worker manager (its pod wait), one that is refused is retried after 20 ms. Reports
// the takes per second the pool sustains, the refused calls, the cold starts' p50/p99 and the
// refill under that load (the k-th take to the k-th replacement's Ready).
//
// Every benchmark reports the core count and the load average. Needs root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/latency.h"
#include "bench/support/pool.h"
#include "bench/support/startup.h"
#include "test/support/http/client.h"

namespace {

namespace http = taskweave::test::support::http;
using taskweave::bench::PoolPlatform;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double WallUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}
void Machine(benchmark::State& state) {
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}
// p50 and p99 of samples as counters NAME_p50_us and NAME_p99_us.
void Counters(benchmark::State& state, const std::string& name, const std::vector<double>& us) {
  state.counters[name + "_p50_us"] = Quantile(us, 0.5);
  state.counters[name + "_p99_us"] = Quantile(us, 0.99);
}

// One round's cold call: its function, when it was sent and answered (wall clock, µs).
struct ColdCall {
  std::string function;
  double sentUs = 0, answeredUs = 0;
};

// The split of the cold starts from the worker manager's log and the pod runner's output
// (the load front's "loaded" lines); a phase's samples in µs, by phase name.
std::map<std::string, std::vector<double>> Split(const PoolPlatform& p,
                                                 const std::vector<ColdCall>& calls) {
  // "received a deploy request, functionName: NAME, ..." (the worker manager's receipt)
  std::map<std::string, double> received;
  for (const auto& line :
       taskweave::bench::GrepLines(p.dir() / "worker-manager", "received a deploy request")) {
    static const std::regex re(R"(functionName: ([^,]+),)");
    std::smatch m;
    if (std::regex_search(line, m, re) && !received.count(m[1]))
      received[m[1]] = taskweave::bench::LogLineTimeUs(line);
  }
  // "loaded TENANT/NAME/VERSION as ID in Tus: prepare Pus, deploy Dus (timeInfo C ms/L ms/R ms),
  // route and bus Bus"
  struct Load {
    double endUs, totalUs, prepareUs, deployUs, codeMs, layerMs, routeUs;
  };
  std::map<std::string, Load> loads;
  for (const auto& line : taskweave::bench::GrepLines(p.dir() / "podrunner", "loaded ")) {
    static const std::regex re(
        R"(loaded [^/]+/([^/]+)/\S+ as \S+ in (\d+)us: prepare (\d+)us, deploy (\d+)us \(timeInfo (-?\d+)ms/(-?\d+)ms/(-?\d+)ms\), route and bus (\d+)us)");
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    loads[m[1]] = Load{taskweave::bench::LogLineTimeUs(line),
                       std::stod(m[2]),
                       std::stod(m[3]),
                       std::stod(m[4]),
                       std::stod(m[5]),
                       std::stod(m[6]),
                       std::stod(m[8])};
  }
  std::map<std::string, std::vector<double>> out;
  for (const auto& c : calls) {
    auto l = loads.find(c.function);
    if (l == loads.end()) continue;
    const Load& d = l->second;
    // The log's times have milliseconds: the load front's start is its line's time less its
    // own total.
    const double loadStart = d.endUs - d.totalUs;
    // The worker manager's log names the function without its "0-svc-" part, or as it stands.
    auto r = received.find(c.function);
    if (r == received.end()) r = received.find(c.function.substr(c.function.rfind('-') + 1));
    if (r != received.end()) {
      out["lease"].push_back(r->second - c.sentUs);
      out["worker_manager"].push_back(loadStart - r->second);
    }
    out["prepare"].push_back(d.prepareUs);
    out["code"].push_back((d.codeMs + std::max(0.0, d.layerMs)) * 1e3);
    out["runtime_start"].push_back(d.deployUs - (d.codeMs + std::max(0.0, d.layerMs)) * 1e3);
    out["bus"].push_back(d.routeUs);
    out["answer"].push_back(c.answeredUs - d.endUs);
  }
  return out;
}

void BM_ColdStart(benchmark::State& state) {
  const int rounds = EnvInt("COLDSTART_BENCH_FUNCTIONS", 50);
  PoolPlatform p(EnvInt("COLDSTART_BENCH_POOL", 2), "INFO", TW_BIN_DIR, TW_SOURCE_DIR);
  if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
  std::vector<double> cold, warm, refill, runtime, platform;
  std::vector<ColdCall> calls;
  std::string error;
  // The runtime as the runtime manager starts it: its bootstrap under /bin/bash, told where to
  // listen.
  const int runtimePort = http::FreePort();
  const taskweave::bench::StartedProgram bootstrap{
      {"/bin/bash", (p.dir() / "code" / "echo" / "bootstrap").string()},
      {"POSIX_LISTEN_ADDR=127.0.0.1:" + std::to_string(runtimePort)}};
  for (auto _ : state) {
    for (int i = 0; i < rounds && error.empty(); ++i) {
      const std::string name = "0-svc-cold" + std::to_string(i);
      if (!p.AddFunction(name)) {
        error = p.error();
        break;
      }
      if (!p.AwaitFull(120s)) {
        error = "the pool did not fill";
        break;
      }
      const auto before = p.Pods();
      const std::string target = PoolPlatform::Target(name);
      for (int call = 0; call < 2 && error.empty(); ++call) {
        const double sent = WallUs();
        const auto start = Clock::now();
        auto r = http::Fetch(p.frontend(), "POST", target, "x");
        const auto took = Clock::now() - start;
        if (!r || r->status != 200 || r->body != "x") {
          error = "call " + std::to_string(call) + " of " + name +
                  " failed: " + (r ? std::to_string(r->status) + " " + r->body : r.error().Text());
          break;
        }
        (call == 0 ? cold : warm).push_back(Us(took));
        if (call == 0) calls.push_back(ColdCall{name, sent, sent + Us(took)});
      }
      if (!error.empty()) break;
      const double alone = taskweave::bench::StartUs(bootstrap, runtimePort);
      if (alone < 0) {
        error = "the runtime alone did not start (" + std::to_string(static_cast<int>(alone)) + ")";
        break;
      }
      runtime.push_back(alone);
      platform.push_back(cold.back() - alone);
      // The pod taken this round and its replacement (a pod the round began without).
      if (!p.AwaitFull(120s)) {
        error = "the pool did not refill";
        break;
      }
      Clock::time_point taken{}, replaced{};
      std::string takenName;
      for (const auto& [podName, pod] : p.Pods()) {
        auto was = before.find(podName);
        if (was != before.end() && was->second.pool && !pod.pool) {
          taken = pod.taken;
          takenName = podName;
        }
        if (was == before.end() && pod.pool && pod.ready)
          replaced = std::max(replaced, pod.readyAt);
      }
      if (!takenName.empty() && replaced != Clock::time_point{})
        refill.push_back(Us(replaced - taken));
      if (!takenName.empty()) (void)p.DeletePod(takenName);
    }
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  Counters(state, "cold", cold);
  Counters(state, "warm", warm);
  Counters(state, "refill", refill);
  Counters(state, "runtime", runtime);
  Counters(state, "platform", platform);
  taskweave::bench::Percentiles(state, cold);  // p50_us and p99_us: the cold start
  for (const auto& [phase, us] : Split(p, calls)) {
    state.counters["split_" + phase + "_p50_ms"] = Quantile(us, 0.5) / 1e3;
    state.counters["split_" + phase + "_p99_ms"] = Quantile(us, 0.99) / 1e3;
  }
  state.counters["rounds"] = static_cast<double>(cold.size());
  state.counters["refills"] = static_cast<double>(refill.size());
  Machine(state);
}
BENCHMARK(BM_ColdStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PoolTakes(benchmark::State& state) {
  const int poolSize = static_cast<int>(state.range(0));
  const int functions = EnvInt("COLDSTART_BENCH_TAKE_FUNCTIONS", 60);
  const auto window = std::chrono::seconds(EnvInt("COLDSTART_BENCH_TAKE_SECONDS", 15));
  PoolPlatform p(poolSize, "WARN", TW_BIN_DIR, TW_SOURCE_DIR);
  if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
  for (int i = 0; i < functions; ++i)
    if (!p.AddFunction("0-svc-take" + std::to_string(i)))
      return state.SkipWithError(p.error().c_str());
  if (!p.AwaitFull(120s)) return state.SkipWithError("the pool did not fill");
  std::atomic<int> next{0}, taken{0}, refused{0};
  std::mutex mu;
  std::vector<double> cold;
  std::string error;
  Clock::time_point start, last;
  for (auto _ : state) {
    start = Clock::now();
    last = start;
    const auto end = start + window;
    std::vector<std::jthread> clients;
    for (int c = 0; c < 2 * poolSize; ++c) {
      clients.emplace_back([&] {
        for (int i = next++; i < functions && Clock::now() < end; i = next++) {
          const std::string name = "0-svc-take" + std::to_string(i);
          for (;;) {
            const auto t0 = Clock::now();
            auto r = http::Fetch(p.frontend(), "POST", PoolPlatform::Target(name), "x");
            const auto t1 = Clock::now();
            if (r && r->status == 200 && r->body == "x") {
              ++taken;
              {
                std::lock_guard lock(mu);
                cold.push_back(Us(t1 - t0));
                last = std::max(last, t1);
              }
              // Its pod goes (the pods of a long run would fill the machine).
              for (const auto& [podName, pod] : p.Pods())
                if (!pod.pool && !pod.function.empty() &&
                    (pod.function == name || name.ends_with("-" + pod.function)))
                  (void)p.DeletePod(podName);
              break;
            }
            ++refused;
            if (Clock::now() >= end) break;
            if (!r) {
              std::lock_guard lock(mu);
              if (error.empty()) error = name + ": " + r.error().Text();
              break;
            }
            std::this_thread::sleep_for(20ms);
          }
        }
      });
    }
    clients.clear();
  }
  // Takes and replacements in order, from the watch; the taken pods left are deleted.
  std::vector<Clock::time_point> takes, readies;
  for (const auto& pod : p.Taken())
    if (pod.taken >= start) takes.push_back(pod.taken);
  for (const auto& pod : p.BecameReady())
    if (pod.seen > start) readies.push_back(pod.readyAt);
  std::sort(takes.begin(), takes.end());
  std::sort(readies.begin(), readies.end());
  std::vector<double> refill;
  for (std::size_t k = 0; k < std::min(takes.size(), readies.size()); ++k)
    refill.push_back(Us(readies[k] - takes[k]));
  for (const auto& [name, pod] : p.Pods())
    if (!pod.pool) (void)p.DeletePod(name);
  if (!error.empty() && taken.load() == 0) return state.SkipWithError(error.c_str());
  const double seconds = std::chrono::duration<double>(last - start).count();
  state.counters["takes"] = taken.load();
  state.counters["takes_per_s"] = seconds > 0 ? taken.load() / seconds : 0;
  state.counters["refused"] = refused.load();
  Counters(state, "cold", cold);
  Counters(state, "refill", refill);
  Machine(state);
}
BENCHMARK(BM_PoolTakes)
    ->ArgName("pool")
    ->Arg(2)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
