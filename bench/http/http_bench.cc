// Google Benchmark: router dispatch over the admin service's routes, and LoadFuncInfo from
// several threads. Both report heap allocations per operation ("allocs").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "pkg/common/httpserver/router.h"
#include "pkg/common/metrics/function_info.h"

namespace {

// Each thread counts only its own allocations, so the increment in operator new needs no atomic
// and benchmark threads don't disturb one another. A benchmark reads it before and after its loop
// on the same thread.
thread_local unsigned long long threadAllocations = 0;

}  // namespace

// The counting allocator hands out malloc's memory; deleting it with free is what it means.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Counted before malloc runs, so a request that ends in bad_alloc is counted too.
  ++threadAllocations;
  // malloc(0) may return null, which would look like exhausted memory here, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once, on the same counter.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace hs = taskweave::common::httpserver;
namespace metrics = taskweave::common::metrics;

// A reply target that keeps nothing: what the server's connection is to the router.
class NullSink final : public hs::detail::ReplySink {
 public:
  // No counting is needed: the sink is a local declared before the benchmark loop and outlives
  // each Responder made inside it.
  void AddRef() noexcept override {}
  void Release() noexcept override {}
  // Every id gets the same reply object, and nothing here clears it between dispatches, so only
  // one request at a time may use the sink.
  hs::Response& Slot(std::uint64_t) override { return reply_; }
  void Commit(std::uint64_t) override { benchmark::DoNotOptimize(reply_.status); }

 private:
  hs::Response reply_;
};

// The admin service's route table (group, method, pattern).
std::shared_ptr<hs::Router> AdminRouter() {
  auto router = std::make_shared<hs::Router>(hs::RouterProfile::kRest);
  const char* routes[][3] = {
      {"/functions", "POST", "/:urn/invocations"},
      {"/functions", "POST", ""},
      {"/functions", "POST", "/:urn/versions"},
      {"/functions", "POST", "/:urn/aliases"},
      {"/functions", "GET", ""},
      {"/functions", "GET", "/:urn"},
      {"/functions", "GET", "/:urn/versions"},
      {"/functions", "GET", "/:urn/aliases"},
      {"/functions", "GET", "/:urn/aliases/:name"},
      {"/functions", "PUT", "/:urn"},
      {"/functions", "PUT", "/:urn/aliases/:name"},
      {"/functions", "DELETE", "/:urn"},
      {"/functions", "DELETE", "/:urn/aliases/:name"},
      {"/instance/query", "GET", "/:service"},
      {"/instance/query", "GET", "/:service/:function"},
      {"/instance/queryinstance", "GET", "/:instanceID"},
      {"/instance", "DELETE", "/:instanceID"},
      {"/instance/kill", "POST", ""},
      {"/layers", "GET", ""},
      {"/layers", "GET", "/:name/versions"},
      {"/layers", "GET", "/:name/versions/:version"},
      {"/layers", "DELETE", "/:name"},
      {"/layers", "DELETE", "/:name/versions/:version"},
      {"/layers", "POST", "/:name/versions"},
      {"/layers", "POST", "/update/:name"},
      {"/trigger", "GET", "/:id"},
      {"/trigger", "GET", "/list/:funcID"},
      {"/trigger", "POST", ""},
      {"/trigger", "DELETE", "/:id"},
      {"/trigger", "DELETE", "/list/:funcID"},
      {"/service", "GET", ""},
      {"/service", "GET", "/:urn"},
      {"/metrics", "POST", "/all/search"},
      {"/metrics", "POST", "/invocations/search"},
      {"/metrics", "POST", "/duration/search"},
      {"/metrics", "POST", "/success/search"},
      {"/metrics", "POST", "/failure/search"},
      {"/metrics", "POST", "/instance/search"},
      {"/logs", "POST", "/search"},
  };
  hs::RouteGroup api = router->Group("/serverless/v1");
  for (const auto& r : routes) {
    // Each row is mounted below the shared prefix: the first becomes POST
    // /serverless/v1/functions/:urn/invocations, which the invoke case hits. The handler touches
    // the parameters so that the compiler can't treat them as unused.
    api.Group(r[0]).Handle(r[1], r[2], [](hs::Request& req, hs::Response& resp) {
      benchmark::DoNotOptimize(req.Params().data());
      resp.status = 200;
    });
  }
  router->Handle("GET", "/serverless/v1/releases/cli/latest", [](hs::Request&, hs::Response&) {});
  router->Handle("GET", "/healthz", [](hs::Request&, hs::Response&) {});
  return router;
}

