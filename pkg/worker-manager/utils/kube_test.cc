/*
 * Checks the node and pod readers and the record builders on hand-built JSON trees, with no
 * cluster behind them. Pod and Container make a ready pod in the shape of the API; tests then edit
 * single fields of such a tree and call the readers again, so later expectations depend on the
 * edits before them. The worker tests follow container limits into CPU, memory and custom resource
 * totals. The others cover instance IDs, function labels and node state, and one of them sets the
 * accelerator name, which outlives the call and has to be cleared again.
 */
#include "pkg/worker-manager/utils/kube.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::utils {
namespace {

using nlohmann::json;

// The base pod is ready and carries isPoolPod "false", so it counts as a worker pod but not as a
// pool pod. It has no annotations and none of the five function labels; tests that need them add
// them.
json Pod(json containers) {
  return {{"metadata",
           {{"name", "pool1-500-512-java8-abc12"},
            {"namespace", "ns"},
            {"labels", {{"isPoolPod", "false"}}}}},
          {"spec", {{"nodeName", "node-a"}, {"containers", std::move(containers)}}},
          {"status",
           {{"podIP", "10.0.0.5"},
            {"hostIP", "192.168.0.1"},
            {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
}

// Limits go in as Kubernetes quantity strings such as "1500m" or "1Gi"; an empty object stands for
// a container without limits.
json Container(const std::string& name, json limits) {
  return {{"name", name}, {"resources", {{"limits", std::move(limits)}}}};
}

TEST(WorkerFromPod, LimitsOfTheRuntimeContainer) {
  struct Case {
    const char* name;
    json containers;
    std::int64_t cpu, mem;
    std::map<std::string, std::int64_t> custom;
    // True when the pod has no runtime container: the limits then come from the worker container
    // and exactly one log line tells of it.
    bool runtimeMissing;
  };
  // cpu becomes millicores ("1500m" gives 1500, "2" gives 2000) and memory whole MiB, rounded
  // down: "1G" is 1000000000 bytes or 953.67 MiB, hence 953, while "1Gi" is 1024. A cpu of
  // "0.0005" is half a millicore and rounds up to 1, but "500m" of an extended resource is not
  // whole and gives 0. The first case also shows that ephemeral-storage stays out of the custom
  // table and that the worker container's own limits are ignored beside a runtime container.
  const std::vector<Case> cases = {
      {"runtime container with a GPU",
       {Container("worker", {{"cpu", "100m"}, {"memory", "64Mi"}}),
        Container("runtime", {{"cpu", "1500m"},
                              {"memory", "1Gi"},
                              {"nvidia.com/gpu", "2"},
                              {"ephemeral-storage", "1Gi"}})},
       1500,
       1024,
       {{"nvidia.com/gpu", 2}},
       false},
      {"decimal gigabyte",
       {Container("worker", json::object()), Container("runtime", {{"memory", "1G"}})},
       0,
       953,
       {},
       false},
      {"fractional cpu is rounded up, a fractional extended resource is 0",
       {Container("worker", json::object()),
        Container("runtime", {{"cpu", "0.0005"}, {"example.com/fpga", "500m"}})},
       1,
       0,
       {{"example.com/fpga", 0}},
       false},
      {"worker-only pod",
       {Container("worker", {{"cpu", "2"}, {"memory", "512Mi"}})},
       2000,
       512,
       {},
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::support::logging::LogCapture logs;
    auto w = GenerateWorkerInstanceFromPod(Pod(tc.containers));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->TotalCPU, tc.cpu);
    // Nothing is placed on a new worker yet, so free amounts equal the totals.
    EXPECT_EQ(w->FreeCPU, tc.cpu);
    EXPECT_EQ(w->TotalMem, tc.mem);
    EXPECT_EQ(w->FreeMem, tc.mem);
    EXPECT_EQ(w->TotalCustomResource, tc.custom);
    EXPECT_EQ(w->FreeCustomResource, tc.custom);
    EXPECT_EQ(w->WorkerID, "pool1-500-512-java8-abc12");
    EXPECT_EQ(w->IP, "10.0.0.5");
    EXPECT_EQ(w->NodeIP, "192.168.0.1");
    EXPECT_EQ(w->Port, "8081");
    EXPECT_EQ(w->DeployNode, "node-a");
    EXPECT_EQ(w->Namespace, "ns");
    EXPECT_EQ(logs.Count("failed to find runtime container in pod pool1-500-512-java8-abc12"),
              tc.runtimeMissing ? 1 : 0);
  }
  test::support::logging::LogCapture logs;
  // The worker container is required even though the limits would come from the runtime container.
  EXPECT_EQ(GenerateWorkerInstanceFromPod(Pod({Container("runtime", {{"cpu", "1"}})})), nullptr);
  EXPECT_EQ(logs.Count("failed to find worker container in pod"), 1);
}

TEST(WorkerFromPod, TotalAndFreeTablesAreSeparate) {
  auto w = GenerateWorkerInstanceFromPod(Pod({Container("worker", {{"nvidia.com/gpu", "1"}}),
                                              Container("runtime", {{"nvidia.com/gpu", "1"}})}));
  ASSERT_NE(w, nullptr);
  // Taking a card from the free table must leave the total at 1; a table shared by both fields
  // would lose the capacity.
  w->FreeCustomResource["nvidia.com/gpu"] = 0;
  EXPECT_EQ(w->TotalCustomResource.at("nvidia.com/gpu"), 1);
}

TEST(WorkerFromPod, LoadPortAnnotationReplacesTheDefaultPort) {
  json pod = Pod({Container("worker", json::object())});
  pod["metadata"]["annotations"] = {{"taskweave.io/load-port", "28123"}};
  auto w = GenerateWorkerInstanceFromPod(pod);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Port, "28123");
  // An empty annotation counts as a missing one, so the default port applies.
  pod["metadata"]["annotations"] = {{"taskweave.io/load-port", ""}};
  EXPECT_EQ(GenerateWorkerInstanceFromPod(pod)->Port, "8081");
}

TEST(WorkerManagerRecords, InstanceIDsAndInstances) {
  const std::string id = "az1-#-pool1-500-512-java8-abc12-#-rt01";
  EXPECT_EQ(GetPodNameFromInstanceID(id), "pool1-500-512-java8-abc12");
  EXPECT_EQ(GetRuntimeIDFromInstanceID(id), "rt01");
  // Four, two and one parts: anything but exactly three yields empty strings from both parsers.
  for (const std::string bad : {"az1-#-a-#-b-#-c", "az1-#-pod", "plain"}) {
    EXPECT_EQ(GetPodNameFromInstanceID(bad), "") << bad;
    EXPECT_EQ(GetRuntimeIDFromInstanceID(bad), "") << bad;
  }
  // A round trip through builder and parsers, which leaves the environment-dependent first part
  // unchecked.
  const std::string made = GenerateInstanceID("pod-x", "rt9");
  EXPECT_EQ(GetPodNameFromInstanceID(made), "pod-x");
  EXPECT_EQ(GetRuntimeIDFromInstanceID(made), "rt9");

  cache::WorkerInstance w;
  w.WorkerID = "pod-x";
  w.IP = "10.0.0.5";
  w.NodeIP = "192.168.0.1";
  w.DeployNode = "node-a";
  apis::faasfunction::ScaleUpRequest req;
  req.FuncKey = {"vqk", "t1", "svc", "fn", "$latest"};
  req.FuncSig = "123";
  req.GroupID = "g1";
  req.ResourceSpec = {500, 256, {}};
  auto ins = GenerateFunctionInstance("rt9", "31000", w, req);
  EXPECT_EQ(ins->InstanceID, made);
  EXPECT_EQ(ins->OwnerIP, "192.168.0.1");  // the request gave none
  // The runtime's port goes into GrpcPort; Port is "22668" whatever port was passed in.
  EXPECT_EQ(ins->Port, "22668");
  EXPECT_EQ(ins->GrpcPort, "31000");
  EXPECT_EQ(ins->FuncMeta, req.FuncKey);
  EXPECT_EQ(ins->GroupID, "g1");
  EXPECT_EQ(ins->ResourceSpec, req.ResourceSpec);
  // An owner address in the request takes precedence over the worker's node address.
  req.OwnerIP = "10.9.9.9";
  EXPECT_EQ(GenerateFunctionInstance("rt9", "31000", w, req)->OwnerIP, "10.9.9.9");

  common::types::InnerWorkerData d;
  d.IP = "1.1.1.1";
  d.Port = "22770";
  d.NodeName = "node-b";
  d.AllocatableCPU = 4000;
  d.AllocatableMemory = 8192;
  d.AllocatableCustomResource = std::map<std::string, std::int64_t>{{"nvidia.com/gpu", 1}};
  auto fromEtcd = GenerateWorkerInstanceFromEtcd("node-b-22770", d);
  EXPECT_EQ(fromEtcd->WorkerID, "node-b-22770");
  EXPECT_EQ(fromEtcd->DeployNode, "node-b");
  EXPECT_EQ(fromEtcd->FreeCPU, 4000);
  EXPECT_EQ(fromEtcd->FreeCustomResource.at("nvidia.com/gpu"), 1);
  // The worker-agent record supplies no namespace, so the field stays empty, unlike for a worker
  // built from a pod.
  EXPECT_EQ(fromEtcd->Namespace, "");
}

TEST(WorkerManagerRecords, FunctionLabels) {
  json pod = Pod(json::array());
  auto [none, found] = GetFuncMetaFromLabel(pod);
  EXPECT_FALSE(found);
  // Four of the five labels: the result is not found, yet the key already holds the labels that
  // were read, so callers must check the flag before using the key.
  pod["metadata"]["labels"] = {
      {"businessID", "vqk"}, {"tenantID", "t1"}, {"serviceID", "svc"}, {"functionName", "fn"}};
  auto [partial, foundPartial] = GetFuncMetaFromLabel(pod);
  EXPECT_FALSE(foundPartial);
  EXPECT_EQ(partial.TenantID, "t1");
  // The version label is taken over as it stands; "l.s.t" is not turned back into "$latest" here.
  pod["metadata"]["labels"]["functionVersion"] = "l.s.t";
  auto [key, foundAll] = GetFuncMetaFromLabel(pod);
  EXPECT_TRUE(foundAll);
  EXPECT_EQ(key, (cache::FunctionKey{"vqk", "t1", "svc", "fn", "l.s.t"}));
}

TEST(WorkerManagerKube, NodeAndPodReaders) {
  // The Hostname entry comes first to show that the address is chosen by type, not by position.
  // The card count "0" must be left out of the result, and a Ready condition of "Unknown" counts
  // as not ready.
  json node = {{"status",
                {{"addresses",
                  {{{"type", "Hostname"}, {"address", "n1"}},
                   {{"type", "InternalIP"}, {"address", "10.1.1.1"}}}},
                 {"allocatable", {{"nvidia.com/gpu", "0"}, {"amd.com/gpu", "2"}}},
                 {"conditions", {{{"type", "Ready"}, {"status", "Unknown"}}}}}}};
  EXPECT_EQ(GetNodeIPAddress(node), "10.1.1.1");
  EXPECT_EQ(GetCustomResources(node), (std::map<std::string, std::int64_t>{{"amd.com/gpu", 2}}));
  EXPECT_FALSE(IsNodeReady(node));
  node["status"]["conditions"][0]["status"] = "True";
  EXPECT_TRUE(IsNodeReady(node));
  node["status"].erase("addresses");
  EXPECT_EQ(GetNodeIPAddress(node), "");

  SetAcceleratorResourceName("example.com/npu");
  node["status"]["allocatable"]["example.com/npu"] = "1.5";
  EXPECT_EQ(GetCustomResources(node).at("example.com/npu"), 2);  // ceiling
  // Clears the name so that tests running later in this process do not read the extra resource.
  SetAcceleratorResourceName("");

  json pod = Pod(json::array());
  EXPECT_TRUE(IsPodReady(pod));
  EXPECT_TRUE(IsWorkerPod(pod));
  EXPECT_FALSE(IsPoolPod(pod));
  pod["metadata"]["labels"]["isPoolPod"] = "true";
  EXPECT_TRUE(IsPoolPod(pod));
  pod["status"]["conditions"][0]["status"] = "False";
  EXPECT_FALSE(IsPodReady(pod));
  // A pod without a status is simply not ready; the missing object causes no error.
  pod.erase("status");
  EXPECT_FALSE(IsPodReady(pod));
  EXPECT_EQ(GetPodCondition(nullptr, "Ready"), nullptr);
  pod["metadata"]["labels"].erase("isPoolPod");
  EXPECT_FALSE(IsWorkerPod(pod));
}

}  // namespace
}  // namespace taskweave::worker_manager::utils
