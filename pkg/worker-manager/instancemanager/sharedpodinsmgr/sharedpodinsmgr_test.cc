/*
 * Runs the manager against real worker and instance caches, an etcd server and a fake worker that
 * answers load and delete calls. Most tests call ScheduleInstance, TerminateInstance or a single
 * ScheduleResourceGroup directly and then compare free amounts, cached instances and request
 * counts. The loop tests call Start and drive it with ticks from a fake clock. HookedAdaptor opens
 * the gap between choosing a worker and loading it, so that races become repeatable. A recurring
 * check is that amounts booked for a placement come back exactly once, to the place they were
 * taken from.
 */
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/sharedpodinsmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "pkg/common/concurrency/clock.h"
#include "pkg/common/etcd3/client.h"
#include "pkg/worker-manager/cache/workercache/workercache.h"
#include "pkg/worker-manager/instancemanager/insmgrutils/insmgrutils.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/fakeworker/fakeworker.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr {
namespace {

using namespace std::chrono_literals;
namespace etcd3 = common::etcd3;
namespace fakeworker = test::support::fakeworker;
namespace workercache = cache::workercache;
using cache::WorkerInstance;
using cache::WorkerInstancePtr;
using test::support::Eventually;

const FunctionKey kFn{"biz", "tenant1", "svc", "fn", "1"};

using Amounts = std::pair<std::int64_t, std::int64_t>;  // free CPU, free memory

struct WorkerSpec {
  WorkerSpec(std::string i, std::string n, std::int64_t c, std::int64_t m,
             std::map<std::string, std::int64_t> r = {})
      : id(std::move(i)), node(std::move(n)), cpu(c), mem(m), custom(std::move(r)) {}
  std::string id;
  std::string node;
  std::int64_t cpu = 0;
  std::int64_t mem = 0;
  std::map<std::string, std::int64_t> custom;
};

// Lets a test act between the choice of a worker and its load, or hand out a group the cache
// does not hold.
class HookedAdaptor : public workeradaptor::BasicWorkerAdaptor {
 public:
  using BasicWorkerAdaptor::BasicWorkerAdaptor;
  WorkerInstancePtr GetWorker(const std::string& id) override {
    // The hook runs before the lookup, so a worker it deletes is already missing when the manager
    // asks for it.
    if (beforeGetWorker) beforeGetWorker(id);
    return BasicWorkerAdaptor::GetWorker(id);
  }
  ResourceGroupObjectPtr GetPendingResourceGroup(std::stop_token stop) override {
    // Counted before the call that may block, so a test can tell that a step has arrived here.
    ++waits;
    // Handed out once; the next call goes to the real queue again.
    if (foreignGroup) return std::exchange(foreignGroup, nullptr);
    return BasicWorkerAdaptor::GetPendingResourceGroup(std::move(stop));
  }
  std::function<void(const std::string&)> beforeGetWorker;
  ResourceGroupObjectPtr foreignGroup;
  std::atomic<int> waits{0};  // calls of GetPendingResourceGroup
};

// Builds a fresh set of caches, adaptor and manager for each test. The manager is not started
// here, so unless a test calls Start, groups are placed just when it calls ScheduleResourceGroup
// itself.
class SharedPodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = test::support::etcd::SharedEtcd();
    etcd3::EtcdConfig cfg;
    cfg.Servers = {server.Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    etcd_ = std::make_shared<etcd3::EtcdClient>(*c);
    // The etcd server is shared between tests, so instance and group records left by an earlier
    // one are removed before the caches are built.
    for (const char* prefix : {"/zd/instance", "/zd/resourcegroup"}) {
      (void)etcd_->Delete(Ctx(), prefix, {etcd3::WithPrefix()});
    }
    auto w = fakeworker::FakeWorker::Start();
    ASSERT_TRUE(w) << w.error().Text();
    worker_ = std::move(*w);
    workers_ = std::make_unique<workercache::GenericWorkerCache>(
        etcd_, workercache::GenericWorkerCache::Options{&timers_, 1h, 2000ms, nullptr});
    workeradaptor::BasicWorkerAdaptor::Options ao;
    ao.workerCache = workers_.get();
    ao.specializeTimeout = 5s;
    ao.deleteAttemptTimeout = 1s;
    ao.deletePause = 1ms;
    // Pauses between attempts return at once, which keeps the failure tests fast.
    ao.sleep = [](std::chrono::milliseconds) {};
    adaptor_ = std::make_unique<HookedAdaptor>(ao);
    cache::instancecache::GenericInstanceCache::Options io;
    io.timers = &timers_;
    io.metric = [](const auto&, std::string_view) {};
    io.statusSignal = [](const FunctionKey&) {};
    io.functionService = [](const FunctionKey&) -> Result<cache::FunctionServiceObjectPtr> {
      return Fail("none");
    };
    instances_ = std::make_unique<cache::instancecache::GenericInstanceCache>(
        etcd_, etcd3::EtcdConfig{}, io);
    // Connects the two caches: when the worker cache drops an instance, for example because its
    // worker left, the instance cache drops it as well.
    workers_->RegisterDelInstanceHandler(
        [this](const FunctionKey& k, const std::string& id) { instances_->DelInstance(k, id); });
    SharedPodInstanceManager::Options mo;
    mo.timers = &timers_;
    mgr_ =
        std::make_unique<SharedPodInstanceManager>(adaptor_.get(), instances_.get(), std::move(mo));
  }
  void TearDown() override {
    // The manager goes first because it holds plain pointers to the adaptor and the instance
    // cache. The pending record writes are drained last, so that they do not land in etcd after
    // the next test has cleared it. The null checks cover a SetUp that ended early on a failed
    // assertion.
    mgr_.reset();
    // The scale-check entry is kept outside the fixture and would otherwise carry its count into
    // the next test.
    insmgrutils::DeleteScaleCheck(kFn);
    if (instances_) instances_->DrainRecordWrites();
    if (workers_) workers_->DrainRecordWrites();
  }

