#include "pkg/scheduler/localscheduler/workeragents/workeragents.h"

#include <gtest/gtest.h>

#include <thread>

#include "test/standins/workeragent/workeragent.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::localscheduler::workeragents {
namespace {

namespace fb = taskweave::functionbus;
namespace wa = taskweave::test::standins::workeragent;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

class WorkerAgentSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fb::common::BusContextOptions opts;
    opts.env = fb::common::Environment{"127.0.0.1", "127.0.0.1", "node", "node-1"};
    ctx_ = std::make_unique<fb::common::BusContext>(std::move(opts));
    view_ = std::make_unique<fb::proxy::workeragentview::WorkerAgentView>(*ctx_);
    // Free CPU 4000, 2000 and 500; memory 8192 each.
    const float used[] = {0, 2000, 3500};
    for (int i = 0; i < 3; ++i) {
      auto agent = wa::WorkerAgentStandin::Start();
      ASSERT_TRUE(agent) << agent.error().Text();
      (*agent)->SetSystemMetrics({{"CPU", {4000, used[i]}}, {"Memory", {8192, 0}}});
      fb::proxy::workeragentview::InnerWorkerData d;
      d.IP = "127.0.0.1";
      d.Port = std::to_string((*agent)->Port());
      d.NodeID = "node-1";
      // The sum 'a' + i is an int, so the cast back to char is needed to append a letter. The ids
      // run wa-a, wa-b, wa-c in step with agents_[0] to agents_[2].
      d.WorkerAgentID = std::string("wa-") + char('a' + i);
      view_->AddWorker(d);
      agents_.push_back(std::move(*agent));
    }
  }
  WorkerAgentSetOptions Options() {
    WorkerAgentSetOptions o;
    o.view = view_.get();
    // With no ticker, polls happen exactly where a test calls PollOnce(), which makes failure
    // counts and records predictable.
    o.startPolling = false;
    o.clientSettings.view = view_.get();
    // Any wait a client makes through this hook returns at once, so tests with failing calls are
    // not slowed.
    o.clientSettings.sleep = [](std::chrono::nanoseconds) {};
    o.random = [this](std::int64_t k) -> Result<std::int64_t> {
      std::lock_guard lock(mu_);
      // Each k is recorded before the answer, even when draw_ lies outside [0, k), so tests can
      // check both the number of fitting agents and the number of draws.
      ks_.push_back(k);
      return draw_;
    };
    // This only notes the id and leaves the view alone, so an agent that was given up on can still
    // be polled and recover later.
    o.unRegister = [this](const std::string& id) -> Status {
      std::lock_guard lock(mu_);
      unregistered_.push_back(id);
      return {};
    };
    return o;
  }
  schedule::DeployInstanceRequest Deploy(const std::string& id, int64_t cpu, int64_t mem) {
    schedule::DeployInstanceRequest r;
    r.set_logicinstanceid(id);
    r.mutable_resourcemetadata()->set_cpu(cpu);
    r.mutable_resourcemetadata()->set_memory(mem);
    return r;
  }

  // The view is built on this context, so it is declared first and destroyed after the view.
  std::unique_ptr<fb::common::BusContext> ctx_;
  std::unique_ptr<fb::proxy::workeragentview::WorkerAgentView> view_;
  std::vector<std::unique_ptr<wa::WorkerAgentStandin>> agents_;
  std::mutex mu_;
  std::vector<std::int64_t> ks_;
  // Index into the fitting agents, largest free CPU first; 0 picks the top one.
  std::int64_t draw_ = 0;
  std::vector<std::string> unregistered_;
};

