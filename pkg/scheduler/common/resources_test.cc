/*
 * Checks the fit tests, the ranking, the label scores, the accounting and the protobuf conversions
 * against small hand-computed capacities. The larger tests run tables of cases whose name is
 * printed on a failure, and the log texts are matched through a capture made before the call under
 * test. The accounting test is one running sequence, in which each expected value depends on all
 * the bookings before it. The conversion test likewise reuses one set of resources for the round
 * trip, the metrics message and the two text forms.
 */
#include "pkg/scheduler/common/resources.h"

#include <gtest/gtest.h>

#include "pkg/scheduler/common/pbmap.h"
#include "test/support/logging/log_capture.h"
#include "worker_agent_service.pb.h"

namespace taskweave::scheduler::common {
namespace {

using taskweave::test::support::logging::LogCapture;

// cpu and mem as {Total, RequestAvailable, ActualUsed, PreAllocated}.
Resources Make(ResourceCapacity cpu, ResourceCapacity mem, CustomResources custom = {}) {
  // Fills the members by position, so it depends on their order in Resources.
  return Resources{cpu, mem, std::move(custom)};
}

// Several cases are short in two stages at once, so the expected code also proves which stage ran
// first.
TEST(FitTest, StagesRunInOrderAndTheFirstShortageDecides) {
  struct Case {
    const char* name;
    RequestMap request;
    Resources resources;
    FitResult want;
  };
  // Has ample room of both kinds and no custom resources, so a case that uses it fails only
  // through its request.
  const Resources roomy = Make({1000, 1000, 0, 0}, {2048, 2048, 0, 0});
  // In the first case all four rooms equal the request: CPU 800 - 200 and 1000 - 200 - 200 are
  // both 600, memory 1524 - 500 and 2048 - 524 - 500 are both 1024. In the second, requestable CPU
  // is 700 - 200 = 500 against 600 while actual memory is 48 against 1024, and the CPU shortage is
  // the one reported.
  const std::vector<Case> cases = {
      {"equal room fits",
       {{"CPU", 600}, {"Memory", 1024}},
       Make({1000, 800, 200, 200}, {2048, 1524, 524, 500}),
       {0, ""}},
      {"request CPU before actual memory",
       {{"CPU", 600}, {"Memory", 1024}},
       Make({1000, 700, 0, 200}, {2048, 2048, 2000, 0}),
       {1, "CPU"}},
      {"request memory named in lower case", {{"CPU", 1}, {"Memory", 3000}}, roomy, {1, "memory"}},
      {"absent custom resource", {{"CPU", 1}, {"GPU", 1}}, roomy, {1, "GPU"}},
      {"custom short of requestable room",
       {{"GPU", 2}},
       Make({1000, 1000, 0, 0}, {2048, 2048, 0, 0}, {{"GPU", {4, 3, 0, 2}}}),
       {1, "GPU"}},
      {"custom ignores actual use",
       {{"GPU", 2}},
       Make({1000, 1000, 0, 0}, {2048, 2048, 0, 0}, {{"GPU", {4, 4, 4, 0}}}),
       {0, ""}},
      {"custom before actual CPU",
       {{"CPU", 900}, {"NPU", 1}},
       Make({1000, 1000, 500, 0}, {2048, 2048, 0, 0}),
       {1, "NPU"}},
      {"actual CPU before actual memory",
       {{"CPU", 600}, {"Memory", 1024}},
       Make({1000, 1000, 500, 0}, {2048, 2048, 2000, 0}),
       {3, "CPU"}},
      {"actual memory",
       {{"CPU", 1}, {"Memory", 1024}},
       Make({1000, 1000, 0, 0}, {2048, 2048, 1500, 0}),
       {2, "memory"}},
      {"absent Memory key asks for none",
       {{"CPU", 10}},
       Make({1000, 1000, 0, 0}, {0, 0, 0, 0}),
       {0, ""}},
      // In double the room would be 0.3000000119 - 0.1000000015 < 0.3000000119 (short); the
      // 32-bit difference rounds to the request, which then fits.
      {"32-bit arithmetic", {{"CPU", 0.3f}}, Make({1, 0.4f, 0, 0.1f}, {}), {0, ""}},
  };
  for (const auto& c : cases) {
    // Compares the code and the resource name together.
    EXPECT_EQ(IsResourceSufficient(c.request, c.resources, "m", "i"), c.want) << c.name;
  }
}

TEST(FitTest, WarningsNameMemberAndInstance) {
  LogCapture capture;
  (void)IsResourceSufficient({{"CPU", 2}}, Make({1, 1, 0, 0}, {}), "node-a", "ins-1");
  // %f prints six decimals, hence 2.000000. The request names no memory, so the zero memory
  // capacity does not interfere.
  EXPECT_EQ(capture.Count("memberName resource not enough:node-a, instanceID:ins-1, required "
                          "CPU:2.000000, requestAvailable:1.000000, preAllocated:0.000000"),
            1)
      << capture.Text();
}

TEST(FitTest, TotalTest) {
  // No requestable or actual room is left on any resource, so the first check can pass only if
  // Total alone is read.
  const Resources r = Make({1000, 0, 1000, 0}, {2048, 0, 2048, 0}, {{"GPU", {2, 0, 0, 0}}});
  EXPECT_TRUE(IsTotalResourceSufficient({{"CPU", 1000}, {"Memory", 2048}, {"GPU", 2}}, r, "", ""));
  // This and the next two requests each exceed one total by a single unit, just past the exact
  // match accepted above.
  EXPECT_FALSE(IsTotalResourceSufficient({{"CPU", 1001}}, r, "", ""));
  EXPECT_FALSE(IsTotalResourceSufficient({{"Memory", 2049}}, r, "", ""));
  EXPECT_FALSE(IsTotalResourceSufficient({{"GPU", 3}}, r, "", ""));
  LogCapture capture;
  EXPECT_FALSE(IsTotalResourceSufficient({{"NPU", 1}}, r, "m", "i"));
  // A resource the candidate lacks is reported with a total of 0.
  EXPECT_EQ(capture.Count("resource:NPU required: 1.000000, total: 0.000000"), 1);
}

TEST(RankingTest, DominantThenSubDominant) {
  struct Case {
    const char* name;
    Resources a, b;
    const char* dominant;
    bool aOverB, bOverA;
  };
  // Free CPU is 8 - 4 = 4 and 8 - 6 = 2, free memory 4 - 3 = 1 and 4 - 2 = 2. Pairing cpu4 with
  // mem1 and cpu2 with mem2 makes the two resources disagree, so the winner shows which one was
  // dominant.
  const ResourceCapacity cpu4{8, 8, 4, 0}, cpu2{8, 8, 6, 0};
  const ResourceCapacity mem1{4, 4, 3, 0}, mem2{4, 4, 2, 0};
  const std::vector<Case> cases = {
      {"CPU decides", Make(cpu4, mem1), Make(cpu2, mem2), "CPU", true, false},
      {"CPU tie falls back to memory", Make(cpu4, mem1), Make(cpu4, mem2), "CPU", false, true},
      {"memory tie falls back to CPU", Make(cpu2, mem1), Make(cpu4, mem1), "Memory", false, true},
      {"equal actual free, requestable decides", Make({8, 8, 4, 0}, mem1), Make({8, 5, 4, 0}, mem1),
       "CPU", true, false},
      {"tie on both", Make(cpu4, mem1), Make(cpu4, mem1), "Memory", false, false},
      {"GPU compares as CPU", Make(cpu4, mem1), Make(cpu2, mem2), "GPU", true, false},
      {"custom resources never count", Make(cpu4, mem1, {{"GPU", {9, 9, 0, 0}}}), Make(cpu4, mem1),
       "CPU", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.IsResourceGreaterThan(c.b, c.dominant, false), c.aOverB) << c.name;
    // Asking in the other direction as well tells a tie, false both ways, from a defeat.
    EXPECT_EQ(c.b.IsResourceGreaterThan(c.a, c.dominant, false), c.bOverA) << c.name;
  }
  // Created after the loop, whose GPU case logs the same error once for each direction; only the
  // single call below is to be counted.
  LogCapture capture;
  (void)Make(cpu4, mem1).IsResourceGreaterThan(Make(cpu2, mem2), "GPU", false);
  EXPECT_EQ(capture.Count("No matching resource type for dominant resource type: GPU, use the "
                          "default resource type CPU for comparison."),
            1);
  // With the sub-dominant flag set a tie is final.
  EXPECT_FALSE(Make(cpu4, mem2).IsResourceGreaterThan(Make(cpu4, mem1), "CPU", true));
}

TEST(LabelTest, LabelsAndAffinity) {
  // One node that carries "ssd", with "gpu" only marked for a placement under way.
  LabelInfo one{{{"ssd", 1}}, {{"gpu", 1}}, 1};
  EXPECT_TRUE(one.HasNodeWithLabel("gpu"));      // pre-marked only
  EXPECT_FALSE(one.HasNodeWithoutLabel("gpu"));  // the only node is marked for it
  EXPECT_FALSE(one.HasNodeWithoutLabel("ssd"));  // 1 of 1 nodes carries it
  EXPECT_TRUE(one.HasNodeWithoutLabel("arm"));
  EXPECT_FALSE(one.HasNodeWithLabel("arm"));
  // With three nodes, "ssd" on two of them leaves one without it, and a single pre-mark for "gpu"
  // no longer rules out a node without that label.
  LabelInfo three{{{"ssd", 2}}, {{"gpu", 1}}, 3};
  EXPECT_TRUE(three.HasNodeWithoutLabel("ssd"));
  EXPECT_TRUE(three.HasNodeWithoutLabel("gpu"));

  struct Case {
    AffinityMap affinity;
    int want;
  };
  // All cases are scored against the single-node labels. Terms run in key order, so in the fourth
  // "arm" fails before "ssd" is looked at, and in the fifth the point earned by "gpu" is lost when
  // "ssd" fails. The last uses a kind outside the enum, which scores 0.
  const std::vector<Case> cases = {
      {{}, 0},
      {{{"ssd", kPreferredAffinity}, {"arm", kPreferredAffinity}}, 1},
      {{{"arm", kPreferredAntiAffinity}, {"ssd", kRequiredAffinity}}, 2},
      {{{"ssd", kPreferredAffinity}, {"arm", kRequiredAffinity}, {"zzz", kPreferredAffinity}}, -1},
      {{{"ssd", kRequiredAntiAffinity}, {"gpu", kPreferredAffinity}}, -1},
      {{{"ssd", 7}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAffinitySatisfy(c.affinity, one), c.want);
}

schedule::ResourceMetaData Deploy(int64_t cpu, int64_t mem, std::map<std::string, float> c = {}) {
  schedule::ResourceMetaData d;
  d.set_cpu(cpu);
  d.set_memory(mem);
  for (auto& [k, v] : c) (*d.mutable_customresource())[k] = v;
  return d;
}

// The later figures build on the earlier ones: the reservation is fully released before the
// request bookings start, and these then begin from 1000 CPU, 1024 memory and 2 GPU.
TEST(AccountingTest, ReserveDecreaseAndRelease) {
  Resources r = Make({1000, 1000, 0, 0}, {1024, 1024, 0, 0}, {{"GPU", {2, 2, 0, 0}}});
  // "NPU" is missing from the resources on purpose, to show that a booking does not add it.
  const auto d = Deploy(600, 512, {{"GPU", 1}, {"NPU", 5}});
  ReservePreAllocatedResource(r, d);
  EXPECT_EQ(r.CPU.PreAllocated, 600);
  EXPECT_EQ(r.CustomResources.at("GPU").PreAllocated, 1);
  EXPECT_EQ(r.CustomResources.count("NPU"), 0u);  // lacking custom names are skipped
  ReleasePreAllocatedResources("i", r, d);
  EXPECT_EQ(r.CPU.PreAllocated, 0);

  LogCapture capture;
  DecreaseAvailableRequestResource("i", r, d);
  DecreaseAvailableRequestResource("i", r, d);
  // 1000 - 600 - 600 = -200 for CPU, while memory (1024 - 512 - 512) and GPU (2 - 1 - 1) end at
  // exactly 0, which draws no warning.
  EXPECT_EQ(r.CPU.RequestAvailable, -200);  // negatives are kept
  EXPECT_EQ(r.Memory.RequestAvailable, 0);
  EXPECT_EQ(r.CustomResources.at("GPU").RequestAvailable, 0);
  EXPECT_GE(capture.Count("the available cpu request resource:"), 1);

  // Giving back three times lifts CPU and memory to their totals only; custom may overflow.
  for (int i = 0; i < 3; ++i) ReleaseRequestResources("i", r, d);
  // CPU climbs from -200 to 400, 1000 and then 1600, which is cut to 1000. Memory goes 512, 1024,
  // 1536 and is cut to 1024. GPU has no cap and ends at 3 with a total of 2.
  EXPECT_EQ(r.CPU.RequestAvailable, 1000);
  EXPECT_EQ(r.Memory.RequestAvailable, 1024);
  EXPECT_EQ(r.CustomResources.at("GPU").RequestAvailable, 3);
  // The log shows 1600, the value before the cap.
  EXPECT_GE(capture.Count("request available CPU 1600.000000 is more than total CPU 1000.000000"),
            1);
}

TEST(ConversionTest, RequestMapsAndWireForms) {
  auto m = GenRequestResource(Deploy(300, 128, {{"GPU", 1.5f}}));
  EXPECT_EQ(m, (RequestMap{{"CPU", 300}, {"Memory", 128}, {"GPU", 1.5f}}));
  // A custom entry named like a base resource replaces it.
  EXPECT_EQ(GenRequestResource(Deploy(300, 128, {{"CPU", 7}})).at("CPU"), 7);

  // The worker form has only a total and a use, so requestable room starts at the full 4000
  // although 1000 is in use. "Memory" is not sent and stays all zero.
  schedule::GetWorkerMetricsResponse worker;
  auto& sys = *worker.mutable_systemresources()->mutable_resources();
  sys["CPU"].set_total(4000);
  sys["CPU"].set_inuse(1000);
  sys["GPU"].set_total(2);
  auto w = GetResourcesFromWorkerPbMap(sys);
  EXPECT_EQ(w, Make({4000, 4000, 1000, 0}, {}, {{"GPU", {2, 2, 0, 0}}}));

  // Twelve different numbers, so that any two fields swapped in either conversion would break the
  // round trip.
  const Resources r = Make({1, 2, 3, 4}, {5, 6, 7, 8}, {{"GPU", {9, 10, 11, 12}}});
  auto pb = ResourcesToPbMap(r);
  EXPECT_EQ(pb.size(), 3u);
  EXPECT_EQ(GetResourcesFormPbMap(pb), r);
  EXPECT_EQ(GetResourcesFormPbMap({}), Resources{});

  ::scheduler::SchedulerMetrics metrics;
  *metrics.mutable_resources() = pb;
  (*metrics.mutable_maxresources())["CPU"].set_total(99);
  (*metrics.mutable_labelmap())["ssd"] = 2;
  metrics.set_managednodenumber(3);
  auto mm = GetMetricsFormPbMap(metrics);
  // The message also carries a maximum CPU total of 99; it would show up here if the conversion
  // read it.
  EXPECT_EQ(mm.Resources, r);
  EXPECT_EQ(mm.LabelInfo, (LabelInfo{{{"ssd", 2}}, {}, 3}));
  EXPECT_EQ(r.String(),
            "Resources-> CPU: {1 2 3 4}, Memory: {5 6 7 8}, CustomResources: [GPU:{9 10 11 12}]");
  // Set by hand because the conversion leaves the pre-marked labels empty. The text below prints
  // this map ahead of the label counts.
  mm.LabelInfo.PreMarkedLabel["gpu"] = 1;
  EXPECT_EQ(mm.String(),
            "Resources-> CPU: {1 2 3 4}, Memory: {5 6 7 8}, CustomResources: map[GPU:{9 10 11 "
            "12}], labelMap: map[gpu:1]-map[ssd:2], managedNodeNumber: 3");
}

}  // namespace
}  // namespace taskweave::scheduler::common
