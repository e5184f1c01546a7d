// Cost of an instance creation through the scheduler manager's asynchronous road: the answer,
// the placement by the local scheduler, the deployment on a stand-in worker agent over gRPC, and
// an init call that stores the Running route in etcd (a stub standing in for the bus's), up to
// the notification of the creator. Compared with the stand-in's bare DeployInstance. A real etcd
// server runs on 127.0.0.1 for the whole run. Each created runtime is killed outside the timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "bench/support/latency.h"
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"
#include "pkg/scheduler/localscheduler/testing_fakes.h"
#include "test/standins/workeragent/workeragent.h"
#include "test/support/etcd/etcd_server.h"

namespace {

using taskweave::bench::Percentiles;

namespace ls = taskweave::scheduler::localscheduler;
namespace fc = taskweave::functionbus::common;
namespace rm = taskweave::functionbus::proxy::instancemanager::routemanager;
namespace view = taskweave::functionbus::proxy::workeragentview;
namespace constants = taskweave::common::constants;
using Clock = std::chrono::steady_clock;

// One instance serves both benchmarks and every thread of a run. Members are declared in the order
// they depend on each other: the view is built on ctx, the records on the view, and the manager
// holds raw pointers to config, the view and the fakes, so they must outlive it.
struct World {
  std::unique_ptr<taskweave::test::support::etcd::EtcdServer> etcd;
  std::unique_ptr<taskweave::test::standins::workeragent::WorkerAgentStandin> agent;
  std::unique_ptr<fc::BusContext> ctx;
  std::unique_ptr<view::WorkerAgentView> view;
  std::unique_ptr<ls::etcdmanager::WorkerRecords> records;
  taskweave::common::types::ScheduleConfig config;
  ls::testing::FakeRuntimes runtimes;
  ls::testing::FakePeers peers;
  ls::testing::FakeStates states;
  ls::testing::FakeRequests requests;
  std::unique_ptr<ls::SchedulerManager> manager;

  // Guards pending and latencies. The notify callback takes it too, so a thread must release it
  // before waiting on its future, or the callback could never fulfil the promise.
  std::mutex mu;
  std::map<std::string, std::promise<void>> pending;  // request ID -> its notification
  std::vector<double> latencies;                      // microseconds

