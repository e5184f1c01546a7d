// Warm synchronous invocations through the platform on one machine (scripts/local.sh up with the
// invoke and traffic limits off): frontend -> bus -> runtime over keep-alive HTTP/1.1, and the
// baseline straight to the same runtime process (its address from its route record): an own
// MessageStream, callReq with the same body until callResultReq. Needs root (the runtime manager
// starts runtimes as its runtime user). The platform is started once for the whole run and
// stopped at its end.
//
// BM_RoadAgainstDirect alternates small batches of road and direct calls (ROAD_BENCH_SAMPLES
// each, default 10,000), reports p50/p99 of both and what the road adds, the load average and the
// instance count before and after (which must not change); it refuses to report when the load
// average is above the core count. BM_RoadInvocationsPerSecond measures throughput at a client
// count over one function or 100, with a pre-warmed pool and no error allowed, and per module
// (frontend, functiontask, runtimes) the CPU microseconds and context switches per invocation
// (all, and the voluntary ones: "_vcs"), read from /proc: 8 cores x 10^6 us divided by the CPU
// per invocation is the node's ceiling.
// After the timed window a counted window (at least 2,000 invocations) gives the system calls and
// heap allocations (malloc and calloc, operator new included) per invocation and module, counted
// by perf on the kernel's system-call tracepoint and on user probes of the allocator each module
// really calls (the C library's, or the one its program links);
// the probes slow the counted calls, which is why the CPU figures come from the window before.
// Without perf (or its probes) the counters read -1.
// BM_RoadColdStart (run first, on a platform of its own with a pool of two pods, since the
// platform above creates through the bus) cold-starts ROAD_BENCH_COLD_FUNCTIONS new functions
// (default 10) on pool pods, each while the pool is full, against the second (warm) call of the
// same function. BM_RoadAsyncAndTrigger compares asynchronous submit-to-result and signed HTTP
// trigger calls with the synchronous call of the same function, BM_RoadFunctionCall a call
// through a function that calls another through the bus (twruntime --handler=call: it leases an
// instance of its callee from the faas scheduler and keeps the lease for the next call) with two
// direct calls. BM_RoadSummary, last, puts
// the figures side by side as ratios and prints them as a table.
// ROAD_BENCH_FUNCTIONS (default 100) is the function count of the many-functions rows;
// ROAD_BENCH_MIN_TIME (seconds, default 3) the timed window of each throughput row.
// ROAD_BENCH_ALLOW_LOAD=1 reports the latencies on a busy machine all the same (the load1
// counter tells). ROAD_BENCH_BIN and ROAD_BENCH_SOURCE run the platform of another build (its bin
// directory and source tree, for before-and-after tables); ROAD_BENCH_CPUS_<MODULE> pins a module
// to cores.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_probes.h"
#include "bench/support/latency.h"
#include "bench/support/pool.h"
#include "bus_service.grpc.pb.h"
#include "runtime_rpc.grpc.pb.h"
#include "test/support/frontendpeer/frontend_peer.h"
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
namespace process = taskweave::test::support::process;

const std::string kBody(64, 'x');
const std::string kRouteOf = "/zd/instance/business/vqk/tenant/0/function/";

std::string Target(const std::string& function) {
  return "/serverless/v1/functions/zd:cn:vqk:0:function:" + function + ":$latest/invocations";
}
std::string FunctionName(int i) { return i == 0 ? "0-svc-fn" : "0-svc-fn" + std::to_string(i); }

std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::string(v) : fallback;
}

// The figures the summary puts side by side, by name (one benchmark thread writes them).
std::map<std::string, double>& Figures() {
  static std::map<std::string, double> figures;
  return figures;
}

// A string member of a flat JSON text ("name":"value").
std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = json.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return json.substr(from, json.find('"', from) - from);
}

// CPU time and context switches of a process (all its threads, from /proc).
// Voluntary switches are the process's own waits (hand-offs between its threads, blocking I/O);
// the rest are preemptions, which grow with the machine's load.
struct ProcStats {
  double cpuUs = 0;
  double switches = 0;
  double voluntary = 0;
  double threads = 0;
  ProcStats& operator+=(const ProcStats& o) {
    cpuUs += o.cpuUs;
    switches += o.switches;
    voluntary += o.voluntary;
    threads += o.threads;
    return *this;
  }
};

ProcStats ReadProc(int pid) {
  ProcStats out;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  out.cpuUs = ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    out.threads += 1;
    std::ifstream st(task.path() / "status");
    std::string line;
    while (std::getline(st, line)) {
      const bool voluntary = line.starts_with("voluntary_ctxt_switches:");
      if (voluntary || line.starts_with("nonvoluntary_ctxt_switches:")) {
        const double n = std::stod(line.substr(line.find(':') + 1));
        out.switches += n;
        if (voluntary) out.voluntary += n;
      }
    }
  }
  return out;
}

