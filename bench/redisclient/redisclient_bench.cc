// SET then GET of 4 KiB values through one shared client, from 1 and 16 threads, against a
// local redis-server; redis-benchmark runs at the same concurrency against the same server, and
// the counter "ratio" is our rate over its rate (SET and GET combined).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "pkg/common/redisclient/redisclient.h"
#include "test/support/redis/redis_server.h"

namespace {

namespace rc = taskweave::common::redisclient;
namespace rs = taskweave::test::support::redis;

rs::RedisServer& Server() {
  static auto* server = [] {
    auto s = rs::RedisServer::Create();
    if (!s) {
      std::fprintf(stderr, "cannot start redis-server: %s\n", s.error().c_str());
      std::abort();
    }
    return s->release();
  }();
  return *server;
}

rc::Client& SharedClient() {
  static auto* client = [] {
    auto c = rc::New("single", Server().Addr(), "");
    if (!c) {
      std::fprintf(stderr, "cannot connect: %s\n", c.error().c_str());
      std::abort();
    }
    return c->release();
  }();
  return *client;
}

// SET and GET together: requests per second of the pair, from redis-benchmark's CSV output.
double RedisBenchmarkRate(int clients) {
  static std::mutex mu;
  static std::map<int, double> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(clients); it != cache.end()) return it->second;
  const int requests = clients == 1 ? 20000 : 100000;
  std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(Server().Port()) +
                    " -t set,get -d 4096 -c " + std::to_string(clients) + " -n " +
                    std::to_string(requests) + " --csv 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) ::pclose(p);
  double set = 0;
  double get = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto rate = [&](const char* name) {
      std::string prefix = std::string("\"") + name + "\",\"";
      if (line.rfind(prefix, 0) != 0) return 0.0;
      return std::atof(line.c_str() + prefix.size());
    };
    if (double r = rate("SET"); r > 0) set = r;
    if (double r = rate("GET"); r > 0) get = r;
  }
  // Two operations in the time of one SET plus one GET.
  double pair = set > 0 && get > 0 ? 2.0 / (1.0 / set + 1.0 / get) : 0;
  cache[clients] = pair;
  return pair;
}

void BM_SetGet4KiB(benchmark::State& state) {
  auto& client = SharedClient();
  const std::string value(4096, 'v');
  const std::string key = "bench:" + std::to_string(state.thread_index());
  double baseline = 0;
  if (state.thread_index() == 0) baseline = RedisBenchmarkRate(state.threads());
  for (auto _ : state) {
    if (!client.Set(key, value)) state.SkipWithError("SET failed");
    auto got = client.Get(key);
    if (!got || got->size() != value.size()) state.SkipWithError("GET failed");
  }
  state.SetItemsProcessed(state.iterations() * 2);
  if (state.thread_index() == 0) {
    const double ops = static_cast<double>(state.iterations() * 2) * state.threads();
    state.counters["redis_benchmark_ops"] = baseline;
    state.counters["ops"] = benchmark::Counter(ops, benchmark::Counter::kIsRate);
    if (baseline > 0) {
      state.counters["ratio"] = benchmark::Counter(ops / baseline, benchmark::Counter::kIsRate);
    }
  }
}
BENCHMARK(BM_SetGet4KiB)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Server().Stop();
  benchmark::Shutdown();
  return 0;
}
