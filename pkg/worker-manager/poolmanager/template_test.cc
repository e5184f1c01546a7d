/*
 * Checks the Deployment JSON that GetDeployment builds, first against a golden file, then through
 * a table of variations and a table of broken forms. Settings and MakePool supply a fixed starting
 * point, which the cases edit before or after the build. Most results are also sent to a fake API
 * server, which shows whether the cluster accepts them. The owner Deployment is not there at
 * first: tests that expect metadata call AddOwner, and the last test relies on its absence.
 */
#include "pkg/worker-manager/poolmanager/template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/worker-manager/poolmanager/fake_cluster_test_util.h"

namespace taskweave::worker_manager::poolmanager {
namespace {

using nlohmann::json;
namespace k8s = common::k8sclient;

TemplateSettings Settings() {
  TemplateSettings t;
  ContainerSettings& s = t.containers;
  // The key python3.8 matches the RunTimeName that MakePool sets.
  s.poolMgr.RuntimeConfigs = {{"init", {"", "", "img/init"}},
                              {"worker", {"", "", "img/worker"}},
                              {"python3.8", {"", "", "img/python"}}};
  s.poolMgr.VolumeConfig.LogMountPath = "/var/log/zd";
  s.poolMgr.VolumeConfig.RuntimeLogMountPath = "/var/log/rt";
  s.poolMgr.VolumeConfig.UserOutputMountPath = "/var/log/out";
  s.poolMgr.PoolList.HostAliases = {{"10.0.0.1", std::vector<std::string>{"a", "b"}},
                                    {"10.0.0.2", std::vector<std::string>{"c"}}};
  // Copied after the log paths are set. Later edits of poolMgr.VolumeConfig would not reach
  // volumes, so the volume case edits volumes.volume itself.
  s.volumes.volume = s.poolMgr.VolumeConfig;
  s.volumes.deployDir = "/dcache";
  // Both functions are fixed here so that the JSON does not depend on the machine or its
  // environment variables.
  s.k8sCidr = []() -> Result<config::K8sCidr> { return config::K8sCidr{}; };
  s.getenv = [](const char*) { return std::string(); };
  t.ns = "ns";
  return t;
}

Pool MakePool(bool nonIsolated = false) {
  config::PoolConfig e;
  e.Name = "pool1";
  e.RunTimeName = "python3.8";
  e.LimitCPU = 500;
  e.RequestCPU = 500;
  e.LimitMemory = 512;
  e.RequestMemory = 512;
  e.PoolSize = 2;
  e.CustomResources = {{"nvidia.com/gpu", 1}};
  e.Annotations = {{"team", "a"}, {"used", "true"}};
  e.NonIsolated = nonIsolated;
  // GetPoolStandard derives the name, standard and labels from the entry; the name becomes
  // pool1-500-512-python3.8.
  return GetPoolStandard(e, "ns");
}

class PoolTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The false leaves the worker-manager Deployment out, so DescribeObjectMeta finds no owner
    // until AddOwner runs.
    cluster_.Start({}, false);
    fake_ = cluster_.fake.get();
    client_ = cluster_.client;
  }
  void AddOwner() { cluster_.AddOwner(); }

  FakeCluster cluster_;
  test::support::kube::FakeApiServer* fake_ = nullptr;
  std::shared_ptr<k8s::Client> client_;
};

TEST_F(PoolTemplateTest, GoldenAndAcceptedByTheCluster) {
  AddOwner();
  const std::string uid = k8s::UID(*client_->Get(k8s::kDeployments, "ns", "worker-manager"));
  Pool pool = MakePool();
  HostVolumeRegistry registry;
  json d = GetDeployment(Settings(), pool, client_.get(), registry);
  ASSERT_EQ(d["metadata"]["ownerReferences"][0]["uid"], uid);
  // The uid is swapped for the fixed text in the golden file, so the comparison does not depend on
  // what the fake assigned, and is put back before Create.
  d["metadata"]["ownerReferences"][0]["uid"] = "OWNER-UID";
  std::ifstream in(std::string(POOLMANAGER_TESTDATA_DIR) + "/pool_deployment.json");
  ASSERT_TRUE(in.good());
  const json golden = json::parse(in);
  // nlohmann objects compare without regard to key order, but arrays such as volumes and mounts
  // must match in order.
  EXPECT_EQ(d, golden) << d.dump(2);
  d["metadata"]["ownerReferences"][0]["uid"] = uid;
  auto created = client_->Create(k8s::kDeployments, "ns", d);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(k8s::Name(*created), "pool1-500-512-python3.8");
}

