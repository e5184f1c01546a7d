/*
 * Tests the route table in memory, with a recording status manager in place of the real one and no
 * etcd server. Most cases feed routes through the in-memory updates, then read them back and check
 * the answer, the log text or the recorded calls; the gate cases put readers on other threads and
 * wait until they are counted at the gate before going on. The remaining cases fix the JSON form
 * and the key layout of a route, run readers against writers, and check that two contexts share
 * nothing.
 */
#include "pkg/functionbus/proxy/instancemanager/routemanager/routemanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/scheduler/localscheduler/instancestatusmanager/instancestatusmanager.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::functionbus::proxy::instancemanager::routemanager {
namespace {

namespace constants = taskweave::common::constants;
namespace ism = taskweave::scheduler::localscheduler::instancestatusmanager;
using taskweave::test::support::logging::LogCapture;
using namespace std::chrono_literals;

// Records what the route table tells the status manager.
class RecordingManager final : public ism::Manager {
 public:
  // One call as the table made it. A deletion has no status or flags, so it is noted with 0 and
  // false.
  struct Call {
    std::string op, id;
    InstanceStatus status;
    bool local, watch;
  };
  void Delete(std::string_view id) override { Note({"delete", std::string(id), 0, false, false}); }
  InstanceStatus GetInstanceStatus(std::string_view) const override { return 0; }
  std::vector<std::string> GetInstancesIDByStatus(InstanceStatus) override { return {}; }
  std::string GetMigrationInstance() override { return {}; }
  void NotifyIdleTiming(std::string_view) override {}
  void NotifyInstanceToRun(std::string_view) override {}
  void RegisterUpdateRouteFunc(ism::UpdateRouteFunc) override {}
  // Keeps both flags as they arrive, so a case can check how the table derived local and whether
  // it passed watch on.
  void Update(std::string_view id, InstanceStatus s, bool local, bool watch) override {
    Note({"update", std::string(id), s, local, watch});
  }
  // Returns a copy made under the lock, so the caller can index it while other threads still add
  // calls.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Note(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  // The concurrent case has two writers that reach Note at the same time, so the list needs its
  // own lock.
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Checks the predicate about once a millisecond, up to 10000 times, so it gives up after some ten
// seconds. The final call decides the result and runs even after a success, so the predicate must
// be repeatable.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

// The default empty job ID keeps a route out of the job index.
RouteInfo Route(InstanceStatus status, std::string jobID = {}) {
  RouteInfo r;
  r.DeployedIP = "10.0.0.1";
  r.DeployedNode = "node-1";
  r.RuntimeID = "rt-1";
  r.FuncKey = "t1/fn/v1";
  r.Status = status;
  r.JobID = std::move(jobID);
  return r;
}

class RouteTable : public ::testing::Test {
 protected:
  static common::BusContextOptions Options() {
    common::BusContextOptions o;
    o.env = common::Environment{"10.0.0.1", "10.0.0.1", "node", "node-1"};
    // Long enough that a reader held at a closed gate does not time out while a case does its next
    // steps. Cases that expect a timeout shorten it first, so that they do not wait five seconds.
    o.settings.statusWaitTimeout = 5s;
    return o;
  }
  // Runs GetStatus on another thread.
  std::thread Reader(const std::string& id, Result<InstanceStatus>* out) {
    // The result is written only once GetStatus returns. The thread uses the fixture and the
    // pointer, so the caller must join it before either goes away.
    return std::thread([this, id, out] { *out = table_.GetStatus(id); });
  }
  // The table takes references to the two members above it, so they must be built before it and
  // destroyed after it.
  common::BusContext ctx_{Options()};
  RecordingManager mgr_;
  RouteStorage table_{ctx_, mgr_};
};

TEST_F(RouteTable, GateHoldsReadersWhileNewAndRunningReleasesThemAll) {
  table_.UpdateRouteInMemory("i", Route(constants::kInstanceStatusNew), false);
  // Sized up front because the readers hold pointers to the elements; growing the vector later
  // would leave them dangling. The "unset" failure marks a result no reader has written yet.
  std::vector<Result<InstanceStatus>> got(3, Fail("unset"));
  std::vector<std::thread> readers;
  for (auto& g : got) readers.push_back(Reader("i", &g));
  // All three must be waiting before the route turns Running, or a late reader would find an open
  // gate and prove nothing about waking. This is an EXPECT because an ASSERT would return with
  // unjoined threads, whose destructors end the process.
  EXPECT_TRUE(Eventually([&] { return table_.GateWaiters("i") == 3; }));
  // Still "unset" here, as each reader is held inside GetStatus.
  for (auto& g : got) EXPECT_FALSE(g);
  table_.UpdateRouteInMemory("i", Route(constants::kInstanceStatusRunning), false);
  for (auto& t : readers) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(*g, constants::kInstanceStatusRunning);
  }
}

TEST_F(RouteTable, DeletingTheRouteWakesReadersEvenWhenANewRouteFollows) {
  table_.UpdateRouteInMemory("i", Route(constants::kInstanceStatusNew), false);
  Result<InstanceStatus> got = Fail("unset");
  auto reader = Reader("i", &got);
  EXPECT_TRUE(Eventually([&] { return table_.GateWaiters("i") == 1; }));
  // The reader holds the old gate. The Running route follows at once, so the reader may wake when
  // the new route is already in the table, and must still report the deletion instead of Running.
  table_.DeleteRouteInMemory("i");
  table_.UpdateRouteInMemory("i", Route(constants::kInstanceStatusRunning), false);
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "instance has been deleted");
  // The new route has a new, open gate.
  EXPECT_EQ(*table_.GetStatus("i"), constants::kInstanceStatusRunning);
}