// System calls and allocations of a set of processes between Start and Stop, counted by one
// perf stat over all of them.
class Counting {
 public:
  // allocationEvents: the perf events of the processes' allocator (none: not counted).
  Counting(const std::vector<int>& pids, const std::vector<std::string>& allocationEvents,
           const fs::path& out)
      : out_(out) {
    if (pids.empty()) return;
    std::string list;
    for (int p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    std::vector<std::string> argv = {"perf", "stat",       "-x", ",",
                                     "-o",   out.string(), "-e", "raw_syscalls:sys_enter"};
    for (const auto& event : allocationEvents) argv.insert(argv.end(), {"-e", event});
    argv.insert(argv.end(), {"-p", list});
    fs::remove(out);
    pid_ = process::Spawn(argv);
  }
  // Ends the count: the system calls and the allocations (-1 where not counted).
  std::pair<double, double> Stop() {
    if (pid_ <= 0) return {-1, -1};
    ::kill(pid_, SIGINT);
    (void)process::WaitExit(pid_, 10s);
    if (pid_ > 0) process::Kill(pid_);
    double syscalls = -1, allocations = -1;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      // "value,unit,event,..."
      const auto c1 = line.find(',');
      if (c1 == std::string::npos || line.empty() || line[0] == '#') continue;
      const auto c2 = line.find(',', c1 + 1);
      const std::string event = line.substr(c2 + 1, line.find(',', c2 + 1) - c2 - 1);
      double v = 0;
      try {
        v = std::stod(line.substr(0, c1));
      } catch (...) {
        continue;
      }
      if (event == "raw_syscalls:sys_enter") syscalls = v;
      if (event.starts_with("twalloc:")) allocations = std::max(allocations, 0.0) + v;
    }
    return {syscalls, allocations};
  }
  ~Counting() {
    if (pid_ > 0) process::Kill(pid_);
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// The platform with echo functions, the first warmed by one invocation.
struct World {
  World() {
    dir = fs::path("/tmp") / ("twroadbench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string bin = Env("ROAD_BENCH_BIN", TW_BIN_DIR);
    const std::string source = Env("ROAD_BENCH_SOURCE", TW_SOURCE_DIR);
    // A short SLA quota: waiting requests lead to more leases soon. A lease's capacity grows
    // only with calls of a millisecond or more, so every concurrent call needs a lease: the
    // function's instances carry many at once. Instances are created through the bus on the
    // node's worker (whose modules ROAD_BENCH_CPUS_ pins): a pool of two pods would not hold the
    // hundred functions' instances.
    env = "TW_BIN='" + bin +
          "' COLD_START=bus NO_INVOKE_LIMITS=1 SLA_QUOTA_MS=5 NODE_CPU=100000 NODE_MEMORY=100000 "
          "RUNTIME_PORTS=300 LOG_LEVEL=" +
          Env("ROAD_BENCH_LOG_LEVEL", "WARN") +
          " FUNCTION_CONCURRENCY=256 FUNCTION_MAX_INSTANCE=8 ";
    for (const char* m : {"FRONTEND", "FUNCTIONTASK", "RUNTIME_MANAGER", "WORKER", "ETCD"}) {
      const std::string v = Env(("ROAD_BENCH_CPUS_" + std::string(m)).c_str(), "");
      if (!v.empty()) env += "CPUS_" + std::string(m) + "=" + v + " ";
    }
    localSh = source + "/scripts/local.sh";
    const auto up = Shell(env + localSh + " up " + dir.string());
    if (up.status != 0) {
      error = "local.sh up failed:\n" + up.output;
      return;
    }
    started = true;
    const std::string frontend = Line(up.output, "frontend");
    etcd = Line(up.output, "etcd");
    {
      std::ifstream in(dir / "local.env");
      std::stringstream text;
      text << in.rdbuf();
      faasScheduler = Line(text.str(), "faasscheduler");
    }
    port = static_cast<uint16_t>(std::stoi(frontend.substr(frontend.rfind(':') + 1)));
    code = dir / "code" / "echo";
    fs::create_directories(code);
    std::ofstream(code / "bootstrap")
        << "#!/bin/sh\necho $$ > \"" << (dir / "pids").string() << "/$$\"\nexec \""
        << (dir / "bin" / "twruntime").string() << "\" --handler=echo \"$@\"\n";
    fs::permissions(code, fs::perms(0755));
    fs::permissions(code / "bootstrap", fs::perms(0755));
    if (!AddFunctions(1)) return;
    const std::string route =
        Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd + " get --print-value-only --prefix '" +
              kRouteOf + "0-svc-fn/version/$latest/'")
            .output;
    runtimeAddress = Member(route, "runtimeIP") + ":" + Member(route, "runtimePort");
    if (runtimeAddress.size() < 3) error = "no route of the instance: " + route;
    // The instance id ends its route key; the bus's port is on its command line.
    const std::string key =
        Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd + " get --keys-only --prefix '" +
              kRouteOf + "0-svc-fn/version/$latest/' | grep . | head -1")
            .output;
    instanceID = key.substr(key.rfind('/') + 1);
    while (!instanceID.empty() && std::isspace(static_cast<unsigned char>(instanceID.back())))
      instanceID.pop_back();
    busPort = Argument(Pid("functiontask"), "--grpc_port");
  }

  // The value after `flag` on the command line of the process; empty when none.
  static std::string Argument(int pid, const std::string& flag) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg;
    for (bool next = false; std::getline(in, arg, '\0');) {
      if (next) return arg;
      next = arg == flag;
    }
    return {};
  }
  ~World() {
    if (started) (void)Shell(env + localSh + " down " + dir.string());
    if (error.empty()) fs::remove_all(dir);
  }

