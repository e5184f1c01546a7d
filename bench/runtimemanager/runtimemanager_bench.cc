// Cold starts through the real runtime manager: the worker's start request to its reply, to the
// stub runtime's main and to the stub listening on its port; start-ready-stop cycles with 1 and
// 8 starts in flight; and a bare spawn of the same stub for comparison. The stub reports its
// CLOCK_MONOTONIC times, so the manager's part (request -> child's main) is split from the
// child's own start (main -> listening).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/tcpmsg/response.h"
#include "test/support/ports/ports.h"
#include "test/support/rtmbinary/rtmbinary.h"

namespace {

namespace rb = taskweave::test::support::rtmbinary;
namespace tcpmsg = taskweave::common::tcpmsg;
namespace jsoncodec = taskweave::common::jsoncodec;

// Reads the clock the stub also uses, so a time taken here can be subtracted from one taken in the
// child. A reading of 2 s and 5 ns becomes 2000000005.
long long NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The first call starts and connects the one manager that all benchmark threads share; the
// static's initialisation makes concurrent first callers wait. A failure aborts, since nothing can
// be measured without it. The released pointer has no owner until main deletes it.
rb::RuntimeManagerBinary& Manager() {
  static rb::RuntimeManagerBinary* m = [] {
    rb::Options o;
    o.portNum = 400;
    o.setCmdCred = ::geteuid() == 0;
    auto b = rb::RuntimeManagerBinary::Start(o);
    if (!b) {
      std::fprintf(stderr, "runtime manager: %s\n", b.error().c_str());
      std::abort();
    }
    if (auto st = (*b)->Connect(); !st) std::abort();
    return b->release();
  }();
  return *m;
}

// Connects until the stub answers; its "<pid> <main ns> <listening ns>".
bool AskStub(int32_t port, long long* tMain, long long* tListen) {
  // Gives up after 10 s, so a stub that never listens fails the cycle instead of hanging the run.
  const long long deadline = NowNs() + 10'000'000'000LL;
  while (NowNs() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      char buf[128];
      // Leaves one byte of the buffer free for the terminator written below.
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      // An accepted connection that yields no bytes counts as not ready and is retried.
      if (n > 0) {
        buf[n] = '\0';
        long long pid = 0;
        // The pid is parsed only to get past it. Fewer than three numbers is a failure, with no
        // further retry.
        return std::sscanf(buf, "%lld %lld %lld", &pid, tMain, tListen) == 3;
      }
    } else {
      ::close(fd);
    }
    ::usleep(100);
  }
  return false;
}

// Timings in microseconds. Each Add appends to all four vectors under the lock, so equal indexes
// belong to the same start.
struct Samples {
  std::mutex mu;
  std::vector<double> reply, main, ready, own;
  void Add(double r, double m, double rd, double o) {
    std::lock_guard lock(mu);
    reply.push_back(r);
    main.push_back(m);
    ready.push_back(rd);
    own.push_back(o);
  }
};

// Takes a copy, so sorting leaves the caller's samples in order. The index is truncated: 30
// samples at 0.99 give 29.7, so index 29, the largest. The min keeps p = 1 inside the vector.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

void Report(benchmark::State& state, Samples& s) {
  std::lock_guard lock(s.mu);
  state.counters["reply_p50_us"] = Pct(s.reply, 0.5);
  state.counters["reply_p99_us"] = Pct(s.reply, 0.99);
  state.counters["main_p50_us"] = Pct(s.main, 0.5);
  state.counters["main_p99_us"] = Pct(s.main, 0.99);
  state.counters["ready_p50_us"] = Pct(s.ready, 0.5);
  state.counters["ready_p99_us"] = Pct(s.ready, 0.99);
  state.counters["child_own_p50_us"] = Pct(s.own, 0.5);
}

// Shared by all threads, so no two starts in this process reuse a runtime ID.
std::atomic<int> seq{0};

