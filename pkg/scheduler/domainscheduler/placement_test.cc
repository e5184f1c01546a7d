// Placement through scripted members: who is chosen, what each member and the parent receive,
// and the code every outcome is answered with.
#include <gtest/gtest.h>

#include <optional>

#include "pkg/common/concurrency/timer_service.h"
#include "pkg/scheduler/common/pbmap.h"
#include "pkg/scheduler/domainscheduler/testing_members.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::domainscheduler {
namespace {

using testing::Capacity;
using testing::ScriptedMembers;
namespace sc = taskweave::scheduler::common;

// Long enough that no test here depends on a deadline running out.
constexpr auto kFar = std::chrono::hours(1);

Deadline Later() { return std::chrono::system_clock::now() + kFar; }

// The defaults pass validation (500 CPU lies within [300,16000]), and source level 0 is below the
// level 1 that Placed uses, so a plain Req counts as coming from below and may go up to a parent.
struct Req {
  std::string id = "r1";
  std::map<std::string, float> resources = {{"CPU", 500}, {"Memory", 512}};
  std::vector<std::string> labels;
  std::map<std::string, int> affinity;
  int sourceLevel = 0;
  // The fixed instance id makes it visible when a refusing member's id takes its place on the next
  // attempt.
  pb::ForwardScheduleRequest Build() const {
    pb::ForwardScheduleRequest r;
    auto* c = r.mutable_createreq();
    c->set_requestid(id);
    for (const auto& l : labels) c->add_labels(l);
    auto* ops = c->mutable_schedulingops();
    for (const auto& [k, v] : resources) (*ops->mutable_resources())[k] = v;
    for (const auto& [k, v] : affinity) {
      (*ops->mutable_affinity())[k] = static_cast<::core_service::AffinityType>(v);
    }
    r.set_sourcelevel(sourceLevel);
    r.set_instanceid("inst-0");
    return r;
  }
};

// A member's outcome: an answer, or a transport failure when code is absent.
struct Outcome {
  // Absent means that the call itself fails, which placement treats differently from an answer
  // with a failure code.
  std::optional<int> code;
  std::string instanceID = {};
  std::string message = {};
};

struct MemberSpec {
  std::string name;
  std::optional<MemberMetrics> figures;  // none: every pull fails (unhealthy)
  Outcome outcome;
};

// Needs an outcome with a code, as it dereferences it. The default message is also what the
// scripted parent sends, so the cases that are passed up expect "from member" too.
pb::ForwardScheduleResponse Reply(const Outcome& o) {
  pb::ForwardScheduleResponse r;
  r.set_code(static_cast<::common::ErrorCode>(*o.code));
  r.set_instanceid(o.instanceID);
  r.set_message(o.message.empty() ? "from member" : o.message);
  return r;
}

// A scheduler over scripted members, with its first pulls done. The call script captures this, so
// an object must stay where it was built. The scheduler is declared after members and stop and is
// therefore destroyed before them.
struct Placed {
  ScriptedMembers members;
  taskweave::common::concurrency::StopSignal stop;
  std::unique_ptr<BaseScheduler> scheduler;
  std::map<std::string, Outcome> outcomes;  // by address

