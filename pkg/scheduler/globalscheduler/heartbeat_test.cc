// The domain schedulers' heartbeat against a stand-in domain scheduler: the failure count, the
// hand-over to a provider that declines, and a replacement that renames the node, sets its
// address, tells its local schedulers and starts a new heartbeat.
#include "pkg/scheduler/globalscheduler/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test/standins/scheduler/domainscheduler.h"
#include "test/support/logging/log_capture.h"

namespace taskweave::scheduler::globalscheduler {
namespace {

namespace standins = taskweave::test::standins::scheduler;
using namespace std::chrono_literals;

// Polls on the calling thread every 2 ms. The predicate runs before the limit is looked at, so a
// condition that already holds passes without a wait, and the predicate may run many times and
// must be repeatable.
template <class Pred>
bool Soon(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Ticks every 10 ms so that the tests count failures quickly. handOverAfter keeps its default of
// 3, which the log counts and the hand-over checks below depend on.
HeartbeatSettings Fast() {
  HeartbeatSettings s;
  s.interval = 10ms;
  s.pullTimeout = 500ms;
  s.mutualTLS.TLSEnable = false;
  return s;
}

TEST(DomainSchedulerHeartbeatTest, CountRestartsAfterASuccessAndADecliningProviderIsAskedAgain) {
  taskweave::test::support::logging::LogCapture logs;
  auto ds = standins::DomainSchedulerStandin::Start();
  ASSERT_TRUE(ds);
  // The tree stays empty here: the watch starts from the name and address alone, and a provider
  // that declines never leads to a rename.
  Tree tree({0, 2}, {});
  // Atomic because the callback runs on the heartbeat's threads while the test polls it. It is
  // declared before hb, so it outlives the tasks that write it.
  std::atomic<int> handOvers{0};
  Heartbeats hb(
      tree,
      [&](const std::string&, int, ReplacementChannel) -> Status {
        ++handOvers;
        return Fail(kDefaultHeartbeatFailure);
      },
      Fast());
  hb.Start("d1-a", (*ds)->Address(), 1);
  ASSERT_TRUE(Soon([&] { return (*ds)->Pulls() >= 2; }));
  // Two failures, a success, two failures: no hand-over.
  for (int round = 0; round < 2; ++round) {
    // Read before the failures are armed. With before = 5, pulls 6 and 7 fail and pull 8 succeeds,
    // giving 8 pulls and a count of 0. If a pull slips in first, the failures move to 7 and 8, and
    // the check on Failures makes the wait go on to the success at 9.
    const int before = (*ds)->Pulls();
    (*ds)->FailNextPulls(2);
    ASSERT_TRUE(Soon([&] { return (*ds)->Pulls() >= before + 3 && hb.Failures("d1-a") == 0; }));
  }
  // Each round passes through a count of 2 once, so two rounds log it twice. Had the success not
  // reset the count, the second round would have reached 3 and called the provider.
  EXPECT_EQ(logs.Count("failed times: 2"), 2);
  EXPECT_EQ(logs.Count("failed times: 3"), 0);
  EXPECT_EQ(handOvers.load(), 0);
  // Down for good: from the third failure on, every tick asks again and warns.
  (*ds)->FailPulls(true);
  // Three calls need counts 3, 4 and 5, so this also shows that a declined hand-over leaves the
  // watch running.
  ASSERT_TRUE(Soon([&] { return handOvers.load() >= 3; }));
  EXPECT_GE(logs.Count("failed to execute on dss heartbeat failure, error: default "
                       "OnDssHeartbeatFailure error"),
            3);
  hb.Stop();
}

TEST(DomainSchedulerHeartbeatTest, ReplacementRenamesTheNodeAndWatchesTheNewOne) {
  auto old = standins::DomainSchedulerStandin::Start();
  auto fresh = standins::DomainSchedulerStandin::Start();
  ASSERT_TRUE(old && fresh);
  (*old)->FailPulls(true);

  // Guards the lists below: the hooks fill them on the heartbeat's threads and the test thread
  // reads them at the end.
  std::mutex mu;
  std::vector<std::string> told, removed, stored;
  TreeHooks h;
  h.preAddNonLeafNodeFunc = [&](Node& parent, Node& child) -> Status {
    std::lock_guard lock(mu);
    // Notes the parent's address at the moment of the call, so the check below can tell whether a
    // local scheduler was told the new address or still the old one.
    told.push_back(child.Name + "<" + parent.Address);
    return Ok();
  };
  std::vector<std::string> lineage;
  h.preAddLeafNodeFunc = [&](Node& parent, Node& child) -> Status {
    std::lock_guard lock(mu);
    lineage.push_back("ADD " + child.Name + "@" + child.Address + " to " + parent.Name);
    return Ok();
  };
  h.removeMemberFunc = [&](Node& parent, const std::string& name) -> Status {
    std::lock_guard lock(mu);
    lineage.push_back("DELETE " + name + " from " + parent.Name);
    return Ok();
  };
  h.removeNodeInDSFunc = [&](const Node& n) -> Status {
    std::lock_guard lock(mu);
    removed.push_back(n.Name);
    return Ok();
  };
  h.postOperateNodeFunc = [&](const std::vector<const Node*>& nodes) -> Status {
    std::lock_guard lock(mu);
    for (const auto* n : nodes) stored.push_back(n->Name + "@" + n->Address);
    return Ok();
  };
  Tree tree({0, 2}, h);
  auto d = std::make_shared<Node>();
  d->Level = 1;
  d->Name = "d1-a";
  d->Address = (*old)->Address();
  // Children is empty as an optional until emplace makes the map; the loop below dereferences it.
  d->Children.emplace();
  for (const char* n : {"A", "B"}) {
    auto leaf = std::make_shared<Node>();
    leaf->Name = n;
    // A raw back pointer: the leaf does not keep its parent alive, the shared pointers in the tree
    // and in this test do.
    leaf->parent = d.get();
    (*d->Children)[n] = leaf;
  }
  auto top = std::make_shared<Node>();
  top->Level = 2;
  top->Name = "d2-top";
  top->Address = "top:1";
  top->Children.emplace();
  (*top->Children)["d1-a"] = d;
  d->parent = top.get();
  // The maps run from the leaves upwards: index 0 holds A and B, 1 holds d1-a, 2 holds d2-top.
  // They share the node objects with the Children maps, so a change made through one is seen
  // through the other.
  tree.Restore({{{"A", d->Children->at("A")}, {"B", d->Children->at("B")}},
                {{"d1-a", d}},
                {{"d2-top", top}}},
               2);

  std::thread provider;
  Heartbeats hb(
      tree,
      [&](const std::string& name, int level, ReplacementChannel ch) -> Status {
        EXPECT_EQ(name, "d1-a");
        EXPECT_EQ(level, 1);
        // The offers run on a thread of their own because each can wait up to 5 s for the
        // supervisor to take it, while the callback has to return Ok to report the take-over.
        provider = std::thread([ch, address = (*fresh)->Address()] {
          // The name has to go first and the address second, the order in which the supervisor
          // takes them.
          EXPECT_TRUE(ch.OfferFor(Replacement{Replacement::kName, "d1-b"}, 5s));
          EXPECT_TRUE(ch.OfferFor(Replacement{Replacement::kAddress, address}, 5s));
        });
        return Ok();
      },
      Fast());
  hb.Start("d1-a", (*old)->Address(), 1);
  ASSERT_TRUE(Soon([&] { return hb.Failures("d1-b") >= 0 && (*fresh)->Pulls() > 0; }));
  provider.join();
  auto info = tree.getNonLeafNodeInfo("d1-b");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->children.size(), 2u);
  EXPECT_EQ(tree.getNonLeafNodeInfo("d1-a").error().Text(), "node doesn't exist");
  tree.WithLock([&](auto& levels) {
    // The leaves' back pointers must lead to the renamed node, and the level's map must hold it
    // under its new key.
    EXPECT_EQ(levels[0].at("A")->parent->Name, "d1-b");
    EXPECT_EQ(levels[1].at("d1-b")->Address, (*fresh)->Address());
    return 0;
  });
  // The tree's callbacks take mu under the tree's lock: read the tree before taking mu.
  auto topInfo = tree.getNonLeafNodeInfo("d2-top");
  ASSERT_TRUE(topInfo);
  std::lock_guard lock(mu);
  EXPECT_EQ(removed, (std::vector<std::string>{"d1-a"}));
  EXPECT_EQ(told,
            (std::vector<std::string>{"A<" + (*fresh)->Address(), "B<" + (*fresh)->Address()}));
  // The last record stored is the top node's, whose list of children has changed with the
  // replacement.
  EXPECT_EQ(stored.back(), "d2-top@top:1");
  // The parent hears of the replacement and drops the replaced member.
  EXPECT_EQ(lineage, (std::vector<std::string>{"ADD d1-b@" + (*fresh)->Address() + " to d2-top",
                                               "DELETE d1-a from d2-top"}));
  EXPECT_EQ(topInfo->children, (std::vector<Child>{{"d1-b", (*fresh)->Address()}}));
  hb.Stop();
}

}  // namespace
}  // namespace taskweave::scheduler::globalscheduler
