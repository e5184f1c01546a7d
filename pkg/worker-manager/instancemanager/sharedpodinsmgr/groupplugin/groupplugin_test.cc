/*
 * Checks the group scheduler on hand-made snapshots, looking at which worker each stack got, what
 * was deducted and what was logged. One table covers the deploy options, one test traces sorting
 * and set-aside workers by its numbers, and a last table covers stacks that fit nowhere. Schedule
 * changes both of its arguments, so each case needs its own workers and group.
 */
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/groupplugin/groupplugin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::groupplugin {
namespace {

using cache::ResourceGroupObject;
using cache::WorkerSnapshot;
using common::types::ResourceStack;

// The default CPU is far above what the stacks ask for, so memory alone decides unless a test sets
// it.
WorkerSnapshot Worker(std::string id, std::int64_t mem, std::int64_t cpu = 10000,
                      std::map<std::string, std::int64_t> custom = {}) {
  WorkerSnapshot s;
  s.WorkerID = std::move(id);
  s.FreeMem = mem;
  s.FreeCPU = cpu;
  s.FreeCustomResource = std::move(custom);
  return s;
}

// Takes memory before CPU, while ResourceStack is initialised with CPU before memory.
ResourceStack Stack(std::string id, common::types::Int mem, common::types::Int cpu = 100,
                    std::map<std::string, common::types::Int> custom = {}) {
  return ResourceStack{std::move(id), cpu, mem, std::move(custom)};
}

// The worker that took each stack, by stack id.
std::map<std::string, std::string> Placement(const ResourceGroupObject& g) {
  std::map<std::string, std::string> out;
  for (const auto& [id, obj] : g.ScheduledStackObject) {
    out[id] = obj->WorkerID;
  }
  return out;
}

// Every stack takes 1024. With "default", a drops from 4096 to 3072, still above b's 3000, and
// takes s2 too; at 2048 it loses s3 to b. "gather" stays on a throughout. "spread" uses a and b,
// refills once, uses both again and has no worker for s5. "other" never refills, so s3 fails.
TEST(GroupPluginTest, DeployOptionsPlaceStacks) {
  struct Case {
    std::string option;
    int stacks;
    bool ok;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"default", 3, true, {{"s1", "a"}, {"s2", "a"}, {"s3", "b"}}},
      {"gather", 3, true, {{"s1", "a"}, {"s2", "a"}, {"s3", "a"}}},
      {"spread", 3, true, {{"s1", "a"}, {"s2", "b"}, {"s3", "a"}}},
      {"spread", 5, false, {{"s1", "a"}, {"s2", "b"}, {"s3", "a"}, {"s4", "b"}}},
      {"other", 3, false, {{"s1", "a"}, {"s2", "b"}}},
  };
  for (const auto& c : cases) {
    std::vector<WorkerSnapshot> workers{Worker("a", 4096), Worker("b", 3000)};
    ResourceGroupObject g;
    g.DeployOption = c.option;
    for (int i = 1; i <= c.stacks; ++i) {
      g.ResourceStackList.push_back(Stack("s" + std::to_string(i), 1024));
    }
    EXPECT_EQ(BasicResGrpScheduler().Schedule(workers, g), c.ok) << c.option << c.stacks;
    // Checked for failing cases too: stacks placed before the failing one must still be recorded.
    EXPECT_EQ(Placement(g), c.want) << c.option << c.stacks;
    std::int64_t placed = 0;
    for (const auto& [worker, stacks] : g.ScheduledStackByWorker) {
      placed += static_cast<std::int64_t>(stacks.size());
    }
    // The records by worker and by stack ID must agree on how many stacks were placed.
    EXPECT_EQ(placed, static_cast<std::int64_t>(c.want.size()));
    // What was placed is taken from the snapshots.
    EXPECT_EQ(workers[0].FreeMem + workers[1].FreeMem, 4096 + 3000 - 1024 * placed);
  }
}

TEST(GroupPluginTest, LargestStacksFirstAndSetAsideWorkersReturn) {
  test::support::logging::LogCapture log;
  // "a" lacks the CPU for "big" and is set aside; it is offered again for the next stack.
  std::vector<WorkerSnapshot> workers{Worker("a", 3000, 100, {{"npu", 2}}),
                                      Worker("b", 2000, 1000, {{"npu", 1}})};
  ResourceGroupObject g;
  g.DeployOption = "default";
  g.ResourceStackList = {Stack("m1", 512, 50, {{"npu", 1}}), Stack("big", 1000, 500),
                         Stack("m2", 512, 60)};
  // Sorted order is big, m2, m1, with m2 ahead of m1 by CPU 60 against 50. Worker a has only 100
  // CPU, so big goes to b, leaving it 1000 memory. Then a takes m2 and keeps 40 CPU, too little
  // for m1, which goes to b and uses its last npu.
  ASSERT_TRUE(BasicResGrpScheduler().Schedule(workers, g));
  std::vector<std::string> order;
  for (const auto& s : g.ResourceStackList) {
    order.push_back(s.ID);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"big", "m2", "m1"}));
  EXPECT_EQ(Placement(g),
            (std::map<std::string, std::string>{{"big", "b"}, {"m2", "a"}, {"m1", "b"}}));
  EXPECT_EQ(workers[1].FreeCustomResource["npu"], 0);
  EXPECT_EQ(workers[0].FreeCPU, 40);
  // The placed stack's free amounts are its own copy.
  auto m1 = g.ScheduledStackObject.at("m1");
  m1->FreeResource.CustomResource["npu"] = 0;
  EXPECT_EQ(g.ResourceStackList[2].CustomResources.at("npu"), 1);
  EXPECT_EQ(m1->FreeResource.Memory, 512);
  EXPECT_GE(log.Count("insufficient cpu for 500 of resource stack big"), 1);
}