  static etcd3::EtcdCtxInfo Ctx() {
    return {etcd3::Context::WithTimeout(etcd3::Context::Background(), 5s)};
  }

  void AddWorker(const WorkerSpec& s) {
    auto w = std::make_shared<WorkerInstance>();
    w->WorkerID = s.id;
    w->DeployNode = s.node;
    w->IP = "127.0.0.1";
    // All workers share the port of the one fake server, so its request counts cover them
    // together; a test tells workers apart by WorkerID.
    w->Port = std::to_string(worker_->Port());
    w->NodeIP = "127.0.0.1";
    w->TotalCPU = w->FreeCPU = s.cpu;
    w->TotalMem = w->FreeMem = s.mem;
    w->TotalCustomResource = w->FreeCustomResource = s.custom;
    workers_->AddWorker(w);
  }
  // (free CPU, free memory) of a worker.
  Amounts Free(const std::string& id) {
    auto w = workers_->GetWorker(id);
    // The pair of -1 marks a worker that is not in the cache and cannot be mistaken for an amount
    // used in these tests.
    return w ? Amounts{w->FreeCPU, w->FreeMem} : Amounts{-1, -1};
  }

  // No test worker runs on node-x, so by default locality adds the same to each worker and does
  // not affect the choice.
  static ScaleUpRequest Request(std::int64_t cpu, std::int64_t mem, std::string applier = "node-x",
                                std::map<std::string, std::int64_t> custom = {}) {
    ScaleUpRequest req;
    req.FuncKey = kFn;
    req.FuncSvc.FuncMeta = kFn;
    req.FuncSvc.Spec.Configuration.FunctionVersionURN = "urn:fn:1";
    req.Applier = std::move(applier);
    req.TraceID = "trace-1";
    req.LogicInstanceID = "logic-1";
    req.ResourceSpec = {cpu, mem, std::move(custom)};
    return req;
  }
  // Takes the request by value, because ScheduleInstance sets PreAlloc on the one it is given; the
  // caller's request stays usable for another call.
  Result<FunctionInstancePtr> Schedule(ScaleUpRequest req) {
    return mgr_->ScheduleInstance(req, req.FuncSvc);
  }

  ResourceGroupObjectPtr Group(const std::string& id,
                               std::vector<common::types::ResourceStack> stacks,
                               std::string option = "default") {
    auto g = std::make_shared<cache::ResourceGroupObject>();
    // Uses the business and tenant of kFn, since the manager finds a group through the function
    // key of the request and the group ID.
    g->ResGrpMeta = {kFn.BusinessID, kFn.TenantID, id};
    g->ResourceStackList = std::move(stacks);
    g->DeployOption = std::move(option);
    return g;
  }
  // One tick of the group loop on the fake clock.
  void Tick() {
    // One second is the manager's default period, so this makes exactly one tick due; RunDue then
    // fires it.
    clock_.Advance(1s);
    timers_.RunDue();
  }

