// The invocation handler alone: POST invocations through the real HTTP server with the
// invocation routes, keep-alive clients (1, 16, 64), the bus behind `Stream` answering at once
// (in process) or over loopback gRPC (a FrontendServer and a fake bus), and a warm lease.
// Reports requests per second, p50/p99 latency and process allocations per request, beside a
// trivial handler on the same server (its difference is the road's share).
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

#include "pkg/common/aliasroute/aliasroute.h"
#include "pkg/common/concurrency/elastic_executor.h"
#include "pkg/common/concurrency/timer_service.h"
#include "pkg/common/httpserver/router.h"
#include "pkg/common/httpserver/server.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/ratelimit/ratelimit.h"
#include "pkg/frontend-invoke/constant/config.h"
#include "pkg/frontend-invoke/frontend/invoke.h"
#include "pkg/frontend-invoke/grpc/services.h"
#include "pkg/frontend-invoke/grpc/stream.h"
#include "pkg/frontend-invoke/instancepool/instance_cache.h"
#include "pkg/frontend-invoke/metadata/metadata.h"
#include "pkg/frontend-invoke/notifybus/notifybus.h"
#include "pkg/frontend-invoke/trafficlimit/trafficlimit.h"
#include "test/support/fakebus/fake_bus.h"
#include "test/support/http/client.h"
#include "test/support/memory/alloc_probe.h"

