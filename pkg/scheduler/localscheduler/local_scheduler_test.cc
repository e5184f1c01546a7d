/*
 * Drives a LocalScheduler through placement by resources and affinity, booking and release,
 * polling, eviction, metrics and registration. The fixture builds the context, view and records,
 * and Options() hands them to the scheduler together with a factory for fake agents that share one
 * AgentState. Make() polls once before a test places anything, because the node's amounts come
 * from the agent's report. Tests steer the agent by changing AgentState, even after the scheduler
 * exists, and read the outcome through GetResourceInfo, GetLabel and InstanceMap. Polling and
 * registration in the background stay off unless a test turns them on, so the test itself decides
 * when each step happens.
 */
#include "pkg/scheduler/localscheduler/local_scheduler.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/scheduler/localscheduler/testing_fakes.h"
#include "test/standins/scheduler/domainscheduler.h"
#include "test/standins/scheduler/globalscheduler.h"
#include "test/standins/workeragent/workeragent.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::localscheduler {
namespace {

namespace fc = taskweave::functionbus::common;
namespace view = taskweave::functionbus::proxy::workeragentview;
namespace standins = taskweave::test::standins;
using taskweave::test::support::logging::LogCapture;
using testing::AgentState;
using testing::FakeAgent;
using namespace std::chrono_literals;

// The scheduler made in a test body borrows raw pointers to fixture members. It is a local of that
// body, so it is gone before TearDown and before these members are destroyed.
class LocalSchedulerTest : public ::testing::Test {
 protected:
  // The etcd endpoint goes into the context's configuration before the view and the records are
  // built on that context.
  void SetUp() override {
    fc::BusContextOptions o;
    o.env = fc::Environment{"10.0.0.1", "10.0.0.1", "node", "node-1"};
    ctx_ = std::make_unique<fc::BusContext>(std::move(o));
    taskweave::common::etcd3::EtcdConfig cfg;
    cfg.Servers = {taskweave::test::support::etcd::SharedEtcd().Endpoint()};
    ctx_->MainConfig().EtcdConfig = cfg;
    view_ = std::make_unique<view::WorkerAgentView>(*ctx_);
    records_ = std::make_unique<etcdmanager::WorkerRecords>(*view_);
    agent_ = std::make_shared<AgentState>();
  }

  // Baseline that tests copy and adjust. The config, view and records are borrowed from the
  // fixture, so a scheduler built from these options must not outlive it.
  LocalSchedulerOptions Options() {
    LocalSchedulerOptions o;
    o.hostName = "node-1";
    o.address = "10.0.0.1:22771";
    o.globalSchedulerAddress = "127.0.0.1:1";
    o.scheduleConfig = &config_;
    o.view = view_.get();
    o.records = records_.get();
    o.startPolling = false;
    o.startRegistration = false;
    o.registerPause = 10ms;
    o.registerTimeout = 5s;
    // The capture copies the shared pointer, so a FakeAgent created later still works on the
    // AgentState that the test holds and edits.
    o.newWorkerAgentRPC = [s = agent_] { return std::make_unique<FakeAgent>(s); };
    o.handleNoHeartbeat = [this] { ++noHeartbeat_; };
    return o;
  }

  // A scheduler whose node has been polled once (CPU and memory as the agent reports).
  std::unique_ptr<LocalScheduler> Make() {
    // With no other system metrics set, the tests count on 1000 CPU and 1000 memory after this
    // poll: a booking of 300 and 200 leaves 700 and 800.
    auto s = NewScheduler(Options());
    s->PollOnce();
    return s;
  }

