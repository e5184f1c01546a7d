/*
 * Checks the node cache on objects built in code, without a cluster. The tests cover the
 * conversion of a node object to NodeInfo, the life of a shared record through add, update and
 * delete, the pod table, and reads during concurrent writes. Most use a local NodeCache, so no
 * state passes from one test to another through the process-wide tables.
 */
#include "pkg/worker-manager/cache/nodecache/nodecache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::cache::nodecache {
namespace {

Object Node(const std::string& name, const std::string& cpu, bool ready = true,
            bool withAddress = true) {
  Object node = {
      {"metadata", {{"name", name}, {"labels", {{"zone", "a"}}}}},
      {"status",
       {{"allocatable", {{"cpu", cpu}, {"memory", "16Gi"}, {"ephemeral-storage", "100Gi"}}},
        {"conditions", {{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}}}};
  if (withAddress) {
    // The Hostname entry comes first, so the expected address is found only by selecting on the
    // type, not by taking the first entry.
    node["status"]["addresses"] = {{{"type", "Hostname"}, {"address", "n"}},
                                   {{"type", "InternalIP"}, {"address", "10.0.0.7"}}};
  }
  return node;
}

TEST(NodeCacheTest, RecordsTheNodesValues) {
  NodeInfo info = NodeInfoFromNode(Node("n1", "3920m"));
  EXPECT_EQ(info.NodeIP, "10.0.0.7");
  // 3920 millicores are 3.92 cores, rounded up to 4.
  EXPECT_EQ(info.AllocatableCPU, 4);
  EXPECT_EQ(info.AllocatableMemory, 16LL << 30);
  EXPECT_EQ(info.AllocatableStorage, 100LL << 30);
  EXPECT_TRUE(info.Status);
  EXPECT_EQ(info.Label.at("zone"), "a");

  NodeInfo bare = NodeInfoFromNode(Node("n2", "2", false, false));
  EXPECT_EQ(bare.NodeIP, "");
  EXPECT_EQ(bare.AllocatableCPU, 2);
  EXPECT_FALSE(bare.Status);
  // Without a status or labels, every field must equal its default, as the comparison covers all
  // members.
  EXPECT_EQ(NodeInfoFromNode(Object{{"metadata", {{"name", "x"}}}}), NodeInfo{});
}

TEST(NodeCacheTest, AddUpdateDelete) {
  test::support::logging::LogCapture logs;
  NodeCache cache;
  cache.AddNode(Node("n1", "2"));
  cache.AddNode(Node("n1", "8"));
  EXPECT_EQ(logs.Count("node n1 already exists in node list"), 1);
  NodeRecordPtr held = cache.GetNodeInfo("n1");
  ASSERT_NE(held, nullptr);
  // Still 2: the second add, with 8 cores, was ignored apart from the warning.
  EXPECT_EQ(held->Load().AllocatableCPU, 2);

  // An update changes the record the holder already has.
  cache.UpdateNode(Node("n1", "8", false));
  EXPECT_EQ(held->Load().AllocatableCPU, 8);
  EXPECT_FALSE(held->Load().Status);
  // Compares pointers, not values: the update must keep the same record object.
  EXPECT_EQ(cache.GetNodeInfo("n1"), held);

  // Updating a node that was never added creates it.
  cache.UpdateNode(Node("n2", "1"));
  ASSERT_NE(cache.GetNodeInfo("n2"), nullptr);
  auto names = cache.GetNodeList();
  // The list comes from a hash table, so it is sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"n1", "n2"}));

  cache.DeleteNode(Node("n3", "1"));
  EXPECT_EQ(logs.Count("node n3 does not exist in node list"), 1);
  EXPECT_EQ(cache.GetNodeList().size(), 2u);
  cache.DeleteNode(Node("n1", "1"));
  EXPECT_EQ(cache.GetNodeInfo("n1"), nullptr);
  EXPECT_EQ(held->Load().AllocatableCPU, 8);  // the holder keeps its record
}

TEST(NodeCacheTest, DynamicPodTable) {
  NodeCache cache;
  EXPECT_EQ(cache.QueryPodInfo("n"), "");
  cache.UpdatePodInfo("n", "p1");
  cache.UpdatePodInfo("n", "p2");
  EXPECT_EQ(cache.QueryPodInfo("n"), "p2");
  cache.DeletePodInfo("n");
  // Deleting an absent entry a second time has no effect.
  cache.DeletePodInfo("n");
  EXPECT_EQ(cache.QueryPodInfo("n"), "");
}

TEST(NodeCacheTest, ReadersAndWritersAtOnce) {
  NodeCache cache;
  cache.AddNode(Node("n", "1"));
  // Taken before the writer starts, so the loop below reads the same record that the updates
  // change in place.
  NodeRecordPtr held = cache.GetNodeInfo("n");
  std::thread writer([&] {
    for (int i = 1; i <= 200; ++i) cache.UpdateNode(Node("n", std::to_string(i)));
  });
  std::thread podWriter([&] {
    for (int i = 0; i < 200; ++i) cache.UpdatePodInfo("n", "p" + std::to_string(i));
  });
  std::int64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    std::int64_t cpu = held->Load().AllocatableCPU;
    // The single writer stores 1 to 200 in rising order, so a smaller value than the last one seen
    // would mean a lost or reordered update. Repeated values are fine, since the reader may be
    // faster.
    EXPECT_GE(cpu, last);  // updates are seen in order, never torn
    last = cpu;
    (void)cache.QueryPodInfo("n");
    (void)cache.GetNodeList();
  }
  // Both threads must finish first; only then are the final values fixed at 200 and p199.
  writer.join();
  podWriter.join();
  EXPECT_EQ(held->Load().AllocatableCPU, 200);
  EXPECT_EQ(cache.QueryPodInfo("n"), "p199");
}

}  // namespace
}  // namespace taskweave::worker_manager::cache::nodecache
