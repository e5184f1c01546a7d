// The files of deploy/kubernetes: the pool Deployment that the worker manager builds from its
// ConfigMap (kept as pool-template.yaml), the ConfigMaps that the workloads and the pool pods
// mount, and the cluster client's own check of the manifests against the fake API server.
//
// TW_UPDATE_POOL_TEMPLATE=1 rewrites pool-template.yaml from the code instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "pkg/common/k8sclient/client.h"
#include "pkg/worker-manager/config/config.h"
#include "pkg/worker-manager/poolmanager/pool.h"
#include "pkg/worker-manager/poolmanager/template.h"
#include "test/deploy/yaml_json.h"
#include "test/support/keys/environment.h"
#include "test/support/kube/fake_apiserver.h"
#include "test/support/process/process.h"

namespace taskweave::test::deploy {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace k8s = common::k8sclient;
namespace pm = worker_manager::poolmanager;
namespace proc = support::process;

// Root for the paths below; the file entries in kustomization.yaml are resolved against it too.
const fs::path kDeployDir = fs::path(TW_SOURCE_DIR) / "deploy" / "kubernetes";
constexpr char kOwnerUID[] = "00000000-0000-0000-0000-000000000000";
// Part of the text that is compared with pool-template.yaml, so any change of wording here needs
// the file rewritten. Being YAML comments, these lines do not affect the read-back check.
constexpr char kTemplateHeader[] =
    "# The Deployment of the pool \"custom\" as the worker manager builds it from\n"
    "# config/worker-manager/worker-manager.conf (with HTTPS on). The worker manager creates it;\n"
    "# it is not part of the kustomization. The owner's uid is its own Deployment's.\n"
    "# Written by test/deploy (TW_UPDATE_POOL_TEMPLATE=1).\n";

// A file that cannot be opened gives an empty string and no error; the callers notice through
// their own parse or comparison.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A parse error is a non-fatal failure and yields no documents, so callers that need some check
// for an empty result or a count.
std::vector<json> Documents(const fs::path& p) {
  auto docs = ParseYamlDocuments(Slurp(p));
  EXPECT_TRUE(docs) << p << ": " << docs.error().Text();
  return docs ? *docs : std::vector<json>{};
}

// Returns a copy of the first document with this kind and name. When there is none it records a
// failure and returns an empty object, which a caller can test with empty() before reading fields.
// The metadata is looked at only once the kind matches.
json Find(const std::vector<json>& docs, const std::string& kind, const std::string& name) {
  for (const json& d : docs) {
    if (d.value("kind", "") == kind && d["metadata"].value("name", "") == name) return d;
  }
  ADD_FAILURE() << "no " << kind << " " << name;
  return json::object();
}

// Every workload of the kustomization, and the pool template.
std::vector<json> Workloads() {
  std::vector<json> out;
  // The list is fixed: a manifest with a new workload has to be added here, and the count asserted
  // by the mount test raised with it.
  for (const char* f : {"frontend.yaml", "functiontask.yaml", "worker-manager.yaml",
                        "function-repo.yaml", "admin-service.yaml", "pool-template.yaml"}) {
    for (json& d : Documents(kDeployDir / f)) {
      // Other kinds in these files, such as Services, are left out. Moving is fine because the
      // vector being walked is a temporary that is dropped after the loop.
      if (d["kind"] == "Deployment" || d["kind"] == "DaemonSet") out.push_back(std::move(d));
    }
  }
  return out;
}

// ConfigMap name → its keys, from the kustomization's generators ("key=path" or the file name).
std::map<std::string, std::set<std::string>> GeneratedConfigMaps() {
  std::map<std::string, std::set<std::string>> out;
  const auto docs = Documents(kDeployDir / "kustomization.yaml");
  // An empty map tells the caller that the kustomization did not parse; it asserts on that.
  if (docs.empty()) return out;
  for (const json& g : docs[0]["configMapGenerator"]) {
    auto& keys = out[g["name"].get<std::string>()];
    for (const json& f : g["files"]) {
      const std::string entry = f.get<std::string>();
      // The part before '=' is the key; without one the key is the bare file name. For example
      // "config/frontend/config.json" gives the key "config.json", while
      // "x.json=config/frontend/config.json" gives "x.json" for the same path.
      const auto eq = entry.find('=');
      const std::string path = eq == std::string::npos ? entry : entry.substr(eq + 1);
      EXPECT_TRUE(fs::exists(kDeployDir / path)) << path;
      keys.insert(eq == std::string::npos ? fs::path(entry).filename().string()
                                          : entry.substr(0, eq));
    }
  }
  return out;
}

// Runs the key set-up once, before the suite's first test, because the test needs EnableHTTPS to
// succeed. The set-up's result is dropped here; the ASSERT on EnableHTTPS is where a failure
// shows.
class PoolTemplateFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)support::keys::ProcessFixture("pool_template"); }
};