  // Functions 0 .. n-1 exist and each answered once.
  bool AddFunctions(int n) {
    for (; functions < n; ++functions) {
      const std::string name = FunctionName(functions);
      const auto put =
          Shell(env + localSh + " function " + name + " " + code.string() + " " + dir.string());
      if (put.status != 0) {
        error = "local.sh function failed:\n" + put.output;
        return false;
      }
      // The first call creates the instance; the frontend may still lack its bus or scheduler.
      const auto end = Clock::now() + 60s;
      for (;;) {
        auto r = http::Fetch(port, "POST", Target(name), kBody);
        if (r && r->status == 200 && r->body == kBody) break;
        if (Clock::now() > end) {
          error = "the first invocation failed: " + (r ? r->body : r.error().Text());
          return false;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    return true;
  }

  int Pid(const std::string& module) const {
    std::ifstream in(dir / module / "pid");
    int pid = 0;
    in >> pid;
    return pid;
  }
  // Frontend, functiontask, and every runtime (the faas scheduler's too).
  std::array<ProcStats, 3> Sample() const {
    std::array<ProcStats, 3> out{ReadProc(Pid("frontend")), ReadProc(Pid("functiontask")), {}};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "pids", ec))
      out[2] += ReadProc(std::atoi(e.path().filename().c_str()));
    return out;
  }
  // The pids of frontend, functiontask and the runtimes.
  std::array<std::vector<int>, 3> Pids() const {
    std::array<std::vector<int>, 3> out{
        std::vector<int>{Pid("frontend")}, std::vector<int>{Pid("functiontask")}, {}};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "pids", ec)) {
      const int pid = std::atoi(e.path().filename().c_str());
      if (fs::exists("/proc/" + std::to_string(pid))) out[2].push_back(pid);
    }
    return out;
  }
  // Route records of instances (all functions).
  int Instances() const {
    const auto r = Shell("ETCDCTL_API=3 etcdctl --endpoints=" + etcd +
                         " get --keys-only --prefix '" + kRouteOf + "' | grep -c .");
    return std::atoi(r.output.c_str());
  }

  fs::path dir, code;
  std::string env, localSh, etcd, faasScheduler, runtimeAddress, instanceID, busPort, error;
  uint16_t port = 0;
  int functions = 0;
  bool started = false;
};

World& TheWorld() {
  static World w;
  return w;
}

// Empty when the invocation answered 200 with the body; else what it answered.
std::string Invoke(http::Client& c, const std::string& target) {
  auto r = c.Do("POST", target, kBody);
  if (!r) return r.error().Text();
  if (r->status == 200 && r->body == kBody) return {};
  return std::to_string(r->status) + " " + r->body;
}

double Load1() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

double Quantile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

// A road's samples against its baseline's: p50 and p99 of each as counters (NAME_p50_us, ...)
// and for the summary (under the summary's names), and their ratio at p50.
void ReportAgainst(benchmark::State& state, std::vector<double>& road, std::vector<double>& base,
                   const std::string& roadName, const std::string& baseName,
                   const std::string& ratioName, const std::string& roadFigure,
                   const std::string& baseFigure) {
  const double r50 = Quantile(road, 0.5), r99 = Quantile(road, 0.99);
  const double b50 = Quantile(base, 0.5), b99 = Quantile(base, 0.99);
  state.counters[roadName + "_p50_us"] = r50;
  state.counters[roadName + "_p99_us"] = r99;
  state.counters[baseName + "_p50_us"] = b50;
  state.counters[baseName + "_p99_us"] = b99;
  state.counters[ratioName] = r50 / b50;
  state.counters["load1"] = Load1();
  Figures()[roadFigure + "_p50_us"] = r50;
  Figures()[roadFigure + "_p99_us"] = r99;
  Figures()[baseFigure + "_p50_us"] = b50;
  Figures()[baseFigure + "_p99_us"] = b99;
}