TEST_F(RouteTable, GateMovesOnlyOnItsStatuses) {
  // Running opens the gate, so each GetStatus in the loop returns without waiting.
  table_.UpdateRouteInMemory("i", Route(constants::kInstanceStatusRunning), false);
  // Statuses that leave the gate open.
  for (InstanceStatus s : {constants::kInstanceStatusReady, constants::kInstanceStatusIdle,
                           constants::kInstanceStatusSleeping, constants::kInstanceStatusMigrating,
                           constants::kInstanceStatusExiting, constants::kInstanceStatusExited}) {
    table_.UpdateRouteInMemory("i", Route(s), false);
    auto st = table_.GetStatus("i");
    ASSERT_TRUE(st);
    // The answer is the status just written: an unmoved gate does not mean an old status.
    EXPECT_EQ(*st, s);
  }
  // Failed closes the open gate again; NotCreated opens it.
  ctx_.GetSettings().statusWaitTimeout = 30ms;
  table_.UpdateRouteInMemory("i", Route(constants::kInstanceStatusFailed), false);
  auto closed = table_.GetStatus("i");
  ASSERT_FALSE(closed);
  // The route is there with status Failed, yet the reader gets the timeout error, since the closed
  // gate is what it waits on.
  EXPECT_EQ(closed.error().Text(), "timed out waiting for the status of instance(i)");
  // Statuses without a gate move keep it closed.
  table_.UpdateRouteInMemory("i", Route(constants::kInstanceStatusIdle), false);
  // Idle was readable in the loop above and is not here. The same status gives a different result
  // because Failed closed the gate in between.
  EXPECT_FALSE(table_.GetStatus("i"));
  table_.UpdateRouteInMemory("i", Route(constants::kInstanceStatusNotCreated), false);
  // Dereferencing needs a result, so this also shows that NotCreated opened the gate.
  EXPECT_EQ(*table_.GetStatus("i"), constants::kInstanceStatusNotCreated);
}