  // Shorthand for one placement, so a test can write {"big", 2000, 100, {}, {}, 1} for ID, CPU,
  // memory, labels, affinity and level. The same value can feed both the deploy and the kill
  // request, which keeps their amounts and labels equal.
  struct Placement {
    Placement(std::string i, std::int64_t c = 100, std::int64_t m = 100,
              std::vector<std::string> l = {},
              std::map<std::string, core_service::AffinityType> a = {}, int lv = 0)
        : id(std::move(i)),
          cpu(c),
          memory(m),
          labels(std::move(l)),
          affinity(std::move(a)),
          level(lv) {}
    std::string id;
    std::int64_t cpu;
    std::int64_t memory;
    std::vector<std::string> labels;
    std::map<std::string, core_service::AffinityType> affinity;
    // Travels in ScheduleInstanceReq, not in the deploy request. A placement that doesn't fit is
    // forwarded to the domain scheduler at level 0 and refused on this node at level 1.
    int level;
  };
  // Leaves out the level, which Req() carries; DeployInstance takes the two requests side by side.
  static schedule::DeployInstanceRequest Request(const Placement& p) {
    schedule::DeployInstanceRequest r;
    r.set_logicinstanceid(p.id);
    r.mutable_resourcemetadata()->set_cpu(p.cpu);
    r.mutable_resourcemetadata()->set_memory(p.memory);
    for (const auto& l : p.labels) r.add_labels(l);
    for (const auto& [k, v] : p.affinity) (*r.mutable_affinity())[k] = v;
    return r;
  }
  // The default request ID is the one the expected error messages spell out, so changing it breaks
  // those comparisons.
  static fc::ScheduleInstanceReq Req(int level, const std::string& requestID = "req-1") {
    fc::ScheduleInstanceReq req;
    req.CreateReq = std::make_shared<core_service::CreateRequest>();
    req.CreateReq->set_requestid(requestID);
    req.CreateReq->set_function("t/f/v");
    req.SourceLevel = level;
    return req;
  }
  DeployRespExtendedParam Deploy(LocalScheduler& s, const Placement& p) {
    return s.DeployInstance(Request(p), Req(p.level)).second;
  }
  // The "rt-" prefix follows the runtime IDs the fake agent gives out: instance "a" runs as
  // "rt-a". Amounts and labels have to repeat those of the deployment for the counts to return to
  // where they were.
  static schedule::KillInstanceRequest KillReq(const Placement& p) {
    schedule::KillInstanceRequest k;
    k.set_runtimeid("rt-" + p.id);
    k.mutable_resourcemetadata()->set_cpu(p.cpu);
    k.mutable_resourcemetadata()->set_memory(p.memory);
    for (const auto& l : p.labels) k.add_labels(l);
    return k;
  }

