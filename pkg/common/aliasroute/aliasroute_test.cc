/*
 * Feeds alias tables with events or records and reads them back through picks, Size and String.
 * The table tests build their own tables, so the process-wide one is not touched, and since a pick
 * advances the rotation, the order of calls within a test decides what the next pick returns. The
 * key parser is tested apart, on well-formed and malformed keys.
 */
#include "pkg/common/aliasroute/aliasroute.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "pkg/common/jsoncodec/writer.h"

namespace taskweave::common::aliasroute {
namespace {

using etcd3::Event;

const std::string kKey = "/zd/aliases/business/vqk/tenant/t1/function/0-s-f/prod";
// The URN that kKey spells, so a DELETE of kKey removes a record stored under it.
const std::string kURN = "zd:cn:vqk:t1:function:0-s-f:prod";

std::string AliasJSON(const std::string& urn,
                      const std::vector<std::pair<std::string, double>>& rc) {
  Alias a;
  a.AliasURN = urn;
  a.Name = "prod";
  a.RoutingConfigs.emplace();
  for (const auto& [v, w] : rc) a.RoutingConfigs->push_back({v, w});
  return jsoncodec::Marshal(a);
}

Event Put(const std::string& key, const std::string& value) {
  return Event{Event::PUT, key, value, "", 1};
}

std::vector<std::string> Picks(Aliases& t, const std::string& urn, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(t.GetFuncVersionURN(urn));
  return out;
}

using Seq = std::vector<std::string>;

// Each pick adds the weights to running scores, takes the highest (the first on a tie) and lowers
// it by the weight total. For 70 and 30 the A/B scores before each choice run 70/30, 40/60,
// 110/-10, 80/20, 50/50, 20/80, 90/10, 60/40, 30/70, 100/0; then both are 0 and the cycle repeats.
TEST(AliasesTest, WeightedRotationTable) {
  // Only the ratio counts, so 0.7/0.3 and 70/30 share one sequence. With all weights at 0 the
  // first entry is expected each time, and an empty routing list gives an empty string.
  struct Case {
    std::vector<std::pair<std::string, double>> routing;
    Seq want;
  } cases[] = {
      {{{"A", 0.7}, {"B", 0.3}}, {"A", "B", "A", "A", "A", "B", "A", "A", "B", "A"}},
      {{{"A", 70}, {"B", 30}}, {"A", "B", "A", "A", "A", "B", "A", "A", "B", "A"}},
      {{{"A", 0.5}, {"B", 0.5}}, {"A", "B", "A", "B"}},
      {{{"A", 0}}, {"A", "A"}},
      {{{"A", 0}, {"B", 0}}, {"A", "A", "A"}},
      {{{"A", 0.005}, {"B", 0.01}}, {"B", "B", "B", "B", "B"}},  // 0.005 → weight 0
      {{}, {""}},
  };
  for (const auto& c : cases) {
    Aliases t;
    ASSERT_TRUE(ProcessAliasEvent(Put(kKey, AliasJSON(kURN, c.routing)), t));
    EXPECT_EQ(Picks(t, kURN, static_cast<int>(c.want.size())), c.want);
  }
}

TEST(AliasesTest, ConcurrentPicksKeepTheExactShares) {
  Aliases t;
  ASSERT_TRUE(ProcessAliasEvent(Put(kKey, AliasJSON(kURN, {{"A", 0.7}, {"B", 0.3}})), t));
  constexpr int kThreads = 4;
  constexpr int kPicks = 2500;  // 10000 picks: whole cycles of ten
  // One map per thread, sized before the threads start, so counting needs no lock; they are merged
  // after the joins.
  std::vector<std::map<std::string, int>> counts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPicks; ++n) ++counts[i][t.GetFuncVersionURN(kURN)];
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, int> total;
  for (const auto& c : counts) {
    for (const auto& [k, v] : c) total[k] += v;
  }
  // 1000 cycles of 7 A and 3 B. The total is exact only because picks on one alias run one at a
  // time.
  EXPECT_EQ(total, (std::map<std::string, int>{{"A", 7000}, {"B", 3000}}));
}

TEST(AliasesTest, SecondPutReplacesAndRestartsTheRotation) {
  Aliases t;
  ASSERT_TRUE(ProcessAliasEvent(Put(kKey, AliasJSON(kURN, {{"A", 0.5}, {"B", 0.5}})), t));
  // Moves the rotation on so that B would be next; starting at C below shows that the second PUT
  // reset it.
  EXPECT_EQ(t.GetFuncVersionURN(kURN), "A");
  ASSERT_TRUE(ProcessAliasEvent(Put(kKey, AliasJSON(kURN, {{"C", 0.5}, {"D", 0.5}})), t));
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_EQ(Picks(t, kURN, 3), (Seq{"C", "D", "C"}));
}

TEST(AliasesTest, EventsThatLeaveTheTableAlone) {
  Aliases t;
  ASSERT_TRUE(ProcessAliasEvent(Put(kKey, AliasJSON(kURN, {{"A", 1}})), t));
  // A deletion of an alias never added, a SYNCED, an ERROR: no change, no error.
  EXPECT_TRUE(ProcessAliasEvent(
      Event{Event::DELETE, "/zd/aliases/business/vqk/tenant/t1/function/0-s-f/other", "", "", 2},
      t));
  EXPECT_TRUE(ProcessAliasEvent(Event{Event::SYNCED, "", "now", "", 0}, t));
  EXPECT_TRUE(ProcessAliasEvent(Event{Event::ERROR, "", "boom", "", 0}, t));
  EXPECT_EQ(t.Size(), 1u);
  // A value that is not JSON: the decoding error, table unchanged.
  auto bad = ProcessAliasEvent(Put(kKey, "not json"), t);
  EXPECT_FALSE(bad);
  // Decoding fails before AddAlias is reached, so the earlier routing still serves.
  EXPECT_EQ(t.GetFuncVersionURN(kURN), "A");
  // The deletion of its key removes it.
  EXPECT_TRUE(ProcessAliasEvent(Event{Event::DELETE, kKey, "", "", 3}, t));
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.GetFuncVersionURN(kURN), "");
}

