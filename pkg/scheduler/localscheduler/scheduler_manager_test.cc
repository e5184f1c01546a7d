/*
 * Runs the scheduler manager against a test etcd, with fakes for the worker agent, the runtimes,
 * the peer nodes, the state store and the request builder. The fixture builds a local scheduler,
 * polls it once by hand, puts the manager on top and registers callbacks that play the bus and
 * record what they receive. Each manager test then checks the answers together with the traces
 * left in the fakes, the routes and etcd. Creations at level 0 finish on background tasks, so
 * tests wait for the notification and the tasks before reading the records without a lock.
 */
#include "pkg/scheduler/localscheduler/scheduler_manager.h"

#include <gtest/gtest.h>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/functionbus/utils/etcd.h"
#include "pkg/functionbus/utils/futurestore/futurestore.h"
#include "pkg/scheduler/localscheduler/testing_fakes.h"
#include "test/standins/scheduler/domainscheduler.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::localscheduler {
namespace {

namespace fc = taskweave::functionbus::common;
namespace rm = taskweave::functionbus::proxy::instancemanager::routemanager;
namespace view = taskweave::functionbus::proxy::workeragentview;
namespace constants = taskweave::common::constants;
namespace etcd3 = taskweave::common::etcd3;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

class ManagerTest : public ::testing::Test {
 protected:
  // Stops short of building the manager, so that a test can change config_ before it calls Make.
  void SetUp() override {
    fc::BusContextOptions o;
    o.env = fc::Environment{"10.0.0.1", "10.0.0.1", "node", "node-1"};
    // Keeps short the tests that run into the retry limit of an etcd operation.
    o.settings.etcdRetryPause = 1ms;
    ctx_ = std::make_unique<fc::BusContext>(std::move(o));
    etcd3::EtcdConfig cfg;
    cfg.Servers = {taskweave::test::support::etcd::SharedEtcd().Endpoint()};
    ctx_->MainConfig().EtcdConfig = cfg;
    // The test's name becomes the tenant, the first part of the function key: KillTable uses
    // "KillTable/fn/v1". Tests that share the etcd server thus keep their routes apart, and
    // TearDown can delete its own by prefix.
    tenant_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    funcKey_ = tenant_ + "/fn/v1";
    view_ = std::make_unique<view::WorkerAgentView>(*ctx_);
    records_ = std::make_unique<etcdmanager::WorkerRecords>(*view_);
    agent_ = std::make_shared<testing::AgentState>();
  }
  void TearDown() override {
    // Must go first. The mutex, the condition variable and the recorded lists are declared after
    // manager_ and so are destroyed before it, while its callbacks still use them; the reset waits
    // for the work in flight.
    manager_.reset();
    if (auto c = functionbus::utils::GetEtcdClient(*ctx_)) {
      (void)c->Delete(
          etcd3::EtcdCtxInfo{etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)},
          std::string(rm::kRouteKeyPrefix) + tenant_ + "/", {etcd3::WithPrefix()});
    }
  }

  // Builds a new scheduler and manager around the same context and fakes. A test may call it
  // repeatedly; recorded lists, stored states and the agent's settings carry over from one manager
  // to the next.
  SchedulerManager& Make() {
    LocalSchedulerOptions lo;
    lo.hostName = "node-1";
    lo.scheduleConfig = &config_;
    lo.view = view_.get();
    lo.records = records_.get();
    // With both background loops off, polls happen only where a test calls PollOnce, which lets a
    // test count absences exactly.
    lo.startPolling = false;
    lo.startRegistration = false;
    // Each client made here shares the one AgentState, so a test can steer and inspect the agent
    // through agent_.
    lo.newWorkerAgentRPC = [s = agent_] { return std::make_unique<testing::FakeAgent>(s); };
    lo.handleNoHeartbeat = [] {};
    local_ = NewScheduler(std::move(lo));
    local_->PollOnce();
    SchedulerManagerOptions o;
    o.ctx = ctx_.get();
    o.view = view_.get();
    o.runtimeRPC = &runtimes_;
    o.internalRPC = &peers_;
    o.stateStore = &states_;
    o.requests = &requests_;
    o.nodeIP = "10.0.0.1";
    o.nodeID = "node-1";
    o.scheduleConfig = &config_;
    o.localScheduler = local_;
    manager_ = NewService(std::move(o));
    manager_->RegisterInitCallFunc(
        [this](const std::string& id, const RouteInfo& route, const fc::ScheduleInstanceReq& req) {
          {
            // The lock covers just the recording and is released before the route is written.
            std::lock_guard lock(mu_);
            inits_.push_back({id, route, req});
          }
          if (initAnswer_.Code == 0) {
            // As the bus does: the full route with status Running.
            RouteInfo r = route;
            r.Status = constants::kInstanceStatusRunning;
            (void)Routes().UpdateRoute(id, r);
          }
          return initAnswer_;
        });
    manager_->RegisterNotifyRuntimeFunc([this](const std::string& src, const std::string& fn,
                                               const std::string& reqID, const fc::Response& rsp) {
      std::lock_guard lock(mu_);
      notifies_.push_back({src, fn, reqID, rsp.Code, rsp.Message});
      // Wakes WaitNotifies. The result returned next is chosen by the test, which can thereby make
      // the delivery itself fail.
      cv_.notify_all();
      return notifyResult_;
    });
    manager_->RegisterDeleteInstanceFunc([this](const std::string& id) {
      std::lock_guard lock(mu_);
      deleted_.push_back(id);
    });
    return *manager_;
  }