  // Handed to the scheduler by pointer, so a test has to fill it in before it builds the scheduler
  // that should see the values.
  taskweave::common::types::ScheduleConfig config_;
  // Declared ahead of the view and the records that are built on it: members are destroyed in
  // reverse order, so the context goes last of the three.
  std::unique_ptr<fc::BusContext> ctx_;
  std::unique_ptr<view::WorkerAgentView> view_;
  std::unique_ptr<etcdmanager::WorkerRecords> records_;
  std::shared_ptr<AgentState> agent_;
  std::atomic<int> noHeartbeat_{0};
};

// Preferred rules bind at level 0 only: a mismatch there is forwarded, while at level 1 the
// instance is placed all the same. A required rule that isn't met blocks the placement even at
// level 1.
TEST_F(LocalSchedulerTest, AffinityByKindLevelAndLabelPresence) {
  struct Case {
    core_service::AffinityType kind;
    int level;
    bool labelPresent;
    bool placed;
  };
  // Read a row as kind, level, label on the node, placed here. The second row says that a
  // preferred affinity to a missing label still places the instance at level 1.
  const std::vector<Case> cases = {
      {core_service::PreferredAffinity, 0, false, false},
      {core_service::PreferredAffinity, 1, false, true},
      {core_service::PreferredAffinity, 0, true, true},
      {core_service::PreferredAntiAffinity, 0, true, false},
      {core_service::PreferredAntiAffinity, 1, true, true},
      {core_service::PreferredAntiAffinity, 0, false, true},
      {core_service::RequiredAffinity, 1, false, false},
      {core_service::RequiredAffinity, 0, true, true},
      {core_service::RequiredAntiAffinity, 1, true, false},
      {core_service::RequiredAntiAffinity, 0, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new scheduler for each case, so that the label a "holder" brought in doesn't count in the
    // next one.
    auto s = Make();
    if (c.labelPresent) {
      // Puts label "x" on the node through an ordinary instance, which has no affinity of its own
      // and must therefore succeed.
      ASSERT_EQ(Deploy(*s, {"holder", 100, 100, {"x"}}).Code, 0);
    }
    const std::string id = "i-" + std::to_string(n++);
    // Holder and candidate together take 200 of the 1000 CPU, so a refusal here can only come from
    // the affinity rule.
    const auto ext = Deploy(*s, {id, 100, 100, {}, {{"x", c.kind}}, c.level});
    const std::string what = core_service::AffinityType_Name(c.kind) + " level " +
                             std::to_string(c.level) + (c.labelPresent ? " present" : " absent");
    if (c.placed) {
      EXPECT_EQ(ext.Code, 0) << what << ": " << ext.Message;
      EXPECT_TRUE(ext.IsLocalSchedule) << what;
    } else if (c.level == 0) {
      // Forwarded, and no domain scheduler is known yet.
      EXPECT_EQ(ext.Code, 3003) << what;
      EXPECT_EQ(ext.Message, "domain scheduler RPC is nil, requestID:req-1, nodeID: node-1")
          << what;
      EXPECT_FALSE(ext.IsLocalSchedule) << what;
    } else {
      // The code is the same 1002 as for a lack of CPU; the message alone tells the two causes
      // apart.
      EXPECT_EQ(ext.Code, 1002) << what;
      EXPECT_EQ(ext.Message,
                "label affinity doesn't meet affinity requirements resource is not enough, "
                "nodeID: node-1, requestID: req-1")
          << what;
    }
    // A refused placement books nothing.
    const auto labels = s->GetLabel();
    // This holds for the placed cases as well: the holder's deployment has finished, so its label
    // has left the pre-marks.
    EXPECT_TRUE(labels.preMarkLabel.empty()) << what;
  }
}

// One instance that asks for 2000 CPU on a node of 1000 takes both roads, first at level 1 and
// then at level 0.
TEST_F(LocalSchedulerTest, ShortNodeForwardsAtLevelZeroAndRefusesAbove) {
  auto domain = standins::scheduler::DomainSchedulerStandin::Start();
  ASSERT_TRUE(domain) << domain.error().Text();
  (*domain)->SetAnswer({0, "", "node-2"});
  // Has to come before Make(), whose single poll reads the totals.
  agent_->SetSystem(1000, 1000);
  auto s = Make();

  auto refused = Deploy(*s, {"big", 2000, 100, {}, {}, 1});
  EXPECT_EQ(refused.Code, 1002);
  EXPECT_EQ(refused.Message, "CPU resource is not enough, nodeID: node-1, requestID: req-1");

  // From this notification on the scheduler has a domain scheduler to forward to. Without it the
  // level 0 placement below would end with 3003, as in the affinity test.
  ASSERT_TRUE(s->NotifyLocalScheduler([&] {
    ::scheduler::NotifyLocalSchedulerRequest r;
    r.set_address((*domain)->Address());
    return r;
  }()));
  EXPECT_EQ(s->LeaderAddress(), (*domain)->Address());
  auto forwarded = Deploy(*s, {"big", 2000, 100});
  EXPECT_EQ(forwarded.Code, 0);
  EXPECT_FALSE(forwarded.IsLocalSchedule);
  // For a forwarded placement the deploy ID is the node named in the domain scheduler's answer,
  // not this node.
  EXPECT_EQ(forwarded.DeployID, "node-2");
  const auto requests = (*domain)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].instanceid(), "big");
  EXPECT_EQ(requests[0].sourcelevel(), 0);
  EXPECT_EQ(requests[0].sourcename(), "node-1");
  EXPECT_EQ(requests[0].createreq().requestid(), "req-1");
  // The forwarded request carries this node's own totals along, so the receiver sees what was
  // available here.
  EXPECT_EQ(requests[0].confirmedmetrics().resources().at("CPU").total(), 1000);
  // Nothing was booked here, and no worker agent was asked.
  EXPECT_EQ(s->GetResourceInfo().NodeResources.CPU.RequestAvailable, 1000);
  EXPECT_TRUE(agent_->deploys.empty());

  (*domain)->SetAnswer({1002, "no node fits", ""});
  forwarded = Deploy(*s, {"big", 2000, 100});
  // The domain scheduler's code and message come back unchanged, without the node and request IDs
  // that local refusals append.
  EXPECT_EQ(forwarded.Code, 1002);
  EXPECT_EQ(forwarded.Message, "no node fits");
}