// Builds the Deployment through the worker manager's own functions, fed with the configuration and
// environment its manifests give it, then turns the object into YAML and compares that with the
// stored file or rewrites the file.
TEST_F(PoolTemplateFile, IsWhatTheWorkerManagerBuildsFromItsConfigMap) {
  const json owner =
      Find(Documents(kDeployDir / "worker-manager.yaml"), "Deployment", "worker-manager");
  ASSERT_FALSE(owner.empty());
  // The worker manager's environment as its Deployment sets it (literal values).
  std::map<std::string, std::string> env;
  for (const json& e : owner["spec"]["template"]["spec"]["containers"][0]["env"]) {
    // Entries without a literal value are skipped, so the builder sees them as unset.
    if (e.contains("value")) env[e["name"]] = e["value"];
  }

  namespace wmc = worker_manager::config;
  // The path has to be set before GetConfig, which takes no argument and so depends on it.
  wmc::InitConfigPath((kDeployDir / "config" / "worker-manager" / "worker-manager.conf").string());
  auto cfg = wmc::GetConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_TRUE(wmc::EnableHTTPS()) << "the HTTPS set-up of the key fixture failed";

  support::kube::FakeOptions options;
  options.simulateDeployments = false;
  options.simulateKubelet = false;
  auto fake = support::kube::FakeApiServer::Start(options);
  ASSERT_TRUE(fake) << fake.error().Text();
  // The owner has to be in the fake server before the Deployment is built, since the uid in the
  // built owner reference is checked against this stored copy.
  json stored = (*fake)->Put("deployments", owner);
  k8s::RestConfig rest;
  rest.Host = (*fake)->URL();
  auto client = k8s::Client::New(rest);
  ASSERT_TRUE(client) << client.error().Text();

  pm::TemplateSettings settings = pm::TemplateSettings::FromProcess(cfg->PoolMgrConfig);
  // Makes the builder read the manifest's environment instead of that of the test process, so the
  // result does not vary with the shell that runs it. An unknown name gives an empty string. The
  // map is captured by reference and must outlive the settings.
  settings.containers.getenv = [&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  // The stored file holds a single Deployment, so a second pool in the configuration has to fail
  // here rather than go unnoticed.
  ASSERT_EQ(cfg->PoolMgrConfig.PoolList.Pool.size(), 1u);
  pm::Pool pool = pm::GetPoolStandard(cfg->PoolMgrConfig.PoolList.Pool[0], settings.ns);
  pm::HostVolumeRegistry registry;
  json built = pm::GetDeployment(settings, pool, client->get(), registry);
  // The real uid is checked before it is overwritten; in the other order a wrong owner would pass.
  ASSERT_EQ(built["metadata"]["ownerReferences"][0]["uid"], stored["metadata"]["uid"]);
  built["metadata"]["ownerReferences"][0]["uid"] = kOwnerUID;

  const std::string text = kTemplateHeader + WriteYaml(built);
  // The text is read back before it is compared or written, so an update cannot store YAML that
  // means something other than the built object.
  auto back = ParseYamlDocuments(text);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 1u);
  ASSERT_EQ((*back)[0], built) << "the YAML form does not read back as the object:\n" << text;

  const fs::path file = kDeployDir / "pool-template.yaml";
  // Only the first character counts: "1" rewrites the file, while unset, empty, "0" or "true"
  // compare. After a rewrite the test is reported as skipped, not passed, since nothing was
  // compared.
  if (const char* u = std::getenv("TW_UPDATE_POOL_TEMPLATE"); u != nullptr && *u == '1') {
    std::ofstream(file, std::ios::trunc) << text;
    GTEST_SKIP() << "rewrote " << file;
  }
  // Compares the whole text, header included, so a difference in layout or key order fails too.
  EXPECT_EQ(Slurp(file), text) << file << " differs from what the worker manager builds; "
                               << "rerun with TW_UPDATE_POOL_TEMPLATE=1 to rewrite it";
}

