/*
 * Checks pool records and the container JSON built from them against literal expected values.
 * Settings() and MakePool() give the settings and pool that the container tests start from, and a
 * case changes just what it is about before calling a builder. Env() and Count() reduce a
 * container's environment to forms that are easy to compare, by order and by number of entries.
 * The CIDR section and the environment variables come from lambdas in the settings, and warnings
 * are read back through a LogCapture.
 */
#include "pkg/worker-manager/poolmanager/containers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::poolmanager {
namespace {

using nlohmann::json;

// The image names all differ, so an expected image shows which RuntimeConfigs key a builder looked
// up: "python3.8" is the pool's runtime name and "fusion" serves shared containers. The settings
// are returned by value, so a case edits its own copy.
ContainerSettings Settings() {
  ContainerSettings s;
  s.poolMgr.RuntimeConfigs = {{"init", {"", "", "img/init"}},
                              {"worker", {"", "", "img/worker"}},
                              {"fusion", {"", "", "img/fusion"}},
                              {"python3.8", {"", "", "img/python"}}};
  s.poolMgr.VolumeConfig.LogMountPath = "/var/log/zd";
  s.volumes.deployDir = "/dcache";
  s.k8sCidr = []() -> Result<config::K8sCidr> {
    return config::K8sCidr{"10.0.0.0/16", "10.1.0.0/16", "10.2.0.0/16"};
  };
  s.getenv = [](const char* name) { return std::string(name) == "FUNC_BRANCH" ? "br1" : ""; };
  return s;
}

// The cases vary these two inputs: limitMem decides TRACE_DISABLE, runtimeManager the pool-level
// mode and the capabilities. The record goes through GetPoolStandard, so the full name, standard,
// labels and probe defaults are derived and not set by hand.
Pool MakePool(std::int64_t limitMem = 512, bool runtimeManager = false) {
  config::PoolConfig e;
  e.Name = "pool1";
  e.RunTimeName = "python3.8";
  e.LimitCPU = 500;
  e.RequestCPU = 250;
  e.LimitMemory = limitMem;
  e.RequestMemory = 256;
  e.CustomResources = {{"nvidia.com/gpu", 1}};
  e.RuntimeManager = runtimeManager;
  return GetPoolStandard(e, "ns");
}

// A downward-API entry has a field path in place of a literal value. It is written as "field:" and
// the path, so one comparison covers names, values, the kind of source and the order.
std::vector<std::pair<std::string, std::string>> Env(const json& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : env) {
    out.emplace_back(e["name"],
                     e.contains("value")
                         ? e["value"].get<std::string>()
                         : "field:" + e["valueFrom"]["fieldRef"]["fieldPath"].get<std::string>());
  }
  return out;
}

// Counts instead of searching, because the worker's environment can hold the same variable twice
// and the cases tell 0, 1 and 2 entries apart.
int Count(const json& env, const std::string& name) {
  int n = 0;
  for (const auto& e : env) n += e["name"] == name;
  return n;
}

TEST(WorkerPodContainers, PoolRecordAndStandard) {
  const Pool p = MakePool();
  EXPECT_EQ(p.Name, "pool1-500-512-python3.8");
  EXPECT_EQ(p.Standard, "500-512-python3.8-nvidia.com-gpu-1");
  EXPECT_EQ(p.Label.at("standard"), p.Standard);
  EXPECT_EQ(p.Label.at("isPoolPod"), "true");
  EXPECT_EQ(p.EphemeralStorage, 500);
  EXPECT_EQ(p.LivenessProbePeriodSeconds, 5);
  EXPECT_EQ(p.LivenessProbeFailureThreshold, 3);
  // Custom resources come out in the map's key order, not as written here: "a/b" goes before
  // "nvidia.com/gpu", and slashes become dashes. Equal resources therefore give equal standards.
  EXPECT_EQ(PackPoolStandard(1000, 2048, "python3.7", {{"nvidia.com/gpu", 1}, {"a/b", 2}}),
            "1000-2048-python3.7-a-b-2-nvidia.com-gpu-1");
  EXPECT_EQ(GetRuntimeType("python3.8"), "python");
  test::support::logging::LogCapture logs;
  EXPECT_EQ(GetRuntimeType("go1.13"), "");
  EXPECT_EQ(logs.Count("unknown runtime type go1.13"), 1);
}

