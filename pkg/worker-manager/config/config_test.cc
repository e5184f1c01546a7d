/*
 * Checks how a config store loads a JSON file, rejects bad values, publishes the result and prints
 * it. The fixture gives each test its own directory and a store pointed at a file there that does
 * not exist yet. A test edits the known-good document, writes it, calls GetConfig, then looks at
 * the returned record or error, or at the published Values. The last test runs loads and reads on
 * several threads to show that a reader gets one load's values together.
 */
#include "pkg/worker-manager/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "test/support/logging/log_capture.h"

namespace taskweave::worker_manager::config {
namespace {

namespace fs = std::filesystem;

// A file that passes every rule; cases change it.
nlohmann::json ValidFile() {
  // Other tests compare against these literals, such as ns1, /dcache and cipher, so a change here
  // has to be made there too. CPU limit and request are both 500, so lowering the limit by one is
  // enough to break the rule. The customCAConfig switches are absent, which is why their mount
  // paths may be absent as well.
  return nlohmann::json::parse(R"({
    "etcd": {"servers": ["127.0.0.1:2379"], "password": "cipher"},
    "namespace": "ns1",
    "deployDir": "/dcache",
    "timeout": 60,
    "poolMgrConfig": {
      "poolList": {
        "podgctime": 5,
        "hostaliaseshostname": [{"ip": "10.0.0.1", "hostnames": ["a"]}],
        "pool": [{"name": "p1", "runtimename": "java8", "limitcpu": 500, "limitmem": 512,
                  "requestcpu": 500, "requestmem": 512, "annotations": {"a": "b"}}]
      },
      "volumeConfig": {
        "logMountPath": "/log", "runtimeLogMountPath": "/rlog", "userOutputLogMountPath": "/olog",
        "userStorageConfig": {"userStoragePvcName": "pvc", "userStoragePvcMountPath": "/pvc"}
      },
      "customCAConfig": {"dataSystemAuth": {"secret": "s3cr3t"}, "runtimeSecret": "rs"}
    },
    "resourceManagementType": "kubernetes"
  })");
}

// Owns one temporary directory and one store per test, so published values never carry over from
// one test to the next. Within a test the store is shared, and each Write replaces the file that
// the next GetConfig reads.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running side by side out of
    // each other's files.
    dir_ = fs::temp_directory_path() /
           ("wm-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Only the path is set here. The file appears with the first Write, so a test can also load
    // while it is missing.
    store_.InitConfigPath((dir_ / "worker-manager.conf").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a following GetConfig opens it. Opening it this way also truncates whatever an
  // earlier call wrote.
  void WriteText(const std::string& text) { std::ofstream(store_.ConfigPath()) << text; }
  void Write(const nlohmann::json& j) { WriteText(j.dump()); }

  fs::path dir_;
  ConfigStore store_;
};

// Runs a table of edits, each applied to a fresh valid document, so one case's change cannot leak
// into another. The store is reused across the cases, but the checks look at the value GetConfig
// returns, not at the published one.
TEST_F(ConfigTest, LoadCases) {
  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty: the load succeeds; else a text the error contains
    // Runs only after a successful load, and may be null when success itself is all the case has
    // to show.
    std::function<void(const FaasConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"only etcd servers: nested required keys of the absent section",
       [](auto& j) {
         // Replaces the whole document instead of editing it, so every other section is gone. Only
         // the error's prefix is compared, which leaves open which missing key gets reported.
         j = {{"etcd", {{"servers", {"e:1"}}}}};
       },
       "param check error: ", nullptr},
      {"empty server in the list",
       [](auto& j) {
         j["etcd"]["servers"] = {"e:1", ""};
       },
       "etcd.servers: non zero value required", nullptr},
      {"timeout 0", [](auto& j) { j["timeout"] = 0; }, "",
       [](const FaasConfig& c) { EXPECT_EQ(c.Timeout, 900); }},
      {"timeout -5", [](auto& j) { j["timeout"] = -5; }, "",
       [](const FaasConfig& c) { EXPECT_EQ(c.Timeout, 900); }},
      {"timeout above the cap", [](auto& j) { j["timeout"] = 8640001; }, "",
       [](const FaasConfig& c) { EXPECT_EQ(c.Timeout, 8640000); }},
      {"timeout at the cap", [](auto& j) { j["timeout"] = 8640000; }, "",
       [](const FaasConfig& c) { EXPECT_EQ(c.Timeout, 8640000); }},
      {"memory limit below request, cpu wrong too",
       [](auto& j) {
         auto& p = j["poolMgrConfig"]["poolList"]["pool"][0];
         // Memory is one below its request, 255 against 256, and CPU is 1 against a request of
         // 500. The two faults together still give the general error text.
         p["limitmem"] = 255;
         p["requestmem"] = 256;
         p["limitcpu"] = 1;
       },
       "config file error", nullptr},
      {"cpu limit below request",
       [](auto& j) { j["poolMgrConfig"]["poolList"]["pool"][0]["limitcpu"] = 499; },
       "config file error", nullptr},
      {"empty metrics section gets the defaults",
       [](auto& j) { j["metricsConfig"] = nlohmann::json::object(); }, "",
       [](const FaasConfig& c) {
         // A fatal assertion leaves only this lambda, which is enough to keep the next lines from
         // dereferencing an absent section.
         ASSERT_TRUE(c.MetricsConfig);
         EXPECT_EQ(c.MetricsConfig->MetricsPort, "9099");
         EXPECT_EQ(c.MetricsConfig->MetricsPath, "/metrics");
       }},
      {"no metrics section", [](auto&) {}, "",
       [](const FaasConfig& c) { EXPECT_FALSE(c.MetricsConfig); }},
      {"keys of any case",
       [](auto& j) {
         // The usual spellings are erased so that only the differently cased keys can supply the
         // values. JSON object keys are case-sensitive, so both spellings would otherwise sit in
         // the file side by side.
         j.erase("deployDir");
         j["deploydir"] = "/lower";
         j["NAMESPACE"] = "upper";
         j.erase("namespace");
       },
       "",
       [](const FaasConfig& c) {
         EXPECT_EQ(c.DeployDir, "/lower");
         EXPECT_EQ(c.NameSpace, "upper");
       }},
      {"deploy domain mode outside the list",
       [](auto& j) {
         j["globalScheduler"] = {{"deployDomainMode", "vm"}};
       },
       "globalScheduler.deployDomainMode: vm does not validate as in(pod|process|"
       "manualDeployment)",
       nullptr},
      {"resource percent above 100",
       [](auto& j) {
         j["poolMgrConfig"]["dynamic"] = {{"resourcePercent", 101}};
       },
       "poolMgrConfig.dynamic.resourcePercent", nullptr},
      {"namespace longer than 63", [](auto& j) { j["namespace"] = std::string(64, 'n'); },
       "namespace: ", nullptr},
      {"custom annotation value longer than 255",
       [](auto& j) {
         j["customAnnotation"] = {{"k", std::string(256, 'v')}};
       },
       "customAnnotation[k]", nullptr},
      {"node affinity present without its value",
       [](auto& j) {
         // The section is optional, since the valid file has none and loads. Once it is present,
         // its value key becomes required.
         j["poolMgrConfig"]["poolList"]["nodeAffinity"] = {{"nodeAffinityKey", "k"}};
       },
       "poolMgrConfig.poolList.nodeAffinity.nodeAffinityValue", nullptr},
      {"pool without annotations",
       [](auto& j) { j["poolMgrConfig"]["poolList"]["pool"][0].erase("annotations"); },
       "poolMgrConfig.poolList.pool[0].annotations", nullptr},
      {"custom resource mount without host path",
       [](auto& j) {
         j["poolMgrConfig"]["volumeConfig"]["customResourceMountPaths"] = {
             {{"name", "n"}, {"containerPath", "/c"}}};
       },
       "customResourceMountPaths[0].hostPath", nullptr},
      // Each path a pool pod's template writes: the cluster refuses a mount without one.
      {"no user output log mount path",
       [](auto& j) { j["poolMgrConfig"]["volumeConfig"].erase("userOutputLogMountPath"); },
       "poolMgrConfig.volumeConfig.userOutputLogMountPath: non zero value required", nullptr},
      {"no deploy directory", [](auto& j) { j.erase("deployDir"); },
       "deployDir: non zero value required", nullptr},
      {"custom CA without its path",
       [](auto& j) { j["poolMgrConfig"]["customCAConfig"]["customCAEnable"] = true; },
       "poolMgrConfig.customCAConfig.caFilePath: non zero value required", nullptr},
      {"runtime auth without its mount path",
       [](auto& j) { j["poolMgrConfig"]["customCAConfig"]["runtimeAuth"] = true; },
       "poolMgrConfig.customCAConfig.runtimeMountPath: non zero value required", nullptr},
      {"data system auth without its mount path",
       [](auto& j) { j["poolMgrConfig"]["customCAConfig"]["dataSystemAuth"]["enable"] = true; },
       "poolMgrConfig.customCAConfig.dataSystemAuth.mountPath: non zero value required", nullptr},
      {"switches with their paths",
       [](auto& j) {
         auto& ca = j["poolMgrConfig"]["customCAConfig"];
         // The counterpart of the three failing cases above: all three switches are on, each with
         // its path, and the load succeeds.
         ca["customCAEnable"] = true;
         ca["caFilePath"] = "/ca";
         ca["runtimeAuth"] = true;
         ca["runtimeMountPath"] = "/rs";
         ca["dataSystemAuth"] = {{"enable", true}, {"secret", "ds"}, {"mountPath", "/ds"}};
       },
       "", nullptr},
      {"unknown keys are ignored",
       [](auto& j) {
         j["reclaimCacheSize"] = 5;
         j["monitoringServerConfig"] = {{"x", 1}};
       },
       "", nullptr},
      {"ssl etcd takes the mutual TLS files",
       [](auto& j) {
         // The etcd section names no certificate files of its own, so the values checked below can
         // only come from mutualTLSConfig.
         j["etcd"]["sslEnable"] = true;
         j["mutualTLSConfig"] = {
             {"rootCAFile", "/ca"}, {"moduleCertFile", "/cert"}, {"moduleKeyFile", "/key"}};
       },
       "",
       [](const FaasConfig& c) {
         EXPECT_EQ(c.Etcd.CaFile, "/ca");
         EXPECT_EQ(c.Etcd.CertFile, "/cert");
         EXPECT_EQ(c.Etcd.KeyFile, "/key");
       }},
  };
  for (const Case& tc : cases) {
    // Adds the case name to any failure message, since all cases share the assertions below.
    SCOPED_TRACE(tc.name);
    nlohmann::json j = ValidFile();
    tc.edit(j);
    Write(j);
    auto got = store_.GetConfig();
    if (tc.error.empty()) {
      // A fatal failure here ends the whole test, so the cases after it do not run.
      ASSERT_TRUE(got) << got.error().Text();
      if (tc.check) tc.check(*got);
    } else {
      ASSERT_FALSE(got);
      // A substring match, so a case needs to name only the part of the message that matters to
      // it.
      EXPECT_NE(got.error().Text().find(tc.error), std::string::npos) << got.error().Text();
    }
  }
}

// Walks one store through a missing file, a good load, unparsable text and a rule violation. After
// the two later failures the values from the good load must still be published.
TEST_F(ConfigTest, FailuresAreLoggedAndKeepThePublishedValues) {
  // Created before the first load so that the messages of that load are captured.
  test::support::logging::LogCapture logs;
  auto first = store_.GetConfig();  // no file yet
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "config file error");
  EXPECT_EQ(logs.Count("failed to get config from file " + store_.ConfigPath() + " error"), 1);
  // Values can be read before any load has succeeded, and then holds the built-in default.
  EXPECT_EQ(store_.Values()->ResourceManagementType, "kubernetes");

