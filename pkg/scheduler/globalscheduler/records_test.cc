// The tree's records in a real etcd: the stored bytes, rebuilds of several depths, two tops,
// and the prefix delete.
#include "pkg/scheduler/globalscheduler/records.h"

#include <gtest/gtest.h>

#include "test/support/etcd/etcd_server.h"

namespace taskweave::scheduler::globalscheduler {
namespace {

namespace etcd3 = taskweave::common::etcd3;

// Runs against one shared etcd through a real client, so each test clears the tree's prefix before
// it starts; keys left by an earlier test would otherwise turn up as extra nodes or a second top.
class TreeRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd3::EtcdConfig cfg;
    cfg.Servers = {test::support::etcd::SharedEtcd().Endpoint()};
    auto c = etcd3::NewEtcdWatcher(cfg);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::make_unique<etcd3::EtcdClient>(std::move(*c));
    records_ = std::make_unique<TreeRecords>(client_.get());
    ASSERT_TRUE(client_->Delete(Call(), kTreePrefix, {etcd3::WithPrefix()}));
  }
  // Makes a fresh deadline for each call, since one context kept for a whole test would run out
  // after five seconds.
  static etcd3::EtcdCtxInfo Call() {
    return etcd3::CreateEtcdCtxInfo(
        etcd3::Context::WithTimeout(etcd3::Context::Background(), std::chrono::seconds(5)));
  }
  // Gives an empty string for a failed read as well as for an absent key, so a comparison with the
  // expected bytes fails in both cases.
  std::string Get(const std::string& key) {
    auto rsp = client_->GetResponse(Call(), key);
    return rsp && !rsp->kvs.empty() ? rsp->kvs[0].value : "";
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    auto rsp = client_->GetResponse(Call(), kTreePrefix, {etcd3::WithPrefix()});
    for (const auto& kv : rsp->kvs) out.push_back(kv.key);
    return out;
  }

  std::unique_ptr<etcd3::EtcdClient> client_;
  std::unique_ptr<TreeRecords> records_;
};

// Links the children both ways: the map owns them, while parent is a raw pointer that holds only
// as long as the returned node lives. Emplacing the map even without children makes the node
// marshal as {} and not as null.
NodePtr Domain(int level, std::string name, std::string address, std::vector<NodePtr> children) {
  auto n = std::make_shared<Node>();
  n->Level = level;
  n->Name = std::move(name);
  n->Address = std::move(address);
  n->Children.emplace();
  for (auto& c : children) {
    c->parent = n.get();
    (*n->Children)[c->Name] = c;
  }
  return n;
}

NodePtr Leaf(std::string name, std::string address) {
  auto n = std::make_shared<Node>();
  n->Name = std::move(name);
  n->Address = std::move(address);
  return n;
}

// Pins the stored format, field order included, because records written by one leader are read by
// the next.
TEST_F(TreeRecordsTest, OneDomainSchedulerByteForByteAndBack) {
  auto d = Domain(1, "d1-a", "10.0.0.5:22771",
                  {Leaf("A", "10.0.0.1:22772"), Leaf("B", "10.0.0.2:22772")});
  ASSERT_TRUE(records_->updateEtcd({d.get()}));
  EXPECT_EQ(Get("/zd/scheduler/business/vqk/domain-1/d1-a"),
            R"({"children":{"A":{"children":null,"level":0,"name":"A","address":"10.0.0.1:22772"},)"
            R"("B":{"children":null,"level":0,"name":"B","address":"10.0.0.2:22772"}},)"
            R"("level":1,"name":"d1-a","address":"10.0.0.5:22771"})");
  auto empty = Domain(1, "d1-e", "e:1", {});
  EXPECT_EQ(*MarshalNode(*empty), R"({"children":{},"level":1,"name":"d1-e","address":"e:1"})");

  auto t = records_->recoverTreeFromEtcd();
  ASSERT_TRUE(t) << t.error().Text();
  // A single record yields two levels: d1-a at 1 and, known just from its child list, the leaves A
  // and B at 0.
  ASSERT_EQ(t->levels.size(), 2u);
  EXPECT_EQ(t->leafNodeCount, 2);
  EXPECT_EQ(t->levels[0].at("A")->parent, t->levels[1].at("d1-a").get());
  EXPECT_EQ(t->levels[1].at("d1-a")->Address, "10.0.0.5:22771");
}