  rm::RouteStorage& Routes() { return rm::GetRouteStorage(*ctx_); }
  functionbus::utils::futurestore::FutureStore& Futures() {
    return functionbus::utils::futurestore::GetFutureStore(*ctx_);
  }

  // Level 0 is answered before the placement is done, level 1 only afterwards. The fake node has
  // 1000 CPU, so the default of 100 fits and 5000 does not; the default trace ID yields the job ID
  // "job-7".
  fc::ScheduleInstanceReq Req(int level, const std::string& requestID, float cpu = 100,
                              const std::string& trace = "job-7-trace-abc") {
    fc::ScheduleInstanceReq req;
    req.CreateReq = std::make_shared<core_service::CreateRequest>();
    req.CreateReq->set_function(funcKey_);
    req.CreateReq->set_requestid(requestID);
    req.CreateReq->set_traceid(trace);
    (*req.CreateReq->mutable_schedulingops()->mutable_resources())["CPU"] = cpu;
    (*req.CreateReq->mutable_schedulingops()->mutable_resources())["Memory"] = 100;
    (*req.CreateReq->mutable_createoptions())["k"] = "v";
    req.SourceLevel = level;
    return req;
  }

  // A route of an instance running on a node.
  void PutRoute(const std::string& id, const std::string& node, constants::InstanceStatus status,
                const std::string& cpu = "100") {
    RouteInfo r;
    r.DeployedNode = node;
    // The runtime ID has to differ from the instance ID, because reconciliation takes equal IDs
    // for a caller and skips them. An empty node stands for an instance without an owner and gets
    // no runtime.
    r.RuntimeID = node.empty() ? "" : "rt-" + id;
    r.FuncKey = funcKey_;
    r.Resource = {cpu, "100", std::nullopt};
    r.Status = status;
    r.JobID = "job-1";
    ASSERT_TRUE(Routes().UpdateRoute(id, r));
  }
  // Reads etcd directly, past the routes in memory, so a test can tell the two apart. A failed
  // read counts as no route.
  std::optional<std::string> EtcdRoute(const std::string& id) {
    auto v = functionbus::utils::GetValueFromEtcd(rm::RouteKey(funcKey_, id), *ctx_);
    if (!v) return std::nullopt;
    return *v;
  }

  struct Notify {
    std::string src, fn, requestID;
    std::int32_t code;
    std::string message;
  };
  struct Init {
    std::string id;
    RouteInfo route;
    fc::ScheduleInstanceReq req;
  };
  // Here n is the total since the fixture was built, not the number still to come. On a timeout
  // the ASSERT leaves only this helper, and the calling test goes on with a recorded failure.
  void WaitNotifies(std::size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return notifies_.size() >= n; }));
  }

  // The scheduler and the manager both get a pointer to this one object, and building the manager
  // may fill in defaults, which the tests can read here.
  taskweave::common::types::ScheduleConfig config_;
  std::unique_ptr<fc::BusContext> ctx_;
  std::string tenant_, funcKey_;
  std::unique_ptr<view::WorkerAgentView> view_;
  std::unique_ptr<etcdmanager::WorkerRecords> records_;
  std::shared_ptr<testing::AgentState> agent_;
  testing::FakeRuntimes runtimes_;
  testing::FakePeers peers_;
  testing::FakeStates states_;
  testing::FakeRequests requests_;
  std::shared_ptr<LocalScheduler> local_;
  std::unique_ptr<SchedulerManager> manager_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notify> notifies_;
  std::vector<Init> inits_;
  std::vector<std::string> deleted_;
  CodeMessage initAnswer_;
  taskweave::Status notifyResult_ = taskweave::Ok();
};

// Holds the deployment at a gate, which proves that the answer does not wait for the placement.
TEST_F(ManagerTest, AsyncCreationAnswersFirstAndNotifiesTheOutcome) {
  auto& m = Make();
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  // The lambda refers to locals of this test, so the deployment must end before the test does.
  // Opening the gate and calling WaitTasks sees to that.
  agent_->onDeploy =
      [&](const schedule::DeployInstanceRequest& r) -> Result<schedule::DeployInstanceResponse> {
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
    schedule::DeployInstanceResponse resp;
    resp.set_runtimeid("rt-" + r.logicinstanceid());
    resp.set_grpcport("5000");
    return resp;
  };
  const auto answer = m.ScheduleInstance("src-1", Req(0, "req-a"));
  ASSERT_EQ(answer.code(), 0) << answer.message();
  const std::string id = answer.instanceid();
  EXPECT_EQ(id.size(), 36u);
  // Answered while the placement waits; the sparse New route is already there.
  auto route = Routes().GetRoute(id);
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)->Status, constants::kInstanceStatusNew);
  EXPECT_EQ((*route)->JobID, "job-7");
  EXPECT_TRUE((*route)->DeployedNode.empty());
  // A second creation with the pending request ID writes nothing.
  const auto dup = m.ScheduleInstance("src-1", Req(0, "req-a"));
  EXPECT_EQ(dup.code(), 1001);
  EXPECT_EQ(dup.message(), "duplicate requestID req-a");
  EXPECT_FALSE(Routes().CheckRouteExist(dup.instanceid()));
  EXPECT_EQ(rm::GetRouteStorage(*ctx_).CheckRouteExist(dup.instanceid()), false);
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  WaitNotifies(1);
  // The notification is recorded before the background task has ended. After this wait the lists
  // no longer change and can be read without the lock.
  m.WaitTasks();
  ASSERT_EQ(notifies_.size(), 1u);
  EXPECT_EQ(notifies_[0].src, "src-1");
  EXPECT_EQ(notifies_[0].fn, funcKey_);
  EXPECT_EQ(notifies_[0].requestID, "req-a");
  EXPECT_EQ(notifies_[0].code, 0);
  // The future held for the request ID is gone once the outcome has been delivered.
  EXPECT_EQ(Futures().Get("req-a"), nullptr);
  ASSERT_EQ(inits_.size(), 1u);
  const auto& r = inits_[0].route;
  EXPECT_EQ(r.DeployedNode, "node-1");
  EXPECT_EQ(r.DeployedIP, "10.0.0.1");
  EXPECT_EQ(r.RuntimeID, "rt-" + id);
  EXPECT_EQ(r.RuntimePort, "5000");
  EXPECT_EQ(r.Resource.CPU, "100");
  // The init callback received the route as New. It set Running on a copy and wrote that to the
  // storage, which is why the last check finds a different status.
  EXPECT_EQ(r.Status, constants::kInstanceStatusNew);
  EXPECT_EQ(r.Options.at("k"), "v");
  EXPECT_EQ((*Routes().GetRoute(id))->Status, constants::kInstanceStatusRunning);
}