  test::support::logging::LogCapture log_;
  // Declared before the timer service that refers to it, so it is built earlier and destroyed
  // later. The caches and the manager follow for the same reason.
  common::concurrency::FakeClock clock_;
  common::concurrency::TimerService timers_{clock_};
  std::shared_ptr<etcd3::EtcdClient> etcd_;
  std::unique_ptr<fakeworker::FakeWorker> worker_;
  std::unique_ptr<workercache::GenericWorkerCache> workers_;
  std::unique_ptr<HookedAdaptor> adaptor_;
  std::unique_ptr<cache::instancecache::GenericInstanceCache> instances_;
  std::unique_ptr<SharedPodInstanceManager> mgr_;
};

// Placement among all workers: the best score wins (strictly greater, from -1); equal bests may
// go either way since the snapshot order is not fixed.
TEST_F(SharedPodTest, PlacementAmongAllWorkers) {
  struct Case {
    std::string name;
    std::vector<WorkerSpec> workers;
    ScaleUpRequest req;
    std::set<std::string> chosen;  // empty: the placement fails
  };
  // First case: a scores 75 + 50 + 100 = 225, b scores 87 + 87 + 50 = 224. Without a matching node
  // a falls to 175 and b wins with its 224. In the zero custom resource case both workers match
  // the node: a gets 93 + 93 + 100 = 286, b gets 50 + 50 + 100 = 200, so the gpu units on b do not
  // help it.
  const std::vector<Case> cases = {
      {"worked example: locality outweighs one point of resources",
       {{"a", "node-1", 2000, 1024}, {"b", "node-2", 4000, 4096}},
       Request(500, 512, "node-1"),
       {"a"}},
      {"more free resources win without locality",
       {{"a", "node-1", 2000, 1024}, {"b", "node-2", 4000, 4096}},
       Request(500, 512, "node-9"),
       {"b"}},
      {"equal scores: either",
       {{"a", "n", 1000, 1000}, {"b", "n", 1000, 1000}},
       Request(100, 100),
       {"a", "b"}},
      {"free equal to the request fits", {{"a", "n", 500, 512}}, Request(500, 512), {"a"}},
      {"too little memory everywhere",
       {{"a", "n", 4000, 256}, {"b", "n", 4000, 511}},
       Request(500, 512),
       {}},
      {"zero CPU is filtered everywhere", {{"a", "n", 4000, 4096}}, Request(0, 512), {}},
      {"no workers", {}, Request(500, 512), {}},
      {"a positive custom resource needs a worker that has it",
       {{"a", "n", 8000, 8192}, {"b", "n", 1000, 1024, {{"gpu", 1}}}},
       Request(500, 512, "n", {{"gpu", 1}}),
       {"b"}},
      {"a zero custom resource passes everywhere and adds nothing",
       {{"a", "n", 8000, 8192}, {"b", "n", 1000, 1024, {{"gpu", 4}}}},
       Request(500, 512, "n", {{"gpu", 0}}),
       {"a"}},
      {"a group without a stack is placed among all workers",
       {{"a", "n", 1000, 1024}},
       [] {
         auto r = Request(500, 512);
         r.GroupID = "no-such-group";
         return r;
       }(),
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses the fixture gtest has just set up; later ones rebuild it, so workers and
    // amounts of one case do not leak into the next.
    if (&c != &cases.front()) {
      TearDown();
      SetUp();
    }
    for (const auto& w : c.workers) AddWorker(w);
    const int loadsBefore = worker_->Count("/load");
    auto made = Schedule(c.req);
    if (c.chosen.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Text(), "no fit worker available");
      EXPECT_EQ(worker_->Count("/load"), loadsBefore);
      // A refused placement must not have booked anything on any worker.
      for (const auto& w : c.workers) EXPECT_EQ(Free(w.id), Amounts(w.cpu, w.mem));
      continue;
    }
    ASSERT_TRUE(made) << made.error().Text();
    const FunctionInstancePtr ins = *made;
    EXPECT_TRUE(c.chosen.contains(ins->WorkerID)) << ins->WorkerID;
    EXPECT_EQ(ins->LogicInstanceID, "logic-1");
    EXPECT_EQ(instances_->GetInstance(kFn, ins->InstanceID), ins);
    for (const auto& w : c.workers) {
      // The request's amounts are taken once, from the chosen worker only.
      const std::int64_t cpu = w.id == ins->WorkerID ? w.cpu - c.req.ResourceSpec.CPU : w.cpu;
      const std::int64_t mem = w.id == ins->WorkerID ? w.mem - c.req.ResourceSpec.Memory : w.mem;
      EXPECT_EQ(Free(w.id), Amounts(cpu, mem)) << w.id;
    }
  }
}