TEST_F(RouteTable, QueriesOnUnknownInstances) {
  LogCapture capture;
  auto st = table_.GetStatus("ghost");
  ASSERT_FALSE(st);
  // GetStatus and GetRoute word their errors differently, "instance(ghost)" against "InstanceID
  // (ghost)", and the concurrent case below matches on the first form.
  EXPECT_EQ(st.error().Text(), "no route of instance(ghost)");
  EXPECT_EQ(capture.Count("no route publisher of InstanceID (ghost)"), 1);
  auto r = table_.GetRoute("ghost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no route of InstanceID (ghost)");
  EXPECT_FALSE(table_.CheckRouteExist("ghost"));
  // Both GetRoute and CheckRouteExist met the unknown instance, but only one warning is logged for
  // the two.
  EXPECT_EQ(capture.Count("no route of InstanceID (ghost)"), 1);
  table_.DeleteRouteInMemory("ghost");  // nothing to delete
}

TEST_F(RouteTable, RecordsAreCopiesAndTheStatusManagerHearsFirst) {
  RouteInfo r = Route(constants::kInstanceStatusRunning);
  table_.UpdateRouteInMemory("local", r, true);
  RouteInfo remote = r;
  remote.DeployedNode = "node-2";
  table_.UpdateRouteInMemory("remote", remote, false);
  // Changes the caller's record after the update; the stored route must keep "rt-1", which it
  // would not if the table held on to the caller's object.
  r.RuntimeID = "changed";
  auto stored = table_.GetRoute("local");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->RuntimeID, "rt-1");
  EXPECT_TRUE(table_.CheckRouteExist("local"));
  auto calls = mgr_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Local comes from comparing the route's DeployedNode with the node of the context: node-1
  // matches and node-2 does not. The watch flag is the fromWatch argument handed on.
  EXPECT_TRUE(calls[0].local);
  EXPECT_TRUE(calls[0].watch);
  EXPECT_FALSE(calls[1].local);
  EXPECT_FALSE(calls[1].watch);
}

TEST_F(RouteTable, UpdateByStatus) {
  LogCapture capture;
  // An update by status changes a route that exists and never creates one.
  table_.UpdateRouteInMemoryByStatus("absent", Route(constants::kInstanceStatusIdle));
  EXPECT_FALSE(table_.CheckRouteExist("absent"));
  EXPECT_EQ(capture.Count("no route info of instance: absent in map"), 1);
  ASSERT_EQ(mgr_.Calls().size(), 1u);  // the status manager still hears of it
  EXPECT_EQ(mgr_.Calls()[0].status, constants::kInstanceStatusIdle);

  table_.UpdateRouteInMemory("i", Route(constants::kInstanceStatusNew), false);
  RouteInfo same = Route(constants::kInstanceStatusNew);
  // With the status unchanged the whole update is dropped, so the new runtime ID must not show up
  // in the stored route.
  same.RuntimeID = "other";
  table_.UpdateRouteInMemoryByStatus("i", same);
  EXPECT_EQ(capture.Count("current instance(i) status is same to updated instance status(New)"), 1);
  EXPECT_EQ((*table_.GetRoute("i"))->RuntimeID, "rt-1");
  // A new status replaces the record but does not move the gate.
  ctx_.GetSettings().statusWaitTimeout = 20ms;
  table_.UpdateRouteInMemoryByStatus("i", Route(constants::kInstanceStatusRunning));
  EXPECT_EQ((*table_.GetRoute("i"))->Status, constants::kInstanceStatusRunning);
  // The record says Running, but New closed the gate and an update by status leaves it closed, so
  // GetStatus times out after 20ms. GetRoute above does not wait on the gate.
  EXPECT_FALSE(table_.GetStatus("i"));
}