// Every ConfigMap a workload mounts is generated with every key it names (the pool pods' key
// components excepted: the installation's overlay merges them into "worker-config"), and every
// configuration file a module is started with is in its mounts.
TEST(DeployManifests, MountedConfigMapsHoldTheKeysTheWorkloadsRead) {
  auto maps = GeneratedConfigMaps();
  ASSERT_FALSE(maps.empty());
  for (const char* k : {"a.txt", "b.txt", "c.txt", "d.txt", "wdo.json"}) {
    maps["worker-config"].insert(k);
  }
  const auto workloads = Workloads();
  // Guards the loop below: a manifest that failed to parse, or a workload that was dropped, would
  // otherwise just mean fewer checks.
  ASSERT_EQ(workloads.size(), 6u);
  for (const json& w : workloads) {
    const std::string name = w["metadata"].value("name", "");
    SCOPED_TRACE(name);
    const json& pod = w["spec"]["template"]["spec"];
    std::vector<json> sources;
    std::map<std::string, std::set<std::string>> volumeFiles;  // volume → files it shows
    for (const json& v : pod["volumes"]) {
      // A volume can take ConfigMaps directly or as sources of a projected volume; both forms are
      // gathered so that one loop handles them.
      std::vector<json> cms;
      if (v.contains("configMap")) cms.push_back(v["configMap"]);
      if (v.contains("projected")) {
        for (const json& s : v["projected"]["sources"]) {
          if (s.contains("configMap")) cms.push_back(s["configMap"]);
        }
      }
      for (const json& cm : cms) {
        const std::string cmName = cm.value("name", "");
        // Fatal because the indexing below would quietly add an empty entry for an unknown name.
        ASSERT_TRUE(maps.contains(cmName)) << "ConfigMap " << cmName << " is not generated";
        // With items, the volume shows just the listed keys, each under its own path, so it is the
        // path that is recorded. Without items every key of the ConfigMap appears as a file of
        // that name.
        if (cm.contains("items")) {
          for (const json& item : cm["items"]) {
            EXPECT_TRUE(maps[cmName].contains(item["key"])) << cmName << " lacks " << item["key"];
            volumeFiles[v["name"]].insert(item["path"].get<std::string>());
          }
        } else {
          volumeFiles[v["name"]].insert(maps[cmName].begin(), maps[cmName].end());
        }
      }
    }
    // Files of /home/zd/config that the module's own flags name.
    for (const json& c : pod["containers"]) {
      if (!c.contains("args")) continue;
      const json& args = c["args"];
      // Looks at neighbouring arguments, so a flag and its value must be two separate entries.
      // Writing the bound as i + 1 < size also covers empty args, where size - 1 would wrap round.
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string flag = args[i], value = args[i + 1];
        if (!flag.ends_with("config_path")) continue;
        bool mounted = false;
        for (const json& m : c["volumeMounts"]) {
          const std::string at = m["mountPath"];
          // The added slash keeps a mount at /home/zd/config from matching a path under
          // /home/zd/config2.
          if (!value.starts_with(at + "/")) continue;
          // What follows the mount path and its slash is the file's name in the volume:
          // "/home/zd/config/config.json" under "/home/zd/config" leaves "config.json". A volume
          // that shows no ConfigMap has an empty set here and does not count.
          mounted = volumeFiles[m["name"]].contains(value.substr(at.size() + 1));
        }
        EXPECT_TRUE(mounted) << flag << " " << value << " is in no mounted ConfigMap";
      }
    }
  }
}

