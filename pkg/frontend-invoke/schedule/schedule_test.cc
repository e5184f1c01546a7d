// The scheduler tree against stand-in domain schedulers (and a real etcd for the start-up
// read): tree changes, the selection and its pre-allocation, the refresh and the outcomes of a
// forward.
#include "pkg/frontend-invoke/schedule/schedule.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <thread>

#include "core_service.pb.h"
#include "pkg/common/etcd3/client.h"
#include "test/standins/scheduler/domainscheduler.h"
#include "test/support/etcd/etcd_server.h"
#include "test/support/logging/log_capture.h"
#include "test/support/wait/eventually.h"

namespace taskweave::frontend_invoke::schedule {
namespace schedule_test {

namespace etcd3 = common::etcd3;
using namespace std::chrono_literals;
using test::standins::scheduler::DomainSchedulerStandin;
using test::support::Eventually;

// Builds the key form that the tree parses: the level sits after "domain-", the name after the
// next slash.
std::string Key(int level, const std::string& name) {
  return std::string(kSchedulerPrefix) + "domain-" + std::to_string(level) + "/" + name;
}

// Uses EXPECT because ASSERT macros return without a value and do not compile in a function that
// returns one.
std::unique_ptr<DomainSchedulerStandin> StartStandin() {
  auto s = DomainSchedulerStandin::Start();
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

// {Total, RequestAvailable, ActualUsed, PreAllocated} of CPU and Memory.
::scheduler::SchedulerMetrics Metrics(std::array<float, 4> cpu, std::array<float, 4> mem) {
  ::scheduler::SchedulerMetrics m;
  // Indexing a protobuf map creates the entry if it is absent, so each resource is added on its
  // first use.
  auto set = [&](const char* name, const std::array<float, 4>& v) {
    auto& c = (*m.mutable_resources())[name];
    c.set_total(v[0]);
    c.set_requestavailable(v[1]);
    c.set_actualused(v[2]);
    c.set_preallocated(v[3]);
  };
  set("CPU", cpu);
  set("Memory", mem);
  return m;
}

// The scheduling options are created inside the loop, so an empty `res` leaves them unset and
// exercises the has_schedulingops branch of the forward.
core_service::CreateRequest Create(const std::string& id, std::map<std::string, float> res) {
  core_service::CreateRequest r;
  r.set_requestid(id);
  r.set_function("t/f/1");
  for (const auto& [k, v] : res) (*r.mutable_schedulingops()->mutable_resources())[k] = v;
  return r;
}

// A top scheduler with named children, all stand-ins.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { top_ = StartStandin(); }

  // Short times keep the tests quick, and the fixed draw makes the random policy predictable. The
  // lambda captures the fixture, so a tree built from these settings must not outlive the test.
  // lastK_ records the k that TopK produced.
  Settings Fast(std::string policy = std::string(kTopKRandom)) {
    Settings s;
    s.policy = std::move(policy);
    s.refreshPeriod = 20ms;
    s.metricsDeadline = 300ms;
    s.draw = [this](std::size_t k) {
      lastK_ = k;
      return draw_.load();
    };
    return s;
  }
  // Call it before TopRecord and Report, since TopRecord lists the children that exist at that
  // moment.
  void AddChild(const std::string& name) { children_[name] = StartStandin(); }
  // The record of the top with its present children. Its "level" field is not read: the tree takes
  // the level from the key, so tests use this same record at levels 1, 2 and 3.
  std::string TopRecord(const std::string& name = "top") {
    std::string v = R"({"name":")" + name + R"(","address":")" + top_->Address() +
                    R"(","level":2,"children":{)";
    bool first = true;
    for (const auto& [n, s] : children_) {
      if (!first) v += ",";
      first = false;
      // Each child carries a child of its own, which shows that the tree reads one level below the
      // top and no deeper.
      v += "\"" + n + R"(":{"name":")" + n + R"(","address":")" + s->Address() +
           R"(","children":{"deep":{"name":"deep","address":"127.0.0.1:1"}}})";
    }
    return v + "}}";
  }
  // The top reports its own totals and each child's metrics.
  void Report(::scheduler::SchedulerMetrics self,
              const std::map<std::string, ::scheduler::SchedulerMetrics>& subs) {
    ::scheduler::QuerySchedulersMetricsResponse m;
    *m.mutable_self() = std::move(self);
    for (const auto& [n, s] : subs) (*m.mutable_subdomainschedulers())[n] = s;
    top_->SetQueryMetrics(m);
  }

