/*
 * Checks how a worker is judged for a scale-up request: filters decide whether it qualifies, and
 * scorers then rate it. Judge builds the plugins from the request, runs the resource filter first
 * and adds up the resource and locality scores of a worker that passes. The tables pin exact
 * totals, so integer truncation and the locality share are part of what is tested. The last test
 * sets weights through options and calls the plugins directly.
 */
#include "pkg/worker-manager/instancemanager/sharedpodinsmgr/instanceplugin/instanceplugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::instanceplugin {
namespace {

// The empty default applier differs from Worker's default node1, so a case that names neither gets
// the lower locality score, 50 instead of 100.
ScaleUpRequest Request(std::int64_t cpu, std::int64_t mem,
                       std::map<std::string, std::int64_t> custom = {}, std::string applier = "") {
  ScaleUpRequest r;
  r.ResourceSpec.CPU = cpu;
  r.ResourceSpec.Memory = mem;
  r.ResourceSpec.CustomResource = std::move(custom);
  r.Applier = std::move(applier);
  return r;
}

WorkerSnapshot Worker(std::int64_t cpu, std::int64_t mem,
                      std::map<std::string, std::int64_t> custom = {}, std::string node = "node1") {
  WorkerSnapshot s;
  s.FreeCPU = cpu;
  s.FreeMem = mem;
  s.FreeCustomResource = std::move(custom);
  s.DeployNode = std::move(node);
  return s;
}

// The plugin set a placement builds for one request, and the total of a worker that passes.
std::optional<std::int64_t> Judge(const WorkerSnapshot& w, const ScaleUpRequest& r) {
  auto filter = NewResourceFilter(WithCustomFilter(GetCustonResourcesFilterFunc(r)));
  if (!filter.Filter(w, r)) {
    // nullopt keeps a filtered worker apart from one that passes with a low total, such as the 50
    // of an exact fit.
    return std::nullopt;
  }
  std::vector<std::unique_ptr<Scorer>> scorers;
  scorers.push_back(std::make_unique<ResourceScorer>(
      NewResourceScorer(WithCustomAlgorithm(GetCustonResourcesAlgorithm(r)))));
  scorers.push_back(std::make_unique<LocalityScorer>(NewLocalityScorer()));
  std::int64_t total = 0;
  for (const auto& s : scorers) {
    total += s->Score(w, r);
  }
  return total;
}

TEST(InstancePluginTest, MostFreeScoreTruncates) {
  // The score is the share left free after the placement, in whole percent: 1 of 3 leaves 2, and
  // 200 / 3 gives 66. A request of 0, or one above the free amount, scores 0.
  struct Case {
    std::int64_t requested, free, want;
  } cases[] = {{500, 2000, 75}, {512, 1024, 50}, {1, 3, 66}, {2000, 2000, 0},
               {0, 2000, 0},    {2001, 2000, 0}, {1, 7, 85}, {4000, 4000, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(MostFreeScore(c.requested, c.free), c.want) << c.requested << " of " << c.free;
  }
}

TEST(InstancePluginTest, JudgesWorkersWithTheDefaultSet) {
  // Own node: 75 for CPU, 50 for memory and 100 for locality make 225. Other node: CPU and memory
  // both leave 87.5 percent, cut to 87 each, and with 50 for locality make 224. Rounding up would
  // give 226 and turn the order around.
  struct Case {
    const char* name;
    ScaleUpRequest request;
    WorkerSnapshot worker;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"worked example, own node", Request(500, 512, {}, "node1"), Worker(2000, 1024, {}, "node1"),
       225},
      {"worked example, other node", Request(500, 512, {}, "node1"),
       Worker(4000, 4096, {}, "node2"), 224},
      {"exact fit passes and scores 0", Request(1000, 1024), Worker(1000, 1024), 50},
      {"zero cpu filtered", Request(0, 512), Worker(1000, 1024), std::nullopt},
      {"zero memory filtered", Request(500, 0), Worker(1000, 1024), std::nullopt},
      {"too little memory", Request(500, 2048), Worker(1000, 1024), std::nullopt},
      {"zero custom passes a worker without it", Request(500, 512, {{"npu", 0}}),
       Worker(1000, 1024), 50 + 50 + 50},
      {"positive custom on a worker without it", Request(500, 512, {{"npu", 1}}),
       Worker(1000, 1024), std::nullopt},
      {"too little custom", Request(500, 512, {{"npu", 3}}), Worker(1000, 1024, {{"npu", 2}}),
       std::nullopt},
      {"two custom resources add both", Request(500, 512, {{"npu", 1}, {"gpu", 1}}),
       Worker(1000, 1024, {{"npu", 4}, {"gpu", 2}}), 50 + 50 + 75 + 50 + 50},
      {"locality is case-sensitive", Request(500, 512, {}, "Node1"),
       Worker(1000, 1024, {}, "node1"), 50 + 50 + 50},
      {"applier that is no node", Request(500, 512, {}, "worker-manager"),
       Worker(1000, 1024, {}, "node1"), 150},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Judge(c.worker, c.request), c.want) << c.name;
  }
}

TEST(InstancePluginTest, OptionsAndWeightsApply) {
  // Each request is half of the free amount, so every resource has a base score of 50 and the
  // expected sums show the weights alone.
  auto r = Request(500, 1000, {{"npu", 1}, {"fpga", 2}});
  auto w = Worker(1000, 2000, {{"npu", 2}, {"fpga", 4}});

  auto scorer =
      NewResourceScorer(WithCustomAlgorithm(GetCustonResourcesAlgorithm(r)), [](ResourceScorer& s) {
        s.cpuWeight = 2;
        s.customWeight["npu"] = 3;
      });
  // cpu 2×50, memory 50, npu 3×50, fpga without a weight 50.
  EXPECT_EQ(scorer.Score(w, r), 100 + 50 + 150 + 50);
  // Without custom scorers the custom resources add nothing.
  EXPECT_EQ(NewResourceScorer().Score(w, r), 100);

  auto locality = NewLocalityScorer([](LocalityScorer& s) { s.weight = 3; });
  // The weight scales both outcomes: 3 × 100 on the applier's own node, 3 × 50 elsewhere.
  EXPECT_EQ(locality.Score(Worker(1, 1, {}, "a"), Request(1, 1, {}, "a")), 300);
  EXPECT_EQ(locality.Score(Worker(1, 1, {}, "a"), Request(1, 1, {}, "b")), 150);

  // Without custom filters a positive custom request filters every worker out.
  EXPECT_FALSE(NewResourceFilter().Filter(w, r));
  // A custom filter passes a request of 0 on a worker without the resource.
  auto zero = Request(500, 1000, {{"npu", 0}});
  auto custom = GetCustonResourcesFilterFunc(zero);
  // A resource requested with 0 still gets its own filter entry, which then lets the worker pass.
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_TRUE(custom["npu"](0, 0));
}

}  // namespace
}  // namespace taskweave::worker_manager::instancemanager::sharedpodinsmgr::instanceplugin
