// Cost of placement in a domain scheduler. SelectAndPreAllocate: one placement among 10, 100 or
// 1,000 members whose forwarding call answers at once in-process, so that the figure is the
// selection with its pre-allocation and the bookkeeping around it (ns and allocations per
// placement). ForwardScheduleLoopback: ForwardSchedule over loopback gRPC through a domain
// scheduler with 16 stand-in members that accept at once, at 1, 16 and 64 callers
// (placements/s, p50/p99), beside DirectMember: the same calls straight on one member stand-in.
// Logging is off (error level) in both, so that the figures are the road's own.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench/support/latency.h"
#include "domainscheduler_service.grpc.pb.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/logger/sink.h"
#include "pkg/scheduler/domainscheduler/server.h"
#include "test/standins/scheduler/domainscheduler.h"
#include "test/support/memory/alloc_probe.h"
#include "test/support/ports/ports.h"

namespace {

namespace ds = taskweave::scheduler::domainscheduler;
namespace logger = taskweave::common::logger;
namespace standins = taskweave::test::standins::scheduler;
namespace pb = ::scheduler;
using Clock = std::chrono::steady_clock;

// Sink that accepts a line and keeps nothing, so an error line that still passes the level costs
// no output in the figures.
class Discard : public logger::Sink {
 public:
  taskweave::Status Write(std::string_view) override { return taskweave::Ok(); }
  taskweave::Status Sync() override { return taskweave::Ok(); }
};

void QuietLogs() {
  // The initialiser of a function static runs once per process, so the logger is set a single time
  // although the library enters the benchmark functions repeatedly.
  static bool done = [] {
    logger::LoggerOptions o;
    o.level = logger::Level::kError;
    o.sink = std::make_shared<Discard>();
    logger::SetLogger(logger::NewLogger(std::move(o)));
    return true;
  }();
  (void)done;
}

pb::ForwardScheduleRequest Creation(int i) {
  pb::ForwardScheduleRequest r;
  auto* c = r.mutable_createreq();
  c->set_requestid("req-" + std::to_string(i));
  c->add_labels("bench");
  auto& res = *c->mutable_schedulingops()->mutable_resources();
  res["CPU"] = 300;
  res["Memory"] = 128;
  return r;
}

void SelectAndPreAllocate(benchmark::State& state) {
  QuietLogs();
  const int members = static_cast<int>(state.range(0));
  ds::Settings s;
  s.startTasks = false;
  ds::Handlers h;
  h.dialFunc =
      [](const std::string& address,
         const taskweave::common::concurrency::StopSignal*) -> taskweave::Result<ds::ClientConn> {
    // A gRPC channel connects lazily, so making one to a port with no listener succeeds. The two
    // hooks below ignore the connection, so it carries no traffic.
    return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  };
  // Members alike in size (64 cores, 256 GiB, a little apart so that ties are rare), as
  // identical nodes are.
  auto figures = [](int i) {
    ds::MemberMetrics m;
    // m0 gets 64000 and m999 gets 64999. A float holds whole numbers of this size exactly, so
    // neighbours really differ.
    const float cpu = 64000.0f + static_cast<float>(i);
    m.Resources.CPU = {cpu, cpu, 0, 0};
    m.Resources.Memory = {262144.0f, 262144.0f, 0, 0};
    m.LabelInfo.ManagedNodeNumber = 1;
    return m;
  };
  // The hook cannot tell which member it is asked for, so each pull yields figures(0). The figures
  // that set the members apart are put in later by reset().
  h.pullMetricsFunc = [figures](const ds::ClientConn&,
                                ds::Deadline) -> taskweave::Result<ds::MemberMetrics> {
    return figures(0);
  };
  h.downForwardScheduleFunc = [](const ds::ClientConn&, const std::string&,
                                 const pb::ForwardScheduleRequest&,
                                 ds::Deadline) -> taskweave::Result<pb::ForwardScheduleResponse> {
    return pb::ForwardScheduleResponse{};
  };
  h.upForwardScheduleFunc = h.downForwardScheduleFunc;
  // Declared before the scheduler that is given it, so it is destroyed after the scheduler.
  taskweave::common::concurrency::StopSignal stop;
  ds::BaseScheduler scheduler("bench", "127.0.0.1:1", 1, h, stop, s);
  for (int i = 0; i < members; ++i) {
    (void)scheduler.addMember("m" + std::to_string(i), "127.0.0.1:" + std::to_string(10000 + i));
  }
  // Must come before reset(): a first pull that ended later could put figures(0) over a member's
  // own figures.
  scheduler.WaitPulls();  // the first pulls run as tasks
  auto reset = [&] {
    for (int i = 0; i < members; ++i) {
      scheduler.updateMemberMetrics("m" + std::to_string(i), figures(i));
    }
  };
  reset();
  // Fixed once and an hour ahead, so it neither runs out during the loop nor adds a clock read to
  // each placement.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::hours(1);
  const auto request = Creation(0);
  std::uint64_t allocations = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    // The reset comes before the 100th, 200th and so on, so at most 100 placements pile up. Even
    // if one member took them all, that is 100 * 300 = 30000 of its 64000 CPU and 12800 of its
    // 262144 memory, so the members do not fill up.
    if (++n % 100 == 0) {
      // The pre-allocations go, as the members' next figures would take them back.
      state.PauseTiming();
      reset();
      state.ResumeTiming();
    }
    // The count is read right around the call and belongs to this thread, so the resets stay out
    // of it.
    const auto before = taskweave::test::support::memory::ThreadAllocations();
    auto answer = scheduler.forwardSchedule(request, deadline);
    allocations += taskweave::test::support::memory::ThreadAllocations() - before;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["allocs_per_placement"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(SelectAndPreAllocate)->Arg(10)->Arg(100)->Arg(1000);

// `callers` threads share `total` calls; the call's latencies in microseconds.
template <class Call>
std::vector<double> RunCallers(int callers, int total, Call call) {
  // One slot per call, sized before the threads start. Each thread writes only the slots whose
  // index it drew, so no lock is needed.
  std::vector<double> us(static_cast<std::size_t>(total));
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      // fetch_add gives each index to one thread. A caller stops at its first index past the end,
      // so with 2000 calls and 16 callers the counter finishes at 2016.
      for (int i; (i = next.fetch_add(1)) < total;) {
        const auto start = Clock::now();
        call(i);
        us[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      }
    });
  }
  for (auto& t : threads) t.join();
  return us;
}

struct Loopback {
  std::vector<std::unique_ptr<standins::DomainSchedulerStandin>> members;
  std::unique_ptr<ds::Server> server;
  std::string address;

