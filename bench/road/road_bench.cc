// Warm synchronous invocations through the platform on one machine (scripts/local.sh up with the
// invoke and traffic limits off): frontend -> bus -> runtime over keep-alive HTTP/1.1, and the
// baseline straight to the same runtime process (its address from its route record): an own
// MessageStream, callReq with the same body until callResultReq. Latency as p50/p99 counters in
// microseconds (one client); throughput at 1, 16 and 64 clients as items per second. Needs root
// (the runtime manager starts runtimes as its runtime user). The platform is started once for the
// whole run and stopped at its end.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/latency.h"
#include "runtime_rpc.grpc.pb.h"
#include "test/support/http/client.h"
#include "test/support/process/process.h"

namespace {

using taskweave::bench::Percentiles;

namespace fs = std::filesystem;
namespace http = taskweave::test::support::http;
using Clock = std::chrono::steady_clock;
using runtime_rpc::StreamingMessage;
using namespace std::chrono_literals;
using taskweave::test::support::process::Line;
using taskweave::test::support::process::Shell;

const std::string kBody(64, 'x');
const std::string kTarget =
    "/serverless/v1/functions/zd:cn:vqk:0:function:0-svc-fn:$latest/invocations";

// A string member of a flat JSON text ("name":"value").
std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = json.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return json.substr(from, json.find('"', from) - from);
}

// The platform with the echo function "0-svc-fn", warmed by one invocation.
struct World {
  World() {
    dir = fs::path("/tmp") / ("twroadbench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // A short SLA quota: waiting requests lead to more leases soon; every lease of the stand-in
    // faas scheduler is an instance of its own, so the node offers room for many.
    env = std::string("TW_BIN='") + TW_BIN_DIR +
          "' NO_INVOKE_LIMITS=1 SLA_QUOTA_MS=5 NODE_CPU=100000 NODE_MEMORY=100000 "
          "RUNTIME_PORTS=200 "
          "FUNCTION_MAX_INSTANCE=" +
          std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " ";
    localSh = std::string(TW_SOURCE_DIR) + "/scripts/local.sh";
    const auto up = Shell(env + localSh + " up " + dir.string());
    if (up.status != 0) {
      error = "local.sh up failed:\n" + up.output;
      return;
    }
    started = true;
    const std::string frontend = Line(up.output, "frontend");
    etcd = Line(up.output, "etcd");
    port = static_cast<uint16_t>(std::stoi(frontend.substr(frontend.rfind(':') + 1)));
    const fs::path code = dir / "code" / "echo";
    fs::create_directories(code);
    std::ofstream(code / "bootstrap")
        << "#!/bin/sh\necho $$ > \"" << (dir / "pids").string() << "/$$\"\nexec \""
        << (dir / "bin" / "twruntime").string() << "\" --handler=echo \"$@\"\n";
    fs::permissions(code, fs::perms(0755));
    fs::permissions(code / "bootstrap", fs::perms(0755));
    const auto put =
        Shell(env + localSh + " function 0-svc-fn " + code.string() + " " + dir.string());
    if (put.status != 0) {
      error = "local.sh function failed:\n" + put.output;
      return;
    }
    // The first call creates the instance; the frontend may still lack its bus or scheduler.
    const auto end = Clock::now() + 60s;
    for (;;) {
      auto r = http::Fetch(port, "POST", kTarget, kBody);
      if (r && r->status == 200 && r->body == kBody) break;
      if (Clock::now() > end) {
        error = "the first invocation failed: " + (r ? r->body : r.error().Text());
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    const std::string route =
        Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd +
              " get --print-value-only --prefix "
              "'/zd/instance/business/vqk/tenant/0/function/0-svc-fn/version/$latest/'")
            .output;
    runtimeAddress = Member(route, "runtimeIP") + ":" + Member(route, "runtimePort");
    if (runtimeAddress.size() < 3) error = "no route of the instance: " + route;
  }
  ~World() {
    if (started) (void)Shell(env + localSh + " down " + dir.string());
    if (error.empty()) fs::remove_all(dir);
  }

  fs::path dir;
  std::string env, localSh, etcd, runtimeAddress, error;
  uint16_t port = 0;
  bool started = false;
};

World& TheWorld() {
  static World w;
  return w;
}

// Empty when the invocation answered 200 with the body; else what it answered.
std::string Invoke(http::Client& c) {
  auto r = c.Do("POST", kTarget, kBody);
  if (!r) return r.error().Text();
  if (r->status == 200 && r->body == kBody) return {};
  return std::to_string(r->status) + " " + r->body;
}

void BM_RoadWarmInvocation(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto c = http::Client::Dial(w.port);
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (std::string e = Invoke(**c); !e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_RoadWarmInvocation)->UseRealTime()->MinTime(3);

void BM_DirectRuntimeCall(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  taskweave::bench::DirectRuntimeCalls(state, w.runtimeAddress, "0-svc-fn", kBody);
}
BENCHMARK(BM_DirectRuntimeCall)->UseRealTime()->MinTime(3);

// Each iteration: every client makes 32 invocations on its own keep-alive connection, one in
// flight at a time.
void BM_RoadInvocationsPerSecond(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 32;
  std::vector<std::unique_ptr<http::Client>> conns;
  for (int i = 0; i < clients; ++i) {
    auto c = http::Client::Dial(w.port);
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    conns.push_back(std::move(*c));
  }
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string firstFailure;
  auto round = [&] {
    std::vector<std::jthread> threads;
    threads.reserve(clients);
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < kPerClient; ++k) {
          if (std::string e = Invoke(*conns[i]); !e.empty() && failures.fetch_add(1) == 0) {
            std::lock_guard lock(mu);
            firstFailure = std::move(e);
          }
        }
      });
    }
  };
  // The lease count settles first: concurrency grows by more leases after quota waits.
  const auto settle = Clock::now() + 5s;
  while (Clock::now() < settle) round();
  failures.store(0);
  for (auto _ : state) round();
  if (failures.load() > 0) {
    const std::string e = std::to_string(failures.load()) + " failed, the first: " + firstFailure;
    state.SkipWithError(e.c_str());
  }
  state.SetItemsProcessed(state.iterations() * clients * kPerClient);
}
BENCHMARK(BM_RoadInvocationsPerSecond)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
