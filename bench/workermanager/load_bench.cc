// Loading a function into a worker: the adaptor's SpecializeWorker (body built from the
// function service, credential look-up, one POST on a new connection, reply headers turned into
// an instance recorded on the worker) against a fake worker that answers at once, beside a bare
// POST of the same body and headers through the same HTTP client settings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/support/latency.h"
#include "pkg/worker-manager/workeradaptor/adaptor_test_util.h"
#include "pkg/worker-manager/workeradaptor/workeradaptor.h"
#include "test/support/fakeworker/fakeworker.h"

namespace loadbench {

namespace wa = taskweave::worker_manager::workeradaptor;
namespace httpclient = taskweave::common::httpclient;
using SteadyClock = std::chrono::steady_clock;

double ElapsedUs(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Every load answered with the same runtime, so the worker's record does not grow.
void AnswerAlways(taskweave::test::support::fakeworker::FakeWorker& worker, int n) {
  for (int i = 0; i < n; ++i) {
    worker.QueueLoad(taskweave::test::support::fakeworker::RuntimeReply("rt", "31001", "1ms"));
  }
}

void BM_SpecializeWorker(benchmark::State& state) {
  auto worker = taskweave::test::support::fakeworker::FakeWorker::Start();
  if (!worker) {
    state.SkipWithError(worker.error().Text().c_str());
    return;
  }
  wa::CacheFixture cache;
  cache.cache.AddWorker(wa::WorkerAt("w1", (*worker)->Port()));
  wa::BasicWorkerAdaptor::Options o;
  o.workerCache = &cache.cache;
  o.specializeTimeout = std::chrono::seconds(5);
  o.deployDir = "/dcache";
  o.agencies = [](std::string_view, std::string_view, std::string_view) {
    return taskweave::worker_manager::utils::UserAgency{};
  };
  wa::BasicWorkerAdaptor adaptor(o);
  const wa::FunctionService fs = wa::LoadedService();
  const auto w = adaptor.GetWorker("w1");
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    AnswerAlways(**worker, 1);
    wa::ScaleUpRequest req = wa::LoadRequest(fs);
    req.PreAlloc = true;
    state.ResumeTiming();
    const auto t0 = SteadyClock::now();
    auto ins = adaptor.SpecializeWorker(req, fs, w);
    us.push_back(ElapsedUs(t0, SteadyClock::now()));
    if (!ins) {
      state.SkipWithError(ins.error().Text().c_str());
      break;
    }
  }
  taskweave::bench::Percentiles(state, us);
}
BENCHMARK(BM_SpecializeWorker)->Iterations(3000);

void BM_BarePost(benchmark::State& state) {
  auto worker = taskweave::test::support::fakeworker::FakeWorker::Start();
  if (!worker) {
    state.SkipWithError(worker.error().Text().c_str());
    return;
  }
  httpclient::Config config;
  config.ConnectTimeout = std::chrono::seconds(10);
  config.Timeout = std::chrono::seconds(5);
  auto client = httpclient::New(config);
  auto msg = wa::InitFuncRequest(wa::LoadedService(), "logic-1", "/dcache");
  msg.Function.BusAddress = "10.1.2.3:22769";
  const std::string body = taskweave::common::types::MarshalFunctionMessage(msg);
  const std::string url = "http://127.0.0.1:" + std::to_string((*worker)->Port()) + "/load";
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    AnswerAlways(**worker, 1);
    state.ResumeTiming();
    const auto t0 = SteadyClock::now();
    auto reply =
        client->Do("POST", url,
                   {httpclient::WithHeaders({{"X-Trace-ID", "trace-9"}, {"Connection", "close"}}),
                    httpclient::WithBody(body), httpclient::WithTimeout(std::chrono::seconds(5))});
    us.push_back(ElapsedUs(t0, SteadyClock::now()));
    if (!reply || reply->GetStatusCode() != 200) {
      state.SkipWithError("the bare POST failed");
      break;
    }
  }
  taskweave::bench::Percentiles(state, us);
}
BENCHMARK(BM_BarePost)->Iterations(3000);

}  // namespace loadbench
