// Cost of the function repository's metadata store: one optimistic commit of a typical request
// (two key reads, one prefix read, four writes) against the same four puts sent as one plain
// etcd transaction, both on a real etcd on 127.0.0.1; and the codec work of one status record
// (key encode, value decode). Allocations count the calling thread only (the etcd client's
// gRPC threads are not in them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/latency.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/function-repository/server/context.h"
#include "pkg/function-repository/storage/engine/etcd/etcd.h"
#include "pkg/function-repository/storage/function_status.h"
#include "pkg/function-repository/storage/function_version.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/memory/alloc_probe.h"
#include "test/support/repostore/repostore.h"

namespace {

namespace etcd3 = taskweave::common::etcd3;
namespace storage = taskweave::function_repository::storage;
namespace server = taskweave::function_repository::server;
namespace probe = taskweave::test::support::memory;
using Clock = std::chrono::steady_clock;

// The least context a store transaction can be opened with here: a fixed tenant, no router and no
// deadline. The Init methods ignore their arguments, so the tenant stays b/t, the same pair that
// Key puts into its keys.
class BenchContext : public server::Context {
 public:
  etcd3::Context Ctx() const override { return etcd3::Context::Background(); }
  server::RouterCtx* RouterContext() const override { return nullptr; }
  void InitResourceInfo(server::ResourceInfo) override {}
  void InitTenantInfo(server::TenantInfo) override {}
  server::ResourceInfo GetResourceInfo() const override { return {}; }
  taskweave::Result<server::TenantInfo> GetTenantInfo() const override {
    return server::TenantInfo{"b", "t", ""};
  }
  const server::Parts& Repo() const override {
    return taskweave::test::support::repostore::ProcessParts();
  }
};

struct World {
  std::unique_ptr<taskweave::test::support::etcd::EtcdServer> etcd;
  etcd3::EtcdClient cli;
  std::unique_ptr<storage::GeneratedKV> kv;

  World() {
    auto e = taskweave::test::support::etcd::EtcdServer::Create();
    if (!e) std::abort();
    etcd = std::move(*e);
    etcd3::EtcdConfig cfg;
    cfg.Servers = {etcd->Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    if (!c) std::abort();
    cli = *c;
    // The engine is built from cli, so the client has to be connected and assigned before this
    // line.
    kv = std::make_unique<storage::GeneratedKV>(storage::engine::etcd::NewEngine(cli), "/repo");
  }
};

// The world is created on first use. The codec benchmarks never call this, so running them alone
// starts no etcd server.
World& TheWorld() {
  static auto* const w = new World();
  return *w;
}

// ProductID is left at its default; BM_StatusKeyEncode sets it itself to encode a key with all
// five fields filled.
storage::FunctionStatusKey Key(const std::string& fn, const std::string& version) {
  storage::FunctionStatusKey k;
  k.BusinessID = "b";
  k.TenantID = "t";
  k.FunctionName = fn;
  k.FunctionVersion = version;
  return k;
}

etcd3::EtcdCtxInfo Call() {
  return etcd3::EtcdCtxInfo{
      etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5))};
}