TEST(AliasesTest, RecordStoredUnderItsOwnURN) {
  Aliases t;
  // The value names another URN than its key does. The PUT files the record under the value's URN,
  // while the DELETE looks for the one built from the key and finds nothing.
  const std::string other = "zd:cn:vqk:t1:function:0-s-f:elsewhere";
  ASSERT_TRUE(ProcessAliasEvent(Put(kKey, AliasJSON(other, {{"A", 1}})), t));
  EXPECT_EQ(t.GetFuncVersionURN(other), "A");
  EXPECT_EQ(t.GetFuncVersionURN(kURN), "");
  ASSERT_TRUE(ProcessAliasEvent(Event{Event::DELETE, kKey, "", "", 2}, t));
  EXPECT_EQ(t.GetFuncVersionURN(other), "A");  // not removed by its key's deletion
}

TEST(AliasesTest, StringIsSortedJSON) {
  Aliases t;
  EXPECT_EQ(t.String(), "{}");
  Alias b;
  b.AliasURN = "b";
  b.RoutingConfigs = std::vector<routingConfig>{{"v1", 0.5}};
  Alias a;
  a.AliasURN = "a";
  // Added in reverse order to show that the output sorts by URN; a has no routing list and so
  // prints null.
  t.AddAlias(b);
  t.AddAlias(a);
  EXPECT_EQ(t.String(),
            R"({"a":{"routingconfig":null,"aliasUrn":"a","functionUrn":"","functionVersionUrn":"",)"
            R"("name":"","description":"","functionVersion":"","revisionId":""},)"
            R"("b":{"routingconfig":[{"functionVersionUrn":"v1","weight":0.5}],"aliasUrn":"b",)"
            R"("functionUrn":"","functionVersionUrn":"","name":"","description":"",)"
            R"("functionVersion":"","revisionId":""}})");
}

// The second row passes since only the words aliases, tenant and function are compared. The third
// fails that check yet still gets a URN, because building one depends only on the number of parts.
// The last two split into 9 and 11 parts instead of 10, so their fields stay empty.
TEST(AliasKeyTest, Table) {
  struct Case {
    std::string key;
    bool isAlias;
    std::string urn;
  } cases[] = {
      {kKey, true, kURN},
      {"/x/aliases/y/vqk/tenant/t1/function/f/a", true, "zd:cn:vqk:t1:function:f:a"},
      {"/zd/other/business/vqk/tenant/t1/function/f/a", false, "zd:cn:vqk:t1:function:f:a"},
      {"/zd/aliases/business/vqk/tenant/t1/function/f", false, "zd:cn:::function:"},
      {"/zd/aliases/business/vqk/tenant/t1/function/f/a/b", false, "zd:cn:::function:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAlias(c.key), c.isAlias) << c.key;
    EXPECT_EQ(BuildURNFromAliasKey(c.key), c.urn) << c.key;
  }
  AliasKey k;
  auto st = k.ParseFrom("/a/b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to parse an alias key /a/b, incorrect length");
}

}  // namespace
}  // namespace taskweave::common::aliasroute