// Follows the counts through a deployment and its kill, then through a kill of an unknown instance
// and one that the agent rejects.
TEST_F(LocalSchedulerTest, DeployBooksAndKillGivesBack) {
  auto s = Make();
  const Placement p{"a", 300, 200, {"x", "y"}};
  auto [resp, ext] = s->DeployInstance(Request(p), Req(0));
  ASSERT_EQ(ext.Code, 0) << ext.Message;
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->runtimeid(), "rt-a");
  auto info = s->GetResourceInfo();
  EXPECT_EQ(info.NodeResources.CPU.RequestAvailable, 700);
  EXPECT_EQ(info.NodeResources.Memory.RequestAvailable, 800);
  // Amounts are held as pre-allocated only while the agent is working; once it has answered they
  // count as booked, so this is back at 0.
  EXPECT_EQ(info.NodeResources.CPU.PreAllocated, 0);
  EXPECT_EQ(s->InstanceMap(), std::set<std::string>{"a"});
  auto labels = s->GetLabel();
  EXPECT_EQ(labels.instanceLabel, (std::map<std::string, std::int32_t>{{"x", 1}, {"y", 1}}));
  EXPECT_TRUE(labels.preMarkLabel.empty());

  ASSERT_TRUE(s->KillInstance("a", KillReq(p)));
  info = s->GetResourceInfo();
  EXPECT_EQ(info.NodeResources.CPU.RequestAvailable, 1000);
  EXPECT_TRUE(s->InstanceMap().empty());
  // The counts fall to 0 but the keys stay. That is why PullMetrics has to filter for positive
  // labels.
  EXPECT_EQ(s->GetLabel().instanceLabel, (std::map<std::string, std::int32_t>{{"x", 0}, {"y", 0}}));

  // A kill of an instance never deployed here changes no count (and gives nothing back).
  LogCapture capture;
  // Were this kill booked, label "x" would drop to -1 and the available CPU would rise from 1000
  // to 1300.
  ASSERT_TRUE(s->KillInstance("ghost", KillReq({"ghost", 300, 200, {"x"}})));
  EXPECT_EQ(capture.Count("instance ghost is not exited and no need to release resources"), 1);
  EXPECT_EQ(s->GetLabel().instanceLabel.at("x"), 0);
  EXPECT_EQ(s->GetResourceInfo().NodeResources.CPU.RequestAvailable, 1000);

  // A failing kill is reported and booked all the same.
  ASSERT_EQ(Deploy(*s, {"b", 100, 100}).Code, 0);
  agent_->killError = "kill refused";
  // The caller gets the agent's error, yet the 100 CPU of "b" are given back, so 900 available
  // becomes 1000 again.
  auto killed = s->KillInstance("b", KillReq({"b", 100, 100}));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Text(), "kill refused");
  EXPECT_EQ(s->GetResourceInfo().NodeResources.CPU.RequestAvailable, 1000);
}

// The amounts and labels are set aside before the agent is asked, so an agent that fails must
// leave no trace of them.
TEST_F(LocalSchedulerTest, FailedDeploymentReleasesPreAllocationAndPreMarks) {
  auto s = Make();
  agent_->onDeploy =
      [](const schedule::DeployInstanceRequest&) -> Result<schedule::DeployInstanceResponse> {
    return Fail("no runtime");
  };
  auto ext = Deploy(*s, {"a", 300, 200, {"x"}});
  EXPECT_EQ(ext.Code, 3003);
  EXPECT_EQ(ext.Message, "no runtime, nodeID:node-1");
  // This node had accepted the placement and the agent failed afterwards. Such a failure isn't
  // forwarded, even at level 0.
  EXPECT_TRUE(ext.IsLocalSchedule);
  const auto info = s->GetResourceInfo();
  EXPECT_EQ(info.NodeResources.CPU.RequestAvailable, 1000);
  EXPECT_EQ(info.NodeResources.CPU.PreAllocated, 0);
  EXPECT_TRUE(s->GetLabel().preMarkLabel.empty());
  // The map has no key at all here, unlike after a kill, where the key stays with a count of 0:
  // the label never became an instance label.
  EXPECT_TRUE(s->GetLabel().instanceLabel.empty());
  EXPECT_TRUE(s->InstanceMap().empty());
}