// The ports that the Services and probes name are the ones the modules' configurations give.
TEST(DeployManifests, ServicePortsAreTheConfiguredOnes) {
  auto load = [](const char* path) {
    return json::parse(Slurp(kDeployDir / "config" / path), nullptr, false);
  };
  const json wmDeployment =
      Find(Documents(kDeployDir / "worker-manager.yaml"), "Deployment", "worker-manager");
  // This port comes from the Deployment's environment, not from the configuration file.
  std::string activePort;
  for (const json& e : wmDeployment["spec"]["template"]["spec"]["containers"][0]["env"]) {
    if (e["name"] == "FUNCTION_ACTIVE_PORT") activePort = e["value"];
  }
  const json wm = load("worker-manager/worker-manager.conf");
  const json ft = load("functiontask/config.json");
  struct Case {
    const char* file;
    const char* service;
    const char* port;
    std::string configured;
  };
  // Everything is compared as decimal text. The frontend's ports and the workerManager port are
  // strings in their files and convert directly; the numeric ones go through to_string. The worker
  // manager's "http" port has two rows, so its own environment and the functiontask's
  // configuration must both name it.
  const Case cases[] = {
      {"frontend.yaml", "frontend", "http", load("frontend/config.json")["runtime"]["port"]},
      {"frontend.yaml", "frontend", "grpc", load("frontend/config.json")["runtime"]["grpcport"]},
      {"frontend.yaml", "frontend", "http2", load("frontend/config.json")["runtime"]["http2port"]},
      {"function-repo.yaml", "function-repo", "http",
       std::to_string(load("function-repo/config.json")["server"]["port"].get<int>())},
      {"admin-service.yaml", "admin-service", "http",
       std::to_string(load("admin-service/config.json")["server"]["port"].get<int>())},
      {"worker-manager.yaml", "worker-manager", "http", activePort},
      {"worker-manager.yaml", "worker-manager", "http", ft["workerManager"]["port"]},
      {"worker-manager.yaml", "worker-manager", "global",
       std::to_string(wm["globalScheduler"]["globalSchedulerPort"].get<int>())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.port);
    const json svc = Find(Documents(kDeployDir / c.file), "Service", c.service);
    // Stays empty when the Service has no port of that name, which then differs from the
    // configured number. The targetPort is used because it is the port on the pod, and it has to
    // be a number, not a port name.
    std::string target;
    for (const json& p : svc["spec"]["ports"]) {
      if (p["name"] == c.port) target = std::to_string(p["targetPort"].get<int>());
    }
    EXPECT_EQ(target, c.configured);
  }
  EXPECT_EQ(ft["workerManager"]["serviceName"], "worker-manager.taskweave.svc");
}

// The worker manager deploys the system functions: the bootstrap is on, it reaches the admin
// service and a frontend at their Services' ports over https, and the files it reads (the CA of
// the admin service's certificate, the system-function configuration) are in Secrets that its
// Deployment mounts. The admin account's sealed values are the installation's, not the tree's.
TEST(DeployManifests, WorkerManagerDeploysTheSystemFunctions) {
  const json wm =
      json::parse(Slurp(kDeployDir / "config/worker-manager/worker-manager.conf"), nullptr, false);
  // A file that is missing or malformed parses to a discarded value, which is no object; the test
  // ends before it is indexed.
  ASSERT_TRUE(wm.is_object());
  EXPECT_EQ(wm.value("functionbootstrapEnable", false), true);
  const json& b = wm["functionBootstrasp"];
  for (const char* sealed : {"accessName", "accessKey", "username", "password", "loginKey"}) {
    // Tests for presence, so a key with an empty value fails too.
    EXPECT_FALSE(b.contains(sealed)) << sealed;
  }
  // Takes the port that clients of the Service connect to, not the targetPort, and always the
  // first one listed. Reordering a Service's ports therefore changes the URL expected below.
  auto servicePort = [](const char* file, const char* service) {
    const json svc = Find(Documents(kDeployDir / file), "Service", service);
    return std::to_string(svc["spec"]["ports"][0]["port"].get<int>());
  };
  EXPECT_EQ(b.value("adminHost", ""), "https://admin-service.taskweave.svc:" +
                                          servicePort("admin-service.yaml", "admin-service"));
  EXPECT_EQ(b.value("frontendHost", ""),
            "https://frontend.taskweave.svc:" + servicePort("frontend.yaml", "frontend"));

  const json pod = Find(Documents(kDeployDir / "worker-manager.yaml"), "Deployment",
                        "worker-manager")["spec"]["template"]["spec"];
  // The Secret a file is read from, through the container's mounts.
  auto secretOf = [&](const std::string& path) -> std::string {
    for (const json& m : pod["containers"][0]["volumeMounts"]) {
      const std::string at = m["mountPath"];
      if (!path.starts_with(at + "/")) continue;
      for (const json& v : pod["volumes"]) {
        if (v["name"] == m["name"] && v.contains("secret")) return v["secret"]["secretName"];
      }
    }
    return "";
  };
  EXPECT_EQ(secretOf(b.value("caPath", "")), "taskweave-module-tls");
  EXPECT_EQ(b.value("systemFunctionConfigPath", ""),
            "/home/zd/function_config/system-function-config.json");
  EXPECT_EQ(secretOf(b.value("systemFunctionConfigPath", "")), "system-functions");
}