TEST_F(WorkerAgentSetTest, ChoosesAmongTheFittingAgentsLargestFirst) {
  WorkerAgentClients set(Options());
  set.PollOnce();
  ASSERT_EQ(set.ClientCount(), 3u);
  // A request for 1000 fits wa-a (4000 free) and wa-b (2000) but not wa-c (500), so k is 2 and
  // index 1 is wa-b.
  draw_ = 1;  // the second of the two fitting agents, sorted by free CPU
  auto resp = set.DeployInstance(Deploy("ins-1", 1000, 128));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(agents_[1]->Deploys().size(), 1u);
  EXPECT_EQ(ks_.back(), 2);
  draw_ = 0;
  ASSERT_TRUE(set.DeployInstance(Deploy("ins-2", 1000, 128)));
  EXPECT_EQ(agents_[0]->Deploys().size(), 1u);

  // One fitting agent: k is 1, so every fair draw chooses it.
  ASSERT_TRUE(set.DeployInstance(Deploy("ins-3", 3000, 128)));
  // wa-a has 4000 - 1000 = 3000 left after ins-2, an exact fit. wa-b also has 3000 unbooked after
  // ins-1, but its measured use leaves only 4000 - 2000 = 2000, so free CPU depends on both
  // bookings and use.
  EXPECT_EQ(ks_.back(), 1);
  EXPECT_EQ(agents_[0]->Deploys().size(), 2u);
  // A source that keeps missing gives up after ten draws.
  draw_ = 5;
  // wa-a is fully booked by now (1000 + 3000), so a request for 100 fits wa-b and wa-c. That gives
  // the range [0, 2) in the log, which a draw of 5 misses every time.
  LogCapture capture;
  ks_.clear();
  auto miss = set.DeployInstance(Deploy("ins-4", 100, 128));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "failed to select suitable worker for instance: ins-4");
  EXPECT_EQ(ks_.size(), 10u);
  EXPECT_EQ(capture.Count("targetNum: 5 doesn't meet the need of [0, 2)"), 10);
  EXPECT_EQ(capture.Count("failed to get suitable targetNum"), 1);
  // Nothing fits.
  EXPECT_FALSE(set.DeployInstance(Deploy("ins-5", 9000, 128)));
  EXPECT_EQ(capture.Count("no suitable worker for instance: ins-5 on this node"), 1);
}

TEST_F(WorkerAgentSetTest, DeployThenKillRestoresRequestAvailable) {
  WorkerAgentClients set(Options());
  set.PollOnce();
  const auto before = set.GetMetrics().first.at("wa-a");
  auto resp = set.DeployInstance(Deploy("ins-1", 1000, 256));
  ASSERT_TRUE(resp);
  auto during = set.GetMetrics().first.at("wa-a");
  // A successful deployment turns its pre-allocation into a booking: the 1000 stays off
  // RequestAvailable while PreAllocated is back at 0.
  EXPECT_EQ(during.CPU.RequestAvailable, before.CPU.RequestAvailable - 1000);
  EXPECT_EQ(during.CPU.PreAllocated, 0);
  EXPECT_EQ(view_->GetWorkerIPByInstanceID("ins-1"), "127.0.0.1");

  schedule::QueryExceptionRequest q;
  q.set_runtimeid(resp->runtimeid());
  EXPECT_TRUE(set.QueryRuntimeException(q));
  EXPECT_EQ(agents_[0]->QueryCalls(), 1);

  schedule::KillInstanceRequest kill;
  // The kill carries the same CPU and memory as the deployment, so the amounts given back match
  // those booked and the whole record equals the earlier snapshot.
  kill.set_runtimeid(resp->runtimeid());
  *kill.mutable_resourcemetadata() = Deploy("", 1000, 256).resourcemetadata();
  ASSERT_TRUE(set.KillInstance("ins-1", &kill));
  EXPECT_EQ(set.GetMetrics().first.at("wa-a"), before);
  EXPECT_TRUE(agents_[0]->Runtimes().empty());
  EXPECT_EQ(view_->GetWorkerIPByInstanceID("ins-1"), "");

  // The first kill dropped the runtime's link to its agent, so both a repeated kill and a query
  // fail at the lookup.
  auto again = set.KillInstance("ins-1", &kill);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "failed to get workerID by runtimeID: " + resp->runtimeid());
  EXPECT_EQ(set.KillInstance("ins-1", nullptr).error().Text(), "KillInstance request is nil");
  auto unknown = set.QueryRuntimeException(q);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "failed to find runtime(runtimeID: " + resp->runtimeid() + ")");

  // A failed deployment releases its pre-allocation and books nothing.
  agents_[0]->FailNext(3);
  // Index 0 aims the deployment at wa-a, the agent told to fail.
  draw_ = 0;
  EXPECT_FALSE(set.DeployInstance(Deploy("ins-2", 1000, 256)));
  EXPECT_EQ(set.GetMetrics().first.at("wa-a"), before);
}