  Write(ValidFile());
  ASSERT_TRUE(store_.GetConfig());
  EXPECT_EQ(logs.Count("no metrics config!"), 1);
  WriteText("{not json");
  ASSERT_FALSE(store_.GetConfig());
  auto bad = ValidFile();
  // 64 characters break the limit of 63, while the text is still valid JSON. This reaches the rule
  // checks, where the previous write failed at parsing.
  bad["namespace"] = std::string(64, 'x');
  Write(bad);
  ASSERT_FALSE(store_.GetConfig());
  EXPECT_EQ(store_.Values()->NameSpace, "ns1");
  EXPECT_EQ(store_.Values()->DeployDir, "/dcache");
}

// The default holds only until the first successful load. A file without the key then publishes an
// empty string, because the default is not merged into the loaded record.
TEST_F(ConfigTest, EmptyResourceManagementTypeIsPublished) {
  EXPECT_EQ(store_.Values()->ResourceManagementType, "kubernetes");
  auto j = ValidFile();
  j.erase("resourceManagementType");
  Write(j);
  ASSERT_TRUE(store_.GetConfig());
  EXPECT_EQ(store_.Values()->ResourceManagementType, "");
}

TEST_F(ConfigTest, StringMasksSecrets) {
  Write(ValidFile());
  auto c = store_.GetConfig();
  ASSERT_TRUE(c);
  const std::string text = c->String();
  auto shown = nlohmann::json::parse(text);
  EXPECT_EQ(shown["etcd"]["password"], "******");
  EXPECT_EQ(shown["poolMgrConfig"]["customCAConfig"]["dataSystemAuth"]["secret"], "******");
  EXPECT_EQ(shown["poolMgrConfig"]["customCAConfig"]["runtimeSecret"], "******");
  // Searching the raw text also catches a secret printed under some other key. The runtime secret
  // is not searched for this way, as its two letters could occur inside ordinary words.
  EXPECT_EQ(text.find("cipher"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(shown["namespace"], "ns1");
  EXPECT_EQ(c->Etcd.Passwd, "cipher");  // the record itself is unchanged
}

TEST_F(ConfigTest, HttpsOffDoesNotTouchTheSetUp) {
  auto j = ValidFile();
  // The protocol name is deliberately meaningless: with HTTPS disabled it must not make the load
  // fail.
  j["httpsConfig"] = {{"httpsEnable", false}, {"tlsProtocol", "bogus"}};
  Write(j);
  ASSERT_TRUE(store_.GetConfig());
  EXPECT_FALSE(store_.EnableHTTPS());
}

// Readers of the published values see one load's set whole while loads of two files alternate.
TEST_F(ConfigTest, ConcurrentLoadsPublishWholeSets) {
  const std::string a = (dir_ / "a.conf").string();
  const std::string b = (dir_ / "b.conf").string();
  auto ja = ValidFile();
  auto jb = ValidFile();
  // Both fields differ between the two files, so a namespace from one next to a directory from the
  // other reveals a mixed set.
  jb["namespace"] = "nsb";
  jb["deployDir"] = "/dirb";
  std::ofstream(a) << ja.dump();
  std::ofstream(b) << jb.dump();
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Both fields are read from this one result. Calling Values again for the second field
        // could pick up a newer load and report a mix that was never published.
        auto v = store_.Values();
        const bool isA = v->NameSpace == "ns1" && v->DeployDir == "/dcache";
        const bool isB = v->NameSpace == "nsb" && v->DeployDir == "/dirb";
        // Readers may run before the first load finishes, when both fields are still empty.
        const bool initial = v->NameSpace.empty() && v->DeployDir.empty();
        // Readers only count, and the main thread asserts on the total after joining them.
        if (!isA && !isB && !initial) mixed.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> loaders;
  for (int i = 0; i < 2; ++i) {
    loaders.emplace_back([&, i] {
      ConfigStore& s = store_;
      for (int n = 0; n < 50; ++n) {
        // The two loaders start on opposite files: at n = 0, loader 0 picks b and loader 1 picks
        // a. The path is shared, so the other thread may change it before GetConfig runs, and the
        // load may then read either file.
        s.InitConfigPath((n + i) % 2 ? a : b);
        (void)s.GetConfig();
      }
    });
  }
  // The loaders finish before stop is set, so the readers keep checking through all 100 loads.
  for (auto& t : loaders) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace taskweave::worker_manager::config