// Router, sink and request are built before the count is taken and outside the timed loop, so only
// Dispatch and the Responder made for it are measured.
void BM_AdminRouterDispatch(benchmark::State& state, const char* method, const char* path) {
  auto router = AdminRouter();
  NullSink sink;
  hs::Request req;
  req.method = method;
  req.path = path;
  req.target = path;
  unsigned long long before = threadAllocations;
  for (auto _ : state) {
    router->Dispatch(req, hs::Responder(&sink, 1));
  }
  // kAvgIterations divides the difference by the iterations: 3000 allocations in 1000 iterations
  // are reported as 3.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(threadAllocations - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_AdminRouterDispatch, healthz, "GET", "/healthz");
BENCHMARK_CAPTURE(BM_AdminRouterDispatch, invoke, "POST",
                  "/serverless/v1/functions/zd:cn:vqk:tenant:function:0-s-f:1/invocations");
BENCHMARK_CAPTURE(BM_AdminRouterDispatch, alias, "GET",
                  "/serverless/v1/functions/urn/aliases/prod");
BENCHMARK_CAPTURE(BM_AdminRouterDispatch, layerVersion, "DELETE",
                  "/serverless/v1/layers/name/versions/3");
// The segment "update" also fits :name in /:name/versions, but the last segment, "name", isn't
// "versions", so only /update/:name matches the whole path.
BENCHMARK_CAPTURE(BM_AdminRouterDispatch, literalBeatsParam, "POST",
                  "/serverless/v1/layers/update/name");
// Shares the /serverless/v1 prefix but fits no row of the table, so it measures a failed match.
BENCHMARK_CAPTURE(BM_AdminRouterDispatch, notFound, "GET", "/serverless/v1/nothing/here");

// The local static is initialised once even when several benchmark threads arrive together; the
// others wait until all 10000 entries are stored. The registry is never deleted, so no destructor
// runs for it at exit.
metrics::FunctionRegistry& Registry() {
  static metrics::FunctionRegistry* r = [] {
    auto* reg = new metrics::FunctionRegistry();
    for (int i = 0; i < 10000; ++i) {
      reg->Store(metrics::FunctionInfo{"0-svc-function" + std::to_string(i), "tenant0123456789",
                                       "business", "latest", "svc", "2024-01-01T00:00:00Z",
                                       "rev-" + std::to_string(i)});
    }
    return reg;
  }();
  return *r;
}

// The keys must use the same name, tenant and version that Registry() stored; the loop doesn't
// check for a miss. They are built before the count starts, so they don't add to "allocs".
void BM_LoadFuncInfo(benchmark::State& state) {
  metrics::FunctionRegistry& r = Registry();
  // Threads read their own function and a shared hot one in turn.
  std::string own = metrics::RegistryKey("0-svc-function" + std::to_string(state.thread_index()),
                                         "tenant0123456789", "latest");
  // With at most 4 threads, the own entries are numbers 0 to 3 and never coincide with this one.
  std::string hot = metrics::RegistryKey("0-svc-function42", "tenant0123456789", "latest");
  unsigned long long before = threadAllocations;
  bool flip = false;
  for (auto _ : state) {
    auto info = r.LoadFuncInfo(flip ? own : hot);
    flip = !flip;
    benchmark::DoNotOptimize(info.get());
  }
  // The library sums the threads' counters and divides by their combined iterations, so the figure
  // stays per lookup at 4 threads.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(threadAllocations - before),
                                                benchmark::Counter::kAvgIterations);
}
// Wall time is used so that time a thread spends waiting for another is part of the result.
BENCHMARK(BM_LoadFuncInfo)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
