#include "pkg/common/loadbalance/loadbalance.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "test/support/memory/alloc_probe.h"

namespace taskweave::common::loadbalance {
namespace {

namespace probe = taskweave::test::support::memory;

std::string Text(const Node& n) {
  if (n.empty()) return "none";
  const auto* s = n.As<std::string>();
  return s ? *s : "?";
}

std::vector<std::string> Picks(LoadBalance& lb, int n, std::string_view key = "") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Text(lb.Next(key, false)));
  return out;
}

using Seq = std::vector<std::string>;

TEST(NodeTest, IdentityIsTypeAndValue) {
  EXPECT_EQ(Node(std::string("a")), Node("a"));
  EXPECT_FALSE(Node(1) == Node(int64_t{1}));
  EXPECT_FALSE(Node(1) == Node("1"));
  EXPECT_FALSE(Node() == Node("a"));
  EXPECT_EQ(Node(), Node());
  EXPECT_EQ(Node(3).TypeName(), "int");
}

TEST(WNGINXTest, PickSequencesForFixedWeights) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> nodes;
    Seq want;
  } cases[] = {
      {{{"a", 5}, {"b", 1}, {"c", 1}}, {"a", "a", "b", "a", "c", "a", "a", "a", "a", "b"}},
      {{{"a", 1}, {"b", 1}, {"c", 1}}, {"a", "b", "c", "a", "b", "c"}},  // ties: earliest first
      {{{"a", 70}, {"b", 30}}, {"a", "b", "a", "a", "a", "b", "a", "a", "b", "a"}},
      {{{"a", 0}, {"b", 0}}, {"a", "a", "a"}},
      {{{"only", 0}}, {"only", "only"}},
      {{}, {"none"}},
  };
  for (const auto& c : cases) {
    WNGINX lb;
    for (const auto& [n, w] : c.nodes) lb.Add(n, w);
    EXPECT_EQ(Picks(lb, static_cast<int>(c.want.size())), c.want);
  }
}

TEST(WNGINXTest, ResetRestartsAndRemoveKeepsOrder) {
  WNGINX lb;
  lb.Add("a", 5);
  lb.Add("b", 1);
  lb.Add("c", 1);
  Picks(lb, 3);
  lb.Reset();
  EXPECT_EQ(Picks(lb, 7), (Seq{"a", "a", "b", "a", "c", "a", "a"}));
  lb.Remove("a");
  lb.Reset();
  EXPECT_EQ(Picks(lb, 4), (Seq{"b", "c", "b", "c"}));
  lb.RemoveAll();
  EXPECT_TRUE(lb.Next("", false).empty());
}

TEST(WLVSTest, PickSequences) {
  {
    WLVS lb;
    lb.Add("a", 4);
    lb.Add("b", 3);
    lb.Add("c", 2);
    lb.Reset();
    EXPECT_EQ(Picks(lb, 18), (Seq{"a", "a", "b", "a", "b", "c", "a", "b", "c", "a", "a", "b", "a",
                                  "b", "c", "a", "b", "c"}));
  }
  {
    WLVS fresh;  // no Reset: starts at the second node
    for (const char* n : {"a", "b", "c"}) fresh.Add(n, 1);
    EXPECT_EQ(Picks(fresh, 4), (Seq{"b", "c", "a", "b"}));
  }
  {
    WLVS zero;
    zero.Add("a", 0);
    zero.Add("b", 0);
    zero.Reset();
    EXPECT_EQ(Picks(zero, 4), (Seq{"none", "b", "none", "b"}));
  }
}

TEST(WLVSTest, NoPositiveWeightLeftAnswersNoneInsteadOfLooping) {
  WLVS lb;
  lb.Add("heavy", 5);
  lb.Add("z1", 0);
  lb.Add("z2", 0);
  lb.Reset();
  lb.Remove("heavy");  // the remembered maximum stays 5: no node can reach the threshold
  Picks(lb, 2);        // the first lap still lets nodes through while the threshold is 0
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lb.Next("", false).empty());
}

