// The scheduler tree with recording hooks: placements in the growing and the static tree, the
// calls each registration makes, and what a failure leaves behind.
#include "pkg/scheduler/globalscheduler/tree.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace taskweave::scheduler::globalscheduler {
namespace {

// The hooks capture this, so a Recorder has to outlive its Tree and stay at the same address; the
// tests get that by declaring r before t, which destroys t first.
struct Recorder {
  std::vector<std::string> calls;
  // Handed out front to back whatever the level, so expected names depend on creation order: the
  // first domain scheduler ends in aaaa, the next in bbbb. There is no bounds check, so a test may
  // draw at most six.
  std::vector<std::string> suffixes = {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff"};
  std::size_t nextSuffix = 0;
  std::set<std::string> failCreate;  // names whose creation fails
  std::set<std::string> failNotify;  // "parent>child" notifications that fail
  bool failStore = false;
  std::map<std::string, std::string> watchedAt;  // node -> the address its heartbeat watches

  TreeHooks Hooks() {
    TreeHooks h;
    h.nodeNameSuffixFunc = [this] { return suffixes[nextSuffix++]; };
    h.addNonLeafNodeFunc = [this](const std::string& name, int level) -> Result<std::string> {
      calls.push_back("create " + name + " " + std::to_string(level));
      if (failCreate.count(name)) return Fail("create " + name + " failed");
      return name + ":22771";
    };
    h.removeNonLeafNodeFunc = [this](const std::string& name, int) {
      calls.push_back("remove " + name);
    };
    h.preAddLeafNodeFunc = [this](Node& parent, Node& child) -> Status {
      calls.push_back("tell " + parent.Name + ">" + child.Name);
      if (failNotify.count(parent.Name + ">" + child.Name)) return Fail("notify failed");
      return Ok();
    };
    h.preAddNonLeafNodeFunc = [this](Node& parent, Node& child) -> Status {
      calls.push_back("local " + child.Name + "<" + parent.Name);
      return Ok();
    };
    h.postOperateNodeFunc = [this](const std::vector<const Node*>& nodes) -> Status {
      std::string s = "store";
      // Spells out the children as they are at the moment of the call, in the map's name order, so
      // a rollback shows up as a second, shorter entry: d1-aaaa[A,B,] and then d1-aaaa[A,].
      for (const auto* n : nodes) {
        s += " " + n->Name + "[";
        if (n->Children) {
          for (const auto& [c, _] : *n->Children) s += c + ",";
        }
        s += "]";
      }
      calls.push_back(s);
      return failStore ? Fail("etcd down") : Ok();
    };
    h.removeMemberFunc = [this](Node& parent, const std::string& name) -> Status {
      calls.push_back("drop " + parent.Name + ">" + name);
      return Ok();
    };
    h.startHeartbeat = [this](const NodePtr& n) {
      calls.push_back("watch " + n->Name);
      // A copy taken when watching starts; later changes of the node's address don't reach it, so
      // a test can check that the address was set before the heartbeat began.
      watchedAt[n->Name] = n->Address;
    };
    h.stopHeartbeat = [this](const std::string& n) { calls.push_back("unwatch " + n); };
    return h;
  }
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

TEST(SchedulerTreeTest, GrowingTreeOfTwoByTwo) {
  Recorder r;
  Tree t({0, 2, 2}, r.Hooks());
  ASSERT_TRUE(t.checkParameters());
  EXPECT_EQ(t.MaxLeafNodeCount(), 4);

  struct Step {
    std::string leaf;
    std::string answer;  // or the error
    Calls calls;
  };
  // The steps share one tree, so their order matters. C finds d1-aaaa full with A and B and no
  // parent above it, so a second level 1 node and a top joining both are created. A leaf that
  // joins an existing node is stored before the parent is told; a new chain is told first and
  // stored last. The repeated A is answered though the tree is full, so a known name isn't held to
  // the limit.
  const Step steps[] = {
      {"A",
       "d1-aaaa:22771",
       {"create d1-aaaa 1", "watch d1-aaaa", "tell d1-aaaa>A", "store d1-aaaa[A,]"}},
      {"B", "d1-aaaa:22771", {"store d1-aaaa[A,B,]", "tell d1-aaaa>B"}},
      {"C",
       "d1-bbbb:22771",
       {"create d1-bbbb 1", "watch d1-bbbb", "create d2-cccc 2", "watch d2-cccc", "tell d1-bbbb>C",
        "tell d2-cccc>d1-bbbb", "tell d2-cccc>d1-aaaa",
        "store d1-bbbb[C,] d2-cccc[d1-aaaa,d1-bbbb,]"}},
      {"D", "d1-bbbb:22771", {"store d1-bbbb[C,D,]", "tell d1-bbbb>D"}},
      {"E", "the max number 4 of nodes is reached", {}},
      {"A", "d1-aaaa:22771", {}},  // again: same answer, nothing changes
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.leaf);
    auto answer = t.addLeafNode(s.leaf, s.leaf + ":22772");
    EXPECT_EQ(answer ? *answer : answer.error().Text(), s.answer);
    EXPECT_EQ(r.Take(), s.calls);
  }
  EXPECT_EQ(t.LeafNodeCount(), 4);
  EXPECT_EQ(t.NextParentName(), "d1-bbbb");
  auto top = t.getNonLeafNodeInfo("d2-cccc");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->leaderAddress, "");
  EXPECT_EQ(top->children,
            (std::vector<Child>{{"d1-aaaa", "d1-aaaa:22771"}, {"d1-bbbb", "d1-bbbb:22771"}}));
  auto inner = t.getNonLeafNodeInfo("d1-aaaa");
  EXPECT_EQ(inner->leaderAddress, "d2-cccc:22771");
  EXPECT_EQ(inner->String(),
            "name: d1-aaaa children: [{A A:22772} {B B:22772}] leader: d2-cccc:22771");
  EXPECT_EQ(t.getNonLeafNodeInfo("d9-zzzz").error().Text(), "node doesn't exist");
}

TEST(SchedulerTreeTest, EmptyLevelsHoldOneLeafAndBadFanOutsAreRefused) {
  Recorder r;
  Tree t({0}, r.Hooks());
  ASSERT_TRUE(t.checkParameters());
  EXPECT_TRUE(t.addLeafNode("A", "a"));
  EXPECT_EQ(t.addLeafNode("B", "b").error().Text(), "the max number 1 of nodes is reached");

  // A zero is refused at level 2 although level 1 is valid; entry 0 is exempt, being 0 in every
  // tree here.
  Tree zero({0, 2, 0}, r.Hooks());
  EXPECT_EQ(zero.checkParameters().error().Text(), "invalids levels: level value must >0");
  Tree small({0, 1}, r.Hooks());
  // Restore returns no status, so a count above the limit, here 2 against 1, comes to light in
  // checkParameters.
  small.Restore({{{"A", std::make_shared<Node>()}, {"B", std::make_shared<Node>()}}}, 2);
  EXPECT_EQ(small.checkParameters().error().Text(), "leafNodeCount(2) > maxLeafNodeCount(1)");
}

TEST(SchedulerTreeTest, AfterARebuildTheFirstLeafFindsANodeWithRoom) {
  Recorder r;
  Tree t({0, 2, 2}, r.Hooks());
  auto leaf = std::make_shared<Node>();
  leaf->Name = "A";
  auto full = std::make_shared<Node>();
  full->Level = 1;
  full->Name = "d1-full";
  full->Address = "full:1";
  full->Children.emplace();
  // Copied while the child map is still empty, so each node gets its own map and leaves added to
  // one don't appear in the other.
  auto room = std::make_shared<Node>(*full);
  room->Name = "d1-room";
  room->Address = "room:1";
  (*room->Children)["A"] = leaf;
  leaf->parent = room.get();
  for (const char* n : {"X", "Y"}) {
    auto l = std::make_shared<Node>();
    l->Name = n;
    l->parent = full.get();
    (*full->Children)[n] = l;
  }
  // The leaf count is passed in separately: X and Y hang under d1-full but aren't in level 0, and
  // 3 is still below the limit of 2 * 2 = 4, so B may enter.
  t.Restore({{{"A", leaf}}, {{"d1-full", full}, {"d1-room", room}}}, 3);
  ASSERT_TRUE(t.checkParameters());
  EXPECT_EQ(t.NextParentName(), "");
  // d1-full sorts first but holds 2 of 2, so the search goes on to d1-room, which holds 1 of 2.
  EXPECT_EQ(*t.addLeafNode("B", "b"), "room:1");
  EXPECT_EQ(r.Take(), (Calls{"tell d1-room>B", "store d1-room[A,B,]"}));
  EXPECT_EQ(t.NextParentName(), "d1-room");
}

TEST(SchedulerTreeTest, FailedNotificationStoresTheParentAgainWithoutTheLeaf) {
  Recorder r;
  Tree t({0, 3}, r.Hooks());
  ASSERT_TRUE(t.checkParameters());
  ASSERT_TRUE(t.addLeafNode("A", "a"));
  r.Take();
  r.failNotify = {"d1-aaaa>B"};
  EXPECT_EQ(t.addLeafNode("B", "b").error().Text(), "notify failed");
  // The record with B is written before d1-aaaa is told, so when telling fails a second store has
  // to replace it; otherwise the record would go on listing a leaf the tree dropped.
  EXPECT_EQ(r.Take(), (Calls{"store d1-aaaa[A,B,]", "tell d1-aaaa>B", "store d1-aaaa[A,]"}));
  EXPECT_EQ(t.LeafNodeCount(), 1);
  // A failed store takes the leaf out as well.
  r.failNotify.clear();
  r.failStore = true;
  EXPECT_EQ(t.addLeafNode("B", "b").error().Text(), "etcd down");
  EXPECT_EQ(t.getNonLeafNodeInfo("d1-aaaa")->children.size(), 1u);
}

TEST(SchedulerTreeTest, FailedChainRemovesWhatItCreated) {
  Recorder r;
  Tree t({0, 1, 2}, r.Hooks());
  ASSERT_TRUE(t.checkParameters());
  ASSERT_TRUE(t.addLeafNode("A", "a"));
  r.Take();
  // B needs a new d1 and a new top d2; the top's creation fails.
  r.failCreate = {"d2-cccc"};
  EXPECT_EQ(t.addLeafNode("B", "b").error().Text(), "create d2-cccc failed");
  // Undoing covers d1-bbbb, which was created and watched, but not d2-cccc, whose creation failed;
  // the watch ends before the node is removed.
  EXPECT_EQ(r.Take(), (Calls{"create d1-bbbb 1", "watch d1-bbbb", "create d2-cccc 2",
                             "unwatch d1-bbbb", "remove d1-bbbb"}));
  EXPECT_EQ(t.LeafNodeCount(), 1);
  EXPECT_EQ(t.getNonLeafNodeInfo("d1-bbbb").error().Text(), "node doesn't exist");
  // A notification failure undoes the chain too.
  r.failCreate.clear();
  // The failed attempt used up bbbb and cccc, so this one draws dddd for the level 1 node and eeee
  // for the top.
  r.failNotify = {"d2-eeee>d1-aaaa"};
  EXPECT_FALSE(t.addLeafNode("B", "b"));
  const auto calls = r.Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove d1-dddd"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove d2-eeee"), 1);
}