// The caller already has a successful answer in both cases, so the failure shows only in the
// notification and in the cleanup. In the second case the creation works and code 0 is sent, but
// the failed delivery makes the manager kill the instance all the same.
TEST_F(ManagerTest, AsyncFailuresKillTheInstance) {
  struct Case {
    const char* name;
    CodeMessage init;
    bool notifyFails;
    std::int32_t notifiedCode;
  };
  const std::vector<Case> cases = {
      {"init call fails", {2001, "user code load"}, false, 2001},
      {"notification fails", {0, ""}, true, 0},
  };
  auto& m = Make();
  int n = 0;
  for (const auto& c : cases) {
    initAnswer_ = c.init;
    notifyResult_ =
        c.notifyFails ? taskweave::Status(taskweave::Fail("stream gone")) : taskweave::Ok();
    const auto answer = m.ScheduleInstance("src", Req(0, "req-f" + std::to_string(n)));
    ASSERT_EQ(answer.code(), 0) << c.name;
    ++n;
    // Notifications of earlier cases stay in the list, so the total to wait for grows by one with
    // each case.
    WaitNotifies(n);
    m.WaitTasks();
    EXPECT_EQ(notifies_.back().code, c.notifiedCode) << c.name;
    EXPECT_FALSE(Routes().CheckRouteExist(answer.instanceid())) << c.name;
    EXPECT_EQ(agent_->kills.back().runtimeid(), "rt-" + answer.instanceid()) << c.name;
    EXPECT_EQ(runtimes_.shutdowns.back(), "rt-" + answer.instanceid()) << c.name;
    EXPECT_EQ(deleted_.back(), answer.instanceid()) << c.name;
    EXPECT_EQ(states_.deletes.back(), answer.instanceid()) << c.name;
  }
  // Both kills gave the node's resources back.
  EXPECT_EQ(local_->GetResourceInfo().NodeResources.CPU.RequestAvailable, 1000);
}

// At level 1 the answer comes after the placement and the init call, so no waiting is needed and
// each failure appears in the answer itself.
TEST_F(ManagerTest, SyncCreationAnswersWithDeployIDOrCleansUp) {
  auto& m = Make();
  auto req = Req(1, "req-s");
  req.InstanceID = "fwd-1";
  auto answer = m.ScheduleInstance("", req);
  ASSERT_EQ(answer.code(), 0) << answer.message();
  EXPECT_EQ(answer.instanceid(), "fwd-1");
  EXPECT_EQ(answer.deployid(), "node-1");
  ASSERT_EQ(inits_.size(), 1u);

  // Too big for this node at level 1: 1002 with this node's resources, nothing left behind.
  req = Req(1, "req-big", 5000);
  req.InstanceID = "fwd-2";
  answer = m.ScheduleInstance("", req);
  EXPECT_EQ(answer.code(), 1002);
  EXPECT_EQ(answer.message(), "CPU resource is not enough, nodeID: node-1, requestID: req-big");
  EXPECT_EQ(answer.confirmedmetrics().resources().at("CPU").total(), 1000);
  // From 1000, the running fwd-1 holds 100. The refused request has taken nothing.
  EXPECT_EQ(answer.confirmedmetrics().resources().at("CPU").requestavailable(), 900);
  EXPECT_FALSE(Routes().CheckRouteExist("fwd-2"));

  // An init failure stops the runtime it deployed and removes its route and dispatcher.
  initAnswer_ = {2001, "bad code"};
  req = Req(1, "req-i");
  req.InstanceID = "fwd-3";
  answer = m.ScheduleInstance("", req);
  EXPECT_EQ(answer.code(), 2001);
  EXPECT_EQ(answer.message(), "bad code");
  EXPECT_EQ(agent_->kills.back().runtimeid(), "rt-fwd-3");
  EXPECT_EQ(runtimes_.closes.back(), "rt-fwd-3");
  EXPECT_EQ(states_.deletes.back(), "fwd-3");
  EXPECT_EQ(deleted_.back(), "fwd-3");
  EXPECT_FALSE(Routes().CheckRouteExist("fwd-3"));
  EXPECT_EQ(rm::GetRouteStorage(*ctx_).CheckRouteExist("fwd-3"), false);
  // Still 900: fwd-1 keeps its 100, and the 100 taken for fwd-3 came back when its init call
  // failed.
  EXPECT_EQ(local_->GetResourceInfo().NodeResources.CPU.RequestAvailable, 900);

  // A deploy request that cannot be built.
  requests_.failBuild = true;
  req = Req(1, "req-b");
  req.InstanceID = "fwd-4";
  answer = m.ScheduleInstance("", req);
  EXPECT_EQ(answer.code(), 1001);
  EXPECT_EQ(answer.message(), "failed to get function meta, instanceID:fwd-4, requestID: req-b");
}

