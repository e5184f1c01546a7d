// Cold starts on one machine: the platform as `scripts/local.sh up` starts it (invoke limits
// off, a pool of COLDSTART_BENCH_POOL pods, default 2), then per round one never-invoked function
// is registered and invoked twice while the pool is full: the first call (a cold start: the faas
// scheduler's lease, the worker manager's take of a pool pod, the load front's deploy, the
// runtime's start and the bus's connection) and the second (warm, the baseline). The refill is
// the time from the cold call's answer until the pool holds its Ready pods again (the
// replacement's start and the worker manager adding it). Reports p50/p99 of the three over
// COLDSTART_BENCH_FUNCTIONS rounds (default 50), the core count and the load average. Needs
// root (runtimes run as the runtime user).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/latency.h"
#include "test/support/http/client.h"
#include "test/support/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using taskweave::test::support::process::Line;
using taskweave::test::support::process::Shell;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}
uint16_t PortOf(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Ready pods labelled "isPoolPod" "true" of the cluster API.
int ReadyPoolPods(uint16_t kube) {
  auto r = http::Fetch(kube, "GET", "/api/v1/pods?labelSelector=isPoolPod%3Dtrue", "");
  if (!r || r->status != 200) return -1;
  const auto list = nlohmann::json::parse(r->body, nullptr, false);
  if (!list.is_object() || !list.contains("items")) return -1;
  int n = 0;
  for (const auto& pod : list["items"])
    for (const auto& c :
         pod.value("status", nlohmann::json::object()).value("conditions", nlohmann::json::array()))
      if (c.value("type", "") == "Ready" && c.value("status", "") == "True") ++n;
  return n;
}

void BM_ColdStart(benchmark::State& state) {
  const int rounds = EnvInt("COLDSTART_BENCH_FUNCTIONS", 50);
  const int poolSize = EnvInt("COLDSTART_BENCH_POOL", 2);
  const fs::path dir = fs::path("/tmp") / ("twcoldbench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string env = "TW_BIN='" + std::string(TW_BIN_DIR) +
                          "' NO_INVOKE_LIMITS=1 LOG_LEVEL=WARN POOL_SIZE=" +
                          std::to_string(poolSize) + " ";
  const std::string localSh = std::string(TW_SOURCE_DIR) + "/scripts/local.sh";
  const auto up = Shell(env + localSh + " up " + dir.string());
  if (up.status != 0) return state.SkipWithError(("local.sh up failed:\n" + up.output).c_str());
  const auto down = [&] { (void)Shell(env + localSh + " down " + dir.string()); };
  const uint16_t frontend = PortOf(Line(up.output, "frontend"));
  std::ifstream envFile(dir / "local.env");
  const std::string localEnv((std::istreambuf_iterator<char>(envFile)), {});
  const uint16_t kube = PortOf(Line(localEnv, "kube"));
  const fs::path code = dir / "code" / "echo";
  fs::create_directories(code);
  std::ofstream(code / "bootstrap") << "#!/bin/sh\necho $$ > \"" << (dir / "pids").string()
                                    << "/$$\"\nexec \"" << (dir / "bin" / "twruntime").string()
                                    << "\" --handler=echo \"$@\"\n";
  fs::permissions(code, fs::perms(0755));
  fs::permissions(code / "bootstrap", fs::perms(0755));

  std::vector<double> cold, warm, refill;
  std::string error;
  const auto awaitPool = [&](Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (ReadyPoolPods(kube) < poolSize)
      if (Clock::now() > end) return false;
      else std::this_thread::sleep_for(1ms);
    return true;
  };
  for (auto _ : state) {
    for (int i = 0; i < rounds && error.empty(); ++i) {
      const std::string name = "0-svc-cold" + std::to_string(i);
      const auto put =
          Shell(env + localSh + " function " + name + " " + code.string() + " " + dir.string());
      if (put.status != 0) error = "local.sh function failed:\n" + put.output;
      if (!error.empty() || !awaitPool(120s)) {
        if (error.empty()) error = "the pool did not fill";
        break;
      }
      const std::string target =
          "/serverless/v1/functions/zd:cn:vqk:0:function:" + name + ":$latest/invocations";
      for (int call = 0; call < 2 && error.empty(); ++call) {
        const auto start = Clock::now();
        auto r = http::Fetch(frontend, "POST", target, "x");
        const auto took = Clock::now() - start;
        if (!r || r->status != 200 || r->body != "x") {
          error = "call " + std::to_string(call) + " of " + name + " failed: " +
                  (r ? std::to_string(r->status) + " " + r->body : r.error().Text());
          break;
        }
        (call == 0 ? cold : warm).push_back(Us(took));
        if (call == 0) {
          const auto answered = Clock::now();
          if (!awaitPool(120s)) error = "the pool did not refill";
          refill.push_back(Us(Clock::now() - answered));
        }
      }
    }
  }
  down();
  if (!error.empty()) return state.SkipWithError(error.c_str());
  taskweave::bench::Percentiles(state, warm);
  state.counters["warm_p50_us"] = state.counters["p50_us"];
  state.counters["warm_p99_us"] = state.counters["p99_us"];
  taskweave::bench::Percentiles(state, refill);
  state.counters["refill_p50_us"] = state.counters["p50_us"];
  state.counters["refill_p99_us"] = state.counters["p99_us"];
  taskweave::bench::Percentiles(state, cold);  // p50_us and p99_us: the cold start
  state.counters["rounds"] = static_cast<double>(cold.size());
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
  fs::remove_all(dir);
}
BENCHMARK(BM_ColdStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