TEST(SchedulerTreeTest, StaticTreeWaitsForItsDomainScheduler) {
  Recorder r;
  Tree t({0, 10}, r.Hooks());
  ASSERT_TRUE(t.checkParameters());
  EXPECT_EQ(*t.addLeafNodeStatically("A", "a"), "");
  EXPECT_EQ(*t.addLeafNodeStatically("B", "b"), "");
  EXPECT_EQ(*t.addLeafNodeStatically("A", "a"), "");  // still waiting
  r.Take();
  auto x = t.addNonLeafNodeStatically("X");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->children, (std::vector<Child>{{"A", "a"}, {"B", "b"}}));
  // The waiting leaves are attached one by one, each stored before it is told, so the first record
  // lists A alone. They hear of X through the local hook, while for C, which registers later, X is
  // told instead.
  EXPECT_EQ(r.Take(), (Calls{"create X 1", "watch X", "store X[A,]", "local A<X", "store X[A,B,]",
                             "local B<X"}));
  EXPECT_EQ(*t.addLeafNodeStatically("C", "c"), "X:22771");
  EXPECT_EQ(r.Take(), (Calls{"store X[A,B,C,]", "tell X>C"}));
  // The same name again: its summary, nothing else.
  EXPECT_EQ(t.addNonLeafNodeStatically("X")->children.size(), 3u);
  EXPECT_TRUE(r.Take().empty());
  // Another name takes X's place and the leaves.
  auto y = t.addNonLeafNodeStatically("Y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->children.size(), 3u);
  EXPECT_EQ(*t.addLeafNodeStatically("D", "d"), "Y:22771");
}