// The use a killed instance was last measured at leaves its worker with the kill: until the next
// poll, a placement that needs it is not refused for an instance that is gone.
TEST_F(WorkerAgentSetTest, AKilledInstancesMeasuredUseLeavesItsWorkerAtOnce) {
  WorkerAgentClients set(Options());
  set.PollOnce();
  auto resp = set.DeployInstance(Deploy("ins-1", 1000, 256));
  ASSERT_TRUE(resp) << resp.error().Text();
  // The instance is measured at 3000 CPU although it asked for 1000, so the test can tell measured
  // use from requested amounts.
  agents_[0]->SetSystemMetrics({{"CPU", {4000, 3600}}, {"Memory", {8192, 700}}});
  agents_[0]->SetInstanceMetrics(
      {{"fn", {{"ins-1", {{"CPU", {1000, 3000}}, {"Memory", {256, 500}}}}}}});
  set.PollOnce();
  EXPECT_EQ(set.GetMetrics().first.at("wa-a").CPU.ActualUsed, 3600);

  schedule::KillInstanceRequest kill;
  kill.set_runtimeid(resp->runtimeid());
  *kill.mutable_resourcemetadata() = Deploy("", 1000, 256).resourcemetadata();
  ASSERT_TRUE(set.KillInstance("ins-1", &kill));
  const auto after = set.GetMetrics();
  // No poll runs between the kill and this read. CPU use falls by the measured 3000, from 3600 to
  // 600, and memory by 500, from 700 to 200.
  EXPECT_EQ(after.first.at("wa-a").CPU.ActualUsed, 600);
  EXPECT_EQ(after.first.at("wa-a").Memory.ActualUsed, 200);
  EXPECT_EQ(after.second.at("wa-a").count("ins-1"), 0u);
  EXPECT_EQ(after.first.at("wa-b").CPU.ActualUsed, 2000) << "another worker's use is its own";
}

TEST_F(WorkerAgentSetTest, FailedPollsZeroTheRecordAndTheFifteenthUnregisters) {
  WorkerAgentClients set(Options());
  set.PollOnce();
  wa::Knobs refuse;
  refuse.refuseMetrics = true;
  agents_[1]->SetKnobs(refuse);
  for (int i = 1; i <= 20; ++i) {
    set.PollOnce();
    // The count stops at 16, one past the threshold, so the unregister call at 15 is made once and
    // not repeated: at i = 14 there is none, at 15 one, at 20 still one.
    EXPECT_EQ(set.FailedPolls("wa-b"), std::min(i, 16)) << i;
    std::lock_guard lock(mu_);
    EXPECT_EQ(unregistered_.size(), i < 15 ? 0u : 1u) << i;
  }
  EXPECT_TRUE(set.RefreshPending());
  auto zeroed = set.GetMetrics().first.at("wa-b");
  EXPECT_EQ(zeroed.CPU.Total, 0);
  EXPECT_EQ(zeroed.CPU.RequestAvailable, 0);
  EXPECT_EQ(zeroed.Memory.Total, 0);
  // No longer a candidate for a request that asks for CPU.
  draw_ = 1;
  // Were wa-b still ranked with 2000 free, index 1 would choose it. With its record zeroed the
  // order is wa-a, wa-c, and index 1 is wa-c.
  ASSERT_TRUE(set.DeployInstance(Deploy("ins-1", 100, 1)));
  EXPECT_TRUE(agents_[1]->Deploys().empty());

  agents_[1]->SetKnobs({});
  set.PollOnce();
  // One good poll clears the count and refills the record. RequestAvailable returns to the full
  // 4000, as measured use is kept apart in ActualUsed.
  EXPECT_EQ(set.FailedPolls("wa-b"), 0);
  auto back = set.GetMetrics().first.at("wa-b");
  EXPECT_EQ(back.CPU.Total, 4000);
  EXPECT_EQ(back.CPU.RequestAvailable, 4000);
  EXPECT_EQ(back.CPU.ActualUsed, 2000);
}

TEST_F(WorkerAgentSetTest, CustomResourcesComeAndGo) {
  WorkerAgentClients set(Options());
  set.PollOnce();
  LogCapture capture;
  agents_[0]->SetSystemMetrics({{"CPU", {4000, 0}}, {"Memory", {8192, 0}}, {"GPU", {4, 1}}});
  agents_[0]->SetInstanceMetrics({{"fn", {{"ins-9", {{"CPU", {500, 200}}}}}}});
  set.PollOnce();
  EXPECT_EQ(capture.Count("new custom resources: GPU"), 1);
  auto [records, instances] = set.GetMetrics();
  EXPECT_EQ(records.at("wa-a").CustomResources.at("GPU"),
            (scheduler::common::ResourceCapacity{4, 4, 1, 0}));
  // ins-9 was not deployed through this set; its usage comes from the agent's report alone.
  EXPECT_EQ(instances.at("wa-a").at("ins-9").CPU.ActualUsed, 200);

  agents_[0]->SetSystemMetrics({{"CPU", {4000, 0}}, {"Memory", {8192, 0}}, {"GPU", {6, 3}}});
  set.PollOnce();
  // The total grew by 2; the use of a custom resource is not tracked after its first poll.
  EXPECT_EQ(set.GetMetrics().first.at("wa-a").CustomResources.at("GPU"),
            (scheduler::common::ResourceCapacity{6, 6, 1, 0}));
  // A custom resource missing from the report is dropped from the record, while a smaller CPU
  // total lowers RequestAvailable by the same 1000.
  agents_[0]->SetSystemMetrics({{"CPU", {3000, 0}}, {"Memory", {8192, 0}}});
  set.PollOnce();
  auto r = set.GetMetrics().first.at("wa-a");
  EXPECT_TRUE(r.CustomResources.empty());
  EXPECT_EQ(r.CPU.Total, 3000);
  EXPECT_EQ(r.CPU.RequestAvailable, 3000);
}