// The cluster's command-line client builds the kustomization and accepts every object and the
// pool template in a client-side dry run; it reads the API list from the fake server on
// loopback and changes nothing there.
TEST(DeployManifests, KubectlBuildsAndAcceptsThem) {
  if (proc::Shell("command -v kubectl").status != 0) {
    GTEST_SKIP() << "kubectl is not installed (scripts/install-deps.sh installs it): the "
                    "manifests were not checked";
  }
  // The process id keeps runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("deploy_kubectl_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // No token: the client sends none over plain HTTP.
  auto fake = support::kube::FakeApiServer::Start();
  ASSERT_TRUE(fake) << fake.error().Text();
  ASSERT_TRUE((*fake)->WriteKubeconfig((dir / "kubeconfig").string()));

  // HOME, the kubeconfig and the cache all point into the temporary directory, so the user's own
  // cluster settings and cached API lists play no part. Each path is quoted because the command
  // goes through a shell.
  const std::string kubectl = "HOME=" + proc::ShellQuote(dir.string()) + " kubectl --kubeconfig " +
                              proc::ShellQuote((dir / "kubeconfig").string()) + " --cache-dir " +
                              proc::ShellQuote((dir / "cache").string());
  const fs::path built = dir / "built.yaml";
  // Only standard output goes to the file, so warnings from the client do not end up in the YAML
  // that is parsed next.
  auto kustomize = proc::Shell(kubectl + " kustomize " + proc::ShellQuote(kDeployDir.string()) +
                               " > " + proc::ShellQuote(built.string()));
  ASSERT_EQ(kustomize.status, 0) << kustomize.output;
  const auto objects = Documents(built);
  ASSERT_FALSE(objects.empty());

  for (const fs::path& f : {built, kDeployDir / "pool-template.yaml"}) {
    SCOPED_TRACE(f.string());
    auto apply = proc::Shell(kubectl + " apply --dry-run=client --validate=false -f " +
                             proc::ShellQuote(f.string()) + " 2>&1");
    EXPECT_EQ(apply.status, 0) << apply.output;
    // The client prints one "(dry run)" line per object it accepts. Counting them shows that none
    // was passed over, which the exit status alone would not: three objects in the build need
    // three matches, the pool template one.
    std::size_t dryRuns = 0;
    for (std::size_t at = apply.output.find("(dry run)"); at != std::string::npos;
         at = apply.output.find("(dry run)", at + 1)) {
      ++dryRuns;
    }
    EXPECT_EQ(dryRuns, f == built ? objects.size() : 1u) << apply.output;
  }
  std::set<std::string> paths;
  for (const auto& r : (*fake)->Requests()) {
    paths.insert(r.path);
    // Anything but a GET would mean that the client-side dry run tried to change the server.
    EXPECT_TRUE(r.method == "GET") << r.method << " " << r.path;
  }
  // Shows that the client really talked to the fake server; with no requests at all, the GET check
  // above would pass without proving anything.
  EXPECT_TRUE(paths.contains("/api") && paths.contains("/apis")) << "no discovery requests";
  EXPECT_TRUE(paths.contains("/apis/apps/v1"));
  EXPECT_TRUE((*fake)->List("deployments").empty());
  (*fake)->Stop();
  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up does not fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace taskweave::test::deploy