// Sixteen threads ask for 150 CPU each, 2400 in total, on a node of 1000. Six take 900, and a
// seventh would need 1050.
TEST_F(LocalSchedulerTest, ConcurrentPlacementsNeverOverCommitAndSeePreMarks) {
  auto s = Make();
  // Deployments wait at a gate, so every placement checks while the others are in flight.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  agent_->onDeploy =
      [&](const schedule::DeployInstanceRequest& r) -> Result<schedule::DeployInstanceResponse> {
    // Accepted placements block here, inside the agent call. If the scheduler kept its lock during
    // that call, the other threads could not be refused and the wait for ten refusals would not
    // end.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    schedule::DeployInstanceResponse resp;
    resp.set_runtimeid("rt-" + r.logicinstanceid());
    return resp;
  };
  std::atomic<int> placed{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Level 1 makes the surplus placements fail on this node with a refusal instead of going to
      // a domain scheduler.
      const auto ext = Deploy(*s, {"c-" + std::to_string(i), 150, 10, {"l"}, {}, 1});
      (ext.Code == 0 ? placed : refused)++;
    });
  }
  // Six fit (6 x 150 <= 1000); wait until the others were refused, then let the six finish.
  while (refused.load() < 10) std::this_thread::sleep_for(1ms);
  // The six are still waiting at the gate, so their label exists as a pre-mark and not yet as an
  // instance label.
  EXPECT_EQ(s->GetLabel().preMarkLabel.at("l"), 6);
  // A required anti-affinity placement sees the label through the pre-marks alone.
  EXPECT_EQ(Deploy(*s, {"anti", 10, 10, {}, {{"l", core_service::RequiredAntiAffinity}}, 1}).Code,
            1002);
  {
    // The flag changes under the mutex, so a thread that has just found it false can't miss the
    // notification before it goes to sleep.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(placed.load(), 6);
  const auto info = s->GetResourceInfo();
  // 1000 minus 6 x 150 leaves 100.
  EXPECT_EQ(info.NodeResources.CPU.RequestAvailable, 100);
  EXPECT_EQ(info.NodeResources.CPU.PreAllocated, 0);
  EXPECT_EQ(s->GetLabel().instanceLabel.at("l"), 6);
  EXPECT_TRUE(s->GetLabel().preMarkLabel.empty());
}

// Sleeping instances are reserved in the order given until their memory covers the amount asked
// for. If all of them together fall short, none is kept.
TEST_F(LocalSchedulerTest, ReservationsCoverTheAmountOrNothing) {
  agent_->instanceMemory = {{"a", 2}, {"b", 1}, {"c", 4}};
  auto s = Make();
  // "a" brings 2, which is below 2.5; "b" lifts the sum to 3, which is enough, so "c" stays free.
  EXPECT_EQ(s->ReserveSleepingInstance({"a", "b", "c"}, 2.5), (std::vector<std::string>{"a", "b"}));
  // Reserved ones are skipped by the next pass; unknown IDs too.
  EXPECT_EQ(s->ReserveSleepingInstance({"zz", "a", "b", "c"}, 2.5),
            (std::vector<std::string>{"c"}));
  // With the three released, 2 + 1 + 4 = 7 is available again. The next call asks for 8, so it
  // fails on the amount and not because the instances are taken.
  s->ReleaseSleepingInstance("a");
  s->ReleaseSleepingInstance("b");
  s->ReleaseSleepingInstance("c");
  EXPECT_EQ(s->ReserveSleepingInstance({"a", "b", "c"}, 8), std::nullopt);
  EXPECT_TRUE(s->GetResourceInfo().ReserveSleepingInstances.empty());
}

// An update event hands the agent a new address, a delete event closes it, and any other event
// type is only logged.
TEST_F(LocalSchedulerTest, WorkerAgentEventsAndPassThroughs) {
  auto s = Make();
  LogCapture capture;
  etcdmanager::InnerWorkerData data;
  data.WorkerAgentID = "wa-1";
  data.IP = "10.0.0.9";
  data.Port = "7000";
  s->WorkerAgentCallback(view::kWorkerAgentUpd, data);
  s->WorkerAgentCallback(view::kWorkerAgentDel, data);
  s->WorkerAgentCallback("WorkerAgent-Other", data);
  // One entry, from the update: neither the delete nor the unknown event passed an address on.
  ASSERT_EQ(agent_->addresses.size(), 1u);
  EXPECT_EQ(agent_->addresses[0].IP, "10.0.0.9");
  EXPECT_EQ(agent_->addresses[0].Port, "7000");
  EXPECT_EQ(agent_->closes, 1);
  EXPECT_EQ(capture.Count("unknown event type:WorkerAgent-Other"), 1);
  EXPECT_EQ(*s->QueryRuntimeException("rt-1"), "boom");
}