// A frontend-side peer of the platform's bus, announced to it like a frontend: invokeReq
// straight to the bus, which answers invokeRsp and notifyReq (the bus hop without the frontend).
std::unique_ptr<taskweave::test::support::frontendpeer::FrontendPeer> BusCaller(const World& w) {
  auto peer = std::make_unique<taskweave::test::support::frontendpeer::FrontendPeer>("127.0.0.2");
  auto stub = bus_service::BusService::NewStub(
      ::grpc::CreateChannel("127.0.0.1:" + w.busPort, ::grpc::InsecureChannelCredentials()));
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  bus_service::DiscoverFrontendRequest req;
  req.set_frontendip(peer->IP());
  req.set_frontendport(peer->Port());
  bus_service::DiscoverFrontendResponse rsp;
  if (!stub->DiscoverFrontend(&ctx, req, &rsp).ok() || !peer->WaitStream()) return nullptr;
  return peer;
}

// Cold starts from the pool against the warm call of the same function, on a platform of its
// own (local.sh up with a pool of two pods; the platform of the other benchmarks creates through
// the bus). One keep-alive connection carries both calls; each round waits for a full pool, and
// the taken pod is deleted after its round.
void BM_RoadColdStart(benchmark::State& state) {
  const int rounds = std::stoi(Env("ROAD_BENCH_COLD_FUNCTIONS", "10"));
  taskweave::bench::PoolPlatform p(2, Env("ROAD_BENCH_LOG_LEVEL", "WARN"),
                                   Env("ROAD_BENCH_BIN", TW_BIN_DIR),
                                   Env("ROAD_BENCH_SOURCE", TW_SOURCE_DIR));
  if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
  auto c = http::Client::Dial(p.frontend(), nullptr, 60s);
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  std::vector<double> cold, warm;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      const std::string name = "0-svc-cold" + std::to_string(i);
      if (!p.AddFunction(name)) return state.SkipWithError(p.error().c_str());
      if (!p.AwaitFull(120s)) return state.SkipWithError("the pool did not fill");
      const auto before = p.Pods();
      for (auto* samples : {&cold, &warm}) {
        const auto t0 = Clock::now();
        if (std::string e = Invoke(**c, taskweave::bench::PoolPlatform::Target(name)); !e.empty())
          return state.SkipWithError((name + ": " + e).c_str());
        samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      if (!p.AwaitFull(120s)) return state.SkipWithError("the pool did not refill");
      for (const auto& [pod, now] : p.Pods())
        if (auto was = before.find(pod); was != before.end() && was->second.pool && !now.pool)
          (void)p.DeletePod(pod);
    }
  }
  ReportAgainst(state, cold, warm, "cold", "warm", "cold_vs_warm_p50", "cold", "cold_warm");
}
BENCHMARK(BM_RoadColdStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Road, bus and direct calls alternate in batches. The probes: the road's HTTP answer; on the
// bus peer the invokeRsp (acceptance) and the notifyReq; on the direct stream the callRsp and
// the callResultReq. The hops are differences of medians: frontend = road - bus, bus = bus -
// direct, runtime = direct (the client's own stream included).
void BM_RoadAgainstDirect(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int samples = std::stoi(Env("ROAD_BENCH_SAMPLES", "10000"));
  constexpr int kBatch = 50;
  auto c = http::Client::Dial(w.port);
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  taskweave::bench::DirectCaller direct(w.runtimeAddress);
  auto bus = BusCaller(w);
  if (!bus) return state.SkipWithError("the bus did not dial the bench's frontend peer");
  const std::string target = Target(FunctionName(0));
  std::vector<double> road, straight, straightAccept, viaBus, busAccept;
  for (auto* v : {&road, &straight, &straightAccept, &viaBus, &busAccept}) v->reserve(samples);
  const int before = w.Instances();
  const double loadBefore = Load1();
  std::uint64_t n = 0;
  for (auto _ : state) {
    while (static_cast<int>(road.size()) < samples) {
      for (int i = 0; i < kBatch; ++i) {
        const auto t0 = Clock::now();
        if (std::string e = Invoke(**c, target); !e.empty()) return state.SkipWithError(e.c_str());
        road.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      for (int i = 0; i < kBatch; ++i) {
        taskweave::test::support::frontendpeer::FrontendPeer::Times t;
        if (!bus->InvokeTimed(w.instanceID, ++n, "0-svc-fn", t))
          return state.SkipWithError("the bus peer's invocation failed");
        viaBus.push_back(t.notifyUs);
        busAccept.push_back(t.acceptUs);
      }
      for (int i = 0; i < kBatch; ++i) {
        const double us = direct.CallUs("0-svc-fn", kBody);
        if (us < 0) return state.SkipWithError("the direct stream broke");
        straight.push_back(us);
        straightAccept.push_back(direct.LastAcceptUs());
      }
    }
  }
  state.counters["bus_p50_us"] = Quantile(viaBus, 0.5);
  state.counters["bus_p99_us"] = Quantile(viaBus, 0.99);
  state.counters["bus_accept_p50_us"] = Quantile(busAccept, 0.5);
  state.counters["direct_accept_p50_us"] = Quantile(straightAccept, 0.5);
  state.counters["hop_frontend_p50_us"] = Quantile(road, 0.5) - Quantile(viaBus, 0.5);
  state.counters["hop_bus_p50_us"] = Quantile(viaBus, 0.5) - Quantile(straight, 0.5);
  state.counters["hop_bus_accept_p50_us"] =
      Quantile(busAccept, 0.5) - Quantile(straightAccept, 0.5);
  const int after = w.Instances();
  const double load = std::max(loadBefore, Load1());
  const double cores = std::thread::hardware_concurrency();
  state.counters["road_p50_us"] = Quantile(road, 0.5);
  state.counters["road_p99_us"] = Quantile(road, 0.99);
  state.counters["direct_p50_us"] = Quantile(straight, 0.5);
  state.counters["direct_p99_us"] = Quantile(straight, 0.99);
  state.counters["added_p50_us"] = state.counters["road_p50_us"] - state.counters["direct_p50_us"];
  state.counters["added_p99_us"] = state.counters["road_p99_us"] - state.counters["direct_p99_us"];
  state.counters["load1"] = load;
  state.counters["instances"] = after;
  if (after != before)
    return state.SkipWithError(
        ("the instance count changed: " + std::to_string(before) + " -> " + std::to_string(after))
            .c_str());
  // ROAD_BENCH_ALLOW_LOAD=1 reports on a busy machine all the same (with its load1 counter).
  if (load > cores && Env("ROAD_BENCH_ALLOW_LOAD", "") != "1")
    return state.SkipWithError(("load average " + std::to_string(load) + " above " +
                                std::to_string(cores) + " cores: not reported")
                                   .c_str());
  for (const char* name : {"road_p50_us", "road_p99_us", "direct_p50_us", "direct_p99_us"})
    Figures()[name] = state.counters[name];
}
BENCHMARK(BM_RoadAgainstDirect)->Iterations(1)->UseRealTime();

// Each iteration: every client makes 32 invocations on its own keep-alive connection, one in
// flight at a time, client i calling function i modulo the function count.
void BM_RoadInvocationsPerSecond(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int clients = static_cast<int>(state.range(0));
  const int functions = static_cast<int>(state.range(1));
  if (!w.AddFunctions(functions)) return state.SkipWithError(w.error.c_str());
  constexpr int kPerClient = 32;
  std::vector<std::unique_ptr<http::Client>> conns;
  std::vector<std::string> targets;
  for (int i = 0; i < clients; ++i) {
    auto c = http::Client::Dial(w.port);
    if (!c) return state.SkipWithError(c.error().Text().c_str());
    conns.push_back(std::move(*c));
    targets.push_back(Target(FunctionName(i % functions)));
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
          if (std::string e = Invoke(*conns[i], targets[i]);
              !e.empty() && failures.fetch_add(1) == 0) {
            std::lock_guard lock(mu);
            firstFailure = std::move(e);
          }
        }
      });
    }
  };
  // The pool settles first: leases grow after quota waits.
  const auto settle = Clock::now() + 5s;
  while (Clock::now() < settle) round();
  failures.store(0);
  const int before = w.Instances();
  const auto s0 = w.Sample();
  const auto timed = Clock::now();
  for (auto _ : state) round();
  const double seconds = std::chrono::duration<double>(Clock::now() - timed).count();
  const auto s1 = w.Sample();
  const int after = w.Instances();
  const double n = static_cast<double>(state.iterations()) * clients * kPerClient;
  const char* names[] = {"fe", "bus", "rt"};
  for (int m = 0; m < 3; ++m) {
    state.counters[std::string(names[m]) + "_cpu_us"] = (s1[m].cpuUs - s0[m].cpuUs) / n;
    state.counters[std::string(names[m]) + "_cs"] = (s1[m].switches - s0[m].switches) / n;
    state.counters[std::string(names[m]) + "_vcs"] = (s1[m].voluntary - s0[m].voluntary) / n;
    state.counters[std::string(names[m]) + "_threads"] = s1[m].threads;
  }
  // The counted window: system calls and allocations per invocation.
  std::string allocators;  // the label: each module's allocator
  {
    const auto pids = w.Pids();
    std::vector<std::unique_ptr<Counting>> counts;
    for (int m = 0; m < 3; ++m) {
      // Each module's own allocator: the programs may link another than the C library's.
      const std::string allocator =
          pids[m].empty() ? std::string() : taskweave::bench::AllocatorOf(pids[m][0]);
      const auto events = taskweave::bench::AllocationProbes(allocator);
      allocators += std::string(m ? " " : "") + names[m] + ":" +
                    (allocator.empty() ? "?" : fs::path(allocator).filename().string());
      counts.push_back(std::make_unique<Counting>(
          pids[m], events, w.dir / ("perf-" + std::string(names[m]) + ".csv")));
    }
    std::this_thread::sleep_for(300ms);  // perf attaches
    int counted = 0;
    while (counted < 2000) {
      round();
      counted += clients * kPerClient;
    }
    for (int m = 0; m < 3; ++m) {
      const auto [syscalls, allocations] = counts[m]->Stop();
      state.counters[std::string(names[m]) + "_sys"] = syscalls < 0 ? -1 : syscalls / counted;
      state.counters[std::string(names[m]) + "_alloc"] =
          allocations < 0 ? -1 : allocations / counted;
    }
  }
  state.counters["instances"] = after;
  state.counters["load1"] = Load1();
  state.counters["inv_per_s"] = n / seconds;
  state.SetLabel(allocators);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  if (failures.load() > 0) {
    const std::string e = std::to_string(failures.load()) + " failed, the first: " + firstFailure;
    return state.SkipWithError(e.c_str());
  }
  // A new instance would put a cold start into the window; an idle one reclaimed meanwhile
  // (fewer afterwards) does not.
  if (after > before)
    return state.SkipWithError(
        ("the instance count grew: " + std::to_string(before) + " -> " + std::to_string(after))
            .c_str());
  Figures()["ips_" + std::to_string(clients) + (functions == 1 ? "x1" : "xN")] = n / seconds;
  Figures()["many_functions"] = std::max(Figures()["many_functions"], double(functions));
}
// The rows: 1, 16, 64 and 256 clients over one function, 1 and 16 over ROAD_BENCH_FUNCTIONS.
void InvocationRows(benchmark::internal::Benchmark* b) {
  const int many = std::stoi(Env("ROAD_BENCH_FUNCTIONS", "100"));
  for (int clients : {1, 16, 64, 256}) b->Args({clients, 1});
  for (int clients : {1, 16}) b->Args({clients, many});
  b->MinTime(std::stod(Env("ROAD_BENCH_MIN_TIME", "3")));
}
BENCHMARK(BM_RoadInvocationsPerSecond)
    ->ArgNames({"clients", "functions"})
    ->Apply(InvocationRows)
    ->UseRealTime();