  std::unique_ptr<DomainSchedulerStandin> top_;
  std::map<std::string, std::unique_ptr<DomainSchedulerStandin>> children_;
  // Atomic because the stress test forwards from several threads, and each draw reads draw_ and
  // writes lastK_.
  std::atomic<std::size_t> draw_{0};
  std::atomic<std::size_t> lastK_{0};
};

// The pairs sit on the edges of the rounding: 12 * 0.25 is exactly 3, while 13 gives 3.25 and so
// 4. For 2 the share of 0.5 rounds to 1 and the minimum lifts it to 2.
TEST(TopKTable, KByCandidates) {
  const std::vector<std::pair<std::size_t, std::size_t>> table = {
      {2, 2}, {5, 2}, {8, 2}, {9, 3}, {12, 3}, {13, 4}, {16, 4}, {17, 5}, {100, 25}};
  for (const auto& [n, k] : table) EXPECT_EQ(TopK(n), k) << n;
}

TEST(InitFromEtcd, ReadsOnlyTheGreatestKey) {
  auto& etcd = test::support::etcd::SharedEtcd();
  (void)etcd.Etcdctl({"del", "--prefix", std::string(kSchedulerPrefix)});
  etcd3::EtcdConfig cfg;
  cfg.Servers = {etcd.Endpoint()};
  auto client = etcd3::NewEtcdWatcher(cfg);
  ASSERT_TRUE(client) << client.error().Text();

  {  // An empty prefix is fine.
    Scheduler tree;
    ASSERT_TRUE(tree.Init(*client));
    EXPECT_FALSE(tree.TopName());
  }
  auto a = StartStandin();
  auto put = [&](const std::string& k, const std::string& name) {
    // ASSERT in a lambda leaves only the lambda, so a failed put is reported but the test goes on.
    ASSERT_TRUE(client->Put(etcd3::CreateEtcdCtxInfo(etcd3::Context::Background()), k,
                            R"({"name":")" + name + R"(","address":")" + a->Address() + "\"}"));
  };
  // "low" is written first but is the greatest key as text (alpha < high < low), so neither write
  // order nor the last write decides.
  put(Key(1, "low"), "low");
  put(Key(1, "high"), "high");
  put(Key(1, "alpha"), "alpha");
  Scheduler tree;
  ASSERT_TRUE(tree.Init(*client));
  EXPECT_EQ(tree.TopName(), "low");
  EXPECT_EQ(tree.Level(), 1);
  EXPECT_TRUE(tree.SubNames().empty());

  // A read that fails ends the start.
  auto own = test::support::etcd::EtcdServer::Create();
  // A server of its own, because it is destroyed below and the shared one must stay up for other
  // tests.
  ASSERT_TRUE(own) << own.error().Text();
  etcd3::EtcdConfig ownCfg;
  ownCfg.Servers = {(*own)->Endpoint()};
  auto dead = etcd3::NewEtcdWatcher(ownCfg);
  ASSERT_TRUE(dead) << dead.error().Text();
  // The client was created while the server was up; destroying the server now makes the read
  // itself fail, not the client's creation.
  own->reset();
  test::support::logging::LogCapture logs;
  Settings quick;
  // Shortens the default 5 s read limit, which bounds how long the failing Init can take.
  quick.initReadTimeout = 300ms;
  EXPECT_FALSE(Scheduler(quick).Init(*dead));
  EXPECT_EQ(logs.Count("failed to get data with prefix /zd/scheduler/business/vqk/"), 1);
}

TEST_F(TreeTest, LevelOneTopTakesEverythingWithoutRefresh) {
  Scheduler tree(Fast());
  // The key says level 1 although the record says 2, and the key counts: Level 1 means no resource
  // check and no ticker.
  tree.AddScheduler(Key(1, "top"), TopRecord());
  top_->SetAnswer({0, "created", ""});
  auto rsp = tree.Forward({}, Create("r1", {{"CPU", 500}, {"Memory", 256}}));
  EXPECT_EQ(rsp.code(), 0);
  EXPECT_EQ(rsp.message(), "created");
  ASSERT_EQ(top_->Requests().size(), 1u);
  EXPECT_EQ(top_->Requests()[0].sourcelevel(), 1);
  // Three refresh periods of 20 ms, enough for a ticker to show itself if one had been started.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(top_->MetricsQueries(), 0);
  EXPECT_FALSE(tree.Refreshing());
  EXPECT_FALSE(tree.ResourcesOf("top"));
}