// A long outage must not flood the log or repeat the missing heartbeat handler: 17 failed polls
// give one log line and one call. The bookings made before it have to be intact when the agent
// answers again.
TEST_F(LocalSchedulerTest, PollOutageLogsOnceUnregistersOnceAndKeepsBookings) {
  LogCapture capture;
  auto s = Make();
  ASSERT_EQ(Deploy(*s, {"a", 300, 200}).Code, 0);
  agent_->metricsFail = true;
  for (int i = 0; i < 17; ++i) s->PollOnce();
  EXPECT_EQ(capture.Count("failed to get metrics, error: "), 1);
  EXPECT_EQ(noHeartbeat_.load(), 1);
  EXPECT_EQ(s->FailedPolls(), 16);
  // While the agent is silent the node holds nothing, so every placement fails.
  EXPECT_EQ(s->GetResourceInfo().NodeResources.CPU.Total, 0);
  EXPECT_EQ(Deploy(*s, {"b", 1, 1, {}, {}, 1}).Code, 1002);

  // Taken during the outage, so the difference afterwards counts only what recovery and the later
  // polls log.
  const int before = capture.Count("now NodeResources: ");
  agent_->metricsFail = false;
  s->PollOnce();
  EXPECT_EQ(capture.Count("now NodeResources: "), before + 1);
  EXPECT_EQ(s->FailedPolls(), 0);
  // The booking of "a" survived the outage.
  const auto info = s->GetResourceInfo();
  EXPECT_EQ(info.NodeResources.CPU.Total, 1000);
  // The total returns with the agent's report and the 300 booked for "a" still count against it:
  // 1000 - 300 = 700.
  EXPECT_EQ(info.NodeResources.CPU.RequestAvailable, 700);
  EXPECT_EQ(info.NodeResources.Memory.RequestAvailable, 800);
  // An uninterrupted run logs the node only every 60th poll.
  for (int i = 0; i < 59; ++i) s->PollOnce();
  EXPECT_EQ(capture.Count("now NodeResources: "), before + 1);
  s->PollOnce();
  EXPECT_EQ(capture.Count("now NodeResources: "), before + 2);
}

// Each report replaces the set of instances and the node's totals, while what was booked here is
// kept across polls.
TEST_F(LocalSchedulerTest, LaterPollsDropUnreportedInstancesAndTakeNewTotals) {
  agent_->instanceMemory = {{"a", 2}, {"b", 1}};
  auto s = Make();
  agent_->instanceMemory = {{"a", 3}};
  s->PollOnce();
  auto info = s->GetResourceInfo();
  // "b" was in the first report but not in the second, so only "a" remains, with its newer value.
  ASSERT_EQ(info.InstancesResources.size(), 1u);
  EXPECT_EQ(info.InstancesResources.at("a").Memory.ActualUsed, 3);
  ASSERT_EQ(Deploy(*s, {"x", 100, 100}).Code, 0);
  agent_->SetSystem(2000, 1000, 50);
  s->PollOnce();
  info = s->GetResourceInfo();
  // The new total of 2000 less the 100 booked for "x" under the old total.
  EXPECT_EQ(info.NodeResources.CPU.RequestAvailable, 1900);
  EXPECT_EQ(info.NodeResources.Memory.ActualUsed, 50);
}

