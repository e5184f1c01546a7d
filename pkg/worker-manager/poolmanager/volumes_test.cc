/*
 * Checks the JSON that the volume and mount builders produce from hand-made settings. The pod
 * tests start from Base(), turn on the switches they need, call DescribeVolumes with a registry of
 * their own, and then hand that registry to GetRuntimeVolumeMounts, which takes the user host
 * volumes from it, so the volume list has to be built first. Names() compares whole lists in
 * order, while Find() picks one entry by name to check its content or its absence. CheckPath is
 * tested by itself, at its length limit and with ASCII and Unicode white space.
 */
#include "pkg/worker-manager/poolmanager/volumes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::poolmanager {
namespace {

using nlohmann::json;

// Keeps the order of the list, because the expected lists compare position as well as presence. An
// entry has to carry "name": operator[] on a const json cannot insert a missing key and requires
// it to exist.
std::vector<std::string> Names(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"]);
  return out;
}

// Returns the first entry of that name, or nullptr. The pointer points into list, so for a list
// passed as a temporary it is valid only within the same full expression, which is how the calls
// on fresh mount lists below use it.
const json* Find(const json& list, const std::string& name) {
  for (const auto& e : list) {
    if (e["name"] == name) return &e;
  }
  return nullptr;
}

// The claim's name and mount path are filled in although UserStorageEnable is not touched, so a
// case has to add just that flag and the pool's label to get "user-storage".
VolumeSettings Base() {
  VolumeSettings s;
  s.deployDir = "/dcache";
  s.volume.LogMountPath = "/var/log/zd";
  s.volume.RuntimeLogMountPath = "/var/log/rt";
  s.volume.UserOutputMountPath = "/var/log/out";
  s.volume.UserStorageConfig.UserStoragePvcName = "pvc";
  s.volume.UserStorageConfig.UserStoragePvcMountPath = "/mnt/pvc";
  return s;
}

// Here mutualTLSEnable accounts for "module-secret"; etcdSSLEnable and StrixTLSEnable are not set
// and have their own cases in the Switches test.
TEST(WorkerPodVolumes, OrderWithEverySwitchOn) {
  VolumeSettings s = Base();
  s.volume.PackageHostPath = "/opt/pkg";
  s.volume.UserHostPathMap = {{"/var/a", "a"}};
  s.volume.UserStorageConfig.UserStorageEnable = true;
  s.customCA.CustomCAEnable = true;
  s.customCA.CAFilePath = "/home/zd/ca";
  // The three values are the switch, the secret's name and the mount path. The name serves as the
  // volume's name as well, whereas the value of RuntimeSecret, "rt-secret", does not show up among
  // the volume names.
  s.customCA.DataSystemAuth = {true, "ds-secret", "/home/zd/ds"};
  s.customCA.RuntimeAuth = true;
  s.customCA.RuntimeSecret = "rt-secret";
  s.customCA.RuntimeMountPath = "/home/zd/rt";
  s.mutualTLSEnable = true;
  s.mutualTLSSecretName = "mtls";
  s.enableHTTPS = true;
  s.dataSystem = true;
  // A local registry keeps the names stored here out of HostVolumeRegistry::Default(), whose
  // entries are not removed and would outlast this test.
  HostVolumeRegistry registry;
  const json v = DescribeVolumes(s, {{"type", "custom"}}, registry);
  // Comparing the vectors fails on a missing, extra, repeated or moved entry, so a volume added to
  // the builder has to be entered here at its exact place.
  EXPECT_EQ(Names(v), (std::vector<std::string>{"function-data",
                                                "user-data",
                                                "user-datas",
                                                "worker-secret",
                                                "pod-config",
                                                "time-zone",
                                                "worker-config",
                                                "log-config",
                                                "java-runtime-log-config",
                                                "python-runtime-log-config",
                                                "nodejs-runtime-log-config",
                                                "runtime",
                                                "init-config",
                                                "runtime-manager-config",
                                                "runtime-manager-log-config",
                                                "user-host-volume-0",
                                                "host-package-path",
                                                "user-storage",
                                                "varlog",
                                                "runtimelog",
                                                "useroutputlog",
                                                "apple",
                                                "boy",
                                                "cat",
                                                "dog",
                                                "wdo",
                                                "temp-worker-key",
                                                "ca",
                                                "https",
                                                "module-secret",
                                                "ds-secret",
                                                "runtime-secret",
                                                "datasystem-socket",
                                                "datasystem-shm"}));
  // JSON has no octal numbers, so the mode 0440 reads as 288, which is 4 * 64 + 4 * 8. The item
  // also renames the key: "runtime-manager-log.json" of the config map appears as "log.json" in
  // the volume.
  EXPECT_EQ(*Find(v, "runtime-manager-log-config"),
            json::parse(R"({"name":"runtime-manager-log-config","configMap":{"name":"worker-config",
              "items":[{"key":"runtime-manager-log.json","path":"log.json"}],"defaultMode":288}})"));
  // The volume has a fixed name while the secret behind it comes from mutualTLSSecretName, so the
  // mounts can refer to it without knowing the secret.
  EXPECT_EQ(
      *Find(v, "module-secret"),
      json::parse(R"({"name":"module-secret","secret":{"secretName":"mtls","defaultMode":288}})"));
  EXPECT_EQ(
      *Find(v, "ds-secret"),
      json::parse(R"({"name":"ds-secret","secret":{"secretName":"ds-secret","defaultMode":288}})"));
  EXPECT_EQ(*Find(v, "user-storage"),
            json::parse(R"({"name":"user-storage","persistentVolumeClaim":{"claimName":"pvc"}})"));
  // The whole object is compared, which also rules out a "type" member in the hostPath source.
  EXPECT_EQ(*Find(v, "time-zone"),
            json::parse(R"({"name":"time-zone","hostPath":{"path":"/etc/localtime"}})"));