// Sends the same request three times to tell two refusals apart: a duplicate found among the
// routes on this node, and one found only by the write to etcd.
TEST_F(ManagerTest, DesignatedInstanceIDs) {
  auto& m = Make();
  auto req = Req(1, "req-d1");
  req.CreateReq->set_designatedinstanceid("my-inst.1");
  auto answer = m.ScheduleInstance("", req);
  ASSERT_EQ(answer.code(), 0) << answer.message();
  EXPECT_EQ(answer.instanceid(), "my-inst.1");

  // The first instance still has its route here, so the request is refused early and the answer
  // names no instance.
  answer = m.ScheduleInstance("", req);
  EXPECT_EQ(answer.code(), 1004);
  EXPECT_EQ(answer.message(), "DesignatedInstanceID duplicated my-inst.1");
  EXPECT_TRUE(answer.instanceid().empty());

  // Taken in etcd by another node: the transactional write refuses it.
  Routes().DeleteRouteInMemory("my-inst.1");
  // With the copy in memory removed, the local check finds no duplicate. The key is still in etcd,
  // so the write fails until its retries run out, and this time the answer does name the instance.
  answer = m.ScheduleInstance("", req);
  EXPECT_EQ(answer.code(), 3003);
  EXPECT_EQ(answer.message(),
            "retry etcd operation TxnPut exceed the max times, instanceID: my-inst.1, requestID: "
            "req-d1");
  EXPECT_EQ(answer.instanceid(), "my-inst.1");

  // Covers a path with dots, a leading hyphen, a slash, and a length of 64, one more than the 63
  // accepted below.
  for (const std::string& bad :
       std::vector<std::string>{"../etc", "-x", "a/b", std::string(64, 'a')}) {
    req.CreateReq->set_designatedinstanceid(bad);
    answer = m.ScheduleInstance("", req);
    EXPECT_EQ(answer.code(), 1001) << bad;
    EXPECT_EQ(answer.message(), "DesignatedInstanceID invalid " + bad);
  }
  EXPECT_TRUE(ValidDesignatedInstanceID(std::string(63, 'a')));
}

// The job ID is the part before the first "-trace-", so "job-7-trace-x-trace-y" gives "job-7".
// Without that separator it is empty; "abc" is used as it stands but still logs a warning. None of
// these stops the creation.
TEST_F(ManagerTest, JobIDsFromTraceIDs) {
  struct Case {
    std::string trace, job;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"job-7-trace-x-trace-y", "job-7", 0}, {"plain", "", 2}, {"abc-trace-x", "abc", 1}};
  auto& m = Make();
  int n = 0;
  for (const auto& c : cases) {
    LogCapture capture;
    auto req = Req(1, "req-j" + std::to_string(n), 10, c.trace);
    req.InstanceID = "j-" + std::to_string(n++);
    const auto answer = m.ScheduleInstance("", req);
    ASSERT_EQ(answer.code(), 0) << c.trace;
    EXPECT_EQ(inits_.back().route.JobID, c.job) << c.trace;
    EXPECT_EQ(capture.Count("unable to parse traceID when trying to get jobID"), c.warnings)
        << c.trace;
  }
}

// The threshold is set before Make because building the manager corrects the config: -1 becomes
// 0.8, and the policy left unset becomes "LRU".
TEST_F(ManagerTest, RegistrationChecksAndConfigDefaults) {
  config_.SleepingMemoryThreshold = -1;
  auto& m = Make();
  EXPECT_EQ(config_.SelectInstanceToSleepingPolicy, "LRU");
  EXPECT_FLOAT_EQ(config_.SleepingMemoryThreshold, 0.8f);
  struct Case {
    std::string id, nodeName, port, message;
  };
  const std::vector<Case> cases = {
      {"", "n", "1", "failed to get valid registerWorkerRequest, error: WorkerAgentID is empty"},
      {"w", "", "", "failed to get valid registerWorkerRequest, error: NodeName is empty"},
      {"w", "n", "", "failed to get valid registerWorkerRequest, error: Port is empty"},
  };
  // Each case fills one more field than the one before, so the messages also show the order of the
  // checks: worker ID, node name, port.
  for (const auto& c : cases) {
    ::scheduler::RegisterWorkerRequest r;
    r.set_workeragentid(c.id);
    r.set_nodename(c.nodeName);
    r.set_port(c.port);
    const auto resp = m.RegisterWorker(r);
    EXPECT_EQ(resp.code(), 1001);
    EXPECT_EQ(resp.message(), c.message);
  }
  ::scheduler::RegisterWorkerRequest ok;
  ok.set_workeragentid("wa-" + tenant_);
  ok.set_nodename("node");
  ok.set_nodeid("node-1");
  ok.set_ip("127.0.0.1");
  ok.set_port("1");
  // A complete registration, with the test's name in the worker ID. It is undone below.
  EXPECT_EQ(m.RegisterWorker(ok).code(), 0);
  ::scheduler::UnregisterWorkerRequest un;
  m.UnregisterWorker(un);  // empty ID: nothing happens
  un.set_workeragentid("wa-" + tenant_);
  m.UnregisterWorker(un);
}