TEST_F(TreeRecordsTest, DeeperTreesRebuildWithTheirOwnRecordsAsChildren) {
  for (int depth : {3, 4}) {
    SCOPED_TRACE(depth);
    // Each depth starts clean; a domain-3 key left over would change the number of levels found.
    ASSERT_TRUE(client_->Delete(Call(), kTreePrefix, {etcd3::WithPrefix()}));
    auto a = Domain(1, "d1-a", "a:1", {Leaf("A", "A:1")});
    auto b = Domain(1, "d1-b", "b:1", {Leaf("B", "B:1"), Leaf("C", "C:1")});
    auto c = Domain(2, "d2-c", "c:1", {a, b});
    std::vector<const Node*> all{a.get(), b.get(), c.get()};
    NodePtr top;
    if (depth == 4) {
      top = Domain(3, "d3-t", "t:1", {c});
      all.push_back(top.get());
    }
    ASSERT_TRUE(records_->updateEtcd(all));
    auto t = records_->recoverTreeFromEtcd();
    ASSERT_TRUE(t) << t.error().Text();
    ASSERT_EQ(t->levels.size(), static_cast<std::size_t>(depth));
    EXPECT_EQ(t->leafNodeCount, 3);
    const Node* d2 = t->levels[2].at("d2-c").get();
    EXPECT_EQ(t->levels[1].at("d1-a")->parent, d2);
    // Compares pointers to show that the parent and the level map share one node. The short entry
    // inside d2-c carries no children, so B and C, counted next, must come from d1-b's own record.
    EXPECT_EQ(d2->Children->at("d1-b").get(), t->levels[1].at("d1-b").get());
    EXPECT_EQ(t->levels[1].at("d1-b")->Children->size(), 2u);
    EXPECT_EQ(t->levels[0].at("C")->parent, t->levels[1].at("d1-b").get());
  }
}

TEST_F(TreeRecordsTest, TwoTopsAndBadRecordsFailTheRebuild) {
  auto a = Domain(1, "d1-a", "a:1", {});
  auto b = Domain(1, "d1-b", "b:1", {});
  // Both records are at level 1, so the last two keys name the same level and no single top
  // exists.
  ASSERT_TRUE(records_->updateEtcd({a.get(), b.get()}));
  EXPECT_EQ(records_->recoverTreeFromEtcd().error().Text(),
            "etcd data: tree exist more than one top node");
  EXPECT_EQ(BuildTree(-1, {}).error().Text(), "invalid levelNum -1");
  etcd3::KeyValue bad;
  bad.key = "/zd/scheduler/business/vqk/domain-1/x";
  bad.value = "{nope";
  EXPECT_FALSE(BuildTree(2, {bad}));
}

TEST_F(TreeRecordsTest, DeleteTakesEveryKeyUnderTheNodesKey) {
  auto a = Domain(1, "d1-a", "a:1", {});
  auto other = Domain(1, "d1-b", "b:1", {});
  ASSERT_TRUE(records_->updateEtcd({a.get(), other.get()}));
  // This key begins with the key of d1-a, while that of d1-b does not, so just the latter survives
  // the delete.
  ASSERT_TRUE(client_->Put(Call(), NodeKey(*a) + "/extra", "x"));
  ASSERT_TRUE(records_->deleteNodeInEtcd(*a));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"/zd/scheduler/business/vqk/domain-1/d1-b"}));
}

}  // namespace
}  // namespace taskweave::scheduler::globalscheduler
