// SendAndWaitNotify round trips over loopback gRPC: a FrontendServer's listener, a fake bus
// that accepts and notifies at once, and 1 or 64 callers. Reports round trips per second,
// p50/p99 latency and the allocations of the calling thread per round trip.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/frontend-invoke/grpc/services.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"
#include "test/support/fakebus/fake_bus.h"
#include "test/support/memory/alloc_probe.h"

namespace {

namespace fgrpc = taskweave::frontend_invoke::grpc;
namespace fakebus = taskweave::test::support::fakebus;
namespace notifybus = taskweave::frontend_invoke::notifybus;

// Both ends of the round trip in one process. The notifier is given the frontend's port and the
// bus's address, which leads to a stream between the two. A failure on the way leaves ok false,
// and the benchmark then skips.
struct Setup {
  std::unique_ptr<fgrpc::FrontendServer> fs;
  std::vector<std::unique_ptr<::grpc::Service>> services;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<fakebus::FakeBus> bus;
  std::unique_ptr<notifybus::Notifier> notifier;
  bool ok = false;

  Setup() {
    fs = std::make_unique<fgrpc::FrontendServer>();
    services = fgrpc::NewServices(*fs);
    int port = 0;
    ::grpc::ServerBuilder b;
    // Port 0 lets the system choose. The chosen number is written to port by BuildAndStart, so it
    // may be read only after that call.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    // The builder takes plain pointers and no ownership. The services are declared before the
    // server and so outlive it.
    for (auto& s : services) b.RegisterService(s.get());
    server = b.BuildAndStart();
    auto started = fakebus::FakeBus::Start();
    if (!server || !started) return;
    bus = std::move(*started);
    notifybus::Settings s;
    s.nodeID = "n";
    s.frontendIP = "127.0.0.1";
    s.frontendPort = std::to_string(port);
    notifier = std::make_unique<notifybus::Notifier>(s);
    notifier->DiscoverFrontend("n", bus->Address());
    // The bus and the frontend see the new stream at different moments, so both sides are awaited.
    // A trip begun before Current() is set would have no stream to go out on.
    ok = bus->WaitStreams(1);
    while (ok && fs->Current() == nullptr)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

Setup& TheSetup() {
  static Setup* s = new Setup();  // lives until the process ends
  return *s;
}

void BM_SendAndWaitNotify(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const int callers = static_cast<int>(state.range(0));
  constexpr int kPerCaller = 200;
  std::vector<double> latencies;
  std::uint64_t allocs = 0, trips = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::mutex mu;
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        std::vector<double> mine;
        mine.reserve(kPerCaller);
        fgrpc::StreamingMessage rsp;
        fgrpc::NotifyRequest notify;
        // A caller keeps one id for its trips, which run one after another, so no two trips in
        // flight share an id.
        const std::string rid = "bench-" + std::to_string(c);
        // Read after mine has reserved its room, so the vector's growth is not counted. Building
        // the message and its id is.
        std::uint64_t a0 = taskweave::test::support::memory::ThreadAllocations();
        for (int i = 0; i < kPerCaller; ++i) {
          fgrpc::StreamingMessage msg;
          msg.set_messageid(fgrpc::NewMessageID());
          msg.mutable_invokereq()->set_requestid(rid);
          auto t0 = std::chrono::steady_clock::now();
          if (!s.fs->SendAndWaitNotify(std::move(msg), rid, fgrpc::InvokeResponseCheck, &rsp,
                                       &notify, fgrpc::kNoWaitLimit)) {
            ++failures;
          }
          mine.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
        std::uint64_t a1 = taskweave::test::support::memory::ThreadAllocations();
        // Taken once per caller, after its last trip and its second count, so the merge enters
        // neither the latencies nor the allocations.
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
        allocs += a1 - a0;
        trips += kPerCaller;
      });
    }
    for (auto& t : threads) t.join();
    // The time runs from before the first thread starts to the last join, so starting the threads
    // is part of it.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    // One iteration with 64 callers gives 64 * 200 = 12800 latencies, so p99 is the sorted entry
    // 12672 and p50 the entry 6400.
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["allocs_per_trip"] = trips ? static_cast<double>(allocs) / trips : 0;
  state.counters["failures"] = failures.load();
  // The rate divides by the manual time set above, summed over the iterations.
  state.counters["trips_per_s"] =
      benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(trips));
}
BENCHMARK(BM_SendAndWaitNotify)->Arg(1)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