TEST_F(RouteTable, JobIndex) {
  LogCapture capture;
  table_.UpdateRouteInMemory("a", Route(constants::kInstanceStatusRunning, "job-7"), false);
  table_.UpdateRouteInMemory("b", Route(constants::kInstanceStatusRunning, "job-7"), false);
  // "jobx" lacks the "job-" prefix, so route c is stored but not indexed, and asking for that job
  // gives an empty set and a warning.
  table_.UpdateRouteInMemory("c", Route(constants::kInstanceStatusRunning, "jobx"), false);
  table_.UpdateRouteInMemory("d", Route(constants::kInstanceStatusRunning), false);
  EXPECT_EQ(table_.GetJobInstancesMap("job-7"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(table_.GetJobInstancesMap("jobx").empty());
  EXPECT_EQ(capture.Count("invalid jobID jobx, skip killing all other instances with the same "
                          "jobID! "),
            1);
  // A well-formed job that no route has used is a different case from "jobx": also an empty set,
  // but with the "no value" warning.
  EXPECT_TRUE(table_.GetJobInstancesMap("job-9").empty());
  EXPECT_EQ(capture.Count("no value with key job-9 was found in jobID-instanceIDs map! "), 1);
  table_.DeleteRouteInMemory("a");
  table_.DeleteRouteInMemory("b");
  // Deleting a route also takes its instance out of the job's set, so no stale ID remains for
  // callers that act on a whole job.
  EXPECT_TRUE(table_.GetJobInstancesMap("job-7").empty());
  // The emptied set stays: no "no value" warning for it.
  EXPECT_EQ(capture.Count("no value with key job-7"), 0);
}

TEST(RouteInfoJSON, Golden) {
  // A default record shows which keys are written even when unset: labels and customresources
  // appear as null, while jobID and Options are left out.
  RouteInfo bare;
  EXPECT_EQ(taskweave::common::jsoncodec::Marshal(bare),
            R"({"deployedIP":"","deployedNode":"","runtimeID":"","runtimeIP":"","runtimePort":"",)"
            R"("funcKey":"","resource":{"cpu":"","memory":"","customresources":null},"status":0,)"
            R"("labels":null,"isDriver":false})");
  RouteInfo full;
  full.DeployedIP = "10.0.0.1";
  full.DeployedNode = "n1";
  full.RuntimeID = "rt";
  full.RuntimeIP = "10.0.0.9";
  full.RuntimePort = "31000";
  full.FuncKey = "t/f/v";
  full.Resource.CPU = "500";
  full.Resource.Memory = "256";
  full.Resource.CustomResources =
      std::map<std::string, taskweave::common::jsoncodec::Int>{{"npu", 1}, {"gpu", 2}};
  full.Status = 3;
  // A list that is set but empty is written as [], unlike the null of an unset one in the bare
  // record.
  full.Labels = std::vector<std::string>{};
  full.JobID = "job-1";
  full.Options = {{"z", "1"}, {"a", "<&>"}};
  full.IsDriver = true;
  std::string text = taskweave::common::jsoncodec::Marshal(full);
  EXPECT_EQ(text, R"({"deployedIP":"10.0.0.1","deployedNode":"n1","runtimeID":"rt",)"
                  R"("runtimeIP":"10.0.0.9","runtimePort":"31000","funcKey":"t/f/v",)"
                  R"("resource":{"cpu":"500","memory":"256","customresources":{"gpu":2,"npu":1}},)"
                  R"("status":3,"labels":[],"jobID":"job-1",)"
                  R"("Options":{"a":"\u003c\u0026\u003e","z":"1"},"isDriver":true})");
  // The added space checks that blanks after the object are accepted. Comparing whole records then
  // shows that no field is lost on the way out and back.
  auto back = taskweave::common::jsoncodec::Unmarshal<RouteInfo>(text + " ");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // Readers ignore keys the record does not have.
  auto extra = taskweave::common::jsoncodec::Unmarshal<RouteInfo>(R"({"status":1,"zone":"x"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Status, 1);
}

TEST(RouteKey, Layout) {
  // The three parts of the function key become tenant t1, function fn and version k2, and the
  // instance ID ends the key.
  EXPECT_EQ(RouteKey("t1/fn/k2", "i-1"),
            "/zd/instance/business/vqk/tenant/t1/function/fn/version/k2/defaultaz/i-1");
  // Without a function key the parts have defaults: tenant 0, version $latest and, for this
  // frontend instance, function frontend.
  EXPECT_EQ(RouteKey("", "frontend-10.0.0.5"),
            "/zd/instance/business/vqk/tenant/0/function/frontend/version/$latest/defaultaz/"
            "frontend-10.0.0.5");
}

TEST_F(RouteTable, ReadersAndWritersOnManyInstances) {
  // Readers of every kind run against writers that create, change and delete routes; nothing
  // blocks for good and every answer is one of the expected ones.
  ctx_.GetSettings().statusWaitTimeout = 50ms;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        // 40 is a multiple of 4, so each writer always does the same step to a given instance.
        // Writer 0 sets inst-0 to New and writer 1 deletes it; inst-1 gets Running and New, inst-2
        // Idle by status and Running. For inst-3 a deletion meets an update by status, which
        // creates nothing, so it stays absent.
        std::string id = "inst-" + std::to_string((i + w) % 40);
        switch (i % 4) {
          case 0:
            table_.UpdateRouteInMemory(id, Route(constants::kInstanceStatusNew, "job-s"), false);
            break;
          case 1:
            table_.UpdateRouteInMemory(id, Route(constants::kInstanceStatusRunning, "job-s"), true);
            break;
          case 2:
            table_.UpdateRouteInMemoryByStatus(id, Route(constants::kInstanceStatusIdle));
            break;
          default:
            table_.DeleteRouteInMemory(id);
        }
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      // Each reader starts at another instance, so the four do not walk the table in step.
      int i = r;
      while (!stop.load()) {
        std::string id = "inst-" + std::to_string(i++ % 40);
        (void)table_.CheckRouteExist(id);
        (void)table_.GetRoute(id);
        (void)table_.GetJobInstancesMap("job-s");
        // May wait up to the 50ms set above when a writer has left the gate closed with New.
        auto st = table_.GetStatus(id);
        if (!st) {
          const std::string& e = st.error().Text();
          // The three failures allowed are a route deleted during the wait, a route not there at
          // all, and a gate that stayed closed too long. The last two carry the instance ID, so
          // only the start of the text is compared.
          EXPECT_TRUE(e == "instance has been deleted" ||
                      e.rfind("no route of instance(", 0) == 0 ||
                      e.rfind("timed out waiting", 0) == 0)
              << e;
        }
      }
    });
  }
  // Threads 0 and 1 are the writers. They are joined first, so the readers keep running until the
  // last write is done; a reader still held at a gate then leaves by the timeout, sees stop and
  // can be joined.
  for (int w = 0; w < 2; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager::routemanager

namespace taskweave::functionbus::proxy::instancemanager::routemanager {
namespace {

// GetRouteStorage makes one table for each context and returns the same one on later calls. The
// same instance ID written through one bus must therefore stay unknown to the other, in its table
// as well as in its status manager.
TEST(TwoBuses, ContextsKeepTheirOwnObjects) {
  auto options = [](const char* node) {
    common::BusContextOptions o;
    o.env = common::Environment{"10.0.0.1", "10.0.0.1", "node", node};
    return o;
  };
  common::BusContext a(options("node-a")), b(options("node-b"));
  RouteStorage& ra = GetRouteStorage(a);
  RouteStorage& rb = GetRouteStorage(b);
  ASSERT_NE(&ra, &rb);
  EXPECT_EQ(&ra, &GetRouteStorage(a));
  RouteInfo r;
  r.DeployedNode = "node-a";
  r.Status = taskweave::common::constants::kInstanceStatusRunning;
  ra.UpdateRouteInMemory("i", r, false);
  EXPECT_TRUE(ra.CheckRouteExist("i"));
  EXPECT_FALSE(rb.CheckRouteExist("i"));
  namespace ism = taskweave::scheduler::localscheduler::instancestatusmanager;
  // The table of a context reports to that context's status manager, so the update above reached
  // only the manager of a; the one of b answers 0 for an ID it has not heard of.
  EXPECT_EQ(ism::GetManager(a).GetInstanceStatus("i"), r.Status);
  EXPECT_EQ(ism::GetManager(b).GetInstanceStatus("i"), 0);
}

}  // namespace
}  // namespace taskweave::functionbus::proxy::instancemanager::routemanager