TEST(WorkerPodContainers, WorkerMemoryLimit) {
  // The limits sit on both sides of the steps. The integer division comes first, so 1499 / 500 = 2
  // gives 200 and 1500 / 500 = 3 gives 300; 128 gives 0 and is raised to 200, while 8192 gives
  // 1600 and is cut to 900.
  for (const auto& [limit, w] : std::vector<std::pair<std::int64_t, std::int64_t>>{{128, 200},
                                                                                   {1024, 200},
                                                                                   {1499, 200},
                                                                                   {1500, 300},
                                                                                   {2048, 400},
                                                                                   {3000, 600},
                                                                                   {4096, 800},
                                                                                   {4500, 900},
                                                                                   {8192, 900}}) {
    EXPECT_EQ(WorkerMemoryLimit(limit), w) << limit;
  }
}

TEST(WorkerPodContainers, TwoContainers) {
  ContainerSettings s = Settings();
  HostVolumeRegistry registry;
  const json c = DescribeContainers(s, MakePool(), registry);
  ASSERT_EQ(c.size(), 2u);
  const json& runtime = c[0];
  const json& worker = c[1];
  EXPECT_EQ(runtime["name"], "runtime");
  EXPECT_EQ(runtime["image"], "img/python");
  EXPECT_EQ(worker["image"], "img/worker");
  EXPECT_EQ(runtime["resources"],
            json::parse(R"({"limits":{"cpu":"500m","memory":"512Mi","ephemeral-storage":"500Mi",
                "nvidia.com/gpu":"1"},"requests":{"cpu":"250m","memory":"256Mi",
                "ephemeral-storage":"500Mi","nvidia.com/gpu":"1"}})"));
  // The worker has figures of its own: the memory limit is 512 / 500 = 1, times 100, raised to
  // 200; the requests are 100m and 100Mi, not the pool's 250m and 256Mi. The GPU goes to the
  // runtime container alone, while the CPU limit is the pool's.
  EXPECT_EQ(worker["resources"],
            json::parse(R"({"limits":{"cpu":"500m","memory":"200Mi","ephemeral-storage":"500Mi"},
                "requests":{"cpu":"100m","memory":"100Mi","ephemeral-storage":"500Mi"}})"));
  EXPECT_EQ(worker["args"],
            json::parse(R"(["-config=/home/zd/config/config.yaml","-log-dir=/var/log/zd"])"));
  EXPECT_EQ(worker["ports"][1],
            json::parse(R"({"name":"admin","containerPort":8081,"protocol":"TCP"})"));
  EXPECT_EQ(worker["livenessProbe"],
            json::parse(R"({"httpGet":{"path":"/healthz","port":8081,"httpHeaders":[{"name":
                "X-Custom-Header","value":"Awesome"}]},"initialDelaySeconds":5,"timeoutSeconds":5,
                "periodSeconds":5,"failureThreshold":3})"));
  EXPECT_EQ(worker["readinessProbe"]["periodSeconds"], 1);
  EXPECT_EQ(worker["lifecycle"], json::parse(R"({"preStop":{"exec":{"command":["sleep","6"]}}})"));
  // Compared as a whole list, so an added, dropped or moved variable fails. MEMORY_LIMIT_BYTES
  // carries the pool's limit, 512 * 1048576 = 536870912, and not the worker container's own 200
  // MiB.
  EXPECT_EQ(Env(worker["env"]), (std::vector<std::pair<std::string, std::string>>{
                                    {"ResourcePath", "/home/zd/resource"},
                                    {"PAAS_CRYPTO_PATH", "/home/zd/resource/cipher"},
                                    {"SSL_ROOT", "/home/zd/resource/https"},
                                    {"WORKER_KEY_PATH", "/home/zd/resource"},
                                    {"HOST_IP", "field:status.hostIP"},
                                    {"NODE_ID", "field:spec.nodeName"},
                                    {"POD_IP", "field:status.podIP"},
                                    {"PodName", "field:metadata.name"},
                                    {"POD_ID", "field:metadata.uid"},
                                    {"INIT_AUTH_CHECK", ""},
                                    {"RUNTIME_TYPE", "python"},
                                    {"MEMORY_LIMIT_BYTES", "536870912"},
                                    {"CPU_LIMIT", "500"},
                                    {"FUNC_BRANCH", "br1"},
                                    {"DATASYSTEM_CAPABILITY", ""}}));
  EXPECT_EQ(Env(runtime["env"]), (std::vector<std::pair<std::string, std::string>>{
                                     {"PodName", "field:metadata.name"},
                                     {"RUNTIME_LANGUAGE", "python3.8"},
                                     {"DEPLOY_DIR", "/dcache"},
                                     {"PAAS_CRYPTO_PATH", "/home/zd/resource/cipher"},
                                     {"POD_IP", "field:status.podIP"},
                                     {"HOST_IP", "field:status.hostIP"},
                                     {"CPU_LIMIT", "500"}}));

  const json init = DescribeInitContainer(s);
  EXPECT_EQ(init[0]["image"], "img/init");
  EXPECT_EQ(init[0]["securityContext"],
            json::parse(R"({"capabilities":{"add":["NET_ADMIN","NET_RAW"],"drop":["ALL"]}})"));
  // Read by position, since the order is fixed. The configuration-failure test reads the same
  // index to show that an error empties the value but keeps the entry in its place.
  EXPECT_EQ(Env(init[0]["env"])[4],
            (std::pair<std::string, std::string>{"SVC_CIDR", "10.0.0.0/16"}));
}