TEST_F(PoolTemplateTest, Cases) {
  AddOwner();
  struct Case {
    const char* name;
    std::function<void(TemplateSettings&)> edit;
    bool nonIsolated;
    std::function<void(const json& d)> check;
    // Runs after MakePool; cases that leave it out keep the pool as built.
    std::function<void(Pool&)> editPool = nullptr;
  };
  auto container = [](const json& d, int i) -> const json& {
    return d["spec"]["template"]["spec"]["containers"][i];
  };
  auto count = [](const json& env, const std::string& name) {
    int n = 0;
    // env is a list in which a name may occur more than once, so entries are counted; each match
    // adds 1.
    for (const auto& e : env) n += e["name"] == name;
    return n;
  };
  const std::vector<Case> cases = {
      {"grace period 0 gives 30", [](auto&) {}, false,
       [](const json& d) {
         EXPECT_EQ(d["spec"]["template"]["spec"]["terminationGracePeriodSeconds"], 30);
       }},
      {"grace period 45",
       [](auto& t) { t.containers.poolMgr.GcConfig.TerminationGracePeriodSeconds = 45; }, false,
       [](const json& d) {
         EXPECT_EQ(d["spec"]["template"]["spec"]["terminationGracePeriodSeconds"], 45);
       }},
      {"no node affinity", [](auto&) {}, false,
       [](const json& d) {
         EXPECT_FALSE(d["spec"]["template"]["spec"]["affinity"].contains("nodeAffinity"));
       }},
      {"node affinity",
       [](auto& t) {
         t.containers.poolMgr.PoolList.NodeAffinity = config::NodeAffinity{"zone", "z1"};
       },
       false,
       [](const json& d) {
         EXPECT_EQ(
             d["spec"]["template"]["spec"]["affinity"]["nodeAffinity"],
             json::parse(R"({"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":
                     [{"matchExpressions":[{"key":"zone","operator":"In","values":["z1"]}]}]}})"));
       }},
      {"non-isolated pool: one worker container", [](auto&) {}, true,
       [](const json& d) {
         const auto& c = d["spec"]["template"]["spec"]["containers"];
         ASSERT_EQ(c.size(), 1u);
         EXPECT_EQ(c[0]["name"], "worker");
       }},
      {"custom annotations win, used stays false",
       [](auto& t) {
         t.customAnnotation = {{"team", "b"}, {"used", "true"}, {"x", "y"}};
       },
       false,
       [](const json& d) {
         EXPECT_EQ(d["spec"]["template"]["metadata"]["annotations"],
                   json::parse(R"({"team":"b","used":"false","x":"y"})"));
       }},
      {"runtime manager with function capability 2: MULTI_RUNTIME_MODE twice",
       [](auto& t) { t.containers.functionCapability = 2; }, false,
       [&](const json& d) {
         EXPECT_EQ(count(container(d, 1)["env"], "MULTI_RUNTIME_MODE"), 2);
         EXPECT_EQ(container(d, 0)["securityContext"]["capabilities"]["add"],
                   json::array({"KILL", "SETGID", "SETUID"}));
       },
       [](Pool& p) { p.RuntimeManager = true; }},
      {"runtime manager off, capabilities upper-cased",
       [](auto& t) {
         // Of the two configured entries only net_raw reaches container 1, upper-cased; all is not
         // passed on.
         t.containers.poolMgr.WorkerCaps = {{"net_raw"}, {"all"}};
       },
       false,
       [&](const json& d) {
         EXPECT_EQ(container(d, 1)["securityContext"]["capabilities"]["add"],
                   json::array({"NET_RAW"}));
         EXPECT_EQ(count(container(d, 1)["env"], "MULTI_RUNTIME_MODE"), 0);
       }},
      {"TRACE_DISABLE at 128 MiB", [](auto&) {}, false,
       [&](const json& d) { EXPECT_EQ(count(container(d, 0)["env"], "TRACE_DISABLE"), 1); },
       [](Pool& p) {
         // Limit and request go down together, since Kubernetes refuses a request above its limit.
         p.LimitMemory = 128;
         p.RequestMemory = 128;
       }},
      {"TRACE_DISABLE at 256 MiB", [](auto&) {}, false,
       [&](const json& d) { EXPECT_EQ(count(container(d, 0)["env"], "TRACE_DISABLE"), 1); },
       [](Pool& p) {
         p.LimitMemory = 256;
         p.RequestMemory = 256;
       }},
      {"probe thresholds", [](auto&) {}, false,
       [&](const json& d) {
         EXPECT_EQ(container(d, 1)["livenessProbe"]["periodSeconds"], 9);
         EXPECT_EQ(container(d, 1)["livenessProbe"]["failureThreshold"], 7);
       },
       [](Pool& p) {
         // Two different numbers, so that a mix-up of period and threshold would show.
         p.LivenessProbePeriodSeconds = 9;
         p.LivenessProbeFailureThreshold = 7;
       }},
      {"volume switches",
       [](auto& t) {
         // etcdSSLEnable alone is enough for the module-secret volume, see ModuleSecretOn; the
         // name of the secret still comes from mutualTLSSecretName.
         t.containers.volumes.etcdSSLEnable = true;
         t.containers.volumes.mutualTLSSecretName = "mtls";
         t.containers.volumes.dataSystem = true;
         t.containers.volumes.enableHTTPS = true;
         t.containers.volumes.volume.PackageHostPath = "/opt/pkg";
       },
       false,
       [&](const json& d) {
         std::set<std::string> names;
         for (const auto& v : d["spec"]["template"]["spec"]["volumes"]) names.insert(v["name"]);
         for (const char* n : {"module-secret", "datasystem-socket", "datasystem-shm", "https",
                               "host-package-path"}) {
           EXPECT_TRUE(names.contains(n)) << n;
         }
         // enableHTTPS has a second effect besides the https volume: the liveness probe of
         // container 1 switches to HTTPS.
         EXPECT_EQ(container(d, 1)["livenessProbe"]["httpGet"]["scheme"], "HTTPS");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TemplateSettings t = Settings();
    tc.edit(t);
    Pool pool = MakePool(tc.nonIsolated);
    if (tc.editPool) {
      tc.editPool(pool);
      // MakePool derived the standard from memory 512. After an edit to 128 the label would still
      // carry the old value and differ from the standard GetDeployment computes, so both are
      // rebuilt; pool.Name is left as it was.
      pool.Standard =
          PackPoolStandard(pool.LimitCPU, pool.LimitMemory, pool.Language, pool.CustomResources);
      pool.Label["standard"] = pool.Standard;
    }
    HostVolumeRegistry registry;
    const json d = GetDeployment(t, pool, client_.get(), registry);
    tc.check(d);
    // The anti-affinity selector must name the label the pods carry, or it would spread nothing.
    EXPECT_EQ(d["spec"]["template"]["spec"]["affinity"]["podAntiAffinity"]
               ["preferredDuringSchedulingIgnoredDuringExecution"][0]["podAffinityTerm"]
               ["labelSelector"]["matchLabels"]["standard"],
              pool.Label.at("standard"));
    auto created = client_->Create(k8s::kDeployments, "ns", d);
    ASSERT_TRUE(created) << created.error().Text();
    // Each case uses the same name, pool1-500-512-python3.8, so the Deployment has to go before
    // the next Create.
    ASSERT_TRUE(client_->Delete(k8s::kDeployments, "ns", pool.Name));
  }
}

// What the cluster refuses of a pool's Deployment, and of a pod with a bad generated name.
TEST_F(PoolTemplateTest, RefusedForms) {
  AddOwner();
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* text;
  };
  // Each edit spoils one field of a Deployment that the cluster otherwise accepts, so the expected
  // text can be tied to that edit.
  const std::vector<Case> cases = {
      {"container without image",
       [](json& d) { d["spec"]["template"]["spec"]["containers"][1].erase("image"); },
       "spec.template.spec.containers[1].image: Required value"},
      {"ephemeral storage limit below the request",
       [](json& d) {
         d["spec"]["template"]["spec"]["containers"][0]["resources"]["limits"]
          ["ephemeral-storage"] = "400Mi";
       },
       "must be less than or equal to ephemeral-storage limit"},
      {"mount of an unknown volume",
       [](json& d) {
         // The container already has 13 mounts, 0 to 12, so the added one is reported as index 13.
         d["spec"]["template"]["spec"]["containers"][0]["volumeMounts"].push_back(
             {{"name", "nope"}, {"mountPath", "/x"}});
       },
       "volumeMounts[13].name: Not found: \"nope\""},
      {"mount with an empty path",
       [](json& d) {
         d["spec"]["template"]["spec"]["containers"][1]["volumeMounts"][0]["mountPath"] = "";
       },
       "containers[1].volumeMounts[0].mountPath: Required value"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pool pool = MakePool();
    HostVolumeRegistry registry;
    json d = GetDeployment(Settings(), pool, client_.get(), registry);
    tc.edit(d);
    auto created = client_->Create(k8s::kDeployments, "ns", d);
    ASSERT_FALSE(created);
    EXPECT_EQ(k8s::HTTPStatus(created.error()), 422);
    EXPECT_NE(created.error().Text().find(tc.text), std::string::npos) << created.error().Text();
  }
  // A pod name may not hold upper-case letters or underscores. generateName is only a prefix to
  // which the server adds a suffix, so no suffix could make this name valid.
  json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"generateName", "Pool_1-"}}},
              {"spec", {{"containers", json::array({{{"name", "c"}, {"image", "i"}}})}}}};
  auto created = client_->Create(k8s::kPods, "ns", pod);
  ASSERT_FALSE(created);
  EXPECT_EQ(k8s::HTTPStatus(created.error()), 422);
}

TEST_F(PoolTemplateTest, WithoutTheOwnerTheMetadataIsEmpty) {
  Pool pool = MakePool();
  HostVolumeRegistry registry;
  const json d = GetDeployment(Settings(), pool, client_.get(), registry);
  // The failed owner read costs only the metadata: the spec is still built, and the single GET
  // counted below shows that the read is not tried again.
  EXPECT_EQ(d["metadata"], json::object());
  EXPECT_EQ(d["spec"]["replicas"], 2);
  EXPECT_EQ(fake_->CountRequests("get", "deployments"), 1);
}

}  // namespace
}  // namespace taskweave::worker_manager::poolmanager