// Per iteration: a store commit (2 key reads, 1 prefix read over 3 records, 4 writes), then the
// same 4 puts as one plain etcd Txn without compares.
void BM_CommitVsPlainTxn(benchmark::State& state) {
  World& w = TheWorld();
  BenchContext ctx;
  const storage::FunctionStatusValue value{"unavailable", 0};
  // Seeds the three records that the reads in the loop find: versions 1 and 2 by key, and all
  // three through the prefix read.
  for (const char* v : {"1", "2", "3"}) {
    if (!storage::FunctionStatusPut(*w.kv, etcd3::Context::Background(), Key("fn", v), value)) {
      state.SkipWithError("seed put failed");
      return;
    }
  }
  // The writes go to the function "out" while the reads cover "fn", so an iteration never changes
  // what the next one reads, and the prefix read stays at three records.
  const storage::FunctionStatusKey writes[] = {Key("out", "1"), Key("out", "2"), Key("out", "3"),
                                               Key("out", "4")};
  // Encoded once, outside the loop: the plain transaction pays for encoding its keys in every
  // iteration but not for its value. The store's side is handed the unencoded value each time.
  std::string valueText = *w.kv->ValCodec(storage::kFunctionStatusSlot).Encode(value);
  std::vector<double> repo, plain;
  std::uint64_t repoAllocs = 0, plainAllocs = 0;
  for (auto _ : state) {
    // The allocation count is read before the clock starts and again after the sample is stored,
    // so growth of the sample vector is included. Doubling up to 2000 elements takes about a dozen
    // allocations, under 0.01 per iteration, and both sides carry it alike.
    std::uint64_t before = probe::ThreadAllocations();
    auto start = Clock::now();
    {
      // The inner block ends the transaction's life before the clock is read, so its destruction
      // is part of the measured time.
      storage::Txn txn = storage::NewTxn(*w.kv, ctx);
      benchmark::DoNotOptimize(storage::FunctionStatusGet(txn, Key("fn", "1")));
      benchmark::DoNotOptimize(storage::FunctionStatusGet(txn, Key("fn", "2")));
      // The empty version makes this key a prefix that covers every version of "fn".
      benchmark::DoNotOptimize(storage::FunctionStatusGetRange(txn, Key("fn", "")));
      for (const auto& k : writes) (void)storage::FunctionStatusPut(txn, k, value);
      if (!txn.Commit()) {
        state.SkipWithError("commit failed");
        return;
      }
    }
    repo.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    repoAllocs += probe::ThreadAllocations() - before;

    // Both variants run in the same iteration, so a slow phase of the server or the machine tends
    // to affect both sets of samples.
    before = probe::ThreadAllocations();
    start = Clock::now();
    // No compare is added. etcd treats an empty compare list as true, so the success branch with
    // the four puts always runs.
    etcd3::TxnRequest req;
    for (const auto& k : writes) {
      req.success.push_back(
          etcd3::Op::Put(w.kv->KeyCodec(storage::kFunctionStatusSlot).Encode(k), valueText));
    }
    // The call context needs a name so that it can be cancelled once the reply is in, rather than
    // staying alive until its 5 second deadline. Cancelling before the check covers the failure
    // path as well, and it falls within the measured time.
    auto call = Call();
    auto resp = w.cli.Txn(call, req);
    call.Cancel();
    if (!resp) {
      state.SkipWithError("plain txn failed");
      return;
    }
    plain.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    plainAllocs += probe::ThreadAllocations() - before;
  }
  const auto n = static_cast<double>(state.iterations());
  std::vector<double> repoSorted = repo, plainSorted = plain;
  // Percentiles reports under the fixed names p50_us and p99_us. The store's pair must therefore
  // be copied to its own names before the second call overwrites it, and the shared names are
  // erased at the end so that the plain figures do not appear twice.
  taskweave::bench::Percentiles(state, repoSorted);
  state.counters["repo_p50_us"] = state.counters["p50_us"];
  state.counters["repo_p99_us"] = state.counters["p99_us"];
  taskweave::bench::Percentiles(state, plainSorted);
  state.counters["plain_p50_us"] = state.counters["p50_us"];
  state.counters["plain_p99_us"] = state.counters["p99_us"];
  state.counters.erase("p50_us");
  state.counters.erase("p99_us");
  // A value of 2 means that the median store commit takes twice as long as the median plain
  // transaction.
  state.counters["p50_ratio"] = static_cast<double>(state.counters["repo_p50_us"]) /
                                static_cast<double>(state.counters["plain_p50_us"]);
  state.counters["repo_allocs"] = static_cast<double>(repoAllocs) / n;
  state.counters["plain_allocs"] = static_cast<double>(plainAllocs) / n;
}
// The fixed count makes the library run the body once with 2000 iterations, instead of repeating
// it, seeding included, while it searches for a suitable count.
BENCHMARK(BM_CommitVsPlainTxn)->Iterations(2000);