TEST_F(WorkerAgentSetTest, ViewChangesRebuildAndCloseForgets) {
  WorkerAgentClients set(Options());
  set.PollOnce();
  ASSERT_EQ(set.ClientCount(), 3u);
  fb::proxy::workeragentview::InnerWorkerData c;
  c.NodeID = "node-1";
  c.WorkerAgentID = "wa-c";
  view_->DeleteWorker(c);
  set.PollOnce();  // the view's count differs: rebuilt
  EXPECT_EQ(set.ClientCount(), 2u);
  EXPECT_EQ(set.GetMetrics().first.count("wa-c"), 0u);
  set.Close("wa-a");
  EXPECT_EQ(set.ClientCount(), 1u);
  LogCapture capture;
  set.Close("wa-a");
  EXPECT_EQ(capture.Count("failed to find worker client, workerID: wa-a"), 1);
  // A rebuild takes the view as its source, so Close() lasts only until the next one: wa-a returns
  // beside wa-b.
  set.UpdateAddress();  // the view still knows wa-a
  EXPECT_EQ(set.ClientCount(), 2u);
}

TEST_F(WorkerAgentSetTest, TickerPollsUntilStoppedRepeatedly) {
  taskweave::common::concurrency::TimerService timers;
  timers.Start();
  for (int round = 0; round < 5; ++round) {
    auto o = Options();
    o.timers = &timers;
    o.tickInterval = 5ms;
    o.startPolling = true;
    auto set = std::make_unique<WorkerAgentClients>(o);
    // Read after construction, so two further polls must arrive, with at least a second of waiting
    // allowed before the check fails.
    const int start = agents_[0]->MetricsCalls();
    for (int i = 0; i < 200 && agents_[0]->MetricsCalls() < start + 2; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(agents_[0]->MetricsCalls(), start + 2);
    set->Stop();
    // Stop() waits for a poll in progress, so this count is final; the 20ms sleep spans four tick
    // intervals.
    const int after = agents_[0]->MetricsCalls();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(agents_[0]->MetricsCalls(), after) << "no poll after Stop";
  }
  timers.Stop();
}

TEST_F(WorkerAgentSetTest, ConcurrentDeploysKillsAndPolls) {
  taskweave::common::concurrency::TimerService timers;
  timers.Start();
  auto o = Options();
  o.timers = &timers;
  o.tickInterval = 2ms;
  o.startPolling = true;
  // A fixed 0 picks the top-ranked agent and keeps the worker threads off the fixture's shared
  // draw state.
  o.random = [](std::int64_t) -> Result<std::int64_t> { return 0; };
  WorkerAgentClients set(o);
  set.PollOnce();
  const auto before = set.GetMetrics().first;
  std::vector<std::jthread> workers;
  std::atomic<int> deployed{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    workers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = "ins-" + std::to_string(t) + "-" + std::to_string(i);
        auto req = Deploy(id, 100, 64);
        auto resp = set.DeployInstance(req);
        if (!resp) continue;
        ++deployed;
        schedule::KillInstanceRequest kill;
        kill.set_runtimeid(resp->runtimeid());
        *kill.mutable_resourcemetadata() = req.resourcemetadata();
        EXPECT_TRUE(set.KillInstance(id, &kill));
      }
    });
  }
  workers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      // Rebuilding the client map during deployments and kills checks that calls in flight keep a
      // usable client.
      set.UpdateAddress();
      (void)set.GetMetrics();
      std::this_thread::sleep_for(1ms);
    }
  });
  // Destroying the jthreads joins them, so polling continues until the last kill is done.
  workers.clear();
  set.Stop();
  timers.Stop();
  // At most four instances of 100 CPU exist at once, well within wa-a's 4000, so all 4 * 10
  // deployments must succeed.
  EXPECT_EQ(deployed.load(), 40);
  auto after = set.GetMetrics().first;
  for (const auto& [id, r] : before) {
    // Every booking was matched by a kill, so the balances must equal the snapshot however polls
    // and rebuilds interleaved.
    EXPECT_EQ(after.at(id).CPU.RequestAvailable, r.CPU.RequestAvailable) << id;
    EXPECT_EQ(after.at(id).CPU.PreAllocated, 0) << id;
  }
}

}  // namespace
}  // namespace taskweave::scheduler::localscheduler::workeragents