  // A mount refers to its volume by name, so these names have to occur in the volume list above as
  // well.
  EXPECT_EQ(Names(GetInitVolumeMounts(s)),
            (std::vector<std::string>{"init-config", "temp-worker-key", "worker-secret", "apple",
                                      "boy", "cat", "dog", "wdo", "https"}));
  EXPECT_EQ(Names(GetWorkerVolumeMounts(s)),
            (std::vector<std::string>{
                "function-data", "worker-config", "worker-secret", "pod-config", "log-config",
                "user-data", "time-zone", "nodejs-runtime-log-config", "python-runtime-log-config",
                "java-runtime-log-config", "runtime", "runtime-manager-config", "varlog",
                "host-package-path", "ca", "module-secret", "ds-secret", "runtime-secret"}));
  // Needs the registry that DescribeVolumes filled above: the "user-host-volume-0" mount comes
  // from there and not from s.
  const json rt = GetRuntimeVolumeMounts(s, {{"type", "custom"}}, registry);
  EXPECT_EQ(Names(rt),
            (std::vector<std::string>{
                "function-data", "user-data", "user-datas", "time-zone",
                "nodejs-runtime-log-config", "python-runtime-log-config", "java-runtime-log-config",
                "runtime", "runtime", "runtime-manager-config", "runtime-manager-log-config",
                "user-host-volume-0", "module-secret", "runtimelog", "useroutputlog",
                "datasystem-socket", "datasystem-shm", "user-storage"}));
  // Index 8 is the second of the two "runtime" mounts, which Find() would not reach. Its subPath
  // places the single file runtime.json instead of the whole volume.
  EXPECT_EQ(rt[8], json::parse(R"({"name":"runtime","mountPath":"/home/zduser/config/runtime.json",
                                   "subPath":"runtime.json","readOnly":true})"));
  EXPECT_EQ(GetWorkerVolumeMounts(s)[0],
            json::parse(R"({"name":"function-data","mountPath":"/dcache"})"));
}