// The asynchronous and trigger roads against the synchronous one, all on the json-reply
// function that `local.sh up` records, one call at a time on keep-alive connections:
// synchronous calls, asynchronous submit (to the id) and submit plus poll (to the result), and
// signed HTTP trigger calls (a fresh HMAC-SHA256 signature per request, made here). Reports
// p50/p99 of each and their ratios to the synchronous call (ROAD_BENCH_SAMPLES / 10 each).
std::string SignTrigger(const std::string& key, const std::string& method, const std::string& path,
                        const std::string& body) {
  const std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  const std::string toSign =
      method + "&" + path + "&&" + body + "&appid=benchapp&timestamp=" + stamp;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac, &len);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "HMAC-SHA256 appid=benchapp,timestamp=" + stamp + ",signature=\"" + b64 + "\"";
}

void BM_RoadAsyncAndTrigger(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int samples = std::max(100, std::stoi(Env("ROAD_BENCH_SAMPLES", "10000")) / 10);
  const std::string key = "bench-trigger-key";
  const auto put = Shell(w.env + w.localSh + " trigger 0-svc-jsonreply benchapp res " + key + " " +
                         w.dir.string());
  if (put.status != 0)
    return state.SkipWithError(("local.sh trigger failed:\n" + put.output).c_str());
  // The path of the URL `local.sh trigger` printed (trigger=http://HOST:PORT/service/...).
  const auto at = put.output.find("trigger=http://");
  const auto slash = at == std::string::npos ? at : put.output.find('/', at + 15);
  if (slash == std::string::npos)
    return state.SkipWithError(("no trigger URL in:\n" + put.output).c_str());
  const std::string path = put.output.substr(slash, put.output.find('\n', slash) - slash);
  auto c = http::Client::Dial(w.port);
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  const std::string sync =
      "/serverless/v1/functions/zd:cn:vqk:0:function:0-svc-jsonreply:$latest/invocations";
  const std::string want = "{\"statusCode\":200,\"body\":\"" + kBody + "\"}";
  const http::Headers async{{"X-ASYNC", "true"}};
  // Warm: the instance exists and the trigger is filed.
  const auto end = Clock::now() + 60s;
  for (;;) {
    auto r =
        (*c)->Do("POST", path, kBody, {{"Authorization", SignTrigger(key, "POST", path, kBody)}});
    if (r && r->status == 200 && r->body == kBody) break;
    if (Clock::now() > end)
      return state.SkipWithError(
          ("the trigger did not answer: " + (r ? r->body : r.error().Text())).c_str());
    std::this_thread::sleep_for(100ms);
  }
  std::vector<double> syncUs, submitUs, resultUs, triggerUs;
  auto us = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      auto t0 = Clock::now();
      auto r = (*c)->Do("POST", sync, kBody);
      if (!r || r->body != want) return state.SkipWithError("a synchronous call failed");
      syncUs.push_back(us(t0));

      t0 = Clock::now();
      auto s = (*c)->Do("POST", sync, kBody, async);
      if (!s || s->status != 200 || s->body.size() < 50)
        return state.SkipWithError("a submit failed");
      submitUs.push_back(us(t0));
      const std::string id = s->body.substr(15, 36);
      auto q = (*c)->Do("GET", "/serverless/v1/invocation/" + id, "");
      if (!q || q->body != want) return state.SkipWithError("a polled result failed");
      resultUs.push_back(us(t0));

      t0 = Clock::now();
      auto t =
          (*c)->Do("POST", path, kBody, {{"Authorization", SignTrigger(key, "POST", path, kBody)}});
      if (!t || t->status != 200 || t->body != kBody)
        return state.SkipWithError("a trigger call failed");
      triggerUs.push_back(us(t0));
    }
  }
  const double s50 = Quantile(syncUs, 0.5), s99 = Quantile(syncUs, 0.99);
  state.counters["sync_p50_us"] = s50;
  state.counters["sync_p99_us"] = s99;
  const std::pair<const char*, std::vector<double>*> rows[] = {
      {"submit", &submitUs}, {"result", &resultUs}, {"trigger", &triggerUs}};
  for (const auto& [name, v] : rows) {
    const double p50 = Quantile(*v, 0.5), p99 = Quantile(*v, 0.99);
    state.counters[std::string(name) + "_p50_us"] = p50;
    state.counters[std::string(name) + "_p99_us"] = p99;
    state.counters[std::string(name) + "_p50_ratio"] = p50 / s50;
    state.counters[std::string(name) + "_p99_ratio"] = p99 / s99;
    Figures()[std::string(name) + "_p50_us"] = p50;
    Figures()[std::string(name) + "_p99_us"] = p99;
  }
  Figures()["sync_p50_us"] = s50;
  Figures()["sync_p99_us"] = s99;
  state.counters["load1"] = Load1();
}
BENCHMARK(BM_RoadAsyncAndTrigger)->Iterations(1)->UseRealTime();