// Walks one tree through adds, ignored records, bad input, the loss of its top and a new top. The
// steps build on each other, so their order matters.
TEST_F(TreeTest, TreeChangesAndBadKeys) {
  AddChild("a");
  AddChild("b");
  // No metrics for the children: this test checks the shape of the tree and does not select among
  // them.
  Report(Metrics({1000, 1000, 0, 0}, {1000, 1000, 0, 0}), {});
  Scheduler tree(Fast());
  test::support::logging::LogCapture logs;
  tree.AddScheduler(Key(2, "top"), TopRecord());
  EXPECT_EQ(tree.Level(), 2);
  EXPECT_EQ(tree.SubNames(), (std::vector<std::string>{"a", "b"}));  // "deep" is not read
  EXPECT_TRUE(tree.Refreshing());

  // A record of the level below joins the sub-level map; two levels below is ignored.
  tree.AddScheduler(Key(1, "c"), R"({"name":"c","address":"127.0.0.1:2"})");
  tree.AddScheduler(Key(0, "zero"), R"({"name":"zero","address":"127.0.0.1:2"})");
  EXPECT_EQ(tree.SubNames(), (std::vector<std::string>{"a", "b", "c"}));
  {
    Scheduler deep(Fast());
    // With the top at level 3 the tree takes in level 2 records, so the level 1 record below is
    // two levels down and is dropped with a warning.
    deep.AddScheduler(Key(3, "t3"), R"({"name":"t3","address":")" + top_->Address() + "\"}");
    deep.AddScheduler(Key(1, "far"), R"({"name":"far","address":"127.0.0.1:2"})");
    EXPECT_TRUE(deep.SubNames().empty());
    EXPECT_EQ(logs.Count("scheduler far do not need to be add at now"), 1);
  }
  EXPECT_EQ(logs.Count("parse etcd key /zd/scheduler/business/vqk/domain-0/zero got level 0"), 1);

  // Bad keys and values, for adds and deletes alike, change nothing.
  for (const std::string& bad :
       {std::string(kSchedulerPrefix) + "domain-x/top", std::string(kSchedulerPrefix) + "top",
        std::string(kSchedulerPrefix) + "domain-2/top/more"}) {
    // Three bad keys, each tried as an add and as a delete, account for the six parse errors
    // counted below.
    tree.AddScheduler(bad, TopRecord("other"));
    tree.DelScheduler(bad);
  }
  // The key is good here, so the failure comes from the value and is counted separately.
  tree.AddScheduler(Key(2, "top"), "not json");
  EXPECT_EQ(logs.Count("failed to parse etcd key"), 6);
  EXPECT_EQ(logs.Count("failed to unmarshal etcd value of key"), 1);
  EXPECT_EQ(tree.TopName(), "top");
  EXPECT_EQ(tree.SubNames().size(), 3u);

  // Deleting the top lowers the level: forwards fail until a record of that level arrives, the
  // ticker ends at its next tick and starts again with the new top.
  tree.DelScheduler(Key(2, "top"));
  // Down from 2 to 1, so a level 1 record could now take the place of the top.
  EXPECT_EQ(tree.Level(), 1);
  auto rsp = tree.Forward({}, Create("r9", {}));
  EXPECT_EQ(rsp.code(), 1002);
  EXPECT_EQ(rsp.message(), "no available node in the cluster for request: r9");
  // The tick logs its warning before it clears the flag, so once this wait ends the message
  // counted next is already there.
  ASSERT_TRUE(Eventually([&] { return !tree.Refreshing(); }));
  EXPECT_GE(logs.Count("no available scheduler, stop pull"), 1);
  tree.AddScheduler(Key(3, "top"), TopRecord());
  EXPECT_EQ(tree.Level(), 3);
  EXPECT_TRUE(tree.Refreshing());
  // Read after AddScheduler, whose own refresh is therefore already counted; the three further
  // queries must come from the restarted ticker.
  const int before = top_->MetricsQueries();
  EXPECT_TRUE(top_->WaitMetricsQueries(before + 3));
}

