// The framed link on loopback: round trips of 1 KiB requests (time per request) and one-way
// messages of 1 KiB per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "pkg/common/concurrency/one_shot.h"
#include "pkg/common/tcpmsg/socket_conn.h"

namespace {

namespace tm = taskweave::common::tcpmsg;
namespace cc = taskweave::common::concurrency;

struct Link {
  std::unique_ptr<tm::SocketServer> server;
  std::optional<tm::SocketConn> client;
  std::atomic<long long> received{0};
};

// Built on the first call. Initialisation of a function-local static is thread-safe, so the four
// threads of a benchmark wait for one link and share it. The link is never deleted.
Link& TheLink() {
  static auto* link = [] {
    auto* l = new Link;
    cc::OneShot<bool> accepted;
    auto server = tm::ListenSocketServer(
        "127.0.0.1:0",
        [l](tm::Message m, tm::RspCallback reply) -> taskweave::Status {
          // Type 2 is only counted, any other type is answered. Relaxed order is enough because
          // the counter publishes no other data.
          if (m.GetMsgType() == 2) {  // one-way
            l->received.fetch_add(1, std::memory_order_relaxed);
            return taskweave::Ok();
          }
          return reply({std::nullopt, 0, {R"({"Port":31000,"GRPCPort":31001,"RuntimeID":"r"})"}});
        },
        [accepted](std::optional<tm::SocketConn> c) {
          accepted.Set(true);
          if (c) c->ConnectionErr().Wait();
        });
    if (!server) {
      std::fprintf(stderr, "listen: %s\n", server.error().c_str());
      std::abort();
    }
    l->server = std::move(*server);
    auto client = tm::CreateSocketClient(l->server->Addr(), nullptr);
    if (!client) std::abort();
    l->client = *client;
    // Keeps the accept out of the first measurement.
    accepted.Wait();
    return l;
  }();
  return *link;
}

void BM_RoundTrip1KiB(benchmark::State& state) {
  auto& link = TheLink();
  const std::string body(1024, 'b');
  for (auto _ : state) {
    auto r = link.client->SendMessage(tm::BuildMessage(10, body));
    if (r.Err) state.SkipWithError(r.Err->c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// The threads share one client connection. Wall time is used because a round trip is mostly
// waiting, which CPU time would miss.
BENCHMARK(BM_RoundTrip1KiB)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OneWay1KiB(benchmark::State& state) {
  auto& link = TheLink();
  const std::string body(1024, 'b');
  // The counter is not reset between runs, so each run counts from where it stands.
  const long long start = link.received.load();
  for (auto _ : state) {
    if (!link.client->SendMessageWithNoResp(tm::BuildMessage(2, body))) {
      state.SkipWithError("send failed");
    }
  }
  // Counted when the receiver has them all.
  const long long want = start + static_cast<long long>(state.iterations());
  // Gives up after 100000 sleeps of 100 µs, at least 10 s, so a lost message cannot hang the run.
  for (int i = 0; i < 100000 && link.received.load() < want; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneWay1KiB)->UseRealTime();

}  // namespace

// The benchmarks registered below still run: their registrations are static initialisers, which
// finish before main starts.
BENCHMARK_MAIN();

namespace {

void BM_BuildAndEncode1KiB(benchmark::State& state) {
  const std::string body(1024, 'b');
  for (auto _ : state) {
    auto m = tm::BuildMessage(10, body);
    auto frame = tm::Encode(m);
    // Stops the compiler from dropping the unused frame.
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_BuildAndEncode1KiB);

void BM_PacketID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tm::NewPacketID());
}
BENCHMARK(BM_PacketID);

}  // namespace