  Loopback() {
    QuietLogs();
    auto conf = std::make_shared<ds::config::DomainSchedulerConfig>();
    conf->MutualTLSConfig.TLSEnable = false;
    ds::ServerOptions o;
    o.config = conf;
    o.registerTries = 0;
    address = "127.0.0.1:" + std::to_string(*taskweave::test::support::ports::FreePort());
    auto s = ds::NewServer("bench", address, 1, "127.0.0.1:1", "", {}, o);
    // A constructor has no benchmark state to report to, so a failed set-up ends the process.
    if (!s) std::abort();
    server = std::move(*s);
    if (!server->Start()) std::abort();
    for (int i = 0; i < 16; ++i) {
      auto m = standins::DomainSchedulerStandin::Start();
      if (!m) std::abort();
      (*m)->SetMetrics(standins::Figures(1e12f, 1e12f));
      (void)server->Scheduler().addMember("m" + std::to_string(i), (*m)->Address());
      members.push_back(std::move(*m));
    }
    server->Scheduler().WaitPulls();
  }
  ~Loopback() {
    server->Stop();
    server->Wait();
  }
};

// Shared by both loopback benchmarks, which differ only in the address, so the gap between their
// figures is what the domain scheduler adds.
void Calls(benchmark::State& state, const std::string& address) {
  const int callers = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<pb::DomainSchedulerService::Stub>> stubs;
  for (int i = 0; i < callers; ++i) {
    // One channel per caller, as separate nodes would call.
    grpc::ChannelArguments args;
    // gRPC lets channels with the same target and arguments share one connection. A different
    // value per channel keeps them apart.
    args.SetInt("grpc.channel_id", i);
    stubs.push_back(pb::DomainSchedulerService::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
  }
  constexpr int kBatch = 2000;
  std::vector<double> all;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    // The stub follows the call's index, not the thread: with 16 callers, calls 3 and 19 both use
    // stub 3. Two threads may therefore be on one stub at once, which gRPC stubs allow.
    auto us = RunCallers(callers, kBatch, [&](int i) {
      // A ClientContext serves a single call, so each call makes its own.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      pb::ForwardScheduleResponse rsp;
      auto st =
          stubs[static_cast<std::size_t>(i % callers)]->ForwardSchedule(&ctx, Creation(i), &rsp);
      // A call can fail in transport or be refused in the response's code, and both count.
      if (!st.ok() || rsp.code() != 0) ++failures;
    });
    all.insert(all.end(), us.begin(), us.end());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["failures"] = failures.load();
  taskweave::bench::Percentiles(state, all);
}

void ForwardScheduleLoopback(benchmark::State& state) {
  static Loopback* world = new Loopback();  // lives for the run
  Calls(state, world->address);
}
// The calls run on threads other than the benchmark's own, so its CPU time would say little and
// wall time is used.
BENCHMARK(ForwardScheduleLoopback)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void DirectMember(benchmark::State& state) {
  static standins::DomainSchedulerStandin* member = [] {
    auto m = standins::DomainSchedulerStandin::Start();
    if (!m) std::abort();
    return m->release();
  }();
  Calls(state, member->Address());
}
BENCHMARK(DirectMember)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