// All cases run against one manager and one agent, and what a setup changes stays in force for the
// cases after it. The order therefore matters: "kill error" first restores killSuccess, which the
// case before it had switched off.
TEST_F(ManagerTest, KillTable) {
  auto& m = Make();
  struct Case {
    const char* name;
    std::string id;
    std::string node;  // "-": no route
    constants::InstanceStatus status = constants::kInstanceStatusRunning;
    std::function<void()> setup;
    std::int32_t code;
    std::string message;
    bool routeGone;
    // Stands for two expectations at once, the kill sent to the worker agent and the shutdown sent
    // to the runtime. In this table they occur together or not at all.
    bool workerKill;
    bool busEntryDropped;
  };
  const std::vector<Case> cases = {
      {"empty ID", "", "-", 3, nullptr, 1001, "instanceID is empty in nodeID: node-1", false, false,
       false},
      {"no route", "k-none", "-", 3, nullptr, 3003,
       "route of instance(k-none) is not found in nodeID:node-1", false, false, false},
      {"no owner", "k-orphan", "", 1, nullptr, 0, "", true, false, true},
      {"sleeping", "k-sleep", "node-1", constants::kInstanceStatusSleeping, nullptr, 0, "", true,
       false, false},
      {"running", "k-run", "node-1", 3, nullptr, 0, "", true, true, true},
      {"success false", "k-false", "node-1", 3, [this] { agent_->killSuccess = false; }, 3003,
       "failed to kill instanceID: k-false in node: node-1", true, true, true},
      {"kill error", "k-err", "node-1", 3,
       [this] {
         agent_->killSuccess = true;
         agent_->killError = "agent down";
       },
       3002, "agent down, instanceID: k-err", true, true, true},
      {"remote code", "k-remote", "node-2", 3,
       [this] {
         peers_.answer = CodeMessage{3003, "busy"};
       },
       3003, "busy, dst ip:node-2, instanceID: k-remote", false, false, false},
      {"remote transport", "k-remote2", "node-2", 3,
       [this] { peers_.answer = taskweave::Fail("connection refused"); }, 3002,
       "connection refused, dst ip:node-2, instanceID: k-remote2", false, false, false},
  };
  for (const auto& c : cases) {
    if (c.node != "-") PutRoute(c.id, c.node, c.status);
    if (c.setup) c.setup();
    // The fakes' lists grow from case to case, so the sizes before the call are kept and only the
    // growth is judged.
    const std::size_t kills = agent_->kills.size(), shutdowns = runtimes_.shutdowns.size(),
                      deleted = deleted_.size();
    const auto got = m.KillInstance(c.id);
    EXPECT_EQ(got.Code, c.code) << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
    // Cases marked "-" put no route, so there is nothing to look up afterwards.
    if (c.node != "-") {
      EXPECT_EQ(!Routes().CheckRouteExist(c.id), c.routeGone) << c.name;
    }
    EXPECT_EQ(agent_->kills.size() > kills, c.workerKill) << c.name;
    EXPECT_EQ(runtimes_.shutdowns.size() > shutdowns, c.workerKill) << c.name;
    EXPECT_EQ(deleted_.size() > deleted, c.busEntryDropped) << c.name;
  }
  // Both remote cases reached the peer, whether it answered with a code or not at all. No other
  // case did.
  ASSERT_EQ(peers_.terminates.size(), 2u);
  EXPECT_EQ(peers_.terminates[0], (std::pair<std::string, std::string>{"node-2", "k-remote"}));
  // Exactly the instances cleared on this node, in the order of the cases. The failed kills are
  // among them, the remote ones are not.
  EXPECT_EQ(states_.deletes,
            (std::vector<std::string>{"k-orphan", "k-sleep", "k-run", "k-false", "k-err"}));
}

// After each poll the manager compares its routes with what the worker agent runs: an instance
// of this node that the agent stopped reporting for three polls in a row is cleared; callers,
// instances being created, asleep or elsewhere, and everything after an empty report, are kept.
TEST_F(ManagerTest, RoutesOfInstancesTheAgentNoLongerRunsAreCleared) {
  Make();
  PutRoute("gone", "node-1", constants::kInstanceStatusRunning);
  PutRoute("back", "node-1", constants::kInstanceStatusRunning);
  PutRoute("live", "node-1", constants::kInstanceStatusRunning);
  PutRoute("creating", "node-1", constants::kInstanceStatusNew);
  PutRoute("asleep", "node-1", constants::kInstanceStatusSleeping);
  PutRoute("remote", "node-2", constants::kInstanceStatusRunning);
  RouteInfo caller;  // a frontend's route: its own runtime, no agent
  caller.DeployedNode = "node-1";
  caller.RuntimeID = "frontend-1";
  caller.FuncKey = funcKey_;
  caller.Status = constants::kInstanceStatusRunning;
  ASSERT_TRUE(Routes().UpdateRoute("frontend-1", caller));
  // Replaces the agent's list under the agent's own lock, then polls. The comparison has run by
  // the time PollOnce returns, so the checks can follow at once. Only the IDs matter for it.
  auto report = [&](std::map<std::string, float> running) {
    {
      std::lock_guard lock(agent_->mu);
      agent_->instanceMemory = std::move(running);
    }
    local_->PollOnce();
  };

  report({});  // an agent that lost its list clears nothing
  report({});
  report({});
  // The first report that counts: "gone" and "back" both stand at one absence. The three empty
  // ones before it added nothing.
  report({{"live", 1}});
  report({{"live", 1}, {"back", 1}});  // absent once, back: its count starts again
  EXPECT_TRUE(Routes().CheckRouteExist("gone"));
  report({{"live", 1}});  // the third absence of "gone" in a row
  EXPECT_FALSE(Routes().CheckRouteExist("gone"));
  EXPECT_FALSE(EtcdRoute("gone"));
  for (const char* kept : {"back", "live", "creating", "asleep", "remote", "frontend-1"}) {
    EXPECT_TRUE(Routes().CheckRouteExist(kept)) << kept;
  }
  EXPECT_EQ(deleted_, std::vector<std::string>{"gone"});
  EXPECT_EQ(states_.deletes, std::vector<std::string>{"gone"});
  // The report that removed "gone" was the first new absence of "back". This one makes two, which
  // is not enough, and the next makes three.
  report({{"live", 1}});
  EXPECT_TRUE(Routes().CheckRouteExist("back"));
  report({{"live", 1}});
  EXPECT_FALSE(Routes().CheckRouteExist("back"));
}