TEST_F(SharedPodTest, FailedLoadGivesTheAmountsBack) {
  AddWorker({"a", "n", 2000, 2048});
  // The fake worker answers the next load with status 500, and the message in the body becomes the
  // error text of the placement.
  worker_->QueueLoad({500, {}, R"({"code":150500,"message":"runtime refused"})", 0ms});
  auto made = Schedule(Request(500, 512));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "runtime refused");
  EXPECT_EQ(Free("a"), Amounts(2000, 2048));
  EXPECT_EQ(instances_->GetInstanceNum(kFn), 0);

  // The worker leaves the cache between its choice and its load: no load, "worker not exist".
  AddWorker({"b", "n", 8000, 8192});
  // Worker b is certain to be chosen: it scores 93 + 93 + 50 = 236 against 75 + 75 + 50 = 200 for
  // a. The hook then deletes b before the manager looks it up.
  adaptor_->beforeGetWorker = [this](const std::string& id) { workers_->DelWorker(id); };
  const int loads = worker_->Count("/load");
  made = Schedule(Request(500, 512));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "worker not exist");
  // The unchanged count shows that the placement ended before a request was sent.
  EXPECT_EQ(worker_->Count("/load"), loads);
  adaptor_->beforeGetWorker = nullptr;
  // The other worker is untouched.
  EXPECT_EQ(Free("a"), Amounts(2000, 2048));
}

// A load into a group's stack fails after the group was placed again (its worker left and came
// back meanwhile): the amounts belonged to the old stack, and the new one keeps its own whole.
TEST_F(SharedPodTest, FailedLoadAfterTheGroupWasPlacedAgainLeavesTheNewStackWhole) {
  AddWorker({"a", "n", 4000, 4096});
  ASSERT_TRUE(mgr_->CreateResourceGroup({}, Group("g1", {{"s1", 1000, 1024, {}}})));
  // The empty stop token can never be triggered, so a direct call like this one returns only if a
  // group is pending; otherwise it would wait forever.
  mgr_->ScheduleResourceGroup({});
  auto stackOf = [&] {
    auto g = mgr_->GetResourceGroup({kFn.BusinessID, kFn.TenantID, "g1"});
    return g == nullptr ? nullptr : g->ScheduledStackObject.at("s1");
  };
  ASSERT_NE(stackOf(), nullptr);
  // Holding the old stack keeps its address in use, so the pointer comparison below cannot be
  // fooled by a new stack at the same place.
  const auto before = stackOf();
  adaptor_->beforeGetWorker = [&](const std::string& id) {
    adaptor_->beforeGetWorker = nullptr;
    workers_->DelWorker(id);  // the group goes back to pending
    AddWorker({"a", "n", 4000, 4096});
    mgr_->ScheduleResourceGroup({});
  };
  worker_->QueueLoad({500, {}, R"({"code":150500,"message":"runtime refused"})", 0ms});
  auto r = Request(500, 512);
  r.GroupID = "g1";
  r.StackID = "s1";
  auto made = Schedule(r);
  ASSERT_FALSE(made);
  auto after = stackOf();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  // Giving the failed load's amounts to the new stack would show here as 1500 CPU and 1536 memory.
  EXPECT_EQ(after->FreeResource.CPU, 1000);
  EXPECT_EQ(after->FreeResource.Memory, 1024);
}

