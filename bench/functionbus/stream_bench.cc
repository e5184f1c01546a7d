// The runtime stream: a Call round trip through the stream client to the in-process stand-in
// peer against a raw gRPC stream round trip to the same peer (p50 and p99 in microseconds), and
// calls per second with 1, 16 and 64 concurrent callers spread over 1 or 16 streams.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/latency.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/functionbus/bus/grpc/client/runtime_stream.h"
#include "runtime_rpc.grpc.pb.h"
#include "test/standins/runtime/scripted_peer.h"

namespace {

using taskweave::bench::Percentiles;

namespace client = taskweave::functionbus::bus::grpc::client;
namespace common = taskweave::functionbus::common;
namespace concurrency = taskweave::common::concurrency;
using Peer = taskweave::test::standins::runtime::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// One peer and one stream client with `streams` streams to it, made once per process.
struct World {
  // Builds in dependency order: the peer must be listening before Connect is given its address,
  // and the timers run before the context that points at them is created.
  explicit World(int streams) {
    peer = std::move(*Peer::Start());
    timers.Start();
    common::BusContextOptions o;
    o.timers = &timers;
    o.executor = &executor;
    o.env = common::Environment{};
    ctx = std::make_unique<common::BusContext>(std::move(o));
    // Both settings are in place before the stream client is built from this context and opens its
    // streams.
    ctx->MainConfig().RuntimeHeartbeatInterval = 60000;
    ctx->GetSettings().statusWaitTimeout = std::chrono::seconds(30);
    rpc = std::make_unique<client::RuntimeStreamRPC>(*ctx);
    for (int i = 0; i < streams; ++i) {
      // Stream i is registered as "rt" plus i, so "rt0" exists in either world;
      // BM_StreamClientRoundTrip relies on that name.
      ids.push_back("rt" + std::to_string(i));
      (void)rpc->Connect(ids.back(), "ins" + std::to_string(i), "t", {peer->IP(), peer->Port()});
    }
  }
  std::unique_ptr<Peer> peer;
  // The context holds pointers to the timers and the executor, so both are declared before it and
  // would be destroyed after it.
  concurrency::TimerService timers;
  concurrency::ElasticExecutor executor;
  std::unique_ptr<common::BusContext> ctx;
  std::unique_ptr<client::RuntimeStreamRPC> rpc;
  std::vector<std::string> ids;
};

// The first call builds both worlds whatever the argument, so 17 streams to two peers are open
// even during the single-stream benchmarks. Any argument other than 1 selects the 16-stream world.
// Neither is ever deleted.
World& WorldOf(int streams) {
  static World* one = new World(1);
  static World* sixteen = new World(16);
  return streams == 1 ? *one : *sixteen;
}

runtime_service::CallRequest Request() {
  runtime_service::CallRequest r;
  r.set_requestid("bench-request");
  r.set_senderid("bench");
  r.mutable_args()->Add()->set_value(std::string(64, 'x'));
  return r;
}

void BM_StreamClientRoundTrip(benchmark::State& state) {
  World& w = WorldOf(1);
  const auto req = Request();
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto rsp = w.rpc->Call("rt0", req);
    // The clock is read before push_back runs, so growth of the vector beyond the reserved 65536
    // samples never counts in a sample.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!rsp) state.SkipWithError(rsp.error().c_str());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_StreamClientRoundTrip)->UseRealTime();

void BM_RawStreamRoundTrip(benchmark::State& state) {
  World& w = WorldOf(1);
  // Channel and stream are opened once, outside the timed loop, so the samples hold message
  // exchange and no call set-up.
  auto channel = ::grpc::CreateChannel(w.peer->IP() + ":" + w.peer->Port(),
                                       ::grpc::InsecureChannelCredentials());
  auto stub = runtime_rpc::RuntimeRPC::NewStub(channel);
  ::grpc::ClientContext ctx;
  auto stream = stub->MessageStream(&ctx);
  runtime_rpc::StreamingMessage out, in;
  out.set_messageid("raw");
  *out.mutable_callreq() = Request();
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // One Read follows each Write, which keeps a single message in flight; a false from either
    // means the stream has ended, so the loop cannot go on.
    if (!stream->Write(out) || !stream->Read(&in)) {
      state.SkipWithError("raw stream broke");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stream->WritesDone();
  // Cancelling keeps Finish from waiting for the peer to end the call; the resulting status says
  // nothing about the run and is dropped.
  ctx.TryCancel();
  (void)stream->Finish();
  Percentiles(state, us);
}
BENCHMARK(BM_RawStreamRoundTrip)->UseRealTime();

// Each iteration: `callers` threads make 64 calls each, caller i on stream i % streams.
void BM_StreamCallsPerSecond(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  constexpr int kCallsPerCaller = 64;
  World& w = WorldOf(streams);
  const auto req = Request();
  std::atomic<int> failures{0};
  for (auto _ : state) {
    // The vector's destruction at the end of each iteration joins the threads, so the measured
    // time includes starting them and waiting for the slowest.
    std::vector<std::jthread> threads;
    threads.reserve(callers);
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        // With 64 callers on 16 streams, callers 1, 17, 33 and 49 share stream 1; with 16 callers
        // each has its own.
        const std::string& id = w.ids[c % streams];
        for (int i = 0; i < kCallsPerCaller; ++i) {
          if (!w.rpc->Call(id, req)) failures.fetch_add(1);
        }
      });
    }
  }
  if (failures.load() > 0) state.SkipWithError("calls failed");
  // With 16 callers, one iteration counts 16 * 64 = 1024 calls.
  state.SetItemsProcessed(state.iterations() * callers * kCallsPerCaller);
}
BENCHMARK(BM_StreamCallsPerSecond)
    ->ArgNames({"callers", "streams"})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({64, 1})
    ->Args({1, 16})
    ->Args({16, 16})
    ->Args({64, 16})
    ->UseRealTime();

}  // namespace