// Looks at one switch per case, by presence or absence and not by order. The pool's "type" label
// takes part in the user storage cases: "custom" and "dynamic" let the storage in, while "Custom"
// or a missing label keeps it out although the flag is set, so the match is case-sensitive.
TEST(WorkerPodVolumes, Switches) {
  struct Case {
    const char* name;
    std::function<void(VolumeSettings&)> edit;
    std::map<std::string, std::string> labels;
    std::vector<std::string> volumes;        // present in the volume list
    std::vector<std::string> noVolumes;      // absent from it
    std::vector<std::string> workerMounts;   // present
    std::vector<std::string> runtimeMounts;  // present
    std::vector<std::string> noRuntimeMounts;
  };
  // An empty list means that nothing is checked, not that nothing may be there. With
  // StrixTLSEnable alone the secret's volume exists and the worker mounts it, but the runtime
  // container must not; etcdSSLEnable gives the mount to both.
  const std::vector<Case> cases = {
      {"user storage on a custom pool",
       [](auto& s) { s.volume.UserStorageConfig.UserStorageEnable = true; },
       {{"type", "custom"}},
       {"user-storage"},
       {},
       {},
       {"user-storage"},
       {}},
      {"user storage on the dynamic pool",
       [](auto& s) { s.volume.UserStorageConfig.UserStorageEnable = true; },
       {{"type", "dynamic"}},
       {"user-storage"},
       {},
       {},
       {"user-storage"},
       {}},
      {"user storage on another pool",
       [](auto& s) { s.volume.UserStorageConfig.UserStorageEnable = true; },
       {{"type", "Custom"}},
       {},
       {"user-storage"},
       {},
       {},
       {"user-storage"}},
      {"user storage on a pool without type",
       [](auto& s) { s.volume.UserStorageConfig.UserStorageEnable = true; },
       {},
       {},
       {"user-storage"},
       {},
       {},
       {"user-storage"}},
      {"object store TLS alone: module secret for the worker only",
       [](auto& s) { s.customCA.StrixTLSEnable = true; },
       {},
       {"module-secret"},
       {},
       {"module-secret"},
       {},
       {"module-secret"}},
      {"etcd TLS: module secret for both",
       [](auto& s) { s.etcdSSLEnable = true; },
       {},
       {"module-secret"},
       {},
       {"module-secret"},
       {"module-secret"},
       {}},
      {"data system",
       [](auto& s) { s.dataSystem = true; },
       {},
       {"datasystem-socket", "datasystem-shm"},
       {},
       {},
       {"datasystem-socket", "datasystem-shm"},
       {}},
      {"everything off",
       [](auto&) {},
       {},
       {},
       {"https", "ca", "module-secret", "datasystem-socket", "host-package-path", "user-storage",
        "runtime-secret"},
       {},
       {},
       {"module-secret", "datasystem-socket"}},
      {"data system auth",
       [](auto& s) {
         s.customCA.DataSystemAuth = {true, "dsa", "/home/zd/dsa"};
       },
       {},
       {"dsa"},
       {},
       {"dsa"},
       {},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    VolumeSettings s = Base();
    tc.edit(s);
    HostVolumeRegistry registry;
    const json v = DescribeVolumes(s, tc.labels, registry);
    for (const auto& n : tc.volumes) EXPECT_NE(Find(v, n), nullptr) << n;
    for (const auto& n : tc.noVolumes) EXPECT_EQ(Find(v, n), nullptr) << n;
    const json w = GetWorkerVolumeMounts(s);
    for (const auto& n : tc.workerMounts) EXPECT_NE(Find(w, n), nullptr) << n;
    const json r = GetRuntimeVolumeMounts(s, tc.labels, registry);
    for (const auto& n : tc.runtimeMounts) EXPECT_NE(Find(r, n), nullptr) << n;
    for (const auto& n : tc.noRuntimeMounts) EXPECT_EQ(Find(r, n), nullptr) << n;
    // No case sets enableHTTPS, so the init container must not mount "https" in any of them.
    EXPECT_EQ(Find(GetInitVolumeMounts(s), "https"), nullptr);
  }
  VolumeSettings s = Base();
  s.customCA.DataSystemAuth = {true, "dsa", "/home/zd/dsa"};
  // The name and path of DataSystemAuth are used unchanged, and the mount has no "readOnly"
  // member.
  EXPECT_EQ(*Find(GetWorkerVolumeMounts(s), "dsa"),
            json::parse(R"({"name":"dsa","mountPath":"/home/zd/dsa"})"));
}

TEST(WorkerPodVolumes, UserHostVolumes) {
  VolumeSettings s = Base();
  // Three entries are usable and four are refused: a relative node path, a node path with a blank,
  // a container path with a no-break space, and one that climbs out of the home directory, since
  // "../../opt/data" below "/home/zduser/" resolves to "/opt/data". The refused ones sort after
  // "/var/b", so the usable ones take the numbers 0 to 2.
  s.volume.UserHostPathMap = {{"/var/b", "b"},        {"/var/a", "a"},
                              {"var/rel", "r"},       {"/var/with blank", "w"},
                              {"/var//c/", "c/./d/"}, {"/var/e", "../../opt/data"},
                              {"/var/f", "x\u00a0y"}};
  HostVolumeRegistry registry;
  // Has to exist before DescribeVolumes runs, because the refusals are logged during that call.
  test::support::logging::LogCapture logs;
  const json v = DescribeVolumes(s, {}, registry);
  // Numbered in the byte order of the configured node paths ("/var//c/" < "/var/a").
  EXPECT_EQ(*Find(v, "user-host-volume-0"),
            json::parse(R"({"name":"user-host-volume-0","hostPath":{"path":"/var/c"}})"));
  EXPECT_EQ(*Find(v, "user-host-volume-1"),
            json::parse(R"({"name":"user-host-volume-1","hostPath":{"path":"/var/a"}})"));
  EXPECT_EQ(*Find(v, "user-host-volume-2"),
            json::parse(R"({"name":"user-host-volume-2","hostPath":{"path":"/var/b"}})"));
  EXPECT_EQ(Find(v, "user-host-volume-3"), nullptr);
  EXPECT_EQ(logs.Count("invalid host path: var/rel"), 1);
  EXPECT_EQ(logs.Count("invalid host path: /var/with blank"), 1);
  EXPECT_EQ(logs.Count("invalid mount path: x\u00a0y"), 1);
  EXPECT_EQ(logs.Count("mount path ../../opt/data leaves /home/zduser/"), 1);
  // The registry holds cleaned container paths: "c/./d/" below the prefix becomes
  // "/home/zduser/c/d". Refused entries must not be in it, or the runtime container would get a
  // mount that has no volume.
  EXPECT_EQ(registry.All(),
            (std::map<std::string, std::string>{{"user-host-volume-0", "/home/zduser/c/d"},
                                                {"user-host-volume-1", "/home/zduser/a"},
                                                {"user-host-volume-2", "/home/zduser/b"}}));
  const json r = GetRuntimeVolumeMounts(s, {}, registry);
  EXPECT_EQ(*Find(r, "user-host-volume-2"),
            json::parse(R"({"name":"user-host-volume-2","mountPath":"/home/zduser/b"})"));
}

// The limit counts bytes and includes the leading slash: 1 + 4095 = 4096 passes, 1 + 4096 = 4097
// fails. U+3000 is the ideographic space and U+2028 the line separator, which a test for ASCII
// blanks would let through; letters outside ASCII are allowed.
TEST(WorkerPodVolumes, CheckPath) {
  EXPECT_TRUE(CheckPath("/a/b"));
  EXPECT_TRUE(CheckPath("/" + std::string(4095, 'a')));
  EXPECT_FALSE(CheckPath("/" + std::string(4096, 'a')));
  for (const std::string bad : {"", "a/b", "/a b", "/a\tb", "/a\u3000b", "/a\u2028b"}) {
    EXPECT_FALSE(CheckPath(bad)) << bad;
  }
  EXPECT_TRUE(CheckPath("/données/日本"));
}

}  // namespace
}  // namespace taskweave::worker_manager::poolmanager