TEST(SchedulerTreeTest, ResetBringsBackEveryDomainSchedulerAndStoresNewAddresses) {
  Recorder r;
  Tree t({0, 2}, r.Hooks());
  auto leaf = std::make_shared<Node>();
  leaf->Name = "A";
  auto d = std::make_shared<Node>();
  d->Level = 1;
  d->Name = "d1-x";
  // Differs from the d1-x:22771 the provider hook answers, which is what makes the reset store the
  // record and tell A.
  d->Address = "old:1";
  d->Children.emplace();
  (*d->Children)["A"] = leaf;
  leaf->parent = d.get();
  t.Restore({{{"A", leaf}}, {{"d1-x", d}}}, 1);
  ASSERT_TRUE(t.resetNonLeafNode());
  // The local scheduler below learns the new address too.
  EXPECT_EQ(r.Take(), (Calls{"create d1-x 1", "store d1-x[A,]", "watch d1-x", "tell d1-x>A",
                             "local A<d1-x"}));
  // Would be old:1 if the heartbeat started before the new address was put in the node.
  EXPECT_EQ(r.watchedAt["d1-x"], "d1-x:22771");
  EXPECT_EQ(t.getNonLeafNodeInfo("d1-x")->name, "d1-x");
  EXPECT_EQ(*t.addLeafNode("A", "a"), "d1-x:22771");
}

