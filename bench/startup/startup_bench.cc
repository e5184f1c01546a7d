// Start-up times of the platform's programs, each started STARTUP_BENCH_RUNS times (default 50),
// each alone (bar the etcd and the stand-ins a module needs):
//   - BM_Start/twruntime: the stand-in runtime, exec until its port accepts a connection;
//   - BM_Start/<module>: each `taskweave` module that listens (bench/support/modules.h: the
//     least configuration each needs, in a temporary directory, an etcd of its own on
//     127.0.0.1 for those that need one), exec until its first listener accepts; the one-shot
//     fass-trigger until it exits;
//   - BM_Start/module-exit: `taskweave --module nosuch`, exec until it has exited (what every
//     module pays before its own start: loading, relocation, static initialisers);
//   - BM_Start/twruntime-exit: `twruntime --handler` with its value missing, exec until exit.
// Each start is timed as bench/support/startup.h says. Counters: p50_us, p90_us, p99_us, and the
// dynamic loader's work from one more run under LD_DEBUG=statistics: loader_ms (its "total startup
// time", cycles of the time-stamp counter, calibrated here), relocation_ms, relocations,
// relative_relocations, and libraries (shared objects loaded, from LD_TRACE_LOADED_OBJECTS);
// with the core count and the load average. STARTUP_BENCH_BIN names another build's bin
// directory.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/modules.h"
#include "bench/support/startup.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/keys/keys.h"
#include "test/support/ports/ports.h"

namespace {

namespace fs = std::filesystem;
namespace ports = taskweave::test::support::ports;
namespace etcd = taskweave::test::support::etcd;
namespace keys = taskweave::test::support::keys;
namespace tb = taskweave::bench;
using taskweave::bench::StartedProgram;
using taskweave::bench::StartUs;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int Runs() {
  const char* v = std::getenv("STARTUP_BENCH_RUNS");
  return v != nullptr && *v != 0 ? std::max(1, std::atoi(v)) : 50;
}

// The programs' directory: STARTUP_BENCH_BIN (another build's, for before-and-after tables), else
// this build's.
std::string BinDir() {
  const char* v = std::getenv("STARTUP_BENCH_BIN");
  return v != nullptr && *v != 0 ? v : TW_BIN_DIR;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

// Ticks of the time-stamp counter per millisecond.
double TicksPerMs() {
  const auto t0 = Clock::now();
  const unsigned long long c0 = __rdtsc();
  std::this_thread::sleep_for(50ms);
  const unsigned long long c1 = __rdtsc();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return static_cast<double>(c1 - c0) / ms;
}

// The loader's statistics of one run and the number of shared objects it loads.
void LoaderCounters(benchmark::State& state, const StartedProgram& p, int port,
                    const fs::path& dir) {
  const fs::path out = dir / "ld-stats";
  StartedProgram traced = p;
  traced.env.push_back("LD_DEBUG=statistics");
  traced.env.push_back("LD_DEBUG_OUTPUT=" + out.string());
  (void)StartUs(traced, port);
  std::string text;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("ld-stats")) {
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      text += ss.str();
      fs::remove(entry.path());
      break;  // the program's own process (it starts no other)
    }
  }
  const double perMs = TicksPerMs();
  auto number = [&](const char* re) -> double {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(re))) return -1;
    return std::stod(m[1]);
  };
  const double total = number(R"(total startup time in dynamic loader:\s+([0-9]+))");
  const double reloc = number(R"(time needed for relocation:\s+([0-9]+))");
  state.counters["loader_ms"] = total < 0 ? -1 : total / perMs;
  state.counters["relocation_ms"] = reloc < 0 ? -1 : reloc / perMs;
  state.counters["relocations"] = number(R"(number of relocations:\s+([0-9]+))");
  state.counters["relative_relocations"] = number(R"(number of relative relocations:\s+([0-9]+))");

  // The objects the loader maps (the program's own line and the vdso excluded).
  StartedProgram listed = p;
  listed.env.push_back("LD_TRACE_LOADED_OBJECTS=1");
  int fd = -1;
  const pid_t pid = taskweave::bench::SpawnWithOutput(listed, fd);
  std::string listing;
  char buf[4096];
  for (ssize_t n; pid > 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) listing.append(buf, n);
  if (pid > 0) {
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
  }
  int libraries = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.find("=>") != std::string::npos || line.find("ld-linux") != std::string::npos)
      ++libraries;
  state.counters["libraries"] = libraries;
}