// A call through a function that calls another through the bus from inside its instance
// (twruntime --handler=call; it leases an instance of the callee from the platform's faas
// scheduler through the bus, as the frontend does, and keeps the lease for the next call, so a
// call of the warm callee is one invocation of it), against two direct calls of the echo runtime
// on the bench's own stream; ROAD_BENCH_SAMPLES / 200 calls (at least 20), ten times as many
// direct pairs. instances_added counts the instances the calls created.
void BM_RoadFunctionCall(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int samples = std::max(20, std::stoi(Env("ROAD_BENCH_SAMPLES", "10000")) / 200);
  const fs::path code = w.dir / "code" / "call";
  taskweave::test::support::process::WriteRuntimeCode(code.string(), (w.dir / "pids").string(),
                                                      (w.dir / "bin" / "twruntime").string(),
                                                      "call --faas-scheduler=" + w.faasScheduler);
  const auto put =
      Shell(w.env + w.localSh + " function 0-svc-callfn " + code.string() + " " + w.dir.string());
  if (put.status != 0)
    return state.SkipWithError(("local.sh function failed:\n" + put.output).c_str());
  auto c = http::Client::Dial(w.port, nullptr, 60s);
  if (!c) return state.SkipWithError(c.error().Text().c_str());
  const std::string body =
      R"({"callee":"zd:cn:vqk:0:function:0-svc-fn:$latest","argument":")" + kBody + R"("})";
  auto call = [&]() -> std::string {
    auto r = (*c)->Do("POST", Target("0-svc-callfn"), body);
    if (!r) return r.error().Text();
    return r->status == 200 && r->body == kBody ? "" : std::to_string(r->status) + " " + r->body;
  };
  // The caller's own instance first (a cold start through the bus).
  const auto end = Clock::now() + 60s;
  for (std::string e = call(); !e.empty(); e = call()) {
    if (Clock::now() > end) return state.SkipWithError(("the caller failed: " + e).c_str());
    std::this_thread::sleep_for(100ms);
  }
  taskweave::bench::DirectCaller direct(w.runtimeAddress);
  const int before = w.Instances();
  std::vector<double> viaCall, twoDirect;
  // The direct pairs run in batches of their own: right after a call through the caller, the
  // callee's instance is still being killed and would slow them.
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      const auto t0 = Clock::now();
      if (std::string e = call(); !e.empty()) return state.SkipWithError(e.c_str());
      viaCall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < samples * 10; ++i) {
      const auto t0 = Clock::now();
      for (int k = 0; k < 2; ++k)
        if (direct.CallUs("0-svc-fn", kBody) < 0)
          return state.SkipWithError("the direct stream broke");
      twoDirect.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  ReportAgainst(state, viaCall, twoDirect, "call", "two_direct", "call_vs_two_direct_p50", "f2f",
                "two_direct");
  state.counters["instances_added"] = w.Instances() - before;
}
BENCHMARK(BM_RoadFunctionCall)->Iterations(1)->UseRealTime();

