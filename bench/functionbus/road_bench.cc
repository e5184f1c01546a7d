// The invocation road: one synchronous invocation from an in-process frontend-side peer
// (announced by DiscoverFrontend; invokeReq out, invokeRsp and notifyReq back) through an
// in-process bus to the stand-in runtime on loopback, against the same client calling that
// runtime directly (callReq out, callRsp and callResultReq back): p50 and p99 in microseconds.
// Then invocations per second with N caller streams (frontends on their own loopback
// addresses), one in flight each, over 1 or 8 callees.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/latency.h"
#include "bus_service.grpc.pb.h"
#include "pkg/common/grpc/pb/runtime_rpc_unimplemented.h"
#include "pkg/common/grpcutil/presets.h"
#include "runtime_rpc.grpc.pb.h"
#include "test/support/busharness/bus_harness.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/frontendpeer/frontend_peer.h"

namespace {

using taskweave::bench::Percentiles;

namespace harness = taskweave::test::support::busharness;
using runtime_rpc::StreamingMessage;
using Clock = std::chrono::steady_clock;

using Frontend = taskweave::test::support::frontendpeer::FrontendPeer;

// The benchmark's own etcd server, stopped when the process exits.
taskweave::test::support::etcd::EtcdServer& Etcd() {
  static auto server = std::move(*taskweave::test::support::etcd::EtcdServer::Create());
  return *server;
}

struct World {
  World() {
    harness::BusOptions o;
    o.etcdEndpoint = Etcd().Endpoint();
    bus = *cluster.AddBus(o);
    runtime = std::move(*harness::TestRuntime::Start());
    for (int i = 0; i < 8; ++i) {
      callees.push_back("callee-" + std::to_string(i));
      (void)bus->AddInstance(callees.back(), *runtime);
    }
    auto stub = bus_service::BusService::NewStub(bus->Channel());
    for (int i = 0; i < 64; ++i) {
      frontends.push_back(std::make_unique<Frontend>("127.0.0." + std::to_string(2 + i)));
      ::grpc::ClientContext ctx;
      bus_service::DiscoverFrontendRequest req;
      req.set_frontendip(frontends.back()->IP());
      req.set_frontendport(frontends.back()->Port());
      bus_service::DiscoverFrontendResponse rsp;
      (void)stub->DiscoverFrontend(&ctx, req, &rsp);
      frontends.back()->WaitStream();
    }
  }
  harness::BusCluster cluster;
  harness::TestBus* bus = nullptr;
  std::unique_ptr<harness::TestRuntime> runtime;
  std::vector<std::string> callees;
  std::vector<std::unique_ptr<Frontend>> frontends;
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_RoadInvocation(benchmark::State& state) {
  World& w = TheWorld();
  Frontend& fe = *w.frontends[0];
  std::vector<double> us;
  us.reserve(1 << 16);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!fe.Invoke(w.callees[0], ++n)) {
      state.SkipWithError("invocation failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_RoadInvocation)->UseRealTime();

// The same exchange straight to the runtime: callReq out, callRsp and callResultReq back.
void BM_DirectRuntimeCall(benchmark::State& state) {
  World& w = TheWorld();
  taskweave::bench::DirectRuntimeCalls(state, w.runtime->IP() + ":" + w.runtime->Port(), "fn",
                                       std::string(64, 'x'));
}
BENCHMARK(BM_DirectRuntimeCall)->UseRealTime();

// Each iteration: `callers` frontends make 32 invocations each, one in flight per frontend,
// frontend i calling callee i % callees.
void BM_RoadInvocationsPerSecond(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  const int callees = static_cast<int>(state.range(1));
  constexpr int kPerCaller = 32;
  World& w = TheWorld();
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> seq{1000000};
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    threads.reserve(callers);
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kPerCaller; ++i) {
          if (!w.frontends[c]->Invoke(w.callees[c % callees], seq.fetch_add(1))) {
            failures.fetch_add(1);
          }
        }
      });
    }
  }
  if (failures.load() > 0) state.SkipWithError("invocations failed");
  state.SetItemsProcessed(state.iterations() * callers * kPerCaller);
}
BENCHMARK(BM_RoadInvocationsPerSecond)
    ->ArgNames({"callers", "callees"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({1, 8})
    ->Args({8, 8})
    ->Args({64, 8})
    ->UseRealTime();

}  // namespace