// The first instance fits and is placed again under its own ID. The second asks for 5000 CPU of
// 1000, so its recovery gets as far as scheduling and then loses the route.
TEST_F(ManagerTest, RecoveryPlacesAgainOrDeletesTheRoute) {
  auto& m = Make();
  PutRoute("rec-ok", "node-1", constants::kInstanceStatusRunning);
  ASSERT_TRUE(m.RecoverInstance("rec-ok"));
  ASSERT_EQ(inits_.size(), 1u);
  EXPECT_TRUE(inits_[0].req.WakeUp);
  EXPECT_EQ(inits_[0].req.SourceLevel, 1);
  EXPECT_EQ(inits_[0].req.InstanceID, "rec-ok");
  // A result of 0 from rfind with start position 0 means that the text begins with this prefix.
  // The job ID comes from the route, while the rest of the trace ID varies.
  EXPECT_EQ(inits_[0].req.CreateReq->traceid().rfind("job-1-trace-", 0), 0u);
  EXPECT_EQ(agent_->kills.at(0).runtimeid(), "rt-rec-ok");  // what was left was killed first
  EXPECT_EQ((*Routes().GetRoute("rec-ok"))->Status, constants::kInstanceStatusRunning);

  PutRoute("rec-big", "node-1", constants::kInstanceStatusRunning, "5000");
  auto st = m.RecoverInstance("rec-big");
  ASSERT_FALSE(st);
  // Only the start is compared, because the request ID at the end is not known to the test.
  EXPECT_EQ(st.error().Text().rfind(
                "code: 1002 msg:CPU resource is not enough, nodeID: node-1, requestID: ", 0),
            0u)
      << st.error().Text();
  EXPECT_FALSE(Routes().CheckRouteExist("rec-big"));
}

TEST_F(ManagerTest, WakeUpRefusesBadResourcesAndFollowsAPlacementElsewhere) {
  auto& m = Make();
  // "abc" in place of a CPU amount fails the conversion in GetCreateRequestByRouteInfo, so the
  // wake-up ends before any deployment.
  PutRoute("w-bad", "node-1", constants::kInstanceStatusSleeping, "abc");
  auto got = m.WakeUpInstance("w-bad", "req-w");
  EXPECT_EQ(got.Code, 1001);
  EXPECT_EQ(got.Message,
            "failed to get create request parameter of instanceID:w-bad, requestID:req-w");
  EXPECT_TRUE(agent_->deploys.empty());

  got = m.WakeUpInstance("w-none", "req-w");
  EXPECT_EQ(got.Code, 3003);

  // Woken here: the bus's init call gets the wake-up and the state stays.
  PutRoute("w-here", "node-1", constants::kInstanceStatusSleeping);
  got = m.WakeUpInstance("w-here", "req-h");
  EXPECT_EQ(got.Code, 0) << got.Message;
  ASSERT_EQ(inits_.size(), 1u);
  EXPECT_TRUE(inits_[0].req.WakeUp);
  EXPECT_EQ(inits_[0].route.Status, 0);

  // A full node forwards; the domain scheduler places it on node-2.
  auto domain = taskweave::test::standins::scheduler::DomainSchedulerStandin::Start();
  ASSERT_TRUE(domain);
  (*domain)->SetAnswer({0, "", "node-2"});
  ::scheduler::NotifyLocalSchedulerRequest n;
  n.set_address((*domain)->Address());
  ASSERT_TRUE(m.NotifyLocalScheduler(n));
  // Its 5000 CPU exceed the node's 1000. Unlike a level 1 creation, the wake-up is then forwarded
  // to the domain scheduler set above, which answers with node-2.
  PutRoute("w-away", "node-1", constants::kInstanceStatusSleeping, "5000");
  got = m.WakeUpInstance("w-away", "req-a");
  EXPECT_EQ(got.Code, 0) << got.Message;
  auto route = Routes().GetRoute("w-away");
  ASSERT_TRUE(route);
  // WakeUpInstance itself wrote these two values into memory, since no init call runs here for an
  // instance placed elsewhere.
  EXPECT_EQ((*route)->DeployedNode, "node-2");
  EXPECT_EQ((*route)->Status, constants::kInstanceStatusRunning);
  EXPECT_EQ((*domain)->Requests().at(0).instanceid(), "w-away");

  // A failed wake-up keeps the state entry and stops only the runtime it deployed.
  initAnswer_ = {2001, "restore failed"};
  PutRoute("w-fail", "node-1", constants::kInstanceStatusSleeping);
  // Puts a saved state in place by hand. Had the failed wake-up gone through Clear, both this
  // entry and the route would be missing below, and the instance could not be woken again.
  ASSERT_TRUE(states_.Put("w-fail", "saved"));
  got = m.WakeUpInstance("w-fail", "req-f");
  EXPECT_EQ(got.Code, 2001);
  EXPECT_EQ(states_.Get("w-fail"), "saved");
  EXPECT_EQ(agent_->kills.back().runtimeid(), "rt-w-fail");
  EXPECT_TRUE(Routes().CheckRouteExist("w-fail"));
}