void Machine(benchmark::State& state) {
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

// What the modules need around them, made once for every row: an etcd, the key fixture and the
// worker's peers.
struct Surroundings {
  std::unique_ptr<etcd::EtcdServer> etcd;
  std::string keysDir;
  std::vector<std::pair<std::string, std::string>> keyEnvironment;
  std::unique_ptr<tb::WorkerPeers> workerPeers;
  std::string error;
  ~Surroundings() {
    std::error_code ec;
    if (!keysDir.empty()) fs::remove_all(keysDir, ec);
  }
};

const Surroundings& Around() {
  // Ends with the benchmark program: etcd stopped, the key files removed.
  static const std::unique_ptr<Surroundings> around = [] {
    auto a = std::make_unique<Surroundings>();
    auto made = etcd::EtcdServer::Create();
    if (!made) {
      a->error = "etcd: " + made.error().Text();
      return a;
    }
    a->etcd = std::move(*made);
    char tmpl[] = "/tmp/twstartkeysXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      a->error = "mkdtemp failed";
      return a;
    }
    a->keysDir = tmpl;
    auto f = keys::WriteFixture(a->keysDir);
    if (!f) {
      a->error = "keys: " + f.error().Text();
      return a;
    }
    a->keyEnvironment = f->Environment();
    auto peers = tb::WorkerPeers::Start();
    if (!peers) {
      a->error = "worker's peers: " + peers.error().Text();
      return a;
    }
    a->workerPeers = std::move(*peers);
    return a;
  }();
  return *around;
}

void BM_Start(benchmark::State& state, const std::string& which) {
  char tmpl[] = "/tmp/twstartXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp failed");
  const fs::path dir = tmpl;
  auto port = ports::FreePort();
  auto block = ports::PortBlock::Reserve(tb::kModulePorts);
  if (!port || !block) return state.SkipWithError("no free port");
  const std::string bin = BinDir();
  StartedProgram p;
  if (which == "twruntime") {
    p.argv = {bin + "/twruntime", "--port=" + std::to_string(*port)};
  } else if (which == "twruntime-exit") {
    p.argv = {bin + "/twruntime", "--handler"};
    p.listens = false;
  } else if (which == "module-exit") {
    p.argv = {bin + "/taskweave", "--module", "nosuch"};
    p.listens = false;
  } else {
    const Surroundings& around = Around();
    if (!around.error.empty()) return state.SkipWithError(around.error.c_str());
    tb::ModuleSurroundings ms{bin + "/taskweave",
                              around.etcd->Endpoint(),
                              around.keyEnvironment,
                              (*block)->First(),
                              around.workerPeers->LocalSchedulerPort(),
                              around.workerPeers->RuntimeManagerPort()};
    auto m = tb::PrepareModule(which, dir, ms);
    if (!m) return state.SkipWithError(m.error().Text().c_str());
    p = m->program;
    *port = m->port;
  }
  std::vector<double> us;
  std::string error;
  for (auto _ : state) {
    for (int i = 0; i < Runs() && error.empty(); ++i) {
      const double t = StartUs(p, *port);
      if (t < 0)
        error = which + ": start " + std::to_string(i) + " failed (" +
                std::to_string(static_cast<int>(t)) + ")";
      us.push_back(t);
    }
  }
  if (error.empty()) LoaderCounters(state, p, *port, dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  state.counters["p50_us"] = Quantile(us, 0.5);
  state.counters["p90_us"] = Quantile(us, 0.9);
  state.counters["p99_us"] = Quantile(us, 0.99);
  state.counters["runs"] = static_cast<double>(us.size());
  Machine(state);
}
// The rows: the stand-in runtime, then every module of the table, then the two exits.
const bool registered = [] {
  std::vector<std::string> rows = {"twruntime"};
  for (const auto& m : tb::ModuleNames()) rows.push_back(m);
  rows.push_back("module-exit");
  rows.push_back("twruntime-exit");
  for (const auto& row : rows) {
    std::string name = "BM_Start/" + row;
    std::replace(name.begin(), name.end(), '-', '_');
    benchmark::RegisterBenchmark(name.c_str(), BM_Start, row)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