  World() {
    auto e = taskweave::test::support::etcd::EtcdServer::Create();
    if (!e) std::abort();
    etcd = std::move(*e);
    auto a = taskweave::test::standins::workeragent::WorkerAgentStandin::Start();
    if (!a) std::abort();
    agent = std::move(*a);
    agent->SetSystemMetrics({{"CPU", {1e9f, 0}}, {"Memory", {1e9f, 0}}});
    fc::BusContextOptions o;
    o.env = fc::Environment{"127.0.0.1", "127.0.0.1", "node", "node-1"};
    ctx = std::make_unique<fc::BusContext>(std::move(o));
    taskweave::common::etcd3::EtcdConfig cfg;
    cfg.Servers = {etcd->Endpoint()};
    // The etcd endpoint has to be in the context before the view is built from that context.
    ctx->MainConfig().EtcdConfig = cfg;
    view = std::make_unique<view::WorkerAgentView>(*ctx);
    records = std::make_unique<ls::etcdmanager::WorkerRecords>(*view);

    ls::LocalSchedulerOptions lo;
    lo.hostName = "node-1";
    lo.scheduleConfig = &config;
    lo.view = view.get();
    lo.records = records.get();
    // Both background activities are turned off; the single PollOnce below takes their place,
    // after the metrics were set on the agent.
    lo.startPolling = false;
    lo.startRegistration = false;
    const std::string port = std::to_string(agent->Port());
    // The port is captured by value because the lambda is stored in the options and used beyond
    // this constructor's locals.
    lo.newWorkerAgentRPC = [port] {
      return ls::grpc::client::NewWorkerAgentRPCWithAddr("127.0.0.1", port);
    };
    auto local = std::shared_ptr<ls::LocalScheduler>(ls::NewScheduler(std::move(lo)));
    local->PollOnce();

    ls::SchedulerManagerOptions mo;
    mo.ctx = ctx.get();
    mo.view = view.get();
    mo.runtimeRPC = &runtimes;
    mo.internalRPC = &peers;
    mo.stateStore = &states;
    mo.requests = &requests;
    mo.nodeIP = "127.0.0.1";
    mo.nodeID = "node-1";
    mo.scheduleConfig = &config;
    mo.localScheduler = local;
    manager = ls::NewService(std::move(mo));
    // The route arrives const, so a copy is marked Running and written to etcd. A failed write
    // becomes code 3003 with the error's text; a stored one gives a default CodeMessage.
    manager->RegisterInitCallFunc(
        [this](const std::string& id, const ls::RouteInfo& route, const fc::ScheduleInstanceReq&) {
          ls::RouteInfo r = route;
          r.Status = constants::kInstanceStatusRunning;
          if (auto st = rm::GetRouteStorage(*ctx).UpdateRoute(id, r); !st) {
            return ls::CodeMessage{3003, st.error().Text()};
          }
          return ls::CodeMessage{};
        });
    // Wakes the benchmark thread that waits on this request ID. The entry is erased once
    // fulfilled, so a repeated notification finds nothing and cannot set the promise twice, which
    // would throw; an unknown ID is ignored and still answered with Ok.
    manager->RegisterNotifyRuntimeFunc([this](const std::string&, const std::string&,
                                              const std::string& requestID, const fc::Response&) {
      std::lock_guard lock(mu);
      auto it = pending.find(requestID);
      if (it != pending.end()) {
        it->second.set_value();
        pending.erase(it);
      }
      return taskweave::Ok();
    });
    manager->RegisterDeleteInstanceFunc([](const std::string&) {});
  }
};

// Stays null until a benchmark first asks for it, which main uses to tell whether there are
// servers to stop.
World* world = nullptr;

World& GetWorld() {
  if (!world) world = new World();
  return *world;
}

// Asks for 300 CPU and 128 Memory, the same amounts as the bare deployment below, so that the two
// benchmarks stay comparable.
fc::ScheduleInstanceReq Req(const std::string& requestID) {
  fc::ScheduleInstanceReq req;
  req.CreateReq = std::make_shared<core_service::CreateRequest>();
  req.CreateReq->set_function("bench/fn/v1");
  req.CreateReq->set_requestid(requestID);
  req.CreateReq->set_traceid("job-bench-trace-" + requestID);
  (*req.CreateReq->mutable_schedulingops()->mutable_resources())["CPU"] = 300;
  (*req.CreateReq->mutable_schedulingops()->mutable_resources())["Memory"] = 128;
  return req;
}

void BM_ScheduleInstanceAsync(benchmark::State& state) {
  auto& w = GetWorld();
  // The library holds all threads at the start of the loop until each has arrived, so this
  // clearing comes before the first sample of the run.
  if (state.thread_index() == 0) {
    std::lock_guard lock(w.mu);
    w.latencies.clear();
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    // The counter restarts at 0 in each run, so thread 0 would reuse "r-0-0-" in the 8-thread run;
    // the clock ticks at the end tell the runs apart.
    const std::string requestID = "r-" + std::to_string(state.thread_index()) + "-" +
                                  std::to_string(n++) + "-" +
                                  std::to_string(Clock::now().time_since_epoch().count());
    std::future<void> done;
    {
      std::lock_guard lock(w.mu);
      // Registered before the call, since the notification may come before ScheduleInstance
      // returns. Without an entry the callback would drop it and the wait below would never end.
      done = w.pending[requestID].get_future();
    }
    const auto start = Clock::now();
    const auto answer = w.manager->ScheduleInstance("creator", Req(requestID));
    // SkipWithError does not leave the loop by itself, hence the break; waiting here could block
    // for a notification that never comes.
    if (answer.code() != 0) {
      state.SkipWithError(answer.message().c_str());
      break;
    }
    done.wait();
    // Taken before PauseTiming, so the sample covers building the request, the answer and the
    // wait, but not the pause or the cleanup.
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.PauseTiming();
    {
      std::lock_guard lock(w.mu);
      w.latencies.push_back(us);
    }
    w.manager->WaitTasks();
    (void)w.manager->KillInstance(answer.instanceid());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  // Threads leave the loop together, so thread 0 sees the samples of all of them here.
  if (state.thread_index() == 0) {
    std::lock_guard lock(w.mu);
    Percentiles(state, w.latencies);
  }
}
// The iteration count is per thread: 100 samples with one thread, 800 with eight. Real time is
// used because much of the work happens while the calling thread merely waits.
BENCHMARK(BM_ScheduleInstanceAsync)->Threads(1)->Threads(8)->Iterations(100)->UseRealTime();

// The baseline: each thread has its own client to the same agent, with no scheduler, route write
// or notification in between.
void BM_BareDeployInstance(benchmark::State& state) {
  auto& w = GetWorld();
  auto client =
      ls::grpc::client::NewWorkerAgentRPCWithAddr("127.0.0.1", std::to_string(w.agent->Port()));
  if (state.thread_index() == 0) {
    std::lock_guard lock(w.mu);
    w.latencies.clear();
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    schedule::DeployInstanceRequest req;
    req.set_logicinstanceid("bare-" + std::to_string(state.thread_index()) + "-" +
                            std::to_string(n++));
    req.mutable_resourcemetadata()->set_cpu(300);
    req.mutable_resourcemetadata()->set_memory(128);
    // The request is already filled here, so the sample is the RPC alone, while the benchmark's
    // own timer also counts the filling.
    const auto start = Clock::now();
    auto resp = client->DeployInstance(req);
    if (!resp) {
      state.SkipWithError(resp.error().Text().c_str());
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.PauseTiming();
    {
      std::lock_guard lock(w.mu);
      w.latencies.push_back(us);
    }
    // Removes the runtime just deployed, untimed, so that runtimes do not pile up over the
    // iterations.
    schedule::KillInstanceRequest kill;
    kill.set_runtimeid(resp->runtimeid());
    (void)client->KillInstance(kill);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard lock(w.mu);
    Percentiles(state, w.latencies);
  }
}
BENCHMARK(BM_BareDeployInstance)->Threads(1)->Threads(8)->Iterations(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Null when no benchmark ran, for example when a filter matched none. Pending tasks are waited
  // for first, as they may still need the agent or etcd.
  if (world) {
    // The servers stop here; the remaining objects end with the process.
    world->manager->WaitTasks();
    world->agent->Stop();
    world->etcd->Stop();
  }
  // _Exit skips destructors and exit handlers and need not flush stdio, so buffered results are
  // written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}