// In each failing case the stack sorted first is the one that fails, which is why nothing may be
// recorded. "huge" is tried before "small" although it is listed second.
TEST(GroupPluginTest, FailsWhenAStackFitsNowhere) {
  test::support::logging::LogCapture log;
  struct Case {
    const char* name;
    std::vector<WorkerSnapshot> workers;
    std::vector<ResourceStack> stacks;
    bool ok;
    const char* logged;
  } cases[] = {
      {"no stacks", {Worker("a", 100)}, {}, true, ""},
      {"no snapshots", {}, {Stack("s", 1)}, false, "insufficient resource of resource stack s"},
      {"large stack fails the call though a smaller fits",
       {Worker("a", 1000)},
       {Stack("small", 10), Stack("huge", 5000)},
       false,
       "insufficient mem for 5000"},
      {"cpu", {Worker("a", 1000, 50)}, {Stack("c", 10, 100)}, false, "insufficient cpu for 100"},
      {"missing custom",
       {Worker("a", 1000)},
       {Stack("n", 10, 1, {{"npu", 1}})},
       false,
       "insufficient npu for 1 of resource stack n"},
      {"equal amounts fit",
       {Worker("a", 1000, 100, {{"npu", 1}})},
       {Stack("e", 1000, 100, {{"npu", 1}})},
       true,
       ""},
  };
  // Not const, because Schedule deducts from the case's own workers.
  for (auto& c : cases) {
    ResourceGroupObject g;
    g.DeployOption = "default";
    g.ResourceStackList = c.stacks;
    EXPECT_EQ(BasicResGrpScheduler().Schedule(c.workers, g), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(g.ScheduledStackObject.size(), c.stacks.size()) << c.name;
    } else {
      // Only failing cases name a log text; the text tells which resource ran short.
      EXPECT_GE(log.Count(c.logged), 1) << c.name;
      EXPECT_TRUE(g.ScheduledStackObject.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::groupplugin