TEST_F(TreeTest, SelectionOrderDominantResourceAndDraw) {
  // Dominant resource from the top's totals: the request's CPU share is greater.
  const std::vector<std::string> names = {"s1", "s2", "s3", "s4", "s5"};
  for (const auto& n : names) AddChild(n);
  // Idle CPU: s3 > s1 = s5 (s1 has more request room) > s2 > s4 (too small to fit).
  Report(Metrics({10000, 0, 0, 0}, {100000, 0, 0, 0}),
         {{"s1", Metrics({4000, 3000, 1000, 0}, {8000, 8000, 0, 0})},
          {"s2", Metrics({2000, 2000, 0, 0}, {8000, 8000, 0, 0})},
          {"s3", Metrics({4000, 4000, 0, 0}, {8000, 8000, 0, 0})},
          {"s4", Metrics({400, 400, 0, 0}, {8000, 8000, 0, 0})},
          {"s5", Metrics({3000, 2500, 0, 0}, {8000, 8000, 0, 0})}});
  Scheduler tree(Fast());
  // AddScheduler refreshes before it returns, so the figures are there on the next line without
  // waiting.
  tree.AddScheduler(Key(2, "top"), TopRecord());
  ASSERT_TRUE(tree.ResourcesOf("s5"));
  // CPU 500 of 10000 is 0.05 and Memory 128 of 100000 is about 0.001, so CPU decides the order.
  const RequestMap req = {{"CPU", 500}, {"Memory", 128}};

  // Four fit: k = 2, and the draw indexes the ordered list.
  std::vector<std::string> picked;
  for (std::size_t i : {0u, 1u}) {
    draw_ = i;
    auto sel = tree.Select(req, "r");
    ASSERT_TRUE(sel) << sel.error().Text();
    EXPECT_EQ(sel->level, 2);
    picked.push_back(sel->name);
    tree.Refresh();  // drops the pre-allocation
  }
  // A quarter of four is 1, raised to the minimum of 2, so the draws 0 and 1 cover the whole
  // range.
  EXPECT_EQ(lastK_.load(), 2u);
  EXPECT_EQ(picked, (std::vector<std::string>{"s3", "s1"}));

  // Memory dominant: the order follows idle memory instead.
  std::map<std::string, ::scheduler::SchedulerMetrics> byMemory;
  // CPU is equal everywhere, so only memory can separate the entries. Memory is also dominant for
  // the request below: 200 of 1000 is 0.2 against 300 of 10000, or 0.03.
  for (const auto& n : names) byMemory[n] = Metrics({4000, 4000, 0, 0}, {250, 250, 0, 0});
  byMemory["s1"] = Metrics({4000, 4000, 0, 0}, {300, 300, 0, 0});
  byMemory["s2"] = Metrics({4000, 4000, 0, 0}, {900, 900, 0, 0});
  Report(Metrics({10000, 0, 0, 0}, {1000, 0, 0, 0}), byMemory);
  tree.Refresh();
  draw_ = 0;
  auto sel = tree.Select({{"CPU", 300}, {"Memory", 200}}, "r");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->name, "s2");

  // Pre-allocation grows with each selection until a refresh replaces the resources.
  ASSERT_TRUE(tree.Select({{"CPU", 300}, {"Memory", 200}}, "r"));
  // Sums the selection just made and the one before it: 2 * 300 CPU and 2 * 200 Memory, both
  // booked on s2.
  EXPECT_EQ(tree.ResourcesOf("s2")->CPU.PreAllocated, 600);
  EXPECT_EQ(tree.ResourcesOf("s2")->Memory.PreAllocated, 400);
  tree.Refresh();
  EXPECT_EQ(tree.ResourcesOf("s2")->CPU.PreAllocated, 0);

  // Nothing fits: the last short resource is named.
  auto none = tree.Select({{"CPU", 300}, {"Memory", 5000}}, "r2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "no available node for request: r2, last not enough resource: memory");
}