TEST(WorkerPodContainers, Cases) {
  struct Case {
    const char* name;
    std::function<void(ContainerSettings&)> edit;
    std::int64_t limitMem;
    bool runtimeManager;
    std::function<void(const json& runtime, const json& worker)> check;
  };
  const std::vector<Case> cases = {
      {"TRACE_DISABLE at 128", [](auto&) {}, 128, false,
       [](const json& r, const json&) { EXPECT_EQ(Count(r["env"], "TRACE_DISABLE"), 1); }},
      {"TRACE_DISABLE at 256", [](auto&) {}, 256, false,
       [](const json& r, const json&) { EXPECT_EQ(Count(r["env"], "TRACE_DISABLE"), 1); }},
      {"no TRACE_DISABLE at 512", [](auto&) {}, 512, false,
       [](const json& r, const json&) { EXPECT_EQ(Count(r["env"], "TRACE_DISABLE"), 0); }},
      {"function capability 2 and a runtime-manager pool: MULTI_RUNTIME_MODE twice",
       [](auto& s) { s.functionCapability = 2; }, 512, true,
       [](const json&, const json& w) {
         // Two independent sources add the variable: function capability 2 and the pool's
         // runtime-manager flag. Neither replaces the other's entry, so together they give two,
         // and the next case, with the capability alone, gives one.
         EXPECT_EQ(Count(w["env"], "MULTI_RUNTIME_MODE"), 2);
         EXPECT_EQ(w["env"].back()["name"], "MULTI_RUNTIME_MODE");
       }},
      {"function capability 2 alone: once", [](auto& s) { s.functionCapability = 2; }, 512, false,
       [](const json&, const json& w) { EXPECT_EQ(Count(w["env"], "MULTI_RUNTIME_MODE"), 1); }},
      {"shared container: fusion image, no pool-level mode",
       [](auto& s) { s.poolMgr.IsSharedContainer = true; }, 512, true,
       [](const json& r, const json& w) {
         // The pool is a runtime-manager one, which would otherwise add the variable.
         // IsSharedContainer suppresses that and also puts the fusion image in place of the
         // python3.8 one.
         EXPECT_EQ(r["image"], "img/fusion");
         EXPECT_EQ(Count(w["env"], "MULTI_RUNTIME_MODE"), 0);
       }},
      {"capabilities upper-cased",
       [](auto& s) {
         // Each pair is the add list, then the drop list. A configured drop list that is empty
         // stays empty in the result: no "ALL" is put in for it, as the runtime's expected value
         // shows.
         s.poolMgr.WorkerCaps = {{"net_bind_service"}, {"all"}};
         s.poolMgr.RuntimeCaps = {{"sys_ptrace"}, {}};
       },
       512, false,
       [](const json& r, const json& w) {
         EXPECT_EQ(w["securityContext"],
                   json::parse(R"({"capabilities":{"add":["NET_BIND_SERVICE"],"drop":["ALL"]}})"));
         EXPECT_EQ(r["securityContext"],
                   json::parse(R"({"capabilities":{"add":["SYS_PTRACE"],"drop":[]}})"));
       }},
      {"runtime-manager pool ignores configured capabilities",
       [](auto& s) {
         s.poolMgr.WorkerCaps = {{"net_bind_service"}, {}};
       },
       512, true,
       [](const json& r, const json& w) {
         // The configured net_bind_service must not appear. A runtime-manager pool gets fixed sets
         // instead: nothing added for the worker, three capabilities for the runtime, and ALL
         // dropped in both.
         EXPECT_EQ(w["securityContext"],
                   json::parse(R"({"capabilities":{"add":[],"drop":["ALL"]}})"));
         EXPECT_EQ(
             r["securityContext"],
             json::parse(R"({"capabilities":{"add":["KILL","SETGID","SETUID"],"drop":["ALL"]}})"));
       }},
      {"HTTPS probes", [](auto& s) { s.volumes.enableHTTPS = true; }, 512, false,
       [](const json&, const json& w) {
         EXPECT_EQ(w["livenessProbe"]["httpGet"]["scheme"], "HTTPS");
         EXPECT_EQ(w["readinessProbe"]["httpGet"]["scheme"], "HTTPS");
         EXPECT_EQ(w["readinessProbe"]["httpGet"]["port"], 8081);
       }},
      {"auth check", [](auto& s) { s.poolMgr.WorkerAuthEnable = true; }, 512, false,
       [](const json&, const json& w) { EXPECT_EQ(w["env"][9]["value"], "CHECK"); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ContainerSettings s = Settings();
    tc.edit(s);
    HostVolumeRegistry registry;
    const json c = DescribeContainers(s, MakePool(tc.limitMem, tc.runtimeManager), registry);
    tc.check(c[0], c[1]);
  }
}

TEST(WorkerPodContainers, NonIsolatedAndConfigFailure) {
  ContainerSettings s = Settings();
  s.poolMgr.WorkerCaps = {{"chown"}, {}};
  // The single worker runs the pool's runtime image with the pool's full resources: 2048Mi, where
  // WorkerMemoryLimit would give 400. The runtime-manager flag is set to show that here it neither
  // adds MULTI_RUNTIME_MODE nor overrides the configured capabilities.
  const json c = DescribeNonIsolatedContainers(s, MakePool(2048, true));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["name"], "worker");
  EXPECT_EQ(c[0]["image"], "img/python");
  EXPECT_EQ(c[0]["resources"]["limits"]["memory"], "2048Mi");
  EXPECT_EQ(c[0]["resources"]["requests"]["nvidia.com/gpu"], "1");
  EXPECT_EQ(Count(c[0]["env"], "MULTI_RUNTIME_MODE"), 0);
  EXPECT_EQ(c[0]["securityContext"]["capabilities"]["add"], json::array({"CHOWN"}));

  // The section is read again for every init environment, so the new lambda takes effect at the
  // next GetInitEnv. Its error ends in one log line and an empty CIDR, and the environment is
  // still built.
  s.k8sCidr = []() -> Result<config::K8sCidr> { return Fail("config file error"); };
  test::support::logging::LogCapture logs;
  const json env = GetInitEnv(s);
  EXPECT_EQ(logs.Count("can not get config config file error"), 1);
  EXPECT_EQ(env[4]["value"], "");
}

}  // namespace
}  // namespace taskweave::worker_manager::poolmanager