TEST(RandomRRTest, ResetShufflesEveryNodeOnce) {
  RandomRR lb(42);
  for (const char* n : {"a", "b", "c", "d", "e"}) lb.Add(n, 1);
  std::set<Seq> orders;
  for (int round = 0; round < 20; ++round) {
    lb.Reset();
    Seq lap = Picks(lb, 5);
    EXPECT_EQ(std::set<std::string>(lap.begin(), lap.end()).size(), 5u);
    orders.insert(lap);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST(CHGenericTest, EmptyRingThenNodes) {
  CHGeneric ch;
  EXPECT_EQ(Text(ch.Next("k", false)), "");
  std::vector<std::string> nodes = {"n1", "n2", "n3", "n4"};
  for (const auto& n : nodes) ch.Add(n, 0);
  // The key anchored on the empty ring moves to the node with the smallest hash.
  std::string smallest = *std::min_element(
      nodes.begin(), nodes.end(),
      [](const auto& x, const auto& y) { return GetHashKeyCRC32(x) < GetHashKeyCRC32(y); });
  EXPECT_EQ(Text(ch.Next("k", false)), smallest);
  ch.Add(7, 0);  // not text: refused
  EXPECT_EQ(Text(ch.Next("k", false)), smallest);
}

// A pick of an anchored key allocates nothing, whatever the length of the node names.
TEST(CHGenericTest, AnchoredPickAllocatesNothing) {
  CHGeneric ch;
  for (int i = 0; i < 5; ++i) ch.Add("192.168.100." + std::to_string(100 + i) + ":22423", 1);
  const std::string key = "zd:cn:vqk:tenant:function:0-s-hello";
  const std::string first = Text(ch.Next(key, false));
  const auto before = probe::ThreadAllocations();
  for (int i = 0; i < 100; ++i) {
    Node n = ch.Next(key, false);
    ASSERT_EQ(*n.As<std::string>(), first);
  }
  EXPECT_EQ(probe::ThreadAllocations() - before, 0u);
  CHGeneric empty;
  (void)empty.Next(key, false);
  const auto emptyBefore = probe::ThreadAllocations();
  EXPECT_EQ(Text(empty.Next(key, false)), "");
  EXPECT_EQ(probe::ThreadAllocations() - emptyBefore, 0u);
}

TEST(CHGenericTest, StableWhenANodeIsAddedAndMovesOnRemoval) {
  CHGeneric ch;
  for (int i = 0; i < 10; ++i) ch.Add("node-" + std::to_string(i), 1);
  std::map<std::string, std::string> first;
  for (int k = 0; k < 200; ++k) {
    const std::string key = "key-" + std::to_string(k);
    first[key] = ch.NextText(key, false);
  }
  ch.Add("node-new", 1);
  for (const auto& [key, node] : first) EXPECT_EQ(ch.NextText(key, false), node) << key;

  // Removing a node sends its keys to the next node clockwise; adding it back keeps them there.
  const std::string victim = first["key-0"];
  ch.Remove(victim);
  const std::string moved = ch.NextText("key-0", false);
  EXPECT_NE(moved, victim);
  ch.Add(victim, 1);
  EXPECT_EQ(ch.NextText("key-0", false), moved);
  // move steps one node further round the ring.
  EXPECT_NE(ch.NextText("key-0", true), moved);

  // Keys that were never anchored land by hash: a fresh ring of the same nodes agrees.
  CHGeneric again;
  for (int i = 0; i < 10; ++i) again.Add("node-" + std::to_string(i), 1);
  again.Add("node-new", 1);
  for (int k = 0; k < 50; ++k) {
    const std::string key = "fresh-" + std::to_string(k);
    EXPECT_EQ(again.NextText(key, false), ch.NextText(key, false));
  }
}

TEST(ConcurrentCHGenericTest, HotKeyMovesOncePerHundredPicksInASecond) {
  concurrency::FakeClock clock;
  ConcurrentCHGeneric ch(100, clock);
  for (const char* n : {"a", "b", "c"}) ch.Add(n, 1);
  const std::string start = Text(ch.Next("hot", false));
  for (int i = 2; i <= 100; ++i) ASSERT_EQ(Text(ch.Next("hot", false)), start) << i;
  const std::string moved = Text(ch.Next("hot", false));  // the 101st pick
  EXPECT_NE(moved, start);

  // The same number of picks spread over more than a second does not move it.
  for (int i = 0; i < 99; ++i) {
    ASSERT_EQ(Text(ch.Next("hot", false)), moved);
    clock.Advance(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Text(ch.Next("hot", false)), moved);
}

TEST(NodeRRTest, NextAfterAddAndDel) {
  NodeRR rr;
  EXPECT_EQ(rr.Next("x"), "x");  // no hosts: the host itself
  for (const char* h : {"a", "b", "c"}) rr.Add(h);
  EXPECT_EQ(rr.Next("a"), "b");
  EXPECT_EQ(rr.Next("c"), "a");
  EXPECT_EQ(rr.Next("x"), "b");  // never added: counts as position 0
  rr.Del("b");
  EXPECT_EQ(rr.Next("b"), "a");  // old position 1 → position 2 is past the end of a, c
  EXPECT_EQ(rr.Next("a"), "c");

  NodeRR twice;
  twice.Add("a");
  twice.Add("b");
  twice.Add("b");
  twice.Del("b");
  EXPECT_EQ(twice.Next("a"), "b");
  twice.Del("b");
  EXPECT_EQ(twice.Next("a"), "a");
}

TEST(LBFactoryTest, Kinds) {
  auto wnginx = LBFactory(0);
  wnginx->Add("a", 3);
  wnginx->Add("b", 1);
  EXPECT_EQ(Picks(*wnginx, 4), (Seq{"a", "a", "b", "a"}));
  auto wlvs = LBFactory(1);
  wlvs->Add("a", 3);
  wlvs->Add("b", 1);
  wlvs->Reset();
  EXPECT_EQ(Picks(*wlvs, 4), (Seq{"a", "a", "a", "b"}));
  for (int kind : {2, 4, 9}) {
    auto ch = LBFactory(kind);
    ch->Add("a", 3);
    ch->Add("b", 1);
    const Seq p = Picks(*ch, 3, "k");
    EXPECT_EQ(p[0], p[1]) << kind;
    EXPECT_EQ(p[1], p[2]) << kind;
  }
}

}  // namespace
}  // namespace taskweave::common::loadbalance