TEST_F(TreeTest, DrawAmongNineCandidatesAndPolicies) {
  for (int i = 0; i < 9; ++i) AddChild("n" + std::to_string(i));
  std::map<std::string, ::scheduler::SchedulerMetrics> subs;
  for (int i = 0; i < 9; ++i) {
    // CPU grows with the index, from 1000 for n0 to 1800 for n8, so the best three are n8, n7 and
    // n6.
    subs["n" + std::to_string(i)] =
        Metrics({1000.0f + 100 * i, 1000.0f + 100 * i, 0, 0}, {4000, 4000, 0, 0});
  }
  Report(Metrics({20000, 0, 0, 0}, {40000, 0, 0, 0}), subs);
  {
    Scheduler tree(Fast());
    tree.AddScheduler(Key(2, "top"), TopRecord());
    // The last valid index for k = 3, as nine candidates give 2.25 rounded up. A smaller k would
    // clamp it and pick a better entry.
    draw_ = 2;
    auto sel = tree.Select({{"CPU", 300}, {"Memory", 128}}, "r");
    ASSERT_TRUE(sel);
    EXPECT_EQ(lastK_.load(), 3u);
    EXPECT_EQ(sel->name, "n6");  // the third best
  }
  {
    test::support::logging::LogCapture logs;
    Scheduler tree(Fast(""));
    tree.AddScheduler(Key(2, "top"), TopRecord());
    ASSERT_TRUE(tree.Select({{"CPU", 300}}, "r"));
    ASSERT_TRUE(tree.Select({{"CPU", 300}}, "r"));
    // Two selections, two errors: the policy is compared at each selection and not when the tree
    // is built.
    EXPECT_EQ(logs.Count("failed to get the correct schedule policy"), 2);
  }
  {
    Scheduler tree(Fast(std::string(kTopLevelSchedulerFirst)));
    tree.AddScheduler(Key(2, "top"), TopRecord());
    auto sel = tree.Select({{"CPU", 300}}, "r");
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->name, "top");
    // The booking lands on the top itself, since under this policy it is the chosen entry.
    EXPECT_EQ(tree.ResourcesOf("top")->CPU.PreAllocated, 300);
  }
}

TEST_F(TreeTest, TopWithoutTotalsOrChildren) {
  AddChild("a");
  // The child has room for the request, but the top's CPU total of 0 ends the selection before any
  // child is looked at.
  Report(Metrics({0, 0, 0, 0}, {1000, 0, 0, 0}),
         {{"a", Metrics({1000, 1000, 0, 0}, {1000, 1000, 0, 0})}});
  Scheduler tree(Fast());
  tree.AddScheduler(Key(2, "top"), TopRecord());
  auto rsp = tree.Forward({}, Create("r", {{"CPU", 300}, {"Memory", 128}}));
  EXPECT_EQ(rsp.code(), 1002);
  EXPECT_EQ(rsp.message().rfind("failed to calculate dominant resource, the total resource: ", 0),
            0u)
      << rsp.message();

  // A top without children is chosen under TopKRandom as well.
  children_.clear();
  Scheduler alone(Fast());
  alone.AddScheduler(Key(2, "top"), TopRecord());
  auto sel = alone.Select({{"CPU", 300}}, "r");
  ASSERT_TRUE(sel);
  // Succeeds although the top's CPU total is still 0, because an empty sub-level map returns the
  // top before the totals are checked.
  EXPECT_EQ(sel->name, "top");
}

TEST_F(TreeTest, ForwardOutcomes) {
  AddChild("a");
  Report(Metrics({10000, 0, 0, 0}, {10000, 0, 0, 0}),
         {{"a", Metrics({4000, 4000, 0, 0}, {4000, 4000, 0, 0})}});
  Scheduler tree(Fast());
  tree.AddScheduler(Key(2, "top"), TopRecord());
  auto& child = *children_["a"];

  // Range check before any selection.
  auto bad = tree.Forward({}, Create("r0", {{"CPU", 250}}));
  // 250 is below the lower bound of 300, so the forward ends with 1001 and no scheduler is called.
  EXPECT_EQ(bad.code(), 1001);
  EXPECT_EQ(bad.message(),
            "Required CPU resource size 250 is invalid. Valid value range is [300,16000]. ");

  // A zero custom resource is dropped for the selection but forwarded as received, with the
  // caller's metadata.
  child.SetAnswer({0, "ok", ""});
  ForwardContext ctx;
  ctx.deadline = std::chrono::system_clock::now() + 10s;
  ctx.metadata = {{"src_instance_id", "FrontendCallFlag/10.0.0.1/8889"}};
  auto ok = tree.Forward(ctx, Create("r1", {{"CPU", 300}, {"Memory", 128}, {"NPU", 0}}));
  EXPECT_EQ(ok.code(), 0);
  // Exactly one request: r0 was turned away before it could reach the child.
  ASSERT_EQ(child.Requests().size(), 1u);
  EXPECT_EQ(child.Requests()[0].createreq().schedulingops().resources().at("NPU"), 0);
  EXPECT_EQ(child.Requests()[0].sourcelevel(), 2);

  // One answer of the child and the response expected from it. With `fail` set the RPC itself
  // fails, so the answer plays no part.
  struct Case {
    test::standins::scheduler::ForwardAnswer answer;
    bool fail;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{1002, "no room below", ""}, false, 1002, "no room below"},
      {{1003, "other", ""}, false, 1003, "other"},
      {{}, true, 3002, "stand-in domain scheduler failure, requestID: r2"},
  };
  // 1002 and 1003 come back with the child's message unchanged, while a failed RPC turns into 3002
  // with the request ID appended.
  for (const auto& c : cases) {
    child.SetAnswer(c.answer);
    if (c.fail) child.FailNext(1);
    auto rsp = tree.Forward({}, Create("r2", {{"CPU", 300}}));
    EXPECT_EQ(rsp.code(), c.code);
    EXPECT_EQ(rsp.message(), c.message);
  }
}