// The stored route holds Running as 3 and Idle as 4. After the change in memory etcd still says 3,
// and only the second call turns it into 4.
TEST_F(ManagerTest, StatusHookInMemoryOnlyLeavesEtcd) {
  auto& m = Make();
  PutRoute("h-1", "node-1", constants::kInstanceStatusRunning);
  ASSERT_TRUE(m.UpdateRouteStatus("h-1", constants::kInstanceStatusIdle, true));
  EXPECT_EQ(*Routes().GetStatus("h-1"), constants::kInstanceStatusIdle);
  EXPECT_NE(EtcdRoute("h-1")->find("\"status\":3"), std::string::npos);
  ASSERT_TRUE(m.UpdateRouteStatus("h-1", constants::kInstanceStatusIdle, false));
  EXPECT_NE(EtcdRoute("h-1")->find("\"status\":4"), std::string::npos);
  // An unknown instance is refused even when nothing would be stored.
  EXPECT_FALSE(m.UpdateRouteStatus("h-none", constants::kInstanceStatusIdle, true));
}

// Destroys the manager right after the creations were accepted, while their background work may
// still be running, and repeats this to vary the timing.
TEST_F(ManagerTest, DestroyingWithCreationsInFlightWaitsForThem) {
  for (int round = 0; round < 5; ++round) {
    auto& m = Make();
    std::vector<std::string> ids;
    // Twenty creations of 100 CPU ask for 2000 where the node has 1000, so they cannot all be
    // running together. Each of them must still end in a notification, be it a success or a
    // failure.
    for (int i = 0; i < 20; ++i) {
      const auto answer = m.ScheduleInstance(
          "src", Req(0, "req-s" + std::to_string(round) + "-" + std::to_string(i)));
      ASSERT_EQ(answer.code(), 0);
    }
    manager_.reset();  // waits for every placement and notification
    std::lock_guard lock(mu_);
    // The list is never emptied, so the expected totals are 20, 40, 60, 80 and 100. One
    // notification lost in the reset would break the count.
    EXPECT_EQ(notifies_.size(), static_cast<std::size_t>(20 * (round + 1)));
  }
}