// The amount to evict is the memory used above the threshold: 900 - 0.8 x 1000 = 100. With one
// agent it takes policy 1 to evict; with several agents it also happens under policy 0.
TEST_F(LocalSchedulerTest, EvictionAmountsByModeAndPolicy) {
  struct Case {
    bool several;
    int policy;
    std::vector<float> amounts;
  };
  const std::vector<Case> cases = {{false, 1, {100}}, {false, 0, {}}, {true, 0, {100}}};
  for (const auto& c : cases) {
    // The scheduler of the previous round is already destroyed, so its config can be reset.
    // Without this the "etcd" type would carry over into any case added after it.
    config_ = {};
    config_.Policy = c.policy;
    config_.SleepingMemoryThreshold = 0.8f;
    auto o = Options();
    if (c.several) {
      config_.ResourceManagementType = "etcd";
      // Two workers whose memory adds up to the same node as in the other cases, 1000 in total and
      // 500 + 400 = 900 in use. The operations this test doesn't need answer with an error, so a
      // stray call can't pass as a success.
      struct Set final : workeragents::WorkerAgentRPCs {
        void Close(const std::string&) override {}
        Result<schedule::DeployInstanceResponse> DeployInstance(
            const schedule::DeployInstanceRequest&, const workeragents::Options&) override {
          return Fail("unused");
        }
        std::pair<workeragents::WorkerResources, workeragents::InstancesResources> GetMetrics()
            override {
          Resources a, b;
          a.Memory = {600, 600, 500, 0};
          b.Memory = {400, 400, 400, 0};
          return {{{"w1", a}, {"w2", b}}, {}};
        }
        Result<schedule::KillInstanceResponse> KillInstance(const std::string&,
                                                            const schedule::KillInstanceRequest*,
                                                            const workeragents::Options&) override {
          return Fail("unused");
        }
        Result<schedule::Exception> QueryRuntimeException(const schedule::QueryExceptionRequest&,
                                                          const workeragents::Options&) override {
          return Fail("unused");
        }
        void UpdateAddress() override {}
      };
      o.newWorkerAgentRPCs = [] { return std::make_unique<Set>(); };
    } else {
      agent_->SetSystem(1000, 1000, 900);
    }
    auto s = NewScheduler(std::move(o));
    ASSERT_EQ(s->SeveralAgents(), c.several);
    // The evict function can run on a background task, so the list it fills is guarded.
    std::mutex mu;
    std::vector<float> got;
    s->RegisterEvictFunc([&](float amount) {
      std::lock_guard lock(mu);
      got.push_back(amount);
      return Ok();
    });
    s->PollOnce();  // the first collection replaces the record and triggers nothing
    s->PollOnce();
    // Eviction runs apart from the poll that triggers it; reading the list before the tasks have
    // ended could miss the amount.
    s->WaitTasks();
    ASSERT_EQ(got.size(), c.amounts.size()) << "several " << c.several << " policy " << c.policy;
    // Compared with a tolerance because 0.8f has no exact binary value.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.amounts[i], 1e-3);
    if (c.several) {
      EXPECT_EQ(s->GetResourceInfo().NodeResources.Memory.Total, 1000);
    }
  }
}