namespace {

namespace tw = taskweave;
namespace fe = taskweave::frontend_invoke;
namespace httpserver = taskweave::common::httpserver;
using fe::grpc::NotifyRequest;
using fe::grpc::StreamingMessage;

// The bus answered in process: accepted and notified with the second argument at once.
class InstantStream : public fe::grpc::Stream {
 public:
  tw::Status Close() override { return tw::Ok(); }
  void RegisterReconnectionFunc(std::function<void()>) override {}
  tw::Status Send(StreamingMessage) override { return tw::Ok(); }
  tw::Result<StreamingMessage> SendAndWait(StreamingMessage m) override { return m; }
  tw::Status SendAndWaitNotify(StreamingMessage message, std::string_view requestID,
                               const fe::grpc::IfNotifyRequestNeeded&, StreamingMessage*,
                               NotifyRequest* notify, std::chrono::milliseconds) override {
    notify->set_requestid(std::string(requestID));
    // Takes the value of the second argument out of the message, which is owned here, so no copy
    // is made. The message must hold at least two arguments. The response is left untouched.
    notify->set_message(std::move(*message.mutable_invokereq()->mutable_args(1)->mutable_value()));
    return tw::Ok();
  }
};

// Always the same warm instance of the function.
class WarmProvider : public fe::instancepool::InstanceProvider {
 public:
  tw::Result<std::shared_ptr<fe::instancepool::Instance>> Get(std::string_view, std::string_view,
                                                              std::string_view) override {
    return instance;
  }
  // Set by HandlerSetup before the server starts. Get ignores its arguments and hands out this
  // same shared instance.
  std::shared_ptr<fe::instancepool::Instance> instance;
};

// Releasing and retaining succeed without a call to anyone, so keeping the lease adds no network
// time to the figures.
class NoLease : public fe::instancepool::LeaseManager {
 public:
  tw::Status ReleaseInstance(const std::string&, const fe::instancepool::InstanceProcessMetrics&,
                             std::chrono::milliseconds) override {
    return tw::Ok();
  }
  tw::Status RetainInstance(const std::string&, const fe::instancepool::InstanceProcessMetrics&,
                            std::chrono::milliseconds) override {
    return tw::Ok();
  }
};

// The road for mode 2: the handler's stream is then a real FrontendServer joined to a fake bus
// over loopback, in place of InstantStream.
struct Loopback {
  std::unique_ptr<fe::grpc::FrontendServer> fs;
  std::vector<std::unique_ptr<::grpc::Service>> services;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<tw::test::support::fakebus::FakeBus> bus;
  std::unique_ptr<fe::notifybus::Notifier> notifier;
  bool ok = false;
  Loopback() {
    fs = std::make_unique<fe::grpc::FrontendServer>();
    services = fe::grpc::NewServices(*fs);
    int port = 0;
    ::grpc::ServerBuilder b;
    // The system picks the port, and BuildAndStart writes it to port, which is why the notifier's
    // settings are filled in after that call.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    for (auto& s : services) b.RegisterService(s.get());
    server = b.BuildAndStart();
    tw::test::support::fakebus::Options o;
    // Sends the second argument back as the notification, as InstantStream does, so the body check
    // in BM_Handler holds in mode 2 as well.
    o.script = [](const StreamingMessage& m) {
      tw::test::support::fakebus::Answer a;
      a.notifyMessage = m.invokereq().args(1).value();
      return a;
    };
    auto started = tw::test::support::fakebus::FakeBus::Start(std::move(o));
    if (!server || !started) return;
    bus = std::move(*started);
    fe::notifybus::Settings s;
    s.nodeID = "n";
    s.frontendIP = "127.0.0.1";
    s.frontendPort = std::to_string(port);
    notifier = std::make_unique<fe::notifybus::Notifier>(s);
    notifier->DiscoverFrontend("n", bus->Address());
    // The stream has to be up on both sides before the first request: the bus counts it here, and
    // the loop below waits until the frontend has it as current.
    ok = bus->WaitStreams(1);
    while (ok && fs->Current() == nullptr)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Owns what the process-wide invoke dependencies point to. Those are plain pointers, so this
// object must live as long as the server answers requests, and TheHandlerSetup never deletes it.
struct HandlerSetup {
  InstantStream instant;
  std::unique_ptr<Loopback> loopback;
  WarmProvider warm;
  std::unique_ptr<fe::instancepool::InstanceCache> cache;
  std::unique_ptr<fe::trafficlimit::Limits> limits;
  std::unique_ptr<tw::common::ratelimit::InvokeManager> invokeLimiter;
  tw::common::aliasroute::Aliases aliases;
  fe::metadata::Cache metadata;
  std::unique_ptr<tw::common::concurrency::ElasticExecutor> executor;
  std::unique_ptr<httpserver::Server> http;
  bool ok = false;

  HandlerSetup() {
    // The run log at error level stays out of the figures except for the one error line the
    // road writes on every success.
    auto& cfg = fe::constant::MutableConfig();
    // HTTP has to be given a value before the next line can reach through it.
    cfg.HTTP = fe::constant::FrontendHTTP{};
    cfg.HTTP->MaxRequestBodySize = 6;
    cfg.FunctionCapability = 1;
    cfg.SLAQuota = 1000;
    warm.instance = fe::instancepool::Instance::Create("ins-1", "thread-1", 3600000,
                                                       std::make_shared<NoLease>());
    // The limits lie far above the load, which is at most 64 clients with 300 requests each per
    // iteration, so that requests are not turned away and the checks still run.
    limits = std::make_unique<fe::trafficlimit::Limits>(
        fe::trafficlimit::TrafficVariables{1e9, 1000000000, 1e9, 1000000000},
        tw::common::concurrency::SystemClock(), tw::common::concurrency::TimerService::Default());
    invokeLimiter = std::make_unique<tw::common::ratelimit::InvokeManager>(
        false, tw::common::concurrency::SystemClock(),
        tw::common::concurrency::TimerService::Default());
    (void)metadata.ProcessUpdate("/zd/functions/business/b1/tenant/t1/function/0-svc-fn/version/1",
                                 R"({"resourceMetaData":{"cpu":500,"memory":256}})");
    executor = std::make_unique<tw::common::concurrency::ElasticExecutor>();
    // A reference to the one process-wide struct, not a copy. BM_Handler later changes stream and
    // provider in the same struct, and so switches the road without building a new server.
    auto& d = fe::frontend::ProcessInvokeDeps();
    d.stream = &instant;
    d.provider = &warm;
    d.limits = limits.get();
    d.invokeLimiter = invokeLimiter.get();
    d.aliases = &aliases;
    d.metadata = &metadata;
    // Work handed over by the handler runs on the executor's threads. The result of Submit is
    // dropped, so a refused task would show only as a failed request.
    d.run = [this](std::function<void()> fn) { (void)executor->Submit(std::move(fn)); };
    auto router = std::make_shared<httpserver::Router>(httpserver::RouterProfile::kFrontend);
    fe::frontend::RegisterInvokeRoutes(*router);
    router->Handle("POST", "/trivial", [](httpserver::Request& req, httpserver::Response& rsp) {
      // Echoes the body, so mode 0 moves the same bytes as the invocation modes and passes the
      // same check.
      rsp.body.assign(req.body);
    });
    httpserver::ServerOptions o;
    o.address = "127.0.0.1";
    o.ioThreads = 4;
    auto s = httpserver::Server::Create(o, router);
    if (!s) return;
    http = std::move(*s);
    // Set last, so it is true only if the server was created and has started. An early return
    // above leaves it false.
    ok = bool(http->Start());
  }
};

HandlerSetup& TheHandlerSetup() {
  static HandlerSetup* s = new HandlerSetup();  // lives until the process ends
  return *s;
}

// Tenant t1, function 0-svc-fn and version 1 have to match the key given to metadata.ProcessUpdate
// in HandlerSetup. A change to one needs the same change to the other.
constexpr std::string_view kTarget =
    "/serverless/v1/functions/zd:cn:b1:t1:function:0-svc-fn:1/invocations";

// range(0): clients; range(1): 0 trivial handler, 1 invocation (bus in process),
// 2 invocation over loopback gRPC, 3 invocation through the instance cache, 4 asynchronous
// submit (to the future id), 5 asynchronous submit and the query of its result (bus in process).
void BM_Handler(benchmark::State& state) {
  HandlerSetup& s = TheHandlerSetup();
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  // Stream and provider are set on each entry, in the else branches too, because the struct keeps
  // the choice of the run before. Without that, a mode 1 run after mode 2 would still go over
  // gRPC.
  auto& d = fe::frontend::ProcessInvokeDeps();
  if (mode == 2) {
    // Built at the first mode 2 run and then kept. A failed one is kept too, so later mode 2 runs
    // skip without trying again.
    if (!s.loopback) s.loopback = std::make_unique<Loopback>();
    if (!s.loopback->ok) {
      state.SkipWithError("loopback set-up failed");
      return;
    }
    d.stream = s.loopback->fs.get();
  } else {
    d.stream = &s.instant;
  }
  if (mode == 3) {
    if (!s.cache) {
      fe::instancepool::CacheOptions co;
      co.slaQuotaMs = 1000;
      // The cache wants a shared_ptr, but warm is a plain member of the set-up. The empty deleter
      // keeps the pointer from freeing it, and warm, declared before the cache, outlives it.
      s.cache = std::make_unique<fe::instancepool::InstanceCache>(
          std::shared_ptr<fe::instancepool::InstanceProvider>(&s.warm, [](auto*) {}), co);
    }
    d.provider = s.cache.get();
  } else {
    d.provider = &s.warm;
  }
  const std::string target = mode == 0 ? std::string("/trivial") : std::string(kTarget);
  const bool async = mode >= 4;
  tw::test::support::http::Headers asyncHeaders = {{"X-ASYNC", "true"}};
  // Has to match the start of the reply byte for byte, with the spaces around the colon. It is
  // also used to cut out the id.
  const std::string idPrefix = R"({"futureID" : ")";
  const std::string body(256, 'b');
  constexpr int kPerClient = 300;
  std::vector<double> latencies;
  std::uint64_t allocs = 0, requests = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::mutex mu;
    std::vector<std::thread> threads;
    // The connections are dialled before any thread starts. That keeps dialling out of the time,
    // and a failed dial can return while there is no running thread left to join.
    std::vector<std::unique_ptr<tw::test::support::http::Client>> conns;
    for (int c = 0; c < clients; ++c) {
      auto conn = tw::test::support::http::Client::Dial(s.http->Port());
      if (!conn) {
        state.SkipWithError("dial failed");
        return;
      }
      conns.push_back(std::move(*conn));
    }
    // Counts the whole process, so the figure holds the server's and the clients' allocations and
    // those for starting the threads. Mode 0 carries the same extra, so compare against it.
    const std::uint64_t a0 = tw::test::support::memory::ProcessAllocations();
    auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
      // c is captured by value because the loop goes on changing it. Each thread uses only
      // conns[c], so a connection has one request at a time.
      threads.emplace_back([&, c] {
        std::vector<double> mine;
        mine.reserve(kPerClient);
        for (int i = 0; i < kPerClient; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          if (!async) {
            auto r = conns[c]->Do("POST", target, body, {}, true);
            if (!r || r->status != 200 || r->body != body) ++failures;
          } else {
            auto r = conns[c]->Do("POST", target, body, asyncHeaders, true);
            // rfind with position 0 looks only at the start, so this asks whether the body begins
            // with the prefix.
            if (!r || r->status != 200 || r->body.rfind(idPrefix, 0) != 0) {
              ++failures;
            } else if (mode == 5) {
              // The prefix is 15 characters long, so the id is characters 15 to 50 of the body.
              // The check above has shown the body to be at least 15 long, so substr cannot throw.
              const std::string id = r->body.substr(idPrefix.size(), 36);
              // Submit and query together make one latency and one request, so mode 5 minus mode 4
              // is about the cost of the query.
              auto q = conns[c]->Do("GET", "/serverless/v1/invocation/" + id, "", {}, true);
              if (!q || q->status != 200 || q->body != body) ++failures;
            }
          }
          mine.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
        // Merging once per client, after its last request, keeps the lock out of the latencies.
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
        requests += kPerClient;
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    allocs += tw::test::support::memory::ProcessAllocations() - a0;
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    // With one client, three iterations give 900 latencies: p50 is the sorted entry 450 and p99
    // the entry 891.
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["allocs_per_req"] = requests ? static_cast<double>(allocs) / requests : 0;
  state.counters["failures"] = failures.load();
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}
// Makes 9 + 1 + 4 = 14 runs. The iteration count is fixed, so the library does not search for one;
// the largest run sends 64 * 300 * 3 = 57600 requests, and twice as many calls in mode 5.
BENCHMARK(BM_Handler)
    ->ArgsProduct({{1, 16, 64}, {0, 1, 2}})
    ->Args({1, 3})
    ->ArgsProduct({{1, 64}, {4, 5}})
    ->ArgNames({"clients", "mode"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