// Fractions are cut off, not rounded: 300.9 gives "300" and 1.7 gives 1. Memory that was not asked
// for reads "0". An amount beyond 64 bits is held at the maximum, since in C++ converting such a
// float directly is undefined. Names other than CPU and Memory go to the custom resources.
TEST(GetScheduleOpt, TruncatesAmountsAndSplitsCustomResources) {
  core_service::CreateRequest r;
  auto* ops = r.mutable_schedulingops();
  ops->set_priority(7);
  (*ops->mutable_resources())["CPU"] = 300.9f;
  (*ops->mutable_resources())["GPU"] = 1.7f;
  (*ops->mutable_resources())["huge"] = 1e30f;
  (*ops->mutable_affinity())["ssd"] = core_service::RequiredAffinity;
  const auto opt = taskweave::common::utils::GetScheduleOpt(r);
  EXPECT_EQ(opt.Priority, 7);
  EXPECT_EQ(opt.Resource.CPU, "300");
  EXPECT_EQ(opt.Resource.Memory, "0");
  ASSERT_TRUE(opt.Resource.CustomResources);
  EXPECT_EQ(opt.Resource.CustomResources->at("GPU"), 1);
  EXPECT_EQ(opt.Resource.CustomResources->at("huge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(opt.Affinity.at("ssd"), core_service::RequiredAffinity);
}

// Adds three idle instances whose ages and memory are chosen so that last use and deployment time
// give different rankings.
class EvictTest : public ManagerTest {
 protected:
  // Idle instances a, b, c using memory 2, 1, 4, served last 10, 30, 20 minutes ago and
  // deployed 30, 10, 20 minutes ago.
  void Idle() {
    agent_->instanceMemory = {{"a", 2}, {"b", 1}, {"c", 4}};
    // Lets the scheduler take in the memory figures, which the reservation later adds up.
    local_->PollOnce();
    const auto now = std::chrono::system_clock::now();
    // Each pair holds the minutes since the last request first and the minutes since deployment
    // second.
    const std::map<std::string, std::pair<int, int>> ages = {
        {"a", {10, 30}}, {"b", {30, 10}}, {"c", {20, 20}}};
    auto& metrics = instancemetrics::GetInstanceInvocationMetricsMap(*ctx_);
    for (const auto& [id, age] : ages) {
      auto record = std::make_shared<instancemetrics::InstanceInvocationMetrics>();
      record->DeployTime = now - std::chrono::minutes(age.second);
      metrics.HandleMetricsMapEvent({now, {}, instancemetrics::kAddRecord}, id, record);
      const auto served = now - std::chrono::minutes(age.first);
      // A request sent and finished at the same moment, which sets the time of last use without
      // any running time.
      record->HandleEvent({served, {}, instancemetrics::kRequestSent}, id);
      record->HandleEvent({served, served, instancemetrics::kRequestSucceeded}, id);
      PutRoute(id, "node-1", constants::kInstanceStatusIdle);
    }
  }
  // The fake records "runtime/instance", so the part after the slash is the instance ID. The order
  // is that of the calls, which makes the ranking visible.
  std::vector<std::string> Checkpointed() {
    std::vector<std::string> out;
    for (const auto& c : runtimes_.checkpoints) out.push_back(c.substr(c.find('/') + 1));
    return out;
  }
  // Returns -1 for a missing route and -2 for one that cannot be parsed, so a failed comparison
  // tells which it was.
  int StatusInEtcd(const std::string& id) {
    auto v = EtcdRoute(id);
    if (!v) return -1;
    RouteInfo r;
    if (!taskweave::common::jsoncodec::UnmarshalInto(*v, r)) return -2;
    return r.Status;
  }
};

// "lru" and "MRU" match no named policy and rank like "LRU": b, c, a. Asked for 2.5, b gives 1 and
// c brings the sum to 5, so a is spared. "FIFO" goes by age of deployment, a, c, b: a gives 2 and
// c brings the sum to 6.
TEST_F(EvictTest, RankingPerPolicy) {
  struct Case {
    std::string policy;
    std::vector<std::string> evicted;
  };
  const std::vector<Case> cases = {
      {"LRU", {"b", "c"}}, {"lru", {"b", "c"}}, {"MRU", {"b", "c"}}, {"FIFO", {"a", "c"}}};
  for (const auto& c : cases) {
    config_.SelectInstanceToSleepingPolicy = c.policy;
    auto& m = Make();
    Idle();
    // The runtimes fake outlives each manager, so the checkpoints of the previous policy would
    // otherwise be counted again.
    runtimes_.checkpoints.clear();
    ASSERT_TRUE(m.EvictInstance(2.5)) << c.policy;
    EXPECT_EQ(Checkpointed(), c.evicted) << c.policy;
    for (const auto& id : c.evicted) {
      EXPECT_EQ(StatusInEtcd(id), constants::kInstanceStatusSleeping) << c.policy << id;
      EXPECT_EQ((*Routes().GetRoute(id))->RuntimeID, "rt-" + id);  // the old runtime stays named
      EXPECT_EQ(states_.Get(id), "state-rt-" + id) << c.policy << id;
    }
    EXPECT_TRUE(local_->GetResourceInfo().ReserveSleepingInstances.empty());
    // Assigning in Make would build the new manager before destroying the old one. The reset
    // ensures that only one exists at a time.
    manager_.reset();
  }
}

TEST_F(EvictTest, TooLargeAnAmountOrNoIdleInstanceEvictsNothing) {
  auto& m = Make();
  {
    LogCapture capture;
    EXPECT_TRUE(m.EvictInstance(1));
    EXPECT_EQ(capture.Count("there is no idle instance"), 1);
  }
  Idle();
  // The three idle instances use 7 together, so 100 cannot be covered. The refusal comes before
  // the first checkpoint, and none is evicted as a partial help.
  auto st = m.EvictInstance(100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no enough resource by evicting instance");
  EXPECT_TRUE(runtimes_.checkpoints.empty());
}

TEST_F(EvictTest, FailedCheckpointRollsBackAndReleasesTheRest) {
  auto& m = Make();
  Idle();
  // LRU ranks b, c, a; all three are needed for 7.
  runtimes_.checkpointAnswers["rt-c"] = {3002, "disk full", ""};
  auto st = m.EvictInstance(7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "checkpoint instance: c code: 3002, msg: disk full");
  // Evicted before the failure, b stays asleep; stopping at c does not undo it.
  EXPECT_EQ(StatusInEtcd("b"), constants::kInstanceStatusSleeping);
  EXPECT_EQ(StatusInEtcd("c"), constants::kInstanceStatusRunning);
  // The rollback leaves two views of c: Running in etcd, checked above, and Idle in memory.
  EXPECT_EQ(*Routes().GetStatus("c"), constants::kInstanceStatusIdle);
  // Here a was reserved but its turn never came, so its route was not touched and only the
  // reservation had to be given back.
  EXPECT_EQ(StatusInEtcd("a"), constants::kInstanceStatusIdle);
  EXPECT_EQ(Checkpointed(), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(local_->GetResourceInfo().ReserveSleepingInstances.empty());
  // The one kill belongs to b. The failed checkpoint of c kept its runtime alive.
  EXPECT_EQ(agent_->kills.size(), 1u);

  // A refused kill rolls back too.
  runtimes_.checkpointAnswers.clear();
  agent_->killSuccess = false;
  // With b asleep, c is now the least recently used idle instance, and its 4 covers the 2 asked
  // for. Its checkpoint succeeds this time, so the eviction gets as far as the refused kill.
  st = m.EvictInstance(2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "kill instance response is false");
  EXPECT_EQ(StatusInEtcd("c"), constants::kInstanceStatusRunning);
  EXPECT_EQ(*Routes().GetStatus("c"), constants::kInstanceStatusIdle);
}

}  // namespace
}  // namespace taskweave::scheduler::localscheduler