// Label "b" is back at count 0 after the kill and must not be reported, and its 10 CPU are free
// again: 1000 - 2 x 10 = 980.
TEST_F(LocalSchedulerTest, PullMetricsReportsResourcesAndPositiveLabels) {
  auto s = Make();
  ASSERT_EQ(Deploy(*s, {"a1", 10, 10, {"a"}}).Code, 0);
  ASSERT_EQ(Deploy(*s, {"a2", 10, 10, {"a"}}).Code, 0);
  ASSERT_EQ(Deploy(*s, {"b1", 10, 10, {"b"}}).Code, 0);
  ASSERT_TRUE(s->KillInstance("b1", KillReq({"b1", 10, 10, {"b"}})));
  auto m = s->PullMetrics({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->metrics().labelmap().size(), 1u);
  // Two instances carry "a" and the value is still 1: the reported map marks presence, it doesn't
  // count instances.
  EXPECT_EQ(m->metrics().labelmap().at("a"), 1);
  EXPECT_EQ(m->metrics().managednodenumber(), 1);
  EXPECT_EQ(m->metrics().resources().at("CPU").requestavailable(), 980);
  EXPECT_EQ(m->metrics().resources().at("Memory").total(), 1000);
}

TEST_F(LocalSchedulerTest, RegistrationRetriesUnavailableAndTakesTheLeader) {
  auto global = standins::scheduler::GlobalSchedulerStandin::Start();
  ASSERT_TRUE(global) << global.error().Text();
  (*global)->SetLeaderAddress("127.0.0.1:4242");
  (*global)->FailNext(2);
  auto o = Options();
  o.globalSchedulerAddress = (*global)->Address();
  o.startRegistration = true;
  auto s = NewScheduler(std::move(o));
  // Registration runs in the background, so the leader address is settled only after this wait.
  s->WaitTasks();
  EXPECT_EQ(s->LeaderAddress(), "127.0.0.1:4242");
  EXPECT_TRUE(s->HasDomainScheduler());
  const auto requests = (*global)->Requests();
  ASSERT_EQ(requests.size(), 3u);  // two UNAVAILABLE answers retried by the channel's policy
  EXPECT_EQ(requests[0].hostname(), "node-1");
  EXPECT_EQ(requests[0].address(), "10.0.0.1:22771");

  // A later notification replaces the domain scheduler; an address without a port gives none.
  ::scheduler::NotifyLocalSchedulerRequest n;
  n.set_address("no-port");
  ASSERT_TRUE(s->NotifyLocalScheduler(n));
  // The address is kept as received even when no domain scheduler can be made from it.
  EXPECT_EQ(s->LeaderAddress(), "no-port");
  EXPECT_FALSE(s->HasDomainScheduler());
}

TEST_F(LocalSchedulerTest, EmptyLeaderAddressEndsRegistrationWithoutDomain) {
  auto global = standins::scheduler::GlobalSchedulerStandin::Start();
  ASSERT_TRUE(global);
  auto o = Options();
  o.globalSchedulerAddress = (*global)->Address();
  o.startRegistration = true;
  auto s = NewScheduler(std::move(o));
  s->WaitTasks();
  EXPECT_EQ((*global)->Requests().size(), 1u);
  EXPECT_FALSE(s->HasDomainScheduler());
  // A placement at level 0 that can't stay here has nowhere to go, so it fails the same way as
  // before any registration.
  EXPECT_EQ(Deploy(*s, {"big", 5000, 1}).Code, 3003);
}

TEST_F(LocalSchedulerTest, RegistrationGivesUpAfterItsTries) {
  auto o = Options();
  o.globalSchedulerAddress = "127.0.0.1:1";  // nothing listens
  o.registerTries = 3;
  o.registerTimeout = 100ms;
  o.startRegistration = true;
  // Must exist before NewScheduler, because registration starts with the scheduler and its first
  // lines would otherwise be lost.
  LogCapture capture;
  auto s = NewScheduler(std::move(o));
  s->WaitTasks();
  EXPECT_EQ(capture.Count("failed to dial global scheduler address 127.0.0.1:1"), 3);
  EXPECT_EQ(capture.Count("failed to register to global scheduler, last err: "), 1);
  EXPECT_FALSE(s->HasDomainScheduler());
}

TEST_F(LocalSchedulerTest, RealWorkerAgentDeployKillAndPoll) {
  auto wa = standins::workeragent::WorkerAgentStandin::Start();
  ASSERT_TRUE(wa) << wa.error().Text();
  (*wa)->SetSystemMetrics({{"CPU", {4000, 100}}, {"Memory", {8192, 512}}});
  auto o = Options();
  const std::string port = std::to_string((*wa)->Port());
  o.newWorkerAgentRPC = [port] {
    return grpc::client::NewWorkerAgentRPCWithAddr("127.0.0.1", port);
  };
  auto s = NewScheduler(std::move(o));
  s->PollOnce();
  EXPECT_EQ(s->GetResourceInfo().NodeResources.CPU.Total, 4000);
  auto [resp, ext] = s->DeployInstance(Request({"r1", 500, 256}), Req(0));
  ASSERT_EQ(ext.Code, 0) << ext.Message;
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->runtimeid().empty());
  EXPECT_EQ((*wa)->Runtimes().count(resp->runtimeid()), 1u);
  auto kill = KillReq({"r1", 500, 256});
  // This agent chooses its own runtime IDs, so the "rt-r1" that KillReq assumes has to be replaced
  // by the one it returned.
  kill.set_runtimeid(resp->runtimeid());
  auto killed = s->KillInstance("r1", kill);
  ASSERT_TRUE(killed) << killed.error().Text();
  EXPECT_TRUE(killed->success());
  EXPECT_TRUE((*wa)->Runtimes().empty());
  EXPECT_EQ(s->GetResourceInfo().NodeResources.CPU.RequestAvailable, 4000);
}

// Time is a fake clock: advancing it by one second makes the tick due, and RunDue fires it. The
// timers and the executor are shared by all rounds and declared before the schedulers, so they
// outlive each of them.
TEST_F(LocalSchedulerTest, TickerPollsOnTheTimerServiceAndStopsCleanly) {
  taskweave::common::concurrency::FakeClock clock;
  taskweave::common::concurrency::TimerService timers(clock);
  taskweave::common::concurrency::ElasticExecutor executor;
  for (int round = 0; round < 20; ++round) {
    auto o = Options();
    o.timers = &timers;
    o.executor = &executor;
    o.startPolling = true;
    auto s = NewScheduler(std::move(o));
    for (int i = 0; i < 3; ++i) {
      clock.Advance(1s);
      timers.RunDue();
    }
    // Comes while polls handed to the executor may still be running, and the repeated rounds give
    // that overlap many chances to occur.
    s->Stop();
    EXPECT_GE(s->PullMetricsCount(), 0);
  }
  // Checked over all rounds together, since a single round may be stopped before its poll reaches
  // the agent.
  EXPECT_GT(agent_->metricsCalls, 0);
  executor.Stop();
}

}  // namespace
}  // namespace taskweave::scheduler::localscheduler