TEST(SchedulerTreeTest, ResetSkipsAMemberThatCannotBeTold) {
  Recorder r;
  Tree t({0, 3}, r.Hooks());
  auto d = std::make_shared<Node>();
  d->Level = 1;
  d->Name = "d1-x";
  // Already the address the provider answers, so the reset makes no store and no local call,
  // unlike the test above.
  d->Address = "d1-x:22771";
  d->Children.emplace();
  NodeMap leaves;
  for (const char* n : {"A", "B", "C"}) {
    auto leaf = std::make_shared<Node>();
    leaf->Name = n;
    leaf->parent = d.get();
    (*d->Children)[n] = leaf;
    leaves[n] = leaf;
  }
  t.Restore({leaves, {{"d1-x", d}}}, 3);
  // B sits between A and C in name order, so the call for C proves that the loop went on after the
  // failure.
  r.failNotify = {"d1-x>B"};
  ASSERT_TRUE(t.resetNonLeafNode());
  EXPECT_EQ(r.Take(),
            (Calls{"create d1-x 1", "watch d1-x", "tell d1-x>A", "tell d1-x>B", "tell d1-x>C"}));
  EXPECT_EQ(t.getNonLeafNodeInfo("d1-x")->children.size(), 3u);
}

TEST(SchedulerTreeTest, FailedChainIsDroppedByTheNodeItEndsAt) {
  Recorder r;
  Tree t({0, 1, 3}, r.Hooks());
  ASSERT_TRUE(t.checkParameters());
  ASSERT_TRUE(t.addLeafNode("A", "a"));
  ASSERT_TRUE(t.addLeafNode("B", "b"));  // d1-bbbb under a new top d2-cccc
  r.Take();
  // C needs a new d1 under d2-cccc, which fails to take it.
  r.failNotify = {"d2-cccc>d1-dddd"};
  EXPECT_EQ(t.addLeafNode("C", "c").error().Text(), "notify failed");
  // The chain ends at d2-cccc, which was there before: it is asked to drop the new member but is
  // itself neither unwatched nor removed. The failure comes before any store, so no record has to
  // be put right.
  EXPECT_EQ(r.Take(),
            (Calls{"create d1-dddd 1", "watch d1-dddd", "tell d1-dddd>C", "tell d2-cccc>d1-dddd",
                   "drop d2-cccc>d1-dddd", "unwatch d1-dddd", "remove d1-dddd"}));
  EXPECT_EQ(t.getNonLeafNodeInfo("d2-cccc")->children.size(), 2u);
  EXPECT_EQ(t.LeafNodeCount(), 2);
}

}  // namespace
}  // namespace taskweave::scheduler::globalscheduler