// The run's figures side by side: each road against its baseline, as counters (ratios of
// medians, and of throughput for the many functions) and as a table on standard output. A
// figure whose benchmark did not run (or failed) is left out.
void BM_RoadSummary(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto& f = Figures();
  struct Row {
    const char* road;
    const char* baseline;
    const char *p50, *p99, *base50, *base99;
  } rows[] = {
      {"warm synchronous call", "direct runtime call", "road_p50_us", "road_p99_us",
       "direct_p50_us", "direct_p99_us"},
      {"cold start from the pool", "warm call", "cold_p50_us", "cold_p99_us", "cold_warm_p50_us",
       "cold_warm_p99_us"},
      {"asynchronous submit", "synchronous call", "submit_p50_us", "submit_p99_us", "sync_p50_us",
       "sync_p99_us"},
      {"asynchronous submit to result", "synchronous call", "result_p50_us", "result_p99_us",
       "sync_p50_us", "sync_p99_us"},
      {"signed HTTP trigger", "plain route", "trigger_p50_us", "trigger_p99_us", "sync_p50_us",
       "sync_p99_us"},
      {"function-to-function call", "two direct calls", "f2f_p50_us", "f2f_p99_us",
       "two_direct_p50_us", "two_direct_p99_us"},
  };
  std::printf("\n%-32s %-22s %12s %12s %12s %12s %8s\n", "road", "baseline", "p50 us", "p99 us",
              "base p50 us", "base p99 us", "p50 x");
  for (const auto& r : rows) {
    if (!f.count(r.p50) || !f.count(r.base50)) continue;
    std::printf("%-32s %-22s %12.0f %12.0f %12.0f %12.0f %8.2f\n", r.road, r.baseline, f[r.p50],
                f[r.p99], f[r.base50], f[r.base99], f[r.p50] / f[r.base50]);
    state.counters[std::string(r.p50).substr(0, std::string(r.p50).find('_')) + "_vs_base_p50"] =
        f[r.p50] / f[r.base50];
  }
  for (int clients : {1, 16, 64, 256})
    if (f.count("ips_" + std::to_string(clients) + "x1"))
      std::printf("warm calls/s, %3d clients, 1 function: %.0f\n", clients,
                  f["ips_" + std::to_string(clients) + "x1"]);
  for (int clients : {1, 16}) {
    const std::string one = "ips_" + std::to_string(clients) + "x1",
                      many = "ips_" + std::to_string(clients) + "xN";
    if (!f.count(one) || !f.count(many)) continue;
    std::printf("warm calls/s, %3d clients: %.0f functions %.0f against 1 function %.0f: %.2f\n",
                clients, f["many_functions"], f[many], f[one], f[many] / f[one]);
    state.counters["many_vs_one_ips_" + std::to_string(clients)] = f[many] / f[one];
  }
  std::printf("cores %u, load average %.2f\n", std::thread::hardware_concurrency(), Load1());
  std::fflush(stdout);
  state.counters["load1"] = Load1();
}
BENCHMARK(BM_RoadSummary)->Iterations(1);

}  // namespace