TEST_F(SharedPodTest, PlacementIntoAGroupStack) {
  AddWorker({"a", "n", 4000, 4096});
  ASSERT_TRUE(mgr_->CreateResourceGroup({}, Group("g1", {{"s1", 1000, 1024, {}}})));
  auto inGroup = [](std::string group, std::string stack, std::int64_t cpu, std::int64_t mem) {
    auto r = Request(cpu, mem);
    r.GroupID = std::move(group);
    r.StackID = std::move(stack);
    return r;
  };
  // Not placed yet.
  auto made = Schedule(inGroup("g1", "s1", 100, 100));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "group not scheduled");
  mgr_->ScheduleResourceGroup({});
  auto group = mgr_->GetResourceGroup({kFn.BusinessID, kFn.TenantID, "g1"});
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->GroupState, "created");
  // Placing the group reserves the whole stack on the worker: 4000 - 1000 CPU and 4096 - 1024
  // memory.
  EXPECT_EQ(Free("a"), Amounts(3000, 3072));

  struct Case {
    std::string group, stack;
    std::int64_t cpu, mem;
    std::string error;  // "" placed
  };
  // The order matters, because each success shrinks the same stack: 600 of 1000 CPU leaves 400 and
  // 512 of 1024 memory leaves 512. The next success takes exactly that, after which even a request
  // for 1 and 1 is refused.
  const std::vector<Case> cases = {
      {"g9", "s1", 100, 100, "group not exist"},
      {"g1", "s9", 100, 100, "group not scheduled"},
      {"g1", "s1", 1001, 100, "resource is insufficient"},
      {"g1", "s1", 600, 512, ""},
      {"g1", "s1", 401, 100, "resource is insufficient"},  // 400 CPU left
      {"g1", "s1", 400, 512, ""},                          // exactly what is left
      {"g1", "s1", 1, 1, "resource is insufficient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group + "/" + c.stack + " " + std::to_string(c.cpu));
    made = Schedule(inGroup(c.group, c.stack, c.cpu, c.mem));
    if (!c.error.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ((*made)->WorkerID, "a");
    EXPECT_EQ((*made)->GroupID, "g1");
  }
  {
    // The snapshot holds the cache's guard, so it sits in a block of its own and is gone before
    // the next calls into the cache.
    auto snap = workers_->TakeWorkerSnapshot({kFn.BusinessID, kFn.TenantID, "g1"});
    EXPECT_EQ(snap.group->InstanceMap.size(), 2u);
    const auto& free = snap.group->ScheduledStackObject.at("s1")->FreeResource;
    EXPECT_EQ(free.CPU, 0);
    EXPECT_EQ(free.Memory, 0);
  }
  // The worker's own amounts are not touched by placements into its stack.
  EXPECT_EQ(Free("a"), Amounts(3000, 3072));

  // A failed load gives the amounts back to the stack.
  auto terminated = mgr_->TerminateInstance([&] {
    ScaleDownRequest d;
    d.FuncSvc.FuncMeta = kFn;
    // Either of the two instances may come first in the list. The free amounts are therefore read
    // afterwards instead of being written as numbers, and the next request asks for exactly what
    // that termination freed.
    d.InstanceID = instances_->GetInstanceList(kFn).front()->InstanceID;
    return d;
  }());
  ASSERT_TRUE(terminated.second);
  worker_->QueueLoad({500, {}, "not json", 0ms});
  auto snapFree = [&] {
    auto snap = workers_->TakeWorkerSnapshot({kFn.BusinessID, kFn.TenantID, "g1"});
    return snap.group->ScheduledStackObject.at("s1")->FreeResource;
  };
  const auto before = snapFree();
  made = Schedule(inGroup("g1", "s1", before.CPU, before.Memory));
  ASSERT_FALSE(made);
  // The request had emptied the stack when its load failed, so equality here proves that the full
  // amounts returned.
  EXPECT_EQ(snapFree(), before);

  // Deleting the group deletes its instance first, then gives the reservation back.
  const int dels = worker_->Count("/del");
  ASSERT_TRUE(mgr_->DeleteResourceGroup({kFn.BusinessID, kFn.TenantID, "g1"}));
  // One of the two instances was terminated above, so a single delete is left for the group.
  EXPECT_EQ(worker_->Count("/del"), dels + 1);
  EXPECT_EQ(instances_->GetInstanceNum(kFn), 0);
  EXPECT_EQ(Free("a"), Amounts(4000, 4096));
  EXPECT_EQ(mgr_->GetResourceGroup({kFn.BusinessID, kFn.TenantID, "g1"}), nullptr);
  auto again = mgr_->DeleteResourceGroup({kFn.BusinessID, kFn.TenantID, "g1"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "group not exist");
}

TEST_F(SharedPodTest, TerminateAndFunctionDeletion) {
  AddWorker({"a", "n", 4000, 4096});
  FunctionKey otherFn = kFn;
  otherFn.FuncName = "other";
  apis::faasfunction::AutoScalerConfig limits;
  limits.MaximumScale = 10;
  // The manager does not raise the ordinary count itself; this check does, and leaves it at 1 for
  // the terminations below to lower.
  ASSERT_FALSE(insmgrutils::ReachMaxScaleCheck(kFn, limits));  // admits the ordinary one
  auto ordinary = Schedule(Request(500, 512));
  auto reservedReq = Request(500, 512);
  reservedReq.Reserved = true;
  auto reserved = Schedule(reservedReq);
  ASSERT_TRUE(ordinary && reserved);
  auto down = [&](const FunctionInstancePtr& ins, bool force) {
    ScaleDownRequest d;
    d.FuncSvc.FuncMeta = kFn;
    d.InstanceID = ins->InstanceID;
    d.ForceDelete = force;
    return mgr_->TerminateInstance(d);
  };
  std::int64_t count = 0;

  auto [t1, s1] = down(*reserved, false);
  EXPECT_FALSE(t1);
  EXPECT_EQ(s1.error().Text(), "reach min instance num error");
  EXPECT_EQ(instances_->GetInstanceNum(kFn), 2);

  // A failing worker keeps the record.
  worker_->FailDeletes(1, 500);
  auto [t2, s2] = down(*ordinary, false);
  EXPECT_FALSE(t2);
  EXPECT_FALSE(s2);
  // The status 500 fails the termination, and both instances are still cached. The next call for
  // the same instance can therefore succeed.
  EXPECT_EQ(instances_->GetInstanceNum(kFn), 2);

  auto [t3, s3] = down(*ordinary, false);
  EXPECT_TRUE(t3 && s3);
  ASSERT_TRUE(insmgrutils::OrdinaryInstanceNum(kFn, count));
  EXPECT_EQ(count, 0);  // counted down

  auto [t4, s4] = down(*reserved, true);
  EXPECT_TRUE(t4 && s4);
  // The entry still exists with a count of 0; terminating the reserved instance neither lowered it
  // below 0 nor removed it.
  ASSERT_TRUE(insmgrutils::OrdinaryInstanceNum(kFn, count));
  EXPECT_EQ(count, 0);  // a reserved one is not counted
  EXPECT_EQ(Free("a"), Amounts(4000, 4096));

  auto [t5, s5] = down(*reserved, true);
  EXPECT_FALSE(t5);
  EXPECT_EQ(s5.error().Text(), "instance not exist");

  // Function deletion removes every instance and the scale-check entry.
  ASSERT_TRUE(Schedule(Request(100, 100)));
  ASSERT_TRUE(Schedule(Request(100, 100)));
  const int dels = worker_->Count("/del");
  mgr_->HandleFunctionDelete(kFn);
  EXPECT_EQ(worker_->Count("/del"), dels + 2);
  EXPECT_EQ(instances_->GetInstanceNum(kFn), 0);
  // A false result means that the entry itself is gone, which differs from the count of 0 seen
  // after the terminations.
  EXPECT_FALSE(insmgrutils::OrdinaryInstanceNum(kFn, count));
  EXPECT_EQ(Free("a"), Amounts(4000, 4096));
}

// The loop runs a step per tick; a step that outlasts several ticks is followed by exactly one
// immediate step.
TEST_F(SharedPodTest, GroupLoopKeepsToTheTicker) {
  AddWorker({"a", "n", 4000, 4096});
  common::concurrency::StopSignal stop;
  mgr_->Start(stop);
  auto state = [&](const std::string& id) {
    // Reads the state under the snapshot guard, since the loop thread writes it while holding that
    // guard too.
    auto snap = workers_->TakeWorkerSnapshot({kFn.BusinessID, kFn.TenantID, id});
    return snap.group ? snap.group->GroupState : std::string("none");
  };
  ASSERT_TRUE(mgr_->CreateResourceGroup({}, Group("g1", {{"s1", 100, 100, {}}})));
  EXPECT_EQ(state("g1"), "pending");  // nothing before the first tick
  Tick();
  // The count rises after a step has finished, so the group's new state can be read without a
  // further wait.
  ASSERT_TRUE(Eventually([&] { return mgr_->Steps() == 1; }));
  EXPECT_EQ(state("g1"), "created");

  // The second step waits for a group while three ticks pass.
  Tick();
  // The second call shows that the loop has used up its tick and is inside the step. Ticks sent
  // from here on fall during that step and merge into one.
  ASSERT_TRUE(Eventually([&] { return adaptor_->waits.load() == 2; }));
  Tick();
  Tick();
  // A group without stacks needs no room on any worker, so it can be placed as soon as a step
  // takes it.
  ASSERT_TRUE(mgr_->CreateResourceGroup({}, Group("g2", {})));
  ASSERT_TRUE(Eventually([&] { return mgr_->Steps() == 2; }));
  EXPECT_EQ(state("g2"), "created");
  // One more step follows at once and waits for the next group...
  ASSERT_TRUE(mgr_->CreateResourceGroup({}, Group("g3", {})));
  ASSERT_TRUE(Eventually([&] { return mgr_->Steps() == 3; }));
  EXPECT_EQ(state("g3"), "created");
  // ...and no other: the fourth group waits for the next tick.
  ASSERT_TRUE(mgr_->CreateResourceGroup({}, Group("g4", {})));
  // That no step follows cannot be waited for, so the test allows a short real delay in which a
  // wrong extra step would show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mgr_->Steps(), 3u);
  EXPECT_EQ(state("g4"), "pending");
  Tick();
  ASSERT_TRUE(Eventually([&] { return mgr_->Steps() == 4; }));
  EXPECT_EQ(state("g4"), "created");

  // A group that does not fit goes behind every other pending group.
  ASSERT_TRUE(mgr_->CreateResourceGroup({}, Group("big", {{"s1", 100, 99999, {}}})));
  ASSERT_TRUE(mgr_->CreateResourceGroup({}, Group("g5", {})));
  Tick();
  // The fifth step takes big, which asks for 99999 memory while the worker has at most 4096, and
  // leaves it pending behind g5. The sixth step then reaches g5, so one group that cannot be
  // placed does not block the queue.
  ASSERT_TRUE(Eventually([&] { return mgr_->Steps() == 5; }));
  EXPECT_EQ(state("big"), "pending");
  EXPECT_EQ(state("g5"), "pending");
  Tick();
  ASSERT_TRUE(Eventually([&] { return mgr_->Steps() == 6; }));
  EXPECT_EQ(state("g5"), "created");
  EXPECT_EQ(state("big"), "pending");

  // Stopping ends the loop also while a step waits for a group (big is retried each tick).
  Tick();
  ASSERT_TRUE(Eventually([&] { return mgr_->Steps() == 7; }));
  // With big deleted nothing is pending, so the step started by the next tick has to wait for a
  // group and Stop meets it there.
  ASSERT_TRUE(mgr_->DeleteResourceGroup({kFn.BusinessID, kFn.TenantID, "big"}));
  Tick();
  // Gives the loop thread time to enter that wait before the stop arrives.
  std::this_thread::sleep_for(20ms);
  stop.Stop();
  mgr_->Stop();
  EXPECT_GT(log_.Count("share pod instance manager stop running"), 0);
}

// A group scheduled again (one of its workers left) loses its instances and is placed anew
// without the old instances' amounts landing in its new stacks.
TEST_F(SharedPodTest, RescheduledGroupLosesItsInstances) {
  AddWorker({"a", "n", 4000, 4096});
  AddWorker({"b", "n", 4000, 4000});
  const ResGrpMeta meta{kFn.BusinessID, kFn.TenantID, "g1"};
  ASSERT_TRUE(mgr_->CreateResourceGroup(
      {}, Group("g1", {{"s1", 1000, 1000, {}}, {"s2", 1000, 1000, {}}}, "spread")));
  mgr_->ScheduleResourceGroup({});
  std::string onB;
  {
    auto snap = workers_->TakeWorkerSnapshot(meta);
    ASSERT_EQ(snap.group->GroupState, "created");
    for (const auto& [id, stack] : snap.group->ScheduledStackObject) {
      // Which stack landed on b is looked up, because the test does not depend on the order in
      // which the scheduler hands them out.
      if (stack->WorkerID == "b") onB = id;
    }
  }
  ASSERT_FALSE(onB.empty());  // "spread": one stack on each worker
  auto r = Request(300, 300);
  r.GroupID = "g1";
  r.StackID = onB;
  auto made = Schedule(r);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ((*made)->WorkerID, "b");

  workers_->DelWorker("a");  // the group goes back to the head of the queue
  // Only a left, so the instance on b is still there; it is the step below that removes it.
  EXPECT_EQ(instances_->GetInstanceNum(kFn), 1);
  const int dels = worker_->Count("/del");
  mgr_->ScheduleResourceGroup({});
  // The instance is deleted on its worker as well, not merely dropped from the cache.
  EXPECT_EQ(worker_->Count("/del"), dels + 1);
  EXPECT_EQ(instances_->GetInstanceNum(kFn), 0);
  auto snap = workers_->TakeWorkerSnapshot(meta);
  ASSERT_NE(snap.group, nullptr);
  EXPECT_EQ(snap.group->GroupState, "created");
  EXPECT_TRUE(snap.group->InstanceMap.empty());
  ASSERT_EQ(snap.group->ScheduledStackObject.size(), 2u);
  for (const auto& [id, stack] : snap.group->ScheduledStackObject) {
    EXPECT_EQ(stack->WorkerID, "b");
    // The deleted instance had taken 300 of each. Had they been returned after the new placement,
    // its stack would show 1300.
    EXPECT_EQ(stack->FreeResource.CPU, 1000) << id;
    EXPECT_EQ(stack->FreeResource.Memory, 1000) << id;
  }
  // Frees the guard before Free goes back into the cache.
  snap.release();
  // Both stacks now sit on b, and its earlier reservation was returned first: 4000 - 2 × 1000
  // leaves 2000.
  EXPECT_EQ(Free("b"), Amounts(2000, 2000));
}

// The leader's start runs the global scheduler and keeps workers without instances.
TEST_F(SharedPodTest, LeaderSyncKeepsIdleWorkers) {
  int runs = 0;
  SharedPodInstanceManager::Options mo;
  mo.timers = &timers_;
  mo.globalServer = [&] { ++runs; };
  // A manager of its own next to mgr_, because the global server function has to be given at
  // construction.
  SharedPodInstanceManager mgr(adaptor_.get(), instances_.get(), std::move(mo));
  AddWorker({"busy", "n", 4000, 4096});
  // The request lives on the heap for this one expression, since ScheduleInstance takes a
  // non-const reference and cannot bind to a temporary.
  ASSERT_TRUE(mgr.ScheduleInstance(*std::make_unique<ScaleUpRequest>(Request(4000, 100)),
                                   FunctionService{}));
  AddWorker({"idle", "n", 4000, 4096});
  common::concurrency::StopSignal stop;
  auto synced = mgr.SyncCaches(stop);
  ASSERT_TRUE(synced) << synced.error().Text();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(workers_->GetWorker("idle"), nullptr);
  EXPECT_EQ(instances_->GetInstanceNum(kFn), 1);
  EXPECT_EQ(log_.Count("sync instance cache successfully"), 1);
  stop.Stop();
}

// A group deleted after it left the pending queue is not brought back by its step.
TEST_F(SharedPodTest, DeletedGroupIsNotScheduled) {
  AddWorker({"a", "n", 4000, 4096});
  // The cache has not seen this group, so to the step it looks like one that was deleted after
  // leaving the queue: the snapshot holds no group to match the pointer.
  adaptor_->foreignGroup = Group("gone", {{"s1", 100, 100, {}}});
  mgr_->ScheduleResourceGroup({});
  EXPECT_EQ(mgr_->GetResourceGroup({kFn.BusinessID, kFn.TenantID, "gone"}), nullptr);
  EXPECT_EQ(Free("a"), Amounts(4000, 4096));
  // Group records are written in the background; draining them first means that a wrongly written
  // one would be found below.
  workers_->DrainRecordWrites();
  auto got = etcd_->GetResponse(Ctx(), "/zd/resourcegroup", {etcd3::WithPrefix()});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->kvs.empty());
}

// Start and stop under load: placements on several threads while the loop starts and stops.
TEST_F(SharedPodTest, StartStopStress) {
  AddWorker({"a", "n", 1000000, 1000000});
  std::atomic<bool> done{false};
  std::vector<std::jthread> placers;
  std::atomic<int> placed{0};
  for (int t = 0; t < 4; ++t) {
    placers.emplace_back([&] {
      while (!done.load()) {
        auto made = Schedule(Request(1, 1));
        if (made) {
          ++placed;
          // Each thread terminates what it placed, so no instance is left over and the final
          // amounts must equal the starting ones.
          ScaleDownRequest d;
          d.FuncSvc.FuncMeta = kFn;
          d.InstanceID = (*made)->InstanceID;
          (void)mgr_->TerminateInstance(d);
        }
      }
    });
  }
  // Every round starts another loop over the same adaptor and timer service while mgr_ serves the
  // placing threads.
  for (int round = 0; round < 30; ++round) {
    SharedPodInstanceManager::Options mo;
    mo.timers = &timers_;
    SharedPodInstanceManager loop(adaptor_.get(), instances_.get(), std::move(mo));
    common::concurrency::StopSignal stop;
    loop.Start(stop);
    ASSERT_TRUE(mgr_->CreateResourceGroup({}, Group("s" + std::to_string(round), {})));
    Tick();
    // Even rounds close the stop signal before the destructor runs, odd rounds leave the stopping
    // to the destructor alone.
    if (round % 2 == 0) stop.Stop();
    // Destroyed here: stopped, with or without the signal.
  }
  done.store(true);
  // Destroying the threads joins them, which must come after done is set and before the amounts
  // are compared, as a placement still under way would hold some of them.
  placers.clear();
  EXPECT_GT(placed.load(), 0);
  EXPECT_EQ(Free("a"), Amounts(1000000, 1000000));
}

}  // namespace
}  // namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr
