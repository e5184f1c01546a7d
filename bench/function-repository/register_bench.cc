// Registration through the repository's REST API: `taskweave --module function-repo` runs as a
// process (mutual TLS off, 127.0.0.1, code storage "local") over a real etcd whose data lies on
// tmpfs; each benchmark thread is one keep-alive client that registers distinct functions
// (creation, which publishes "$latest", then an update of its configuration, which publishes it
// again; local code has no numbered versions). Reported: functions per second and p50/p99 of the
// creation and of the update. The baseline is a plain
// EtcdClient::Put of a value the size of a published record at the same concurrency.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/etcd3/client.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/http/client.h"
#include "test/support/process/process.h"

namespace {

namespace etcd3 = taskweave::common::etcd3;
namespace http = taskweave::test::support::http;
namespace proc = taskweave::test::support::process;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const http::Headers kTenant = {
    {"Content-Type", "application/json"}, {"x-business-id", "vqk"}, {"x-tenant-id", "0"}};

struct World {
  std::unique_ptr<taskweave::test::support::etcd::EtcdServer> etcd;
  etcd3::EtcdClient cli;
  fs::path dir;
  pid_t repo = -1;
  std::uint16_t port = 0;
  // Size of one published record in bytes, with 0 meaning not yet measured. BM_Register fills it
  // in and BM_PlainPut reads it, so the baseline matches the real size only when BM_Register has
  // run first, as the registration order arranges.
  std::size_t publishedBytes = 0;

  World() {
    taskweave::test::support::etcd::EtcdServerOptions eo;
    eo.parentDir = "/dev/shm";
    // etcd accepts 128 operations per transaction by default; this raises the limit for the server
    // under test.
    eo.extraFlags = {"--max-txn-ops", "1024"};
    auto e = taskweave::test::support::etcd::EtcdServer::Create(eo);
    if (!e) std::abort();
    etcd = std::move(*e);
    etcd3::EtcdConfig cfg;
    cfg.Servers = {etcd->Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    if (!c) std::abort();
    cli = *c;
    dir = fs::path("/dev/shm") / ("twregbench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "tmp");
    // The port is picked before the configuration is written, because the same number goes into
    // config.json and is polled below.
    port = http::FreePort();
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file, so it is complete before the process is spawned; config.json below relies on the
    // same thing.
    std::ofstream(dir / "log.json")
        << R"({"filepath":")" << (dir / "logs").string() << R"(","level":"WARN"})";
    std::ofstream(dir / "config.json")
        << R"({"etcd":{"servers":[")" << etcd->Endpoint() << R"("]},)"
        << R"("mutualTLSConfig":{"tlsEnable":false},"server":{"port":)" << port << "},"
        << R"("function":{"default":{"defaultMinInstance":"0","defaultMaxInstance":"10",)"
        << R"("defaultConcurrentNum":"1","maxInstanceUpperLimit":"1000",)"
        << R"("concurrentNumUpperLimit":"1000"},"package":{"uploadTempPath":")"
        << (dir / "tmp").string() << R"(","zipFileSizeMaxMB":10,"ioReadTimeout":600000},)"
        << R"("versionMax":100,"aliasMax":10,"layerMax":5},)"
        << R"("trigger":{"type":[{"sourceProvider":"a","effect":"b","action":"c"}]},)"
        << R"("bucket":[{"bucketId":"bk","businessId":"vqk"}],)"
        << R"("runtimeType":["posix-custom-runtime"],)"
        << R"("compatibleRuntimeType":["posix-custom-runtime"],)"
        << R"("fileServer":{"storageType":"local","s3":{"endpoint":"http://127.0.0.1:9"}},)"
        << R"("urn":{"prefix":"zd","zone":"cn"}})";
    proc::SpawnOptions o;
    o.logPath = (dir / "output").string();
    o.env = {{"POD_IP", "127.0.0.1"}, {"TMPDIR", (dir / "tmp").string()}};
    // The work keys the repository enciphers publications with, as local.sh makes them.
    const auto keys =
        proc::Shell(std::string(TWKEYGEN_BINARY) + " -out " + (dir / "keys").string());
    // Turns the shell lines printed by the key tool into environment entries. For example, export
    // A='x=y' loses its first 7 characters, splits at the first equals sign into A and 'x=y', and
    // then loses the quotes, giving the value x=y. Lines without the export prefix are skipped,
    // and a last line without a newline is still read.
    for (std::size_t at = 0; at < keys.output.size();) {
      std::size_t end = keys.output.find('\n', at);
      if (end == std::string::npos) end = keys.output.size();
      std::string line = keys.output.substr(at, end - at);
      at = end + 1;
      if (!line.starts_with("export ")) continue;
      line = line.substr(7);
      const auto eq = line.find('=');
      std::string value = line.substr(eq + 1);
      // The length check keeps a single quote character from being taken as both the opening and
      // the closing quote.
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        value = value.substr(1, value.size() - 2);
      }
      o.env.emplace_back(line.substr(0, eq), value);
    }
    repo = proc::Spawn(
        {TASKWEAVE_BINARY, "--module", "function-repo", "--config_path",
         (dir / "config.json").string(), "--log_config_path", (dir / "log.json").string()},
        o);
    // Waits for the repository to listen: up to 500 pauses of 20 ms, about 10 seconds plus the
    // time of the probes. The check after the loop decides whether start-up succeeded.
    for (int i = 0; i < 500 && !proc::PortOpen(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!proc::PortOpen(port)) std::abort();
  }
  ~World() {
    ::kill(repo, SIGTERM);
    (void)proc::WaitExit(repo, std::chrono::seconds(10));
    fs::remove_all(dir);
  }
};

// Initialisation of a function-local static is thread-safe, so when several benchmark threads
// arrive together, one starts the servers and the others wait for it.
World& TheWorld() {
  static auto* const w = new World();
  return *w;
}

// The 5 second deadline starts when this is called, so a fresh value is made for every request
// instead of sharing one.
etcd3::EtcdCtxInfo Call() {
  return etcd3::EtcdCtxInfo{
      etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5))};
}

// A plain text search, not a JSON parser: it takes the first match at any depth, needs no space
// after the colon, and stops at the next quote, escaped or not. In {"revisionId":"17"} the key is
// found at 1 and is 14 characters long, so the value runs from 15 to 17. A missing member gives an
// empty string.
std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = json.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return json.substr(from, json.find('"', from) - from);
}

// Latencies in microseconds, pooled from all threads of a run under mu. BM_PlainPut stores its put
// times in create too, so each benchmark has thread 0 clear both vectors before its loop.
struct Samples {
  std::mutex mu;
  std::vector<double> create, publish;
  void Clear() {
    std::lock_guard lock(mu);
    create.clear();
    publish.clear();
  }
};
Samples gSamples;
// Function names are drawn from one counter: every run and thread registers new ones.
std::atomic<std::int64_t> gNext{0};

// Sorts the caller's vector in place, so the caller must hold the samples' lock. With 200 samples,
// p50 is the element at index 100 and p99 the one at index 198. Without samples no counter is set.
void Report(benchmark::State& state, std::vector<double>& us, const char* name) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters[std::string(name) + "_p50_us"] = us[us.size() / 2];
  state.counters[std::string(name) + "_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One registration per iteration: creation and publication of a new function.
void BM_Register(benchmark::State& state) {
  World& w = TheWorld();
  // The benchmark threads meet at a barrier on entering the timed loop, so this clear is done
  // before any thread adds a sample.
  if (state.thread_index() == 0) gSamples.Clear();
  auto client = http::Client::Dial(w.port);
  if (!client) {
    state.SkipWithError("dial");
    return;
  }
  const std::string prefix = "f" + std::to_string(::getpid()) + "-";
  std::string first;
  for (auto _ : state) {
    const std::string name = prefix + std::to_string(gNext.fetch_add(1));
    // Thread 0 reads this function's record back after the loop to learn the published size.
    if (first.empty()) first = name;
    const std::string body = R"({"name":")" + name +
                             R"(","runtime":"posix-custom-runtime","cpu":500,"memory":500,)"
                             R"("timeout":60,"storageType":"local","codePath":"/tmp/code"})";
    const auto t0 = Clock::now();
    auto created = (*client)->Do("POST", "/function-repository/v1/functions", body, kTenant);
    const auto t1 = Clock::now();
    if (!created || created->status != 200) {
      state.SkipWithError(
          ("create failed: " + (created ? created->body : created.error().Text())).c_str());
      break;
    }
    // The URN combines the prefix and zone from config.json with the business and tenant of
    // kTenant. The revisionId comes from the creation's reply. As t1 both ends the creation and
    // starts the update, the update's time also includes checking that reply and building this
    // request.
    auto published = (*client)->Do(
        "PUT", "/function-repository/v1/functions/zd:cn:vqk:0:function:" + name + ":$latest/cfg",
        R"({"revisionId":")" + Member(created->body, "revisionId") +
            R"(","cpu":500,"memory":500,"timeout":60,"storageType":"local","codePath":"/tmp/code2"})",
        kTenant);
    const auto t2 = Clock::now();
    if (!published || published->status != 200) {
      state.SkipWithError(
          ("update failed: " + (published ? published->body : published.error().Text())).c_str());
      break;
    }
    // The lock is taken after t2, so waiting for other threads does not enter the latencies,
    // though it does count in the benchmark's overall time.
    std::lock_guard lock(gSamples.mu);
    gSamples.create.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    gSamples.publish.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.SetItemsProcessed(state.iterations());
  // Threads that finish the loop meet at a barrier again, so thread 0 sees the samples of the
  // others here.
  if (state.thread_index() == 0) {
    std::lock_guard lock(gSamples.mu);
    Report(state, gSamples.create, "create");
    Report(state, gSamples.publish, "update");
    if (w.publishedBytes == 0) {
      auto got = w.cli.GetValues(
          Call(), "/zd/functions/business/vqk/tenant/0/function/" + first + "/version/$latest");
      if (got && !got->empty()) w.publishedBytes = got->front().size();
    }
    // The library adds up a counter over the threads by default; setting it in thread 0 alone
    // keeps the size from being multiplied by the thread count.
    state.counters["published_bytes"] = static_cast<double>(w.publishedBytes);
  }
}
BENCHMARK(BM_Register)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(3);

// The baseline: one plain put of a value the size of a published record per iteration.
void BM_PlainPut(benchmark::State& state) {
  World& w = TheWorld();
  if (state.thread_index() == 0) gSamples.Clear();
  // 1500 bytes stand in when no published size was measured, for example when a filter leaves
  // BM_Register out.
  const std::string value(w.publishedBytes == 0 ? 1500 : w.publishedBytes, 'x');
  // Threads write under separate prefixes and so never contend for a key. The number restarts at 0
  // in every run, so later runs overwrite keys of earlier ones.
  const std::string prefix = "/bench/put/" + std::to_string(state.thread_index()) + "/";
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!w.cli.Put(Call(), prefix + std::to_string(n++), value)) {
      state.SkipWithError("put failed");
      break;
    }
    std::lock_guard lock(gSamples.mu);
    gSamples.create.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard lock(gSamples.mu);
    Report(state, gSamples.create, "put");
  }
}
BENCHMARK(BM_PlainPut)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