void BM_StatusKeyEncode(benchmark::State& state) {
  // The engine is null because only the codecs are used; this object must not be asked to read or
  // write.
  const storage::GeneratedKV kv(nullptr, "/repo");
  const auto& codec = kv.KeyCodec(storage::kFunctionStatusSlot);
  storage::FunctionStatusKey k = Key("0-service-function", "$latest");
  k.ProductID = "product";
  // The count is taken after the codec and key are set up, so the average per iteration covers the
  // encoding and its result, not the preparation.
  const auto before = probe::ThreadAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(codec.Encode(k));
  state.counters["allocs"] = static_cast<double>(probe::ThreadAllocations() - before) /
                             static_cast<double>(state.iterations());
}
BENCHMARK(BM_StatusKeyEncode);

void BM_StatusValueDecode(benchmark::State& state) {
  const storage::GeneratedKV kv(nullptr, "/repo");
  const auto& codec = kv.ValCodec(storage::kFunctionStatusSlot);
  const std::string text = R"({"Status":"unavailable","InstanceNum":12})";
  const auto before = probe::ThreadAllocations();
  for (auto _ : state) {
    // A new value in every iteration keeps the decoder from reusing string memory left by the
    // previous round, which would lower the allocation count.
    storage::FunctionStatusValue v;
    benchmark::DoNotOptimize(codec.Decode(text, v));
    benchmark::DoNotOptimize(v);
  }
  state.counters["allocs"] = static_cast<double>(probe::ThreadAllocations() - before) /
                             static_cast<double>(state.iterations());
}
BENCHMARK(BM_StatusValueDecode);

// A typical version record: an object-store package, two layers, tags and hook handlers.
storage::FunctionVersionValue SampleVersion() {
  storage::FunctionVersionValue v;
  // The values are matched to fields by position, so a change in the order of the fields has to be
  // repeated here.
  v.Function = {"0-service-function",
                0,
                3,
                "a function of the benchmark",
                std::map<std::string, std::string>{{"team", "a"}, {"tier", "gold"}},
                "2026-12-13 10:30:10.500 UTC",
                "2026-12-14 08:00:00.000 UTC"};
  auto& fv = v.FunctionVersion;
  fv.Package.StorageType = "s3";
  fv.Package.S3Package = {std::string(64, 'a'), 1048576, "bucket-business", "code-1765000000000"};
  fv.RevisionID = "20261214080000";
  fv.Handler = "index.handler";
  fv.CPU = 500;
  fv.Memory = 512;
  fv.Runtime = "python3.9";
  fv.Timeout = 60;
  fv.Version = "$latest";
  // Only the length of the filler matters to the codec: 48 + 1 + 96 gives a string of 145
  // characters.
  fv.Environment = std::string(48, 'e') + ":" + std::string(96, 'f');
  fv.Description = "$latest";
  fv.PublishTime = "2026-12-13 10:30:10.500 UTC";
  fv.MaxInstance = 100;
  fv.ConcurrentNum = 10;
  fv.HookHandler = std::map<std::string, std::string>{{"init", "index.init"}};
  v.FunctionLayer = {{"base", 3, 0}, {"extra", 12, 1}};
  return v;
}

void BM_FunctionVersionEncode(benchmark::State& state) {
  const storage::FunctionVersionValue v = SampleVersion();
  const auto before = probe::ThreadAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(taskweave::common::jsoncodec::Marshal(v));
  state.counters["allocs"] = static_cast<double>(probe::ThreadAllocations() - before) /
                             static_cast<double>(state.iterations());
}
BENCHMARK(BM_FunctionVersionEncode);

void BM_FunctionVersionDecode(benchmark::State& state) {
  // The input is the encoder's own output for the same sample, so the encode and decode benchmarks
  // work on identical content, and a new field in SampleVersion reaches both.
  const std::string text = taskweave::common::jsoncodec::Marshal(SampleVersion());
  const storage::GeneratedKV kv(nullptr, "/repo");
  const auto& codec = kv.ValCodec(storage::kFunctionVersionSlot);
  const auto before = probe::ThreadAllocations();
  for (auto _ : state) {
    storage::FunctionVersionValue v;
    benchmark::DoNotOptimize(codec.Decode(text, v));
    benchmark::DoNotOptimize(v);
  }
  state.counters["allocs"] = static_cast<double>(probe::ThreadAllocations() - before) /
                             static_cast<double>(state.iterations());
  // The size of the encoded record, which lets the decoding time be turned into a cost per byte.
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FunctionVersionDecode);

}  // namespace

BENCHMARK_MAIN();