// One start -> ready -> stop cycle; false on a failure.
bool Cycle(const std::string& version, Samples& s) {
  // Fetched before t0, so launching the manager on the first call is not counted in a sample.
  auto& m = Manager();
  rb::StartSpec spec;
  spec.version = version;
  spec.runtimeID = "bench-" + std::to_string(seq.fetch_add(1));
  spec.instanceID = "ins-" + spec.runtimeID;
  const std::string body = m.StartBody(spec);
  const long long t0 = NowNs();
  auto r = m.Send(10, body);
  // Taken before the reply is decoded, which keeps JSON parsing out of the reply time.
  const long long t1 = NowNs();
  if (r.Code != 0) return false;
  auto rsp = jsoncodec::Unmarshal<tcpmsg::RuntimeRSP>(r.Response.text);
  if (!rsp) return false;
  long long tMain = 0, tListen = 0;
  if (!AskStub(rsp->GRPCPort, &tMain, &tListen)) return false;
  // With both set to the time the answer arrived, main equals ready and the child's own part is 0.
  if (tMain == 0) tMain = tListen = NowNs();  // server.py reports no times
  s.Add((t1 - t0) / 1e3, (tMain - t0) / 1e3, (tListen - t0) / 1e3, (tListen - tMain) / 1e3);
  // The stop comes after the sample is stored, so it adds to the iteration's time but not to the
  // percentiles.
  return m.Send(11, rb::RuntimeManagerBinary::StopBody(spec.runtimeID)).Code == 0;
}

void BM_ColdStart(benchmark::State& state, const char* version) {
  static Samples* samples[2] = {new Samples, new Samples};
  Samples& s = *samples[std::string(version) == "cpp" ? 0 : 1];
  for (auto _ : state) {
    if (!Cycle(version, s)) {
      state.SkipWithError("start failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over threads by default, so reporting from all 8 would multiply each
  // percentile by 8.
  if (state.thread_index() == 0) Report(state, s);
}
// Wall time is used because the work happens in other processes, which this thread's CPU time
// would miss.
BENCHMARK_CAPTURE(BM_ColdStart, cpp, "cpp")->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK_CAPTURE(BM_ColdStart, python3, "python3")->UseRealTime()->Iterations(30);

// The same stub spawned directly (posix_spawn, no manager): spawn -> main -> listening.
void BM_BareSpawn(benchmark::State& state) {
  Samples s;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the stub's stdout to /dev/null so it cannot mix with the benchmark's report.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    auto port = taskweave::test::support::ports::FreePort();
    if (!port) {
      state.SkipWithError("no free port");
      break;
    }
    const std::string listen = "POSIX_LISTEN_ADDR=127.0.0.1:" + std::to_string(*port);
    // posix_spawn wants mutable char pointers, so argv and envp point into local strings that must
    // outlive the call.
    std::string stub = rb::StubBinary();
    char* argv[] = {stub.data(), nullptr};
    std::string e1 = listen;
    char* envp[] = {e1.data(), nullptr};
    const long long t0 = NowNs();
    pid_t pid = 0;
    if (::posix_spawn(&pid, stub.c_str(), &fa, nullptr, argv, envp) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    long long tMain = 0, tListen = 0;
    bool ok = AskStub(*port, &tMain, &tListen);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Checked only after the kill and wait, so a silent stub is also stopped and reaped before the
    // loop ends.
    if (!ok) {
      state.SkipWithError("stub did not answer");
      break;
    }
    // There is no request here, so reply is stored as 0 and its percentiles read 0.
    s.Add(0, (tMain - t0) / 1e3, (tListen - t0) / 1e3, (tListen - tMain) / 1e3);
  }
  posix_spawn_file_actions_destroy(&fa);
  Report(state, s);
}
BENCHMARK(BM_BareSpawn)->UseRealTime();

}  // namespace

// Written out by hand because the manager has to be deleted after the last benchmark has run.
int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  // The manager and its runtimes are killed by the fixture's teardown.
  delete &Manager();
  return 0;
}