  // An empty leader means no parent, which keeps requests from going up.
  Placed(const std::vector<MemberSpec>& specs, std::string leader = "", int level = 1,
         Settings s = {}) {
    // Without the periodic tasks, figures change only when a test asks for it, and pre-allocations
    // can be checked without a pull replacing them.
    s.startTasks = false;
    members.down = [this](
                       const std::string& address,
                       const pb::ForwardScheduleRequest&) -> Result<pb::ForwardScheduleResponse> {
      // Looked up by address at call time; at() throws for an address that no spec has named.
      const Outcome& o = outcomes.at(address);
      if (!o.code) return Fail("rpc error: code = Unavailable desc = member down");
      return Reply(o);
    };
    scheduler =
        std::make_unique<BaseScheduler>("ds", "127.0.0.1:1", level, members.Make(), stop, s);
    scheduler->updateSelfLeader(leader);
    for (const auto& m : specs) {
      // Member "a" gets the address "a:1", which is what the expected sentTo lists contain.
      const std::string address = m.name + ":1";
      // Set before the member is added, because adding it starts its first pull.
      if (m.figures) members.Set(address, *m.figures);
      outcomes[address] = m.outcome;
      EXPECT_TRUE(scheduler->addMember(m.name, address));
    }
    scheduler->WaitPulls();  // the first pulls run as tasks
  }
  // The addresses in the order they were called, the parent's among them, so one list checks both
  // who was asked and when.
  std::vector<std::string> SentTo() const {
    std::vector<std::string> out;
    for (const auto& [address, _] : members.sent) out.push_back(address);
    return out;
  }
};

// Sets the two limits apart: 1000 requestable with 990 in use passes the first and fails the
// second for a request of 500.
MemberMetrics Used(MemberMetrics m, float requestableCPU, float actualCPU) {
  m.Resources.CPU.RequestAvailable = requestableCPU;
  m.Resources.CPU.ActualUsed = actualCPU;
  return m;
}

// Each row builds its own scheduler at level 1 and fixes the code, the exact message and the exact
// order of calls. Together the rows cover passing up, answering here, trying the next member and
// each way a selection can fail.
TEST(DomainSchedulerPlacementTest, OutcomesOfTheMembersAndTheParent) {
  const Outcome ok{0, "inst-ok"};
  // No code, hence a transport failure.
  const Outcome down{};
  // The two refusals differ in instance id and message, so a row can tell whose answer came back.
  const Outcome full{1002, "inst-1", "member a is full"};
  const Outcome full2{1002, "inst-2", "member b is full"};
  // Would accept if it were asked, so a wrong call shows up in the code as well as in sentTo.
  const Outcome never{0};  // not asked
  // In rows with both sizes the member with the big figures is the more idle one and is tried
  // first.
  const auto big = Capacity(8000, 16384);
  const auto small = Capacity(2000, 4096);
  const std::string memberErr = std::string(sc::kErrInvalidResourceParameter);

  struct Case {
    std::string name;
    std::vector<MemberSpec> members;
    std::string leader;
    Req req;
    int code;
    std::string message;  // exact
    std::vector<std::string> sentTo;
    std::function<void(const Placed&, const pb::ForwardScheduleResponse&)> check;
  };
  Req fromParent;
  // Level 2 is not below the scheduler's 1, so this request must not go up even when there is a
  // parent.
  fromParent.sourceLevel = 2;
  Req withAffinity;
  // One affinity is enough to switch from idle ranking to scoring.
  withAffinity.affinity = {{"gpu", sc::kPreferredAffinity}};
  Req onlyCPU = withAffinity;
  // A single resource entry, which the affinity path refuses for having fewer than two.
  onlyCPU.resources = {{"CPU", 500}};
  Req large;
  // 9000 CPU is within the valid range, so the request passes validation and fails only against
  // the members' totals of 2000 and 0.
  large.resources = {{"CPU", 9000}, {"Memory", 512}};
  Req ratio;
  // The domain totals in that row are 6000 + 4000 = 10000 CPU and 6384 + 10000 = 16384 memory,
  // giving shares of 0.2 and 0.25. Memory decides for b; by CPU, a would win with 6000.
  ratio.resources = {{"CPU", 2000}, {"Memory", 4096}};

  const Case cases[] = {
      {"no members, from below, with a parent: passed up",
       {},
       "parent:1",
       {},
       0,
       "from member",
       {"parent:1"},
       [](const Placed& d, const pb::ForwardScheduleResponse&) {
         // One hop, as no member was tried before the parent.
         EXPECT_EQ(d.members.sent[0].second.createreq().requestid(), "r1:ds");
         // The scheduler's own level has replaced the sender's 0.
         EXPECT_EQ(d.members.sent[0].second.sourcelevel(), 1);
       }},
      {"no members, no parent: 3003 with the self figures",
       {},
       "",
       {},
       3003,
       "no available member, requestID: r1",
       {},
       [](const Placed&, const pb::ForwardScheduleResponse& r) {
         EXPECT_TRUE(r.has_confirmedmetrics());
       }},
      {"from the parent, the only member down: answered here",
       {{"a", big, down}},
       "parent:1",
       fromParent,
       3003,
       "no available member, requestID: r1:ds",
       {"a:1"},
       nullptr},
      {"the last attempt failed in transport, from below: passed up",
       {{"a", big, down}},
       "parent:1",
       {},
       0,
       "from member",
       {"a:1", "parent:1"},
       [](const Placed& d, const pb::ForwardScheduleResponse&) {
         // One hop for the failed attempt on a, one for the parent.
         EXPECT_EQ(d.members.sent[1].second.createreq().requestid(), "r1:ds:ds");
       }},
      {"first answers 1002, second accepts",
       {{"a", big, full}, {"b", small, ok}},
       "parent:1",
       {},
       0,
       "from member",
       {"a:1", "b:1"},
       [](const Placed& d, const pb::ForwardScheduleResponse& r) {
         EXPECT_EQ(r.instanceid(), "inst-ok");
         const auto& second = d.members.sent[1].second;
         // Both attempts left a hop in the id, and the instance id is the one from a's refusal, no
         // longer "inst-0".
         EXPECT_EQ(second.createreq().requestid(), "r1:ds:ds");
         EXPECT_EQ(second.instanceid(), "inst-1");
       }},
      {"both answer a failure: the second's answer as it came",
       {{"a", big, full}, {"b", small, full2}},
       "parent:1",
       {},
       1002,
       "member b is full",
       {"a:1", "b:1"},
       nullptr},
      {"two failures, the third short of room: the saved failure",
       {{"a", big, full}, {"b", small, full2}, {"c", Used(Capacity(2000, 4096), 100, 0), never}},
       "",
       {},
       1002,
       "member b is full",
       {"a:1", "b:1"},
       nullptr},
      {"every member's totals below the request; the unhealthy one counts short",
       {{"a", small, never}, {"b", std::nullopt, never}},
       "parent:1",
       large,
       1001,
       memberErr,
       {},
       nullptr},
      {"no member healthy: no dominant resource",
       {{"a", std::nullopt, never}},
       "parent:1",
       {},
       1002,
       "failed to calculate dominant resource, the total resource: Resources-> CPU: {0 0 0 0}, "
       "Memory: {0 0 0 0}, CustomResources: []",
       {},
       nullptr},
      {"total covers, requestable room does not",
       {{"a", Used(Capacity(2000, 4096), 100, 0), never}},
       "parent:1",
       {},
       1002,
       "no available node, requestID: r1, last not enough resource: CPU",
       {},
       nullptr},
      {"one fails in transport, the other short of its totals",
       {{"a", big, down}, {"b", Capacity(100, 100), never}},
       "parent:1",
       {},
       1002,
       "no available node, requestID: r1:ds, last not enough resource: ",
       {"a:1"},
       nullptr},
      {"affinities with only CPU",
       {{"a", big, ok}},
       "",
       onlyCPU,
       1002,
       "invalid resource parameter",
       {},
       nullptr},
      {"affinities: short against actual use can still be chosen",
       {{"a", Used(Capacity(1000, 4096), 1000, 990), ok}},
       "",
       withAffinity,
       0,
       "from member",
       {"a:1"},
       nullptr},
      {"no affinities: short against actual use is not chosen",
       {{"a", Used(Capacity(1000, 4096), 1000, 990), ok}},
       "",
       {},
       1002,
       "no available node, requestID: r1, last not enough resource: CPU",
       {},
       nullptr},
      {"dominant resource: 0.2 of CPU against 0.25 of memory picks the memory-richest",
       {{"a", Capacity(6000, 6384), ok}, {"b", Capacity(4000, 10000), ok}},
       "",
       ratio,
       0,
       "from member",
       {"b:1"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use the request id "r1", so a shared scheduler would carry saved failures and
    // pre-allocations from one row into the next.
    Placed d(c.members, c.leader);
    // The parent accepts in every row; whether it was asked at all is seen from sentTo.
    d.members.up = [](const std::string&, const pb::ForwardScheduleRequest&) {
      return Result<pb::ForwardScheduleResponse>(Reply({0, "inst-up"}));
    };
    auto answer = d.scheduler->forwardSchedule(c.req.Build(), Later());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code(), c.code);
    EXPECT_EQ(answer->message(), c.message);
    EXPECT_EQ(d.SentTo(), c.sentTo);
    if (c.check) c.check(d, *answer);
  }
}

// Failures that involve no member: two requests refused by the checks at the start, then one that
// goes up to a parent whose call fails.
TEST(DomainSchedulerPlacementTest, BadRequestsAndTheParentUnreachable) {
  Placed d({}, "parent:1");
  Req tiny;
  // Below the lower bound of 300, so validation ends the request before the parent is considered.
  tiny.resources = {{"CPU", 100}, {"Memory", 512}};
  auto answer = d.scheduler->forwardSchedule(tiny.Build(), Later());
  EXPECT_EQ(answer->code(), 1001);
  EXPECT_EQ(answer->message(),
            "Required CPU resource size 100 is invalid. Valid value range is [300,16000]. ");

  pb::ForwardScheduleRequest bare;
  answer = d.scheduler->forwardSchedule(bare, Later());
  EXPECT_EQ(answer->code(), 1001);
  EXPECT_EQ(answer->message(), "invalid request: no scheduling options");

  // No up script: the parent fails in transport.
  answer = d.scheduler->forwardSchedule(Req{}.Build(), Later());
  // 3002 tells a failed call to the parent from 3003, where there is no parent to ask.
  EXPECT_EQ(answer->code(), 3002);
  EXPECT_EQ(answer->message(), "rpc error: code = Unavailable desc = no script, address: parent:1");
}

// Follows the free CPU of two equal members through three requests of 400 each, until a pull
// resets the figures.
TEST(DomainSchedulerPlacementTest, PreAllocationAndPreMarksUntilTheNextFigures) {
  Placed d({{"a", Capacity(1000, 4096), {0, "i"}}, {"b", Capacity(1000, 4096), {}}});
  Req r;
  r.labels = {"blue"};
  r.resources = {{"CPU", 400}, {"Memory", 512}};
  // a accepts, b fails in transport: a keeps its pre-allocation and mark, b's mark goes back.
  ASSERT_EQ(d.scheduler->forwardSchedule(r.Build(), Later())->code(), 0);
  // a and b tie at 1000, and a comes first in the walk. It accepts without figures, so the 400 and
  // the mark stay on its record.
  const auto a = d.scheduler->GetMember("a")->Metrics;
  EXPECT_EQ(a.Resources.CPU.PreAllocated, 400);
  EXPECT_EQ(a.LabelInfo.PreMarkedLabel.at("blue"), 1);
  // The self totals carry the same 400, as b has not been tried yet.
  EXPECT_EQ(d.scheduler->Self().Metrics.Resources.CPU.PreAllocated, 400);
  // The next placement sees it: b (more room now) is tried first and fails, a takes it.
  ASSERT_EQ(d.scheduler->forwardSchedule(r.Build(), Later())->code(), 0);
  // In the second request b has 1000 free against a's 600, so it is asked first.
  EXPECT_EQ(d.SentTo(), (std::vector<std::string>{"a:1", "b:1", "a:1"}));
  const auto b = d.scheduler->GetMember("b")->Metrics;
  // The failed call gave the mark back but not the amount, which leaves b at 600 and, once a has
  // accepted again, a at 200.
  EXPECT_EQ(b.LabelInfo.PreMarkedLabel.at("blue"), 0);
  EXPECT_EQ(b.Resources.CPU.PreAllocated, 400);  // stays until b's next figures
  // The third: b (600 left) fails again, a has 200 left.
  EXPECT_EQ(d.scheduler->forwardSchedule(r.Build(), Later())->message(),
            "no available node, requestID: r1:ds, last not enough resource: CPU");
  // A pull replaces the figures and ends every pre-allocation.
  d.scheduler->PullAll();
  // Pulls run as tasks; reading the totals without this wait could still see the old amounts.
  d.scheduler->WaitPulls();
  EXPECT_EQ(d.scheduler->Self().Metrics.Resources.CPU.PreAllocated, 0);
}

// Figures reach a member's record by two roads besides the pull: in its answer and in a request it
// sends itself. Both are checked with totals that differ from the pulled 1000.
TEST(DomainSchedulerPlacementTest, ConfirmedFiguresReplaceTheMembersFigures) {
  Placed d({{"a", Capacity(1000, 4096), {0, "i"}}});
  auto confirmed = sc::ResourcesToPbMap(Capacity(800, 2048).Resources);
  // An answer with figures replaces the pre-allocated ones.
  d.members.down = [&](const std::string&, const pb::ForwardScheduleRequest&) {
    // The code is left at its default 0, so this is a success that carries figures.
    pb::ForwardScheduleResponse r;
    *r.mutable_confirmedmetrics()->mutable_resources() = confirmed;
    return Result<pb::ForwardScheduleResponse>(r);
  };
  ASSERT_EQ(d.scheduler->forwardSchedule(Req{}.Build(), Later())->code(), 0);
  EXPECT_EQ(d.scheduler->GetMember("a")->Metrics.Resources.CPU.Total, 800);
  EXPECT_EQ(d.scheduler->Self().Metrics.Resources.CPU.Total, 800);
  // The 500 booked for this attempt went away with the record it was booked on.
  EXPECT_EQ(d.scheduler->Self().Metrics.Resources.CPU.PreAllocated, 0);
  // A sender below reports its own figures with its request.
  Req r;
  auto req = r.Build();
  // Must equal a member's name, as the figures are stored under the sender's name.
  req.set_sourcename("a");
  *req.mutable_confirmedmetrics()->mutable_resources() =
      sc::ResourcesToPbMap(Capacity(600, 1024).Resources);
  d.members.down = [](const std::string&, const pb::ForwardScheduleRequest&) {
    // The call fails and brings no figures, so the 600 checked below can only come from the
    // request.
    return Result<pb::ForwardScheduleResponse>(Fail("rpc error: code = Unavailable desc = x"));
  };
  (void)d.scheduler->forwardSchedule(req, Later());
  EXPECT_EQ(d.scheduler->GetMember("a")->Metrics.Resources.CPU.Total, 600);
}

// Runs on a fake clock, so the ten minutes pass without waiting and the exact moment of expiry can
// be tested.
TEST(DomainSchedulerPlacementTest, SavedFailureExpiresTenMinutesAfterItsLastSave) {
  taskweave::common::concurrency::FakeClock clock;
  taskweave::common::concurrency::TimerService timers(clock);
  Settings s;
  s.clock = &clock;
  // b has room for 100 against the 500 asked, so a is chosen first; after its refusal nothing is
  // left to select and the saved message is returned.
  Placed d({{"a", Capacity(2000, 4096), {1002, "x", "a is full"}},
            {"b", Used(Capacity(2000, 4096), 100, 0), {0}}},
           "", 1, s);
  ASSERT_EQ(d.scheduler->forwardSchedule(Req{}.Build(), Later())->message(), "a is full");
  // The attempt was saved under the base id "r1".
  EXPECT_EQ(d.scheduler->SavedFailures(), 1u);
  // a stops answering pulls, so only b (short of room) is left to select.
  d.members.figures.erase("a:1");
  d.scheduler->PullAll();
  d.scheduler->WaitPulls();
  Req again;
  // A different full id with the same base "r1", so it must find the saved failure.
  again.id = "r1:up";
  clock.Advance(std::chrono::minutes(9));
  // At nine minutes the entry still answers. No member was asked this time, so nothing is saved
  // again and the time keeps running from the first save.
  EXPECT_EQ(d.scheduler->forwardSchedule(again.Build(), Later())->message(), "a is full");
  d.scheduler->Sweep();
  EXPECT_EQ(d.scheduler->SavedFailures(), 1u);
  clock.Advance(std::chrono::minutes(1));
  // Exactly ten minutes after the save, and before any sweep drops it, the entry no longer counts.
  // The id has no added hop because no attempt was made.
  EXPECT_EQ(d.scheduler->forwardSchedule(again.Build(), Later())->message(),
            "no available node, requestID: r1:up, last not enough resource: CPU");
  // The sweep removes what the lookup already ignored.
  d.scheduler->Sweep();
  EXPECT_EQ(d.scheduler->SavedFailures(), 0u);
}

}  // namespace
}  // namespace taskweave::scheduler::domainscheduler