TEST_F(TreeTest, StalledMetricsHoldNoForward) {
  AddChild("a");
  Report(Metrics({10000, 0, 0, 0}, {10000, 0, 0, 0}),
         {{"a", Metrics({4000, 4000, 0, 0}, {4000, 4000, 0, 0})}});
  Scheduler tree(Fast());
  tree.AddScheduler(Key(2, "top"), TopRecord());
  top_->SetMetricsStall(true);
  const int before = top_->MetricsQueries();
  // Waits until a query has reached the stalled top, so the forward below runs while a refresh
  // hangs.
  ASSERT_TRUE(top_->WaitMetricsQueries(before + 1));  // a periodic refresh now hangs
  children_["a"]->SetAnswer({0, "ok", ""});
  const auto start = std::chrono::steady_clock::now();
  auto rsp = tree.Forward({}, Create("r", {{"CPU", 300}}));
  EXPECT_EQ(rsp.code(), 0);
  // Below the 300 ms metrics deadline, so a forward that had to sit out a refresh that had just
  // begun to hang would be too slow.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  top_->SetMetricsStall(false);
}

TEST_F(TreeTest, StressTreeChangesAgainstForwardsAndRefreshes) {
  // Adds, deletes, forwards and 1 ms refreshes at once; then the tree goes away with refreshes
  // in flight.
  AddChild("a");
  AddChild("b");
  Report(Metrics({10000, 0, 0, 0}, {10000, 0, 0, 0}),
         {{"a", Metrics({4000, 4000, 0, 0}, {4000, 4000, 0, 0})},
          {"b", Metrics({4000, 4000, 0, 0}, {4000, 4000, 0, 0})}});
  for (int round = 0; round < 3; ++round) {
    Settings s = Fast();
    // Far shorter than in the other tests, to make refreshes overlap with tree changes and with
    // the destruction at the end.
    s.refreshPeriod = 1ms;
    auto tree = std::make_unique<Scheduler>(s);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        // Levels 2 and 3 alternate, so the record replaces the top or, when a level 3 top is in
        // place, joins the map below it.
        tree->AddScheduler(Key(2 + i % 2, "top"), TopRecord());
        // Joins the map while the level is 2 and is ignored while it is 3, so both branches run.
        tree->AddScheduler(Key(1, "c"), R"({"name":"c","address":"127.0.0.1:1"})");
        if (i % 3 == 0) tree->DelScheduler(Key(2, "top"));
        // Removes an entry that a forward may just have chosen; that call goes on with the channel
        // it holds.
        tree->DelScheduler(Key(1, "a"));
      }
    });
    std::atomic<int> forwards{0};
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        while (!stop) {
          auto rsp = tree->Forward({}, Create("r", {{"CPU", 300}, {"Memory", 128}}));
          // A forward may find no top or no fitting child (1002) or lose its call (3002). 1001
          // would be an error, as these amounts are within range.
          EXPECT_TRUE(rsp.code() == 0 || rsp.code() == 1002 || rsp.code() == 3002) << rsp.code();
          ++forwards;
        }
      });
    }
    std::this_thread::sleep_for(150ms);
    stop = true;
    // The threads use `tree` by reference, so they must have ended before it is reset.
    for (auto& t : threads) t.join();
    EXPECT_GT(forwards.load(), 0);
    // Destroys the tree while its 1 ms ticker may be active, which exercises the stop of the timer
    // and the weak references of late refreshes.
    tree.reset();
  }
}

}  // namespace schedule_test
}  // namespace taskweave::frontend_invoke::schedule
